// Times the joining of three 60 s 1920x1080 30 fps H.264 segments with stereo AAC sound by the
// segment merger (pictures copied, sound decoded and encoded at 256 kbit/s), in turns with the
// ffmpeg program joining the same three through its concat demuxer with the same work. With
// --soundless-middle it joins instead a take whose sound went away for a while: 2 s with sound, that
// many seconds without, 2 s with, written in fragments as the recorder writes its segments, and
// tells the merge's time, the peak of its resident memory and which units of the sound were copied.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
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

// A 640x360 segment in fragments, with stereo AAC at 48000 Hz when `sound`.
bool makeFragmentedSegment(const fs::path& path, double seconds, bool sound) {
    const std::string length = std::to_string(seconds);
    std::vector<std::string> args{"ffmpeg",   "-v", "error",
                                  "-nostdin", "-y", "-f",
                                  "lavfi",    "-i", "testsrc2=size=640x360:rate=30:duration=" + length};
    if (sound)
        args.insert(args.end(),
                    {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + length,
                     "-filter_complex", "[1:a]pan=stereo|c0=c0|c1=0.5*c0[a]", "-map", "0:v", "-map", "[a]",
                     "-c:a", "aac", "-b:a", "256k"});
    args.insert(args.end(),
                {"-c:v", "libx264", "-preset", "veryfast", "-g", "60", "-pix_fmt", "yuv420p", "-movflags",
                 "+frag_keyframe+empty_moov+delay_moov+default_base_moof", path.string()});
    return runOrReport(args);
}

// The process's resident high-water mark (VmHWM), in MiB.
double peakResidentMiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
    return 0;
}

// Joins 2 s + `middle` s without sound + 2 s. `decode`: the first segment's sound is handed over as a
// replacement of itself, which takes the lane through decoding and coding all of its sound.
int soundlessMiddle(double middle, bool decode, bool keep) {
    const fs::path dir = fs::temp_directory_path() / ("bench_merge_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::vector<fs::path> segments{dir / "screen-1.mov", dir / "screen-2.mov", dir / "screen-3.mov"};
    if (!makeFragmentedSegment(segments[0], 2, true) || !makeFragmentedSegment(segments[1], middle, false) ||
        !makeFragmentedSegment(segments[2], 2, true))
        return 1;
    std::vector<std::optional<SegmentMerger::AudioOverride>> overrides(segments.size());
    if (decode)
        overrides[0] = SegmentMerger::AudioOverride{
            {{segments[0], 0, std::nullopt, kiv::foundation::MediaTime::zero()}}, 2, std::nullopt};

    int64_t copied = 0, coded = 0, blocks = 0;
    SegmentMerger::Control control;
    control.onAppend = [&](const SegmentMerger::Append& append) {
        if (append.video) return;
        if (!append.samples.empty())
            ++blocks;
        else if (append.copied)
            ++copied;
        else
            ++coded;
    };
    // From here the high-water mark is the merge's own.
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = peakResidentMiB();
    const auto start = Clock::now();
    const auto merged = SegmentMerger::merge(segments, dir / "screen.mov", std::nullopt, overrides, control);
    const double took = secondsSince(start);
    if (!merged.ok()) {
        std::fprintf(stderr, "merge failed: %s\n", merged.error().message.c_str());
        return 1;
    }
    std::printf("2 s + %.0f s without sound + 2 s, in fragments, %s\n", middle,
                decode ? "sound decoded" : "sound copied where it can be");
    std::printf("merge                   %8.3f s\n", took);
    std::printf("resident before         %8.1f MiB\n", before);
    std::printf("peak resident           %8.1f MiB\n", peakResidentMiB());
    std::printf("sound units copied %lld, coded afresh %lld; blocks coded by the writer %lld\n",
                static_cast<long long>(copied), static_cast<long long>(coded),
                static_cast<long long>(blocks));
    if (!runOrReport(
            {"ffmpeg", "-v", "error", "-nostdin", "-i", (dir / "screen.mov").string(), "-f", "null", "-"}))
        return 1;
    std::printf("the joined movie decodes without error\n");
    // The loudest sound of the middle, half a second in from each of its ends.
    auto loudest = kiv::foundation::runProcess(
        {"ffmpeg", "-nostdin", "-ss", "2.5", "-t", std::to_string(middle - 1), "-i",
         (dir / "screen.mov").string(), "-map", "0:a", "-af", "volumedetect", "-f", "null", "-"});
    if (loudest) {
        const auto& text = loudest->standardError;
        const size_t at = text.find("max_volume:");
        std::printf("loudest in the middle   %s\n",
                    at == std::string::npos ? "(no sound)"
                                            : text.substr(at + 11, text.find('\n', at) - at - 11).c_str());
    }
    if (keep)
        std::printf("kept in %s\n", dir.string().c_str());
    else
        fs::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    std::optional<double> middle;
    bool decode = false;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--soundless-middle") == 0 && i + 1 < argc)
            middle = std::max(1.0, std::atof(argv[++i]));
        else if (std::strcmp(argv[i], "--decode") == 0)
            decode = true;
        else if (std::strcmp(argv[i], "--keep") == 0)
            keep = true;
    }
    if (middle) return soundlessMiddle(*middle, decode, keep);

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
