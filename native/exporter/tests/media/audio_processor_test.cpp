/*
 * Runs AudioProcessor jobs on small generated audio files in a temporary folder and checks the
 * written WAV, the returned result, the reported progress and the files left behind. Most tests
 * pass their job to the fixture's run(), which records progress in a vector it clears at each
 * start. Tests that must act from inside the progress callback call AudioProcessor::run directly.
 * Through the Environment a test swaps the source opener, makes the engine's render call fail, or
 * counts the hand-overs to the main thread. The last test needs no audio and checks only the
 * result's JSON form.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "../support/result_readers.hpp"
#include "kiv/exporter/audio/audio_processor.hpp"
#include "kiv/exporter/audio/audio_source_opener.hpp"
#include "kiv/foundation/files.hpp"
#include "kiv/foundation/json.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "offline_graph_support.hpp"

namespace kiv::exporter {
namespace {

namespace fs = std::filesystem;
using testing::Channels;
using testing::readWav;
using testing::sine;

// googletest builds a new fixture object for each test, so the tests do not share dir_ or
// progress_, and names such as tone.wav can repeat between them.
class AudioProcessorTest : public testing::PluginTest {
  protected:
    testsupport::TempDir dir_;
    // Holds the values of the latest run() call only. A test that passes its own callback to
    // AudioProcessor::run leaves it untouched.
    std::vector<double> progress_;

    // An empty chain means no effects, and without a channel count the output keeps the channels
    // of the source.
    AudioProcessJob job(const fs::path& input, const fs::path& output,
                        std::vector<EffectReference> chain = {}, std::optional<int64_t> channels = {}) {
        return AudioProcessJob{input, output, std::move(chain), channels};
    }

    // The default cancel flag is a temporary bound to a reference. It lives until the full
    // expression with the call ends, so it stays valid for the whole job.
    foundation::Expected<AudioProcessResult, AudioProcessFailure> run(
        const AudioProcessJob& job, const AudioProcessor::Environment& environment = {},
        const CancellationFlag& cancel = CancellationFlag{}) {
        progress_.clear();
        return AudioProcessor::run(
            job, cancel, [&](double r) { progress_.push_back(r); }, environment);
    }

    // An environment that opens sources as the processor does and notes in `opened` that it did.
    static AudioProcessor::Environment watchingOpens(bool& opened) {
        AudioProcessor::Environment watching;
        // The lambda holds a reference to the caller's bool, so that bool must outlive the
        // environment. It is only ever set to true here; a caller that runs several jobs resets it
        // itself.
        watching.openSource = [&opened](const fs::path& path) {
            // Set before the open is tried, so an open that fails counts as well.
            opened = true;
            return AudioSourceOpener::open(path);
        };
        return watching;
    }

    // Every entry of the folder but the input files the test made.
    std::vector<std::string> leftovers(const std::set<std::string>& inputs) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            const auto name = entry.path().filename().string();
            if (!inputs.contains(name)) names.push_back(name);
        }
        return names;
    }
};

TEST_F(AudioProcessorTest, ASineThroughTheDelayComesOutWholeAndAligned) {
    const auto input = testsupport::makeTone(dir_.file("tone.wav"), 1.0, 48000, 1, 440);
    const auto output = dir_.file("out.wav");
    auto result = run(job(input, output, {effect(testing::kDelayUri)}));
    ASSERT_TRUE(result.ok()) << describe(result.error());
    EXPECT_EQ(result->output, output.string());
    EXPECT_DOUBLE_EQ(result->durationSeconds, 1.0);
    EXPECT_EQ(result->sampleRate, 48000);
    // At 48000 Hz this latency is 0.01 * 48000 = 480 frames, which the checks below must not find
    // in the output.
    EXPECT_DOUBLE_EQ(result->latencySeconds, 0.01);

    const auto original = readWav(input);
    const auto rendered = readWav(output);
    ASSERT_EQ(rendered.channels.size(), 1u);
    // As long as the input: the 480 delayed frames are neither added at the front nor cut from the
    // end.
    ASSERT_EQ(rendered.frames(), 48000u);
    EXPECT_EQ(testing::bestLag(original.channels[0], rendered.channels[0], 600), 0);
    // This compares floats without a tolerance, so the delay and the trip through the WAV file
    // must give back each sample unchanged.
    EXPECT_EQ(rendered.channels, original.channels);

    // Progress below 1 while rendering, then exactly 1 once.
    ASSERT_GE(progress_.size(), 2u);
    EXPECT_EQ(progress_.back(), 1.0);
    // Writing i + 1 < size() leaves out the final 1 and, unlike size() - 1, cannot wrap around
    // when the vector is empty.
    for (size_t i = 0; i + 1 < progress_.size(); ++i) EXPECT_LE(progress_[i], 0.999);
    EXPECT_EQ(leftovers({"tone.wav"}), std::vector<std::string>{"out.wav"});
}

TEST_F(AudioProcessorTest, ChannelCountsFollowTheJob) {
    const size_t frames = 4800;
    Channels six;
    // Each channel gets its own values, from 200 and 0.1 for the first to 1200 and 0.6 for the
    // sixth, so a swapped or repeated channel cannot pass the comparisons below.
    for (int c = 0; c < 6; ++c) six.push_back(sine(frames, 48000, 200.0 * (c + 1), 0.1 * (c + 1)));
    const auto sixPath = dir_.file("six.wav");
    testing::writeWav(sixPath, six);

    // No channel count: all six, in order, in a WAV file that marks them discrete.
    auto all = run(job(sixPath, dir_.file("all.wav")));
    ASSERT_TRUE(all.ok()) << describe(all.error());
    EXPECT_EQ(readWav(dir_.file("all.wav")).channels, six);
    std::ifstream header(dir_.file("all.wav"), std::ios::binary);
    // The offsets below count on the format chunk coming first. Its body then starts at byte 20
    // with the format tag, and the channel mask follows 20 bytes later, at byte 40.
    std::vector<unsigned char> bytes(80);
    header.read(reinterpret_cast<char*>(bytes.data()), 80);
    // WAV numbers are stored low byte first, so the bytes FE FF combine to 0xFE | 0xFF << 8 =
    // 0xFFFE.
    EXPECT_EQ(bytes[20] | bytes[21] << 8, 0xFFFE);                                 // the extensible format
    EXPECT_EQ(bytes[40] | bytes[41] << 8 | bytes[42] << 16 | bytes[43] << 24, 0);  // no speaker positions

    // Two channels: mixed down by speaker position. Six channels without a layout are 5.1: each
    // side takes its front channel, the centre and its surround at -3 dB; the LFE is left out.
    auto two = run(job(sixPath, dir_.file("two.wav"), {effect(testing::kGainUri)}, 2));
    ASSERT_TRUE(two.ok()) << describe(two.error());
    const auto stereo = readWav(dir_.file("two.wav"));
    ASSERT_EQ(stereo.channels.size(), 2u);
    ASSERT_EQ(stereo.frames(), frames);
    // A step of 97 checks 50 of the 4800 frames, up to frame 4753, and as a prime it does not keep
    // hitting the same point of the waves.
    for (size_t i = 0; i < frames; i += 97) {
        // The channel order is left, right, centre, LFE, left surround, right surround: index 2
        // feeds both sides, 4 only the left, 5 only the right, and 3 must not be heard.
        EXPECT_NEAR(stereo.channels[0][i], six[0][i] + M_SQRT1_2 * (six[2][i] + six[4][i]), 1e-5);
        EXPECT_NEAR(stereo.channels[1][i], six[1][i] + M_SQRT1_2 * (six[2][i] + six[5][i]), 1e-5);
    }

    // A mono input asked for two channels: the same signal on both sides, at -3 dB (a centre
    // channel spread over two speakers).
    const auto mono = testsupport::makeTone(dir_.file("mono.wav"), 0.1, 44100, 1, 1000);
    auto up = run(job(mono, dir_.file("up.wav"), {effect(testing::kDelayUri)}, 2));
    ASSERT_TRUE(up.ok()) << describe(up.error());
    // The job has no rate of its own to ask for, so the output keeps the 44100 Hz of the input.
    EXPECT_EQ(up->sampleRate, 44100);
    const auto original = readWav(mono);
    const auto upmixed = readWav(dir_.file("up.wav"));
    ASSERT_EQ(upmixed.channels.size(), 2u);
    ASSERT_EQ(upmixed.frames(), original.frames());
    for (size_t i = 0; i < original.frames(); ++i) {
        EXPECT_NEAR(upmixed.channels[0][i], original.channels[0][i] * M_SQRT1_2, 1e-6) << i;
        EXPECT_EQ(upmixed.channels[1][i], upmixed.channels[0][i]) << i;
        // Stops after the first bad frame instead of reporting up to 4410 of them. The leading ::
        // is needed because plain testing names the project's own namespace here.
        if (::testing::Test::HasFailure()) break;
    }
}

TEST_F(AudioProcessorTest, AMovieIsReadFromItsSoundTrack) {
    testsupport::ClipOptions options;
    options.seconds = 0.5;
    options.audio = true;
    options.audioCodec = "pcm_s16le";
    const auto movie = testsupport::makeClip(dir_.file("clip.mov"), options);
    auto result = run(job(movie, dir_.file("sound.wav")));
    ASSERT_TRUE(result.ok()) << describe(result.error());
    const auto rendered = readWav(dir_.file("sound.wav"));
    EXPECT_EQ(double(rendered.sampleRate), result->sampleRate);
    // The length is checked against the file the job wrote, so the result has to describe the
    // output and not what the movie declares.
    EXPECT_EQ(double(rendered.frames()) / result->sampleRate, result->durationSeconds);
    // Without this an empty output would pass, as 0 frames agree with a duration of 0.
    EXPECT_GT(rendered.frames(), 0u);
}

TEST_F(AudioProcessorTest, CancellingWhileRenderingLeavesTheTargetAlone) {
    const auto input = testsupport::makeTone(dir_.file("tone.wav"), 1.0, 48000, 2);
    const auto output = dir_.file("out.wav");
    { std::ofstream(output) << "keep"; }
    CancellationFlag cancel;
    // The first progress report cancels the job, so rendering has begun by the time the flag is
    // set. The fixture's run() cannot be used, as it installs its own callback.
    auto result = AudioProcessor::run(job(input, output, {effect(testing::kGainUri)}), cancel,
                                      [&](double) { cancel.cancel(); });
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(describe(result.error()), "Cancelled.");
    // The target held this text before the job began. Finding it again shows that rendering did
    // not write into the target itself.
    std::ifstream kept(output);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
    EXPECT_EQ(leftovers({"tone.wav"}), std::vector<std::string>{"out.wav"});

    // Cancelled before the graph is built: no effect is loaded (a missing one would fail).
    CancellationFlag early;
    early.cancel();
    EffectReference missing{EffectKey{EffectKey::kEffectType, 0x7a7a7a7a, 0x7a7a7a7a}, std::nullopt};
    // The cancel flag must win over the missing effect: if the chain were loaded first, the
    // message would name the effect instead.
    result = run(job(input, output, {missing}), {}, early);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(describe(result.error()), "Cancelled.");

    // A successful job replaces the target.
    ASSERT_TRUE(run(job(input, output)).ok());
    // One full second at 48000 Hz, so the old text is gone and the new file is complete.
    EXPECT_EQ(readWav(output).frames(), 48000u);
}

TEST_F(AudioProcessorTest, FailuresComeInOrderAndLeaveNoPartialFile) {
    const auto input = testsupport::makeTone(dir_.file("tone.wav"), 0.1, 48000, 1);
    bool opened = false;
    const AudioProcessor::Environment watching = watchingOpens(opened);
    // An empty text means the message is not compared. The opens field says whether the source
    // must have been opened by the time the job fails.
    struct Case {
        AudioProcessJob job;
        std::string text;
        bool opens;
    };
    const auto missingInput = dir_.file("missing.wav");
    // The byte 0x7a is an ASCII z, which is why the expected message below shows this key as
    // aufx/zzzz/zzzz.
    EffectReference missing{EffectKey{EffectKey::kEffectType, 0x7a7a7a7a, 0x7a7a7a7a}, std::nullopt};
    // The rows follow the order of the checks: bad paths are refused before the source is opened,
    // effect problems only after it. The first row has both a missing input and a missing output
    // folder.
    const Case cases[] = {
        {job(missingInput, dir_.file("none/out.wav")), "", false},
        {job(input, dir_.file("none/out.wav")), "", false},
        {job(input, dir_.file("out.wav"), {effect(testing::kGainUri), missing}, 1),
         "No installed audio effect matches aufx/zzzz/zzzz.", true},
        {job(input, dir_.file("out.wav"), {effect(testing::kNoAudioUri)}),
         "KIV Test Plugins Test No Audio has no audio input and output to process through.", true},
    };
    for (const auto& c : cases) {
        // The watching environment only sets the flag, so each case has to clear it first.
        opened = false;
        auto result = run(c.job, watching);
        ASSERT_FALSE(result.ok());
        if (!c.text.empty()) {
            EXPECT_EQ(describe(result.error()), c.text);
        }
        // A failure before the open must be a ValidationError; after the open another kind of
        // failure is accepted too.
        EXPECT_TRUE(std::holds_alternative<ValidationError>(result.error()) || c.opens);
        EXPECT_EQ(opened, c.opens) << describe(result.error());
        // An empty list also shows that the missing folder "none" was not created along the way.
        EXPECT_EQ(leftovers({"tone.wav"}), std::vector<std::string>{});
    }
    // The checks of the request layer give the validation texts.
    EXPECT_EQ(describe(run(job(missingInput, dir_.file("out.wav"))).error()),
              describe(AudioProcessFailure{Validate::existingFile(missingInput, "input").error()}));

    // A source whose format the engine does not take.
    AudioProcessor::Environment odd;
    // This opener ignores its path, yet the job must still name a real file, because the input is
    // checked before the opener is called.
    odd.openSource = [](const fs::path&) -> foundation::Result<std::unique_ptr<AudioSource>> {
        return std::unique_ptr<AudioSource>(
            std::make_unique<testing::MemorySource>(Channels{sine(10), sine(10)}, 0.0));
    };
    auto result = run(job(input, dir_.file("out.wav")), odd);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(describe(result.error()),
              "The input cannot be processed: 2 channels at 0 Hz is not a format the engine takes.");

    // An engine failure while rendering removes the partial file.
    AudioProcessor::Environment failing;
    // The status is set on each call, but the hook returns true for call number 1 alone.
    failing.engine.renderCall = [](int64_t call, ManualRenderingStatus& status, std::string&) {
        status = ManualRenderingStatus::error;
        return call == 1;
    };
    result =
        run(job(testsupport::makeTone(dir_.file("long.wav"), 0.5, 48000, 1), dir_.file("out.wav")), failing);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(describe(result.error()), "The audio engine failed: rendering failed (status -1).");
    // Both inputs have to be listed, since long.wav was made in the same folder for this one job.
    EXPECT_EQ(leftovers({"tone.wav", "long.wav"}), std::vector<std::string>{});
}

// A name the output's folder refuses, for whatever reason (a server behind sshfs answers "Bad message"
// for a name it does not take), is refused with that reason before the source is even opened.
TEST_F(AudioProcessorTest, ANameTheFolderRefusesIsRefusedBeforeAnyWork) {
    const auto input = testsupport::makeTone(dir_.file("tone.wav"), 0.1, 48000, 1);
    bool opened = false;
    const AudioProcessor::Environment watching = watchingOpens(opened);
    const auto output = dir_.file(std::string(97, 'n') + ".wav");  // 101 bytes
    // The name has 97 + 4 = 101 bytes against a limit of 100, so it is one byte too long. The
    // EBADMSG code is what puts "Bad message" into the expected text.
    foundation::setNameLimitTestHooks(
        {.statedLimit = {}, .takenLimit = [](const fs::path&) { return size_t(100); }, .refusal = EBADMSG});
    auto result = run(job(input, output), watching);
    // Cleared before the assertions: a failing ASSERT leaves the test at once, and the hooks would
    // then stay set for the tests that run after it.
    foundation::setNameLimitTestHooks({});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(describe(result.error()),
              "The output file \"" + output.string() + "\" has a name its folder refuses: Bad message.");
    EXPECT_FALSE(opened);
    EXPECT_EQ(leftovers({"tone.wav"}), std::vector<std::string>{});
}

TEST_F(AudioProcessorTest, AFailedMoveIntoPlaceReportsTheCommitError) {
    const auto input = testsupport::makeTone(dir_.file("tone.wav"), 0.5, 48000, 1);
    fs::create_directory(dir_.file("sub"));
    const auto output = dir_.file("sub/out.wav");
    bool removed = false;
    // Counts each piece of work sent to the main thread, the build included, not only the
    // tear-downs.
    int tearDowns = 0;
    AudioProcessor::Environment environment;
    environment.onMainThread = [&](const std::function<void()>& work) {
        ++tearDowns;
        work();
    };
    // The folder goes while the render writes into the open partial file inside it.
    auto result = AudioProcessor::run(
        job(input, output, {effect(testing::kGainUri)}), CancellationFlag{},
        [&](double) {
            // Progress is reported more than once, but the folder is removed only the first time.
            // POSIX lets a deleted file that is still open be written, so the render goes on and
            // the failure only appears at the move.
            if (!removed) fs::remove_all(dir_.file("sub"));
            removed = true;
        },
        environment);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(describe(result.error()),
              "Could not move the finished file to " + output.string() + ": No such file or directory");
    EXPECT_EQ(tearDowns, 3);  // build, tear-down, and the tear-down again after the failed commit
}

TEST_F(AudioProcessorTest, TheGraphIsBuiltAndTornDownOnTheMainThread) {
    const auto input = testsupport::makeTone(dir_.file("tone.wav"), 0.1, 48000, 1);
    int hops = 0;
    AudioProcessor::Environment environment;
    // Runs the work at once on the calling thread, so the test counts hand-overs and says nothing
    // about which thread did the work.
    environment.onMainThread = [&](const std::function<void()>& work) {
        ++hops;
        work();
    };
    ASSERT_TRUE(run(job(input, dir_.file("out.wav"), {effect(testing::kGainUri)}), environment).ok());
    EXPECT_EQ(hops, 2);  // build, tear-down
}

TEST(AudioProcessResult, EncodesAndDecodesItsFourKeys) {
    const AudioProcessResult result{"/out/a.wav", 1.5, 48000, 0.01};
    foundation::JsonWriteOptions options;
    // Comparing the text pins the key order and the number format too: 48000 is written without a
    // fraction.
    EXPECT_EQ(foundation::writeJson(result.toJson(), options).value(),
              R"({"output":"/out/a.wav","durationSeconds":1.5,"sampleRate":48000,"latencySeconds":0.01})");
    // The keys come in reverse order here, so reading must go by name and not by position.
    EXPECT_EQ(
        readAudioProcessResult(nlohmann::json::parse(
            R"({"latencySeconds":0.01,"sampleRate":48000,"durationSeconds":1.5,"output":"/out/a.wav"})")),
        result);
    // The durationSeconds key is missing, and the answer is no result at all rather than one with
    // a duration of 0.
    EXPECT_EQ(readAudioProcessResult(
                  nlohmann::json::parse(R"({"output":"/a.wav","sampleRate":1,"latencySeconds":0})")),
              std::nullopt);
}

}  // namespace
}  // namespace kiv::exporter
