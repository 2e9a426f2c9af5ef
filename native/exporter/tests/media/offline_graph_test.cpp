/*
 * Renders effect chains through the offline processing graph and compares the WAV file it writes,
 * sample by sample, with the input. A test wraps an in-memory source in a SourceFeeder with
 * feeder(), and render() builds the graph from it, writes the file, tears the graph down and reads
 * the file back into a Rendered. Build and render failures end up in the same optional, so tests
 * check them by their full text. EngineHooks override single answers of the engine, such as a
 * unit's latency or one render call, to reach cases a healthy engine does not produce.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kiv/exporter/audio/offline_processing_graph.hpp"
#include "kiv/media/audio_wav_writer.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "offline_graph_support.hpp"

namespace kiv::exporter {
namespace {

using testing::Channels;
using testing::MemorySource;
using testing::readWav;
using testing::sine;

// What one render left behind. After a failed build only failure is set; after a failed render the
// latency, supplied frames and progress are filled in too, but frames and wav keep their defaults.
struct Rendered {
    std::optional<AudioProcessFailure> failure;
    // Stays -1 when no render finished, so a failure cannot pass for a render of zero frames.
    int64_t frames = -1;
    int64_t latencyFrames = 0;
    double latencySeconds = 0;
    int64_t framesSupplied = 0;
    std::vector<double> progress;
    testing::WavContents wav;
};

class OfflineGraphTest : public testing::PluginTest {
  protected:
    testsupport::TempDir dir_;

    // Zero channels means the source's own count, which needs no conversion. The block size of
    // 4096 frames reappears in expected error texts and progress values, so changing it here
    // breaks those tests. A refused source is recorded as a test failure and gives null, while
    // render() needs a real feeder.
    std::unique_ptr<SourceFeeder> feeder(std::unique_ptr<AudioSource> source, uint32_t channels = 0) {
        const auto format = AudioFormats::processing(source->format().sampleRate,
                                                     channels ? channels : source->format().channels);
        EXPECT_TRUE(format.has_value());
        auto made = SourceFeeder::make(std::move(source), *format, 4096);
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().description());
        return made.ok() ? std::move(made.value()) : nullptr;
    }

    // Runs the whole life of a graph: build, render, close the file, tear down, read back. The
    // hooks are taken by value, so a caller that passes a named EngineHooks can change it and use
    // it again.
    Rendered render(const std::vector<EffectReference>& chain, std::unique_ptr<SourceFeeder> source,
                    EngineHooks hooks = {}, const CancellationFlag& cancel = CancellationFlag{}) {
        Rendered result;
        // Both values are read before the feeder is moved into the graph, because the writer
        // further down needs them.
        const auto channels = source->engineFormat().channels;
        const auto rate = source->engineFormat().sampleRate;
        auto graph = ProcessingGraph::build(chain, std::move(source), std::move(hooks));
        // A refused chain returns before any output file is made.
        if (!graph) {
            result.failure = graph.error();
            return result;
        }
        result.latencyFrames = graph.value()->latencyFrames();
        result.latencySeconds = graph.value()->latencySeconds();
        const auto path = dir_.file("out.wav");
        std::filesystem::remove(path);  // the writer makes a new file, never empties one
        auto file = media::AudioWavWriter::create(path, rate, channels);
        EXPECT_TRUE(file.ok());
        // The outcome is not looked at until the file is closed and the graph torn down, so a
        // failed or cancelled render goes through the same clean-up as a good one.
        auto frames =
            graph.value()->render(*file.value(), cancel, [&](double r) { result.progress.push_back(r); });
        EXPECT_TRUE(file.value()->close().ok());
        graph.value()->tearDown();
        graph.value()->tearDown();  // a second tear-down does no harm
        // The feeder still answers after the tear-down, and the count is taken for failed renders
        // too.
        result.framesSupplied = graph.value()->feeder().framesSupplied();
        if (!frames) {
            result.failure = frames.error();
            return result;
        }
        result.frames = frames.value();
        result.wav = readWav(path);
        return result;
    }

    // The placeholder makes a comparison with an expected error text fail readably when the render
    // succeeded.
    static std::string failureText(const Rendered& r) {
        return r.failure ? describe(*r.failure) : "(no failure)";
    }
};

// Covers the default delay, which reports its latency: the graph has to drop that many frames from
// the front and render as many past the end of the input, so that the length stays at 48000.
TEST_F(OfflineGraphTest, ALatencyReportingEffectIsRemovedSoTheOutputLinesUpWithTheInput) {
    const auto input = sine(48000);
    auto r = render({effect(testing::kDelayUri)},
                    feeder(std::make_unique<MemorySource>(Channels{input, input}, 48000)));
    ASSERT_FALSE(r.failure) << failureText(r);
    EXPECT_EQ(r.latencyFrames, 480);
    // 480 frames / 48000 Hz = 0.01 s.
    EXPECT_DOUBLE_EQ(r.latencySeconds, 0.01);
    EXPECT_EQ(r.frames, 48000);
    ASSERT_EQ(r.wav.channels.size(), 2u);
    ASSERT_EQ(r.wav.frames(), 48000u);
    for (const auto& channel : r.wav.channels) {
        EXPECT_EQ(testing::bestLag(input, channel, 600), 0);
        EXPECT_EQ(channel, input);  // a pure delay, undone exactly
    }
}

TEST_F(OfflineGraphTest, AnEmptyChainCopiesTheInputSampleExactly) {
    // Lengths around the block size, the end in the middle of a block, and no frames at all.
    for (size_t frames : {size_t(0), size_t(1), size_t(4095), size_t(4096), size_t(5000)}) {
        // Of the lengths tried, 5000 is the one that ends inside a second block: 4096 + 904
        // frames.
        SCOPED_TRACE(frames);
        // Three different tones, so that swapped or duplicated channels would show up in the
        // comparison.
        Channels input{sine(frames, 44100, 1000), sine(frames, 44100, 300, 0.25),
                       sine(frames, 44100, 50, 0.9)};
        auto r = render({}, feeder(std::make_unique<MemorySource>(input, 44100)));
        ASSERT_FALSE(r.failure) << failureText(r);
        EXPECT_EQ(r.latencyFrames, 0);
        EXPECT_EQ(r.frames, int64_t(frames));
        EXPECT_EQ(r.framesSupplied, int64_t(frames));
        EXPECT_EQ(r.wav.sampleRate, 44100);
        // With no input frames only the counts and the sample rate are compared, not the channel
        // contents.
        if (frames > 0) {
            EXPECT_EQ(r.wav.channels, input);
        }
    }
}

// Checks the latency arithmetic on its own first, then its effect on the samples of a real render.
TEST_F(OfflineGraphTest, LatencyRoundsToTheNearestFrameAndIgnoresNonsense) {
    struct Case {
        std::vector<double> seconds;
        int64_t frames;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // At 48000 Hz, 0.0000104 s is 0.4992 frames and rounds to 0, while 0.0000105 s is 0.504 and
    // rounds to 1. In the mixed case -0.005 is left out and the rest adds up to 480.4992 frames,
    // so 480; counting the negative value would give about 240. Two units of 0.0000104 s make
    // 0.9984 frames, so 1, where rounding each would give 0.
    const Case cases[] = {
        {{0.0000104}, 0},
        {{0.0000105}, 1},
        {{0.01}, 480},
        {{inf}, 0},
        {{-inf}, 0},
        {{std::nan("")}, 0},
        {{-0.01}, 0},
        {{0.01, -0.005, 0.0000104 / 2, 0.0000104 / 2}, 480},
        {{0.0000104, 0.0000104}, 1},  // the sum is rounded, not each unit
        {{}, 0},
    };
    for (const auto& c : cases) {
        const auto latency = ProcessingGraph::chainLatency(c.seconds, 48000);
        EXPECT_EQ(latency.frames, c.frames) << ::testing::PrintToString(c.seconds);
        // The seconds come from the rounded frame count, not from the raw sum: 0.0000105 s is
        // reported as 1/48000 s, about 0.0000208.
        EXPECT_DOUBLE_EQ(latency.seconds, double(c.frames) / 48000);
    }

    // Through a real chain: a reported latency of one frame drops the first frame and renders one
    // past the end.
    std::vector<float> ramp(1000);
    // The samples run from 0.001 to 1.0, all different and none zero, so the first one shows the
    // shift and a zero at the end cannot come from the input.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i + 1) / 1000.0f;
    for (double reported : {0.0000104, 0.0000105}) {
        EngineHooks hooks;
        // The hook receives the latency the unit really reports and returns the one the graph is
        // to use instead.
        hooks.unitLatency = [&](size_t unit, double seconds) {
            EXPECT_EQ(unit, 0u);
            EXPECT_EQ(seconds, 0.0);  // the gain has no latency
            return reported;
        };
        auto r = render({effect(testing::kGainUri)},
                        feeder(std::make_unique<MemorySource>(Channels{ramp}, 48000)), std::move(hooks));
        ASSERT_FALSE(r.failure) << failureText(r);
        // The gain delays nothing, so compensating one frame moves the signal: the file starts
        // with ramp[1] and ends with one frame of silence, still 1000 frames long.
        const int64_t shift = reported > 0.0000104 ? 1 : 0;
        EXPECT_EQ(r.latencyFrames, shift);
        ASSERT_EQ(r.wav.frames(), ramp.size());
        EXPECT_EQ(r.wav.channels[0][0], ramp[size_t(shift)]);
        EXPECT_EQ(r.wav.channels[0].back(), shift ? 0.0f : ramp.back());
    }
}

TEST_F(OfflineGraphTest, ALatencyLongerThanTheInputStillGivesTheInputBack) {
    // 2000 frames of latency over 300 frames of input, and a chain of two delays (480 + 700).
    const auto input = sine(300, 48000, 2000);
    // The first input sample leaves this delay at frame 2000, when all 300 input frames have long
    // been read, so the graph must go on rendering after its source has run dry.
    auto r = render({effect(testing::kDelayUri, {{"frames", 2000}})},
                    feeder(std::make_unique<MemorySource>(Channels{input}, 48000)));
    ASSERT_FALSE(r.failure) << failureText(r);
    EXPECT_EQ(r.latencyFrames, 2000);
    EXPECT_EQ(r.wav.channels, Channels{input});

    // 10000 frames of input plus 1180 of latency take three blocks, so the compensation has to
    // hold across block borders as well.
    const auto longer = sine(10000, 48000, 100);
    r = render({effect(testing::kDelayUri), effect(testing::kDelayUri, {{"frames", 700}})},
               feeder(std::make_unique<MemorySource>(Channels{longer}, 48000)));
    ASSERT_FALSE(r.failure) << failureText(r);
    // The latencies of a chain add up: 480 by default for the first delay and 700 for the second.
    EXPECT_EQ(r.latencyFrames, 1180);
    EXPECT_EQ(r.wav.channels, Channels{longer});
}

// The constant channels make each mix easy to work out by hand, and the results are exact in
// float, so the comparisons need no tolerance.
TEST_F(OfflineGraphTest, TheFeederConvertsChannelCountsOnlyWhenTheyDiffer) {
    const size_t frames = 5000;
    auto constant = [&](float v) { return std::vector<float>(frames, v); };

    // 6 -> 2 mixes down: each side takes the mean of every other channel.
    auto down = feeder(
        std::make_unique<MemorySource>(
            Channels{constant(1), constant(2), constant(3), constant(4), constant(5), constant(6)}, 48000),
        2);
    // The flags are read here because render() takes the feeder over.
    EXPECT_TRUE(down->hasConverter());
    EXPECT_TRUE(down->downmix());
    auto r = render({}, std::move(down));
    ASSERT_FALSE(r.failure) << failureText(r);
    // Left is (1 + 3 + 5) / 3 = 3 and right is (2 + 4 + 6) / 3 = 4.
    EXPECT_EQ(r.wav.channels, (Channels{constant(3), constant(4)}));

    // 6 -> 1: the mean of all.
    r = render({}, feeder(std::make_unique<MemorySource>(Channels{constant(1), constant(2), constant(3),
                                                                  constant(4), constant(5), constant(6)},
                                                         48000),
                          1));
    ASSERT_FALSE(r.failure) << failureText(r);
    // 21 / 6 = 3.5.
    EXPECT_EQ(r.wav.channels, (Channels{constant(3.5f)}));

    // Mono -> 2 without mixing down: the mono signal on both sides.
    const auto tone = sine(frames);
    auto up = feeder(std::make_unique<MemorySource>(Channels{tone}, 48000), 2);
    EXPECT_TRUE(up->hasConverter());
    EXPECT_FALSE(up->downmix());
    r = render({}, std::move(up));
    ASSERT_FALSE(r.failure) << failureText(r);
    EXPECT_EQ(r.wav.channels, (Channels{tone, tone}));

    // 2 -> 3: the channels in order and a silent third.
    r = render({}, feeder(std::make_unique<MemorySource>(Channels{tone, constant(0.5f)}, 48000), 3));
    ASSERT_FALSE(r.failure) << failureText(r);
    EXPECT_EQ(r.wav.channels, (Channels{tone, constant(0.5f), constant(0)}));

    // With equal counts the blocks need no conversion, so no converter is made.
    EXPECT_FALSE(feeder(std::make_unique<MemorySource>(Channels{tone, tone}, 48000), 2)->hasConverter());
}

// These refusals come from SourceFeeder::make itself, before there is a graph, so the tests call
// it directly and not through feeder(), which treats a refusal as a test failure.
TEST_F(OfflineGraphTest, FeederRefusalsAreUnsupportedInput) {
    const auto stereo = *AudioFormats::processing(48000, 2);
    // A block size of zero frames leaves nothing to buffer into.
    auto unbuffered =
        SourceFeeder::make(std::make_unique<MemorySource>(Channels{sine(10)}, 48000), stereo, 0);
    ASSERT_FALSE(unbuffered.ok());
    EXPECT_EQ(unbuffered.error().description(),
              "The input cannot be processed: its audio format cannot be buffered.");

    // Written out by hand because AudioFormats::processing gives no format for zero channels.
    AudioFormat noChannels{48000, 0, false, std::nullopt};
    auto empty = SourceFeeder::make(std::make_unique<MemorySource>(noChannels, 10), stereo, 4096);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().description(),
              "The input cannot be processed: its audio format cannot be buffered.");

    // Only the channel count is converted: interleaved blocks or another rate cannot be.
    AudioFormat interleaved{48000, 2, true, std::nullopt};
    auto mixed = SourceFeeder::make(std::make_unique<MemorySource>(interleaved, 10),
                                    *AudioFormats::processing(48000, 1), 4096);
    ASSERT_FALSE(mixed.ok());
    EXPECT_EQ(mixed.error().description(),
              "The input cannot be processed: 2 channels cannot be converted to 1.");
    // Mono to stereo at one rate is accepted, so it is 44100 against 48000 Hz that rules out the
    // conversion here, although the text names the channel counts.
    auto rates = SourceFeeder::make(std::make_unique<MemorySource>(Channels{sine(10)}, 44100), stereo, 4096);
    ASSERT_FALSE(rates.ok());
    EXPECT_EQ(rates.error().description(),
              "The input cannot be processed: 1 channels cannot be converted to 2.");
}

TEST_F(OfflineGraphTest, InputFailuresEndTheRenderInsteadOfShorteningTheFile) {
    // A read error is passed on as it came.
    auto source = std::make_unique<MemorySource>(Channels{sine(20000)}, 48000);
    // 9000 frames is more than two blocks of 4096, so the error comes after a good part of the
    // input could already be rendered.
    source->failAfter(9000, "Decoding the audio failed: the stream broke.");
    auto r = render({effect(testing::kGainUri)}, feeder(std::move(source)));
    EXPECT_EQ(failureText(r), "Decoding the audio failed: the stream broke.");

    // A block that the source delivered but that came through the conversion empty.
    auto converting = feeder(std::make_unique<MemorySource>(Channels{sine(20000)}, 48000), 2);
    int blocks = 0;
    converting->setAfterConversionForTesting([&](AudioBuffer& block) {
        // Only the second block is emptied. Taken for the end of the input, it would give a short
        // file that looks complete, so the render must fail.
        if (++blocks == 2) block.setFrameLength(0);
    });
    r = render({}, std::move(converting));
    EXPECT_EQ(failureText(r),
              "The audio engine failed: a block of 4096 input frames came through the conversion empty.");
}

TEST_F(OfflineGraphTest, EffectsThatCannotTakeTheFormatAreRefusedBeforeAnyEngineExists) {
    // The first effect is usable, so the refusal has to find and name the second one.
    auto r = render({effect(testing::kGainUri), effect(testing::kNoAudioUri)},
                    feeder(std::make_unique<MemorySource>(Channels{sine(10)}, 48000)));
    EXPECT_EQ(failureText(r),
              "KIV Test Plugins Test No Audio has no audio input and output to process through.");

    // A rate no plugin instance runs at.
    r = render({effect(testing::kGainUri)},
               feeder(std::make_unique<MemorySource>(Channels{sine(10), sine(10)}, 2e7)));
    EXPECT_EQ(
        failureText(r),
        "KIV Test Plugins Test Gain cannot process 2 channels at 20000000 Hz: Test Gain could not start at "
        "20000000 Hz: it cannot run at 20000000 Hz in blocks of 4096 frames.");

    // A load failure comes through unchanged.
    EffectReference missing{EffectKey{EffectKey::kEffectType, 0x7a7a7a7a, 0x7a7a7a7a}, std::nullopt};
    // The missing effect comes second, and its load error carries no prefix naming the chain or
    // the engine.
    r = render({effect(testing::kGainUri), missing},
               feeder(std::make_unique<MemorySource>(Channels{sine(10)}, 48000)));
    EXPECT_EQ(failureText(r), "No installed audio effect matches aufx/zzzz/zzzz.");
}

// Each case makes one step fail, from setting up offline rendering to the render calls, and pins
// the exact text the user gets.
TEST_F(OfflineGraphTest, EngineFailuresHaveTheirTexts) {
    using Status = ManualRenderingStatus;
    // Builds a hook that answers every render call with one status. Returning true means the hook
    // has answered in the engine's place; false lets the real call go ahead.
    auto answer = [](Status s) {
        return [s](int64_t, Status& status, std::string&) {
            status = s;
            return true;
        };
    };
    struct Case {
        const char* name;
        EngineHooks hooks;
        std::string text;
    };
    // Each case is pushed with empty hooks and then given its single fault through cases.back(),
    // so the assignment must directly follow its push.
    std::vector<Case> cases;
    cases.push_back({"offline",
                     {},
                     "The audio engine failed: offline rendering could not start: The format is refused."});
    cases.back().hooks.refuseOfflineRendering = "The format is refused.";
    cases.push_back(
        {"connect", {}, "The audio engine failed: the effect chain could not be connected: No route."});
    cases.back().hooks.refuseConnection = "No route.";
    // A refused start shares its wording with a refused connection; only the reason at the end
    // differs.
    cases.push_back({"start", {}, "The audio engine failed: the effect chain could not be connected: Busy."});
    cases.back().hooks.refuseStart = "Busy.";
    cases.push_back({"buffer", {}, "The audio engine failed: no render buffer could be made."});
    cases.back().hooks.refuseRenderBuffer = true;
    cases.push_back({"error", {}, "The audio engine failed: rendering failed (status -1)."});
    cases.back().hooks.renderCall = answer(Status::error);
    cases.push_back({"insufficient", {}, "The audio engine failed: rendering failed (status 1)."});
    cases.back().hooks.renderCall = answer(Status::insufficientDataFromInputNode);
    cases.push_back({"throws", {}, "The render call failed."});
    // Calls count from 0, so three real calls succeed before the fourth throws. The thrown text is
    // passed on without the usual engine prefix.
    cases.back().hooks.renderCall = [](int64_t call, Status&, std::string& thrown) {
        if (call < 3) return false;
        thrown = "The render call failed.";
        return true;
    };
    // Up to 100 unproductive calls in a row are tolerated; the 101st fails.
    cases.push_back({"unproductive", {}, "The audio engine failed: the engine stopped producing audio."});
    // After one real call the answers alternate between "cannot do" and a success that brings no
    // frames. Both must add to the same run, or the count would restart at every second call and
    // the render would never end.
    cases.back().hooks.renderCall = [](int64_t call, Status& status, std::string&) {
        if (call == 0) return false;
        status = call % 2 ? Status::cannotDoInCurrentContext : Status::success;
        return true;
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = render({effect(testing::kGainUri)},
                        feeder(std::make_unique<MemorySource>(Channels{sine(48000)}, 48000)), c.hooks);
        EXPECT_EQ(failureText(r), c.text);
    }

    // 100 unproductive calls in a row, then the engine renders again: the output is whole.
    EngineHooks hooks;
    // Calls 2 to 101 are answered here, exactly the 100 that are tolerated.
    hooks.renderCall = [](int64_t call, Status& status, std::string&) {
        if (call < 2 || call >= 102) return false;
        status = Status::cannotDoInCurrentContext;
        return true;
    };
    const auto input = sine(20000);
    auto r = render({effect(testing::kDelayUri)},
                    feeder(std::make_unique<MemorySource>(Channels{input}, 48000)), hooks);
    ASSERT_FALSE(r.failure) << failureText(r);
    // The delay in the chain shows that the stalled calls neither lose frames nor upset the
    // latency compensation.
    EXPECT_EQ(r.wav.channels, Channels{input});
}

TEST_F(OfflineGraphTest, CancellationStopsWithinOneBlock) {
    // Set before rendering: no render call is made.
    CancellationFlag before;
    before.cancel();
    int calls = 0;
    EngineHooks counting;
    // Returning false leaves the engine alone, so this hook only counts.
    counting.renderCall = [&](int64_t, ManualRenderingStatus&, std::string&) {
        ++calls;
        return false;
    };
    auto r =
        render({}, feeder(std::make_unique<MemorySource>(Channels{sine(48000)}, 48000)), counting, before);
    EXPECT_EQ(failureText(r), "Cancelled.");
    EXPECT_EQ(calls, 0);

    // Set during rendering: the render stops after the current call.
    CancellationFlag during;
    calls = 0;
    // The flag is set inside the fourth call, numbered 3. That call still finishes and no fifth
    // follows, hence the count of 4.
    counting.renderCall = [&](int64_t call, ManualRenderingStatus&, std::string&) {
        ++calls;
        if (call == 3) during.cancel();
        return false;
    };
    // 480000 frames need well over 100 blocks, so the render cannot reach its natural end before
    // the flag is seen.
    r = render({}, feeder(std::make_unique<MemorySource>(Channels{sine(480000)}, 48000)), counting, during);
    EXPECT_EQ(failureText(r), "Cancelled.");
    EXPECT_EQ(calls, 4);
}

TEST_F(OfflineGraphTest, ProgressStaysBelowOneAndComesWithTheFirstBlock) {
    auto r = render({effect(testing::kGainUri)},
                    feeder(std::make_unique<MemorySource>(Channels{sine(480000)}, 48000, 480000)));
    ASSERT_FALSE(r.failure) << failureText(r);
    ASSERT_FALSE(r.progress.empty());
    // The first report comes after one block of the estimated 480000 frames, about 0.0085.
    EXPECT_NEAR(r.progress.front(), 4096.0 / 480000, 1e-12);
    for (double ratio : r.progress) EXPECT_LE(ratio, 0.999);
    // An estimate far too small keeps the ratio at the cap.
    r = render({}, feeder(std::make_unique<MemorySource>(Channels{sine(48000)}, 48000, 10)));
    ASSERT_FALSE(r.progress.empty());
    // One block against an estimate of 10 frames would be a ratio of 409.6, so already the first
    // report sits at the cap.
    for (double ratio : r.progress) EXPECT_EQ(ratio, 0.999);
}

}  // namespace
}  // namespace kiv::exporter
