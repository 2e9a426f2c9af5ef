// Plays a 10 s 1920x1080 30 fps clip in the preview player and measures its pacing: for every
// presented frame, how long after its due time the present returned. A frame that a later upload
// replaced before any redraw drew it counts as dropped.
//
// With --first-picture it measures instead how long the player takes from the start of its decoder
// to its first picture, at starts well into Matroska and MPEG-TS files at 1080p and 4K, against
// FFmpeg's own "-ss START -i FILE" of the same file with the same output, taken in turns in one run.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/foundation/process.hpp"
#include "kiv/player/ffmpeg_decoder.hpp"
#include "kiv/player/preview_app.hpp"

namespace {

// Tries the PATH folders in their order and returns the first match, as a shell would. Without a
// PATH it looks in /usr/bin; when nothing matches it returns an empty path, which the callers test
// for.
std::filesystem::path findOnPath(const std::string& name) {
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
    for (std::string folder; std::getline(path, folder, ':');) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (std::filesystem::is_regular_file(candidate)) return candidate;
    }
    return {};
}

// Takes the values by copy, since it sorts them and the caller's list has to keep its order.
double percentile(std::vector<double> values, double fraction) {
    // Besides giving 0 for an empty list, this keeps `size() - 1` below from wrapping round to a
    // huge unsigned number.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Rounds to the nearest rank instead of interpolating: with 300 values, 0.95 * 299 + 0.5 =
    // 284.55 picks index 284. With 4 values the median is index 2, the upper of the middle two.
    const auto at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// The player's decoder, from its spawn (which includes any look at where FFmpeg's seek lands) to
// its first picture; nothing when it gives none.
std::optional<double> playerFirstPicture(const kiv::player::Arguments& options) {
    // These are declared before the decoder because its callback refers to them, and locals are
    // destroyed in reverse order.
    std::mutex lock;
    std::condition_variable changed;
    bool done = false, gotPicture = false;
    const Clock::time_point started = Clock::now();
    auto decoder = kiv::player::FfmpegDecoder::spawn(options, [&](kiv::player::PlayerEvent event) {
        const std::lock_guard guard(lock);
        // The first event alone decides the outcome. If it is something other than a ready frame,
        // the try counts as giving no picture, and later events change nothing.
        if (!done) gotPicture = event.kind == kiv::player::PlayerEvent::Kind::frameReady;
        done = true;
        changed.notify_all();
        return true;
    });
    if (!decoder.ok()) return std::nullopt;
    std::unique_lock guard(lock);
    // The condition is checked before sleeping, so an event that arrived between the spawn and
    // this line is not missed, and a spurious wake-up does not end the wait.
    changed.wait(guard, [&] { return done; });
    // Read before the decoder is torn down, so that stopping it is not part of the time.
    const double took = secondsSince(started);
    // The callback takes the same lock. Holding it through the reset could block an event still
    // being delivered while the decoder is being stopped.
    guard.unlock();
    decoder.value().reset();
    if (!gotPicture) return std::nullopt;
    return took;
}

// FFmpeg seeking by itself, with the player's output: to its first whole picture.
std::optional<double> ffmpegFirstPicture(const kiv::player::Arguments& options) {
    kiv::foundation::SpawnOptions spawn;
    char start[64];
    std::snprintf(start, sizeof start, "%.6f", options.start);
    spawn.argv = {options.ffmpeg.string(),
                  "-hide_banner",
                  "-loglevel",
                  "error",
                  "-hwaccel",
                  "auto",
                  "-ss",
                  start,
                  "-i",
                  options.input.string(),
                  "-map",
                  "0:v:0",
                  "-an",
                  "-sn",
                  "-dn",
                  "-fps_mode",
                  "passthrough",
                  "-vf",
                  "scale=" + std::to_string(options.width) + ":" + std::to_string(options.height) +
                      ":flags=bilinear,format=rgba",
                  "-f",
                  "rawvideo",
                  "-pix_fmt",
                  "rgba",
                  "pipe:1"};
    // Without a stdin, ffmpeg cannot react to keys typed in the terminal. Its messages are
    // discarded too, as nothing here reads them and a full pipe would stall it.
    spawn.stdinMode = kiv::foundation::StdioMode::null;
    spawn.stdoutMode = kiv::foundation::StdioMode::pipe;
    spawn.stderrMode = kiv::foundation::StdioMode::null;
    // The clock starts before the spawn, so process start-up counts here as it does for the
    // player's decoder.
    const Clock::time_point started = Clock::now();
    auto child = kiv::foundation::spawnProcess(spawn);
    if (!child.ok()) return std::nullopt;
    // One RGBA picture at 4 bytes a pixel, 1920 * 1080 * 4 = 8,294,400 bytes at 1080p. Starting
    // with `size_t` makes the whole product that wide.
    std::vector<char> picture(size_t{options.width} * options.height * 4);
    size_t filled = 0;
    // A pipe hands over a picture in many pieces, so reading goes on until the buffer is full.
    while (filled < picture.size()) {
        const ssize_t got =
            ::read(child.value().stdoutPipe().get(), picture.data() + filled, picture.size() - filled);
        // An interrupted read is tried again. End of output or another error leaves the loop with
        // the picture incomplete, which is reported below as no result.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += size_t(got);
    }
    const double took = secondsSince(started);
    // FFmpeg would go on towards the end of the file, so it is killed once the time is taken; the
    // wait then reaps the process.
    child.value().kill(SIGKILL);
    child.value().wait();
    if (filled < picture.size()) return std::nullopt;
    return took;
}

double median(std::vector<double> values) {
    return percentile(std::move(values), 0.5);
}

// Makes the clips in `folder`, which the caller creates and removes, then prints a row for each
// file and start. It returns 1 at the first clip that cannot be made or the first start that
// yields no picture from one of the two sides.
int firstPictureBench(const std::filesystem::path& ffmpeg, const std::filesystem::path& folder, int rounds) {
    struct Clip {
        std::string name;
        int width, height;
        std::string preset;
    };
    // H.264 with B-frames and the encoder's own key picture spacing (250 pictures), as recorders and
    // broadcast recordings hold it; Matroska and MPEG-TS copies of the same stream.
    const std::vector<Clip> clips = {{"1080p", 1920, 1080, "veryfast"}, {"4K", 3840, 2160, "superfast"}};
    // The clips last 45 s, so pictures remain after the latest start. Where key pictures fall
    // every 250, these starts (pictures 600, 900 and 1200) lie 100, 150 and 200 pictures past the
    // last key, so the decoding needed before the wanted picture differs between them.
    const std::vector<double> starts = {20, 30, 40};
    std::printf("%-14s %6s %10s %10s %7s\n", "file", "start", "player s", "ffmpeg s", "ratio");
    for (const Clip& clip : clips) {
        const std::filesystem::path matroska = folder / (clip.name + ".mkv");
        const std::filesystem::path transport = folder / (clip.name + ".ts");
        auto made = kiv::foundation::runProcess(
            {ffmpeg.string(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=" + std::to_string(clip.width) + "x" + std::to_string(clip.height) +
                 ":rate=30:duration=45",
             "-c:v", "libx264", "-preset", clip.preset, "-pix_fmt", "yuv420p", matroska.string()});
        // Has to follow the Matroska encode, as it copies that file's stream. The results of both
        // commands are checked together below.
        auto copied =
            kiv::foundation::runProcess({ffmpeg.string(), "-hide_banner", "-loglevel", "error", "-nostdin",
                                         "-y", "-i", matroska.string(), "-c", "copy", transport.string()});
        // `ok()` tells whether there is a result at all and `success()` how the program ended; the
        // order of the tests keeps a missing result from being dereferenced.
        if (!made.ok() || !made->status.success() || !copied.ok() || !copied->status.success()) {
            std::fprintf(stderr, "The %s benchmark clips could not be made.\n", clip.name.c_str());
            return 1;
        }
        for (const auto& [file, kind] : {std::pair{matroska, "Matroska"}, std::pair{transport, "MPEG-TS"}}) {
            for (const double start : starts) {
                kiv::player::Arguments options;
                options.input = file;
                options.ffmpeg = ffmpeg;
                options.title = "KIV player bench";
                options.width = uint32_t(clip.width);
                options.height = uint32_t(clip.height);
                options.fps = 30;
                options.start = start;
                std::vector<double> player, own;
                for (int round = 0; round < rounds; ++round) {
                    // In turns, each first in every other round, so that neither has the warmer cache.
                    for (int turn = 0; turn < 2; ++turn) {
                        // Round 0 runs the player and then ffmpeg, round 1 ffmpeg and then the
                        // player, and so on.
                        const bool playerTurn = (round + turn) % 2 == 0;
                        const auto took =
                            playerTurn ? playerFirstPicture(options) : ffmpegFirstPicture(options);
                        // A try without a picture adds no sample, rather than a zero that would
                        // pull the median down. The two lists may therefore differ in length.
                        if (took) (playerTurn ? player : own).push_back(*took);
                    }
                }
                if (player.empty() || own.empty()) {
                    std::fprintf(stderr, "No first picture from %s at %.0f s.\n", file.filename().c_str(),
                                 start);
                    return 1;
                }
                // Above 1 the player was the slower: medians of 0.6 s and 0.4 s print 1.50.
                std::printf("%-14s %6.0f %10.3f %10.3f %7.2f\n", (clip.name + " " + kind).c_str(), start,
                            median(player), median(own), median(player) / median(own));
                // Shows each row as soon as it is measured, even when the output goes to a file or
                // pipe.
                std::fflush(stdout);
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before the display check, since this mode drives the decoder without opening the
    // player.
    if (argc > 1 && std::strcmp(argv[1], "--first-picture") == 0) {
        const std::filesystem::path ffmpeg = findOnPath("ffmpeg");
        if (ffmpeg.empty()) {
            std::fprintf(stderr, "kiv_player_bench needs the ffmpeg program.\n");
            return 1;
        }
        // At least one round is kept, because `atoi` gives 0 for text that is not a number, and
        // with no rounds both lists would stay empty.
        const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
        const std::filesystem::path folder =
            std::filesystem::temp_directory_path() / ("kiv-player-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        // The status is held so that the folder with its large clips is removed before returning.
        const int status = firstPictureBench(ffmpeg, folder, rounds);
        std::filesystem::remove_all(folder);
        return status;
    }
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
    // A first argument other than the mode switch is the path of a clip to play. The scratch
    // folder is created either way, but a clip is encoded into it only when no path is given.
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

    // The observer's callbacks write into these two by reference, so they have to outlive
    // `runPlayer`.
    std::vector<double> lateMs;
    uint64_t dropped = 0;
    kiv::player::PlaybackObserver observer;
    observer.presented = [&](uint64_t, kiv::player::SteadyTime due, kiv::player::SteadyTime presented) {
        // The difference is signed: a present that returned before its due time would be recorded
        // as a negative lateness.
        lateMs.push_back(std::chrono::duration<double, std::milli>(presented - due).count());
    };
    observer.replaced = [&](uint64_t) { ++dropped; };
    // The scratch folder may hold the clip being played, so it is removed only after the player
    // has returned. The figures below also rest on the finished run.
    const int status = kiv::player::runPlayer(options, observer);
    std::filesystem::remove_all(folder);

    // The lateness has a fixed part (the upload, copy, draw and present that follow the due time) and a
    // varying part; the spread around the median shows the varying part alone.
    const double median = percentile(lateMs, 0.5);
    std::vector<double> spreadMs;
    // For lateness of 4, 5 and 9 ms the median is 5 and the spreads are 1, 0 and 4, so a constant
    // delay drops out.
    for (double late : lateMs) spreadMs.push_back(std::abs(late - median));
    std::printf("displayed %zu, dropped %llu\n", lateMs.size(), static_cast<unsigned long long>(dropped));
    // `percentile` copes with an empty list by itself, but the maximum needs its own test, since
    // `max_element` would then return the end iterator.
    std::printf("present after its due time: p50 %.2f ms, p95 %.2f ms, max %.2f ms\n", median,
                percentile(lateMs, 0.95),
                lateMs.empty() ? 0.0 : *std::max_element(lateMs.begin(), lateMs.end()));
    std::printf("spread around the median: p50 %.2f ms, p95 %.2f ms\n", percentile(spreadMs, 0.5),
                percentile(spreadMs, 0.95));
    // The exit status is the player's own; the measured figures do not affect it.
    return status;
}
