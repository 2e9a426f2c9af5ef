// Plays a 10 s 1920x1080 30 fps clip in the preview player and measures its pacing: for every
// presented frame, how long after its due time the present returned. A frame that a later upload
// replaced before any redraw drew it counts as dropped.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/foundation/process.hpp"
#include "kiv/player/preview_app.hpp"

namespace {

std::filesystem::path findOnPath(const std::string& name) {
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
    for (std::string folder; std::getline(path, folder, ':');) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (std::filesystem::is_regular_file(candidate)) return candidate;
    }
    return {};
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "kiv_player_bench needs a display (bench/player/run.sh starts one).\n");
        return 1;
    }
    const std::filesystem::path ffmpeg = findOnPath("ffmpeg");
    if (ffmpeg.empty()) {
        std::fprintf(stderr, "kiv_player_bench needs the ffmpeg program.\n");
        return 1;
    }
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kiv-player-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path clip =
        argc > 1 ? std::filesystem::path(argv[1]) : folder / "clip-1080p30.mp4";
    if (argc <= 1) {
        auto made = kiv::foundation::runProcess(
            {ffmpeg.string(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=1920x1080:rate=30:duration=10", "-c:v", "libx264", "-preset", "veryfast",
             "-pix_fmt", "yuv420p", clip.string()});
        if (!made.ok() || !made->status.success()) {
            std::fprintf(stderr, "The benchmark clip could not be made.\n");
            return 1;
        }
    }

    kiv::player::Arguments options;
    options.input = clip;
    options.ffmpeg = ffmpeg;
    options.title = "KIV player bench";
    options.width = 1920;
    options.height = 1080;
    options.fps = 30;

    std::vector<double> lateMs;
    uint64_t dropped = 0;
    kiv::player::PlaybackObserver observer;
    observer.presented = [&](uint64_t, kiv::player::SteadyTime due, kiv::player::SteadyTime presented) {
        lateMs.push_back(std::chrono::duration<double, std::milli>(presented - due).count());
    };
    observer.replaced = [&](uint64_t) { ++dropped; };
    const int status = kiv::player::runPlayer(options, observer);
    std::filesystem::remove_all(folder);

    // The lateness has a fixed part (the upload, copy, draw and present that follow the due time) and a
    // varying part; the spread around the median shows the varying part alone.
    const double median = percentile(lateMs, 0.5);
    std::vector<double> spreadMs;
    for (double late : lateMs) spreadMs.push_back(std::abs(late - median));
    std::printf("displayed %zu, dropped %llu\n", lateMs.size(), static_cast<unsigned long long>(dropped));
    std::printf("present after its due time: p50 %.2f ms, p95 %.2f ms, max %.2f ms\n", median,
                percentile(lateMs, 0.95),
                lateMs.empty() ? 0.0 : *std::max_element(lateMs.begin(), lateMs.end()));
    std::printf("spread around the median: p50 %.2f ms, p95 %.2f ms\n", percentile(spreadMs, 0.5),
                percentile(spreadMs, 0.95));
    return status;
}
