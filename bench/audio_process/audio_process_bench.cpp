// Renders a long stereo input through a chain of three installed LV2 plugins, once with the
// exporter's audio processor and once with lv2apply (one run per plugin, each writing the next
// one's input), and prints the real-time factor of each: seconds of audio per second of wall time.
//
//   bench_audio_process [--seconds N] [--keep]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "kiv/exporter/audio/audio_processor.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/media/audio_wav_writer.hpp"
#include "kiv/plugins/plugin_world.hpp"

namespace fs = std::filesystem;
using namespace kiv;

namespace {

// Stereo plugins from Debian's swh-lv2: an equaliser, a compressor and a limiter that reports
// latency.
const std::vector<std::string> kChain = {
    "http://plugin.org.uk/swh-plugins/dj_eq",
    "http://plugin.org.uk/swh-plugins/sc4",
    "http://plugin.org.uk/swh-plugins/fastLookaheadLimiter",
};
// The rate feeds the WAV header, the frame count and the tone phases alike, so changing it here
// keeps the three in step.
constexpr double kRate = 48000;

// The steady clock never steps back when the system time is set, so differences between two calls
// are true durations. A single value means nothing by itself.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Two tones with a slow swell, so the compressor and the limiter have work to do.
bool writeInput(const fs::path& path, double seconds) {
    auto writer = media::AudioWavWriter::create(path, kRate, 2);
    if (!writer) {
        std::fprintf(stderr, "%s\n", writer.error().message.c_str());
        return false;
    }
    // The conversion drops any fraction of a frame. Half a second gives 24000 frames, which the
    // loop below writes as one short block.
    const size_t total = size_t(seconds * kRate);
    // Writing in blocks keeps memory use the same for ten seconds and for an hour.
    const size_t block = 48000;
    std::vector<float> left(block), right(block);
    for (size_t at = 0; at < total; at += block) {
        // The last block may be short: 1.5 s is 72000 frames, written as 48000 and then 24000.
        const size_t n = std::min(block, total - at);
        for (size_t i = 0; i < n; ++i) {
            // Time comes from the absolute frame number and not from the index in the block, so
            // the tones run on without a jump at block borders.
            const double t = double(at + i) / kRate;
            // The swell moves between 0.3 (sine at -1) and 0.9 (sine at 1) once every 5 s, so the
            // samples stay inside full scale.
            const double swell = 0.3 + 0.6 * (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 0.2 * t));
            left[i] = float(swell * std::sin(2 * std::numbers::pi * 220 * t));
            right[i] = float(swell * std::sin(2 * std::numbers::pi * 331 * t));
        }
        const float* channels[2] = {left.data(), right.data()};
        if (auto wrote = writer.value()->write(channels, 0, n); !wrote) {
            std::fprintf(stderr, "%s\n", wrote.error().message.c_str());
            return false;
        }
    }
    // Closing can fail too, and its result is checked so that neither timed run starts from an
    // input that was not finished.
    if (auto closed = writer.value()->close(); !closed) {
        std::fprintf(stderr, "%s\n", closed.error().message.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 600;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        // A trailing --seconds with no value fails this test and ends in the usage message with
        // status 64.
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--keep") == 0) {
            keep = true;
        } else {
            std::fprintf(stderr, "usage: bench_audio_process [--seconds N] [--keep]\n");
            return 64;
        }
    }
    // atof gives 0 for text that holds no number, and the negated comparison catches that,
    // negative values and NaN together. A plain "seconds <= 0" would let NaN through.
    if (!(seconds > 0)) seconds = 600;

    auto world = plugins::PluginWorld::discover();
    std::vector<exporter::EffectReference> chain;
    for (const auto& uri : kChain) {
        // Every plugin is looked up before any audio is written, so a missing one ends the run
        // early.
        const plugins::PluginInfo* info = world->find(uri);
        if (!info) {
            std::fprintf(stderr, "%s is not installed (scripts/setup installs swh-lv2).\n", uri.c_str());
            return 1;
        }
        chain.push_back(
            {exporter::EffectKey{info->key.type, info->key.subtype, info->key.manufacturer}, std::nullopt});
        std::printf("effect  %s  %s\n", chain.back().key.description().c_str(), info->name.c_str());
    }

    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and the
    // string holds the real folder name afterwards.
    std::string folderTemplate = (fs::temp_directory_path() / "kiv-bench-audio-XXXXXX").string();
    if (!mkdtemp(folderTemplate.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path folder = folderTemplate;
    const fs::path input = folder / "input.wav";
    std::printf("input   %.0f s of stereo at %.0f Hz, 32-bit float WAV\n", seconds, kRate);
    if (!writeInput(input, seconds)) return 1;

    // The exporter's audio processor.
    exporter::CancellationFlag cancel;
    const exporter::AudioProcessJob job{input, folder / "ours.wav", chain, std::nullopt};
    double start = now();
    auto ours = exporter::AudioProcessor::run(job, cancel, {});
    const double oursSeconds = now() - start;
    if (!ours) {
        std::fprintf(stderr, "audio processor: %s\n", exporter::describe(ours.error()).c_str());
        return 1;
    }

    // lv2apply, one plugin per run.
    start = now();
    // Each run reads what the one before wrote: input.wav, then lv2apply-1.wav, then
    // lv2apply-2.wav, with lv2apply-3.wav as the end of the chain.
    fs::path from = input;
    for (size_t i = 0; i < kChain.size(); ++i) {
        const fs::path to = folder / ("lv2apply-" + std::to_string(i + 1) + ".wav");
        auto ran = foundation::runProcess({"lv2apply", "-i", from.string(), "-o", to.string(), kChain[i]});
        // An empty result carries its own error, while a program that ran and failed is reported
        // through its standard error text.
        if (!ran || !ran->status.success()) {
            std::fprintf(stderr, "lv2apply failed: %s\n",
                         ran ? ran->standardError.c_str() : ran.error().message.c_str());
            return 1;
        }
        // From the second run on, the file just consumed is an intermediate one and can go. The
        // test on i spares input.wav in the first run.
        if (i > 0 && !keep) fs::remove(from);
        from = to;
    }
    const double theirsSeconds = now() - start;

    // A 600 s input rendered in 2 s has a real-time factor of 300.0.
    std::printf("audio processor  %8.3f s  real-time factor %7.1f  (latency removed: %.6f s)\n", oursSeconds,
                seconds / oursSeconds, ours->latencySeconds);
    std::printf("lv2apply         %8.3f s  real-time factor %7.1f\n", theirsSeconds, seconds / theirsSeconds);
    std::printf("speed-up         %8.2fx\n", theirsSeconds / oursSeconds);

    if (keep) {
        std::printf("files kept in %s\n", folder.c_str());
    } else {
        // The overload with an error code does not throw on a file system error, so a failed
        // clean-up leaves the exit status at 0.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    return 0;
}
