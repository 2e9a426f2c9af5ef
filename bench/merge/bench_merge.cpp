// Times the joining of three 60 s 1920x1080 30 fps H.264 segments with stereo AAC sound by the
// segment merger (pictures copied, sound decoded and encoded at 256 kbit/s), in turns with the
// ffmpeg program joining the same three through its concat demuxer with the same work.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_support.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/recorder/audio/segment_merger.hpp"

namespace {

using kiv::bench::Clock;
using kiv::bench::runOrReport;
using kiv::bench::secondsSince;
namespace fs = std::filesystem;
using kiv::recorder::SegmentMerger;

bool makeSegment(const fs::path& path, int index) {
    const std::string seconds = "60";
    return runOrReport({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=1920x1080:rate=30:duration=" + seconds, "-f", "lavfi", "-i",
                        "sine=frequency=" + std::to_string(330 + 110 * index) + ":sample_rate=48000:duration=" +
                            seconds,
                        "-filter_complex", "[1:a]pan=stereo|c0=c0|c1=0.5*c0[a]", "-map", "0:v", "-map", "[a]",
                        "-c:v", "libx264", "-preset", "veryfast", "-g", "60", "-pix_fmt", "yuv420p", "-c:a",
                        "aac", "-b:a", "256k", path.string()});
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));

    const fs::path dir = fs::temp_directory_path() / ("bench_merge_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<fs::path> segments;
    std::ofstream list(dir / "list.txt");
    for (int i = 1; i <= 3; ++i) {
        segments.push_back(dir / ("screen-" + std::to_string(i) + ".mov"));
        if (!makeSegment(segments.back(), i)) return 1;
        list << "file '" << segments.back().string() << "'\n";
    }
    list.close();

    double ours = 1e9, theirs = 1e9;
    for (int round = 0; round < rounds; ++round) {
        const fs::path joined = dir / "screen.mov";
        fs::remove(joined);
        auto start = Clock::now();
        const auto merged = SegmentMerger::merge(segments, joined, std::nullopt, {});
        const double took = secondsSince(start);
        if (!merged.ok()) {
            std::fprintf(stderr, "merge failed: %s\n", merged.error().message.c_str());
            return 1;
        }
        ours = std::min(ours, took);

        start = Clock::now();
        if (!runOrReport({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "concat", "-safe", "0", "-i",
                          (dir / "list.txt").string(), "-c:v", "copy", "-c:a", "aac", "-b:a", "256k",
                          (dir / "peer.mov").string()}))
            return 1;
        const double peer = secondsSince(start);
        theirs = std::min(theirs, peer);
        std::printf("round %d: merger %.3f s, ffmpeg %.3f s\n", round + 1, took, peer);
    }
    std::printf("three 60 s 1080p segments, best of %d\n", rounds);
    std::printf("segment merger          %8.3f s\n", ours);
    std::printf("ffmpeg program (concat) %8.3f s\n", theirs);
    std::printf("speed, merger / ffmpeg  %8.2f x\n", theirs / ours);
    fs::remove_all(dir);
    return 0;
}
