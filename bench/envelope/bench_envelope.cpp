// Times the loudness envelope of a long file against the ffmpeg program's per-window astats.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/audio/loudness_analyzer.hpp"
#include "bench_support.hpp"

namespace {

using kiv::bench::Clock;
using kiv::bench::runOrReport;
using kiv::bench::secondsSince;
using kiv::audio::Envelope;
using kiv::audio::LoudnessAnalyzer;

// An hour of the same sound in both channels: a tone whose level steps through 12 values every
// 2.5 s, over a little noise, so the windows are neither constant nor silent.
bool makeInput(const std::filesystem::path& path) {
    std::printf("generating %s (60 min, 48 kHz stereo AAC) ...\n", path.c_str());
    std::fflush(stdout);
    // The whole expression sits inside one filter description, so the comma in mod is escaped to
    // keep ffmpeg from reading it as the start of another filter. The tone's amplitude runs from
    // 0.02 in step 0 to 0.02 + 0.05 * 11 = 0.57 in step 11, then falls back to 0.02 at t = 30 s.
    const std::string channel = "(0.02+0.05*mod(floor(t/2.5)\\,12))*sin(2*PI*330*t)+0.01*(random(0)-0.5)";
    return runOrReport({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                        "aevalsrc=" + channel + "|" + channel + ":s=48000:d=3600", "-c:a", "aac", "-b:a",
                        "128k", path.string()});
}

// The level of every window as the ffmpeg program measures it, in dB; nothing when it fails.
std::optional<std::vector<double>> ffmpegLevels(const std::filesystem::path& input,
                                                const std::filesystem::path& output, double& seconds) {
    // asetnsamples cuts the sound into frames of 480 samples, 10 ms at 48 kHz, and reset=1
    // restarts the statistics on each frame, so a printed value covers one window alone. p=0
    // leaves a short last frame unpadded. ametadata writes the values to the file that the loop
    // below reads back.
    const std::string filter =
        "asetnsamples=n=480:p=0,astats=metadata=1:reset=1:measure_perchannel=none:measure_overall=RMS_level,"
        "ametadata=mode=print:key=lavfi.astats.Overall.RMS_level:file=" +
        output.string();
    const auto start = Clock::now();
    if (!runOrReport({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", input.string(),
                      "-af", filter, "-f", "null", "-"}))
        return std::nullopt;
    // Taken before the text file is parsed, so reading the levels back is not charged to ffmpeg.
    seconds = secondsSince(start);
    std::vector<double> levels;
    std::ifstream in(output);
    const std::string key = "lavfi.astats.Overall.RMS_level=";
    for (std::string line; std::getline(in, line);) {
        // ametadata also prints a line with each frame's number and time. rfind limited to
        // position 0 is a prefix test, so those lines are passed over.
        if (line.rfind(key, 0) != 0) continue;
        const std::string value = line.substr(key.size());
        // A silent window is printed as -inf. Storing -120 keeps the value finite and the window
        // in its place in the list, while main's -60 dB limit leaves it out of the comparison.
        levels.push_back(value == "-inf" ? -120.0 : std::strtod(value.c_str(), nullptr));
    }
    return levels;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::filesystem::path> input;
    int rounds = 2;
    unsigned processors = 0;  // the machine's
    bool envelopeOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A flag that takes a value matches only when another argument follows. As the last
        // argument it falls through to the usage message and exit code 2.
        if (arg == "--input" && i + 1 < argc) {
            input = argv[++i];
        } else if (arg == "--processors" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number; the floor of 1 keeps that from becoming
            // the 0 that stands for the default.
            processors = unsigned(std::max(1, std::atoi(argv[++i])));
        } else if (arg == "--envelope-only") {
            envelopeOnly = true;
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(
                stderr,
                "usage: bench_envelope [--input FILE] [--rounds N] [--processors N] [--envelope-only]\n");
            return 2;
        }
    }
    if (!input) {
        input = "envelope-bench-60min.m4a";
        // An existing file is reused, so only the first run in a directory pays for generating the
        // hour of sound.
        if (!std::filesystem::exists(*input) && !makeInput(*input)) return 1;
    }
    const std::filesystem::path levelsFile = "envelope-bench-astats.txt";

    double bestOurs = INFINITY, bestFfmpeg = INFINITY;
    Envelope envelope;
    std::vector<double> theirs;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        auto result = LoudnessAnalyzer(processors).envelope(*input, 0, std::nullopt);
        const double ours = secondsSince(start);
        if (!result) {
            std::fprintf(stderr, "envelope: %s\n", result.error().message.c_str());
            return 1;
        }
        // Each round replaces the one before, so the level comparison after the loop uses the last
        // round's windows.
        envelope = std::move(*result);
        if (envelopeOnly) {
            std::printf("round %d: envelope %.3f s\n", round + 1, ours);
            continue;
        }
        double ffmpeg = 0;
        auto levels = ffmpegLevels(*input, levelsFile, ffmpeg);
        if (!levels) return 1;
        theirs = std::move(*levels);
        std::printf("round %d: envelope %.3f s, ffmpeg astats %.3f s\n", round + 1, ours, ffmpeg);
        bestOurs = std::min(bestOurs, ours);
        bestFfmpeg = std::min(bestFfmpeg, ffmpeg);
    }
    std::filesystem::remove(levelsFile);

    // The two measure different rates (8 kHz after a low-pass, 48 kHz as stored), so they agree
    // only roughly; a large gap would mean windows out of place.
    double sumGap = 0, maxGap = 0;
    size_t compared = 0;
    // Windows are paired by position up to the end of the shorter list. After --envelope-only
    // theirs is empty and nothing is compared.
    for (size_t i = 0; i < std::min(envelope.rms.size(), theirs.size()); ++i) {
        const double ours = Envelope::dB(envelope.rms[i]);
        if (ours < -60 || theirs[i] < -60) continue;
        const double gap = std::fabs(ours - theirs[i]);
        sumGap += gap;
        maxGap = std::max(maxGap, gap);
        ++compared;
    }
    std::printf("input: %s\n", input->c_str());
    std::printf("processors: %u, slices: %u\n", std::thread::hardware_concurrency(),
                LoudnessAnalyzer(processors).sliceCount(envelope.duration()));
    std::printf("windows: envelope %zu, ffmpeg %zu; level gap mean %.3f dB, max %.3f dB over %zu windows\n",
                envelope.rms.size(), theirs.size(), compared ? sumGap / double(compared) : 0.0, maxGap,
                compared);
    // Above 1 the envelope is the faster: 4.0 s for ffmpeg against 0.5 s prints 8.0x.
    std::printf("best of %d: envelope %.3f s, ffmpeg astats %.3f s, ffmpeg / envelope = %.1fx\n", rounds,
                bestOurs, bestFfmpeg, bestFfmpeg / bestOurs);
    return 0;
}
