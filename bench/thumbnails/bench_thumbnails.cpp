// Times exact thumbnails of a long movie, one request a time as the host sends them, against one-shot
// runs of the ffmpeg program that seek to the same times, both in the same run.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/media_helper/thumbnails.hpp"

namespace {

using kiv::bench::Clock;
using kiv::bench::runOrReport;
using kiv::bench::secondsSince;
using kiv::foundation::MediaTime;

// An hour of 1080p at 30 frames a second with three reordered pictures and a key frame every 4 s:
// four minutes encoded, then copied end to end fifteen times (encoding the hour takes hours).
bool makeInput(const std::filesystem::path& path) {
    std::printf("generating %s (60 min, 1920x1080, H.264) ...\n", path.c_str());
    std::fflush(stdout);
    const std::filesystem::path piece = path.string() + ".piece.mp4";
    const std::filesystem::path list = path.string() + ".pieces.txt";
    if (!runOrReport(
            {"ffmpeg",      "-hide_banner", "-loglevel", "error",    "-nostdin",
             "-y",          "-f",           "lavfi",     "-i",       "testsrc2=s=1920x1080:r=30:d=240",
             "-c:v",        "libx264",      "-preset",   "veryfast", "-bf",
             "3",           "-g",           "120",       "-pix_fmt", "yuv420p",
             piece.string()}))
        return false;
    {
        std::ofstream pieces(list);
        for (int i = 0; i < 15; ++i) pieces << "file '" << std::filesystem::absolute(piece).string() << "'\n";
    }
    const bool joined =
        runOrReport({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "concat",
                     "-safe", "0", "-i", list.string(), "-c", "copy", path.string()});
    std::filesystem::remove(piece);
    std::filesystem::remove(list);
    return joined;
}

// Where the movie's key frames are shown, in seconds from its start, and how long it lasts.
struct KeyFrames {
    std::vector<double> times;
    double duration = 0;
};

std::optional<KeyFrames> keyFramesOf(const std::filesystem::path& path) {
    auto movie = kiv::media::MovieReader::open(path);
    if (!movie) {
        std::fprintf(stderr, "%s\n", movie.error().message.c_str());
        return std::nullopt;
    }
    const auto tracks = movie->tracks(kiv::media::MediaType::video);
    if (tracks.empty()) return std::nullopt;
    const kiv::media::Track& track = tracks.front();
    MediaTime shift = MediaTime::zero();
    for (const auto& edit : track.segments()) {
        if (edit.isEmpty) continue;
        shift = edit.timeMapping.target.start - edit.timeMapping.source.start;
        break;
    }
    KeyFrames keys;
    keys.duration = movie->duration().seconds();
    auto cursor = track.makeCursorAtFirstSampleInDecodeOrder();
    if (!cursor) return std::nullopt;
    do {
        if (cursor->isFullSync()) keys.times.push_back((cursor->presentationTimeStamp() + shift).seconds());
    } while (cursor->stepInDecodeOrder(1) == 1);
    std::sort(keys.times.begin(), keys.times.end());
    return keys;
}

// A time to ask for, and where it lies against the key frames.
struct Request {
    double seconds;
    const char* kind;
};

// `count` times spread over the movie, in turn just before a key frame, on it, just after it, half a
// second before it and half-way to the next.
std::vector<Request> requestsFor(const KeyFrames& keys, int count) {
    std::vector<Request> requests;
    if (keys.times.size() < 3) return requests;
    const size_t usable = keys.times.size() - 2;  // neither the first nor the last key frame
    for (int i = 0; i < count; ++i) {
        const size_t k = 1 + size_t(i) * usable / size_t(count);
        const double key = keys.times[k];
        switch (i % 5) {
            case 0:
                requests.push_back({key - 0.010, "10 ms before a key frame"});
                break;
            case 1:
                requests.push_back({key, "on a key frame"});
                break;
            case 2:
                requests.push_back({key + 0.010, "10 ms after a key frame"});
                break;
            case 3:
                requests.push_back({key - 0.5, "0.5 s before a key frame"});
                break;
            default:
                requests.push_back({(key + keys.times[k + 1]) / 2, "half-way between key frames"});
                break;
        }
    }
    return requests;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::filesystem::path> input;
    int count = 100;
    int64_t width = 640, height = 360;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--input" && i + 1 < argc) {
            input = argv[++i];
        } else if (arg == "--count" && i + 1 < argc) {
            count = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--box" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%ldx%ld", &width, &height) != 2) width = height = -1;
        } else {
            width = height = -1;
        }
        if (width < 0 || height < 0) {
            std::fprintf(stderr, "usage: bench_thumbnails [--input FILE] [--count N] [--box WIDTHxHEIGHT]\n");
            return 2;
        }
    }
    if (!input) {
        input = "thumbnail-bench-60min.mp4";
        if (!std::filesystem::exists(*input) && !makeInput(*input)) return 1;
    }
    const auto keys = keyFramesOf(*input);
    if (!keys) return 1;
    const auto requests = requestsFor(*keys, count);
    if (requests.empty()) {
        std::fprintf(stderr, "The movie has too few key frames.\n");
        return 1;
    }
    const std::filesystem::path still = "thumbnail-bench-ffmpeg.jpg";
    const std::string scale = "scale=" + std::to_string(width) + ":" + std::to_string(height);

    std::printf("input: %s (%.0f s, %zu key frames), box %ldx%ld, load before: %s\n", input->c_str(),
                keys->duration, keys->times.size(), width, height, kiv::bench::loadAverage().c_str());
    std::printf("%10s  %-28s %9s %9s %7s\n", "time (s)", "where", "ours (s)", "ffmpeg", "ratio");
    double totalOurs = 0, totalFfmpeg = 0, worstRatio = 0;
    int slower = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
        const Request& request = requests[i];
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.6f", request.seconds);
        double ours = 0, ffmpeg = 0;
        auto runOurs = [&] {
            const auto start = Clock::now();
            auto made = kiv::media_helper::makeThumbnails(
                input->string(), {int64_t(std::llround(request.seconds * 1e6))}, width, height, true);
            ours = secondsSince(start);
            if (!made || made->size() != 1) {
                std::fprintf(stderr, "thumbnail at %s s: %s\n", seconds,
                             made ? "no picture" : made.error().message.c_str());
                return false;
            }
            return true;
        };
        auto runFfmpeg = [&] {
            const auto start = Clock::now();
            const bool ran =
                runOrReport({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-ss", seconds,
                             "-i", input->string(), "-frames:v", "1", "-vf", scale, still.string()});
            ffmpeg = secondsSince(start);
            return ran;
        };
        // Turn about, so that neither side always finds the file's pages freshly read by the other.
        const bool ran = i % 2 == 0 ? runOurs() && runFfmpeg() : runFfmpeg() && runOurs();
        if (!ran) return 1;
        const double ratio = ours / ffmpeg;
        totalOurs += ours;
        totalFfmpeg += ffmpeg;
        worstRatio = std::max(worstRatio, ratio);
        if (ratio > 1) ++slower;
        std::printf("%10.3f  %-28s %9.3f %9.3f %7.2f\n", request.seconds, request.kind, ours, ffmpeg, ratio);
        std::fflush(stdout);
    }
    std::filesystem::remove(still);
    std::printf("load after: %s\n", kiv::bench::loadAverage().c_str());
    std::printf("total of %zu: ours %.2f s, ffmpeg %.2f s, ours / ffmpeg = %.2f\n", requests.size(),
                totalOurs, totalFfmpeg, totalOurs / totalFfmpeg);
    std::printf("slowest against ffmpeg: ours / ffmpeg = %.2f; times where ours was slower: %d\n", worstRatio,
                slower);
    return 0;
}
