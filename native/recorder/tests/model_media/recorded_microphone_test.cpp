// The side copies of a screen segment's sound, written from a scripted capture stream whose clock
// runs 1000 s ahead of the host clock, and checked in the files ffmpeg reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kiv/foundation/process.hpp"
#include "kiv/media/aac_file_writer.hpp"
#include "kiv/recorder/audio/recorded_microphone.hpp"
#include "kiv/testsupport/audio_fixtures.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder {
namespace {

namespace fs = std::filesystem;
using capture::CaptureOutputType;
using foundation::MediaTime;
using media::AudioSampleBuffer;
using media::AudioStreamDescription;

// At this rate one 1024-frame buffer lasts about 21.3 ms. The tests turn frame positions into
// seconds by dividing by this number, so the scripted sound has to be generated at it as well.
constexpr int kMicRate = 48000;
constexpr int64_t kMicBufferFrames = 1024;
// In seconds. A stream time turns into a host time by subtracting this, which is why the copies
// are expected to report a stream-to-host offset of -1000.
constexpr double kStreamAheadOfHost = 1000;

// A capture stream that hands scripted buffers to a segment copier on the copier's queue, stamped
// on a clock 1000 s ahead of the host clock.
class ScriptedSoundStream {
  public:
    // The stream clock is set before anything can be sent, so the first buffer is already measured
    // against it. With `systemAudio` false, buffers of type `audio` get no copy.
    ScriptedSoundStream(const fs::path& segment, bool systemAudio)
        : copier(RecordedMicrophone::make(segment, systemAudio)) {
        copier->setStreamClock(capture::CaptureClock::stream(kStreamAheadOfHost));
    }

    // Only queues the buffer and returns; it is handled later on the copier's queue. A test that
    // reads the copier's fields, or changes the writer's faults, has to call drain() first.
    void send(AudioSampleBuffer buffer, CaptureOutputType type = CaptureOutputType::microphone) {
        // The copier drains its queue before it goes, as a stream's outputs may rely on.
        copier->queue().async([target = copier.get(), buffer = std::move(buffer), type] {
            target->didOutputSound(buffer, type);
        });
    }
    // `samples` (interleaved) cut into kMicBufferFrames-frame buffers from `start` seconds on, the buffers
    // whose index is in `skip` left out.
    void sendSound(const std::vector<float>& samples, uint32_t channels, double start,
                   CaptureOutputType type = CaptureOutputType::microphone,
                   const std::vector<size_t>& skip = {}) {
        // Counted in interleaved samples, not frames: 1024 for mono, 2048 for stereo.
        const size_t step = size_t(kMicBufferFrames) * channels;
        // Only whole buffers are sent, and a shorter remainder is dropped: 1.5 s of mono is 72000
        // frames, so 70 buffers go out and the last 320 frames do not.
        for (size_t at = 0, index = 0; at + step <= samples.size(); at += step, ++index) {
            // A skipped buffer still advances `at` and `index`, so the buffers after it keep their
            // own times and a gap stays where it was.
            if (std::find(skip.begin(), skip.end(), index) != skip.end()) continue;
            // Dividing by the channel count turns the sample position back into frames. The third
            // stereo buffer has `at` 4096, which is frame 2048, or about 42.7 ms after `start`.
            send(buffer(std::span(samples).subspan(at, step), channels,
                        start + double(at / channels) / kMicRate),
                 type);
        }
    }
    // An empty task run synchronously returns only once the buffers queued before it have been
    // handled.
    void drain() {
        copier->queue().sync([] {});
    }

    // The start is rounded to the nearest frame, because a sum such as 5 + 10240/48000 may fall a
    // hair below a whole frame once multiplied back, and truncating would stamp the buffer one
    // frame early.
    static AudioSampleBuffer buffer(std::span<const float> samples, uint32_t channels, double start) {
        return AudioSampleBuffer::fromFloats(
            samples, channels, kMicRate, MediaTime::make(int64_t(std::llround(start * kMicRate)), kMicRate),
            media::SampleClock::host);
    }

    // Public because the tests read its results directly. `format`, `check` and `opening` are read
    // while holding the copier's own `lock`.
    std::shared_ptr<RecordedMicrophone> copier;
};

// Samples that repeat `mono` on every channel.
std::vector<float> spread(const std::vector<float>& mono, uint32_t channels) {
    // Interleaved output: frame i fills positions i * channels up to i * channels + channels - 1.
    std::vector<float> out(mono.size() * channels);
    for (size_t i = 0; i < mono.size(); ++i)
        for (uint32_t c = 0; c < channels; ++c) out[i * channels + c] = mono[i];
    return out;
}

// Noise of about `decibels` RMS, the same every run.
std::vector<float> noise(double seconds, double decibels) {
    std::vector<float> out(size_t(seconds * kMicRate));
    // The fixed seed is what makes each call produce the same sequence; a longer call only
    // continues it.
    uint32_t state = 12345;
    // Values spread evenly over -A to A have an RMS of A / sqrt(3), so the peak is the wanted RMS
    // times sqrt(3). At -6 dB that is 0.501 * 1.732, about 0.87, still below full scale.
    const double amplitude = std::pow(10.0, decibels / 20) * std::sqrt(3.0);
    for (float& value : out) {
        // The unsigned arithmetic wraps modulo 2^32 by design; a signed type would overflow here.
        state = state * 1664525U + 1013904223U;
        // The low 8 bits are dropped because they repeat soonest in this kind of generator. The
        // remaining 24 bits are scaled to 0 up to but not including 1, then to -1 up to 1.
        value = float(amplitude * (double(state >> 8) / double(1U << 24) * 2 - 1));
    }
    return out;
}

// key=value lines of ffprobe about the first sound stream.
std::map<std::string, std::string> probed(const fs::path& path) {
    auto run = foundation::runProcess({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                       "stream=codec_name,channels,sample_rate,bit_rate", "-of",
                                       "default=nw=1", path.string()});
    std::map<std::string, std::string> values;
    // A failed probe gives an empty map, so a caller's lookup yields an empty string and its
    // comparison fails there.
    if (!run.ok() || !run->status.success()) return values;
    std::string text(run->standardOutput.begin(), run->standardOutput.end());
    size_t at = 0;
    while (at < text.size()) {
        // On a last line with no newline find() returns npos, and the minimum brings that back to
        // the end of the text.
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        if (const size_t eq = line.find('='); eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
        at = end + 1;
    }
    return values;
}

// Sum of squares over the half-open range from `from` to `to`, cut off at the end of the samples;
// a range that starts past the end gives 0.
double energy(const std::vector<float>& samples, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < std::min(to, samples.size()); ++i) sum += double(samples[i]) * samples[i];
    return sum;
}

TEST(RecordedMicrophoneCopies, MicrophoneCopyStartsAtItsFirstBufferOnTheStreamClock) {
    // Declared before the stream, so the stream and its copier are destroyed first, while the
    // directory still exists.
    testsupport::TempDir dir;
    ScriptedSoundStream stream(dir.file("screen-0.mov"), false);
    const std::vector<float> sent = audiofixtures::clickTone(1.5);
    stream.sendSound(std::vector<float>(sent.begin(), sent.begin() + 4 * kMicBufferFrames), 1, 12.5);
    // Earlier than the first buffer, empty, and marked unusable: none of them reaches the file.
    const std::vector<float> loud(size_t(kMicBufferFrames), 0.9F);
    // These rejected buffers come between two halves of the tone. If one were written, the loud
    // 0.9 samples would lengthen the file or disturb its alignment with what was sent.
    stream.send(ScriptedSoundStream::buffer(loud, 1, 12.0));
    stream.send(ScriptedSoundStream::buffer({}, 1, 12.6));
    AudioSampleBuffer unusable = ScriptedSoundStream::buffer(loud, 1, 12.6);
    unusable.valid = false;
    stream.send(unusable);
    // Carries on where the first four buffers ended, at 12.5 + 4096/48000 s, so the accepted sound
    // has no gap.
    stream.sendSound(std::vector<float>(sent.begin() + 4 * kMicBufferFrames, sent.end()), 1,
                     12.5 + 4.0 * kMicBufferFrames / kMicRate);
    stream.send(ScriptedSoundStream::buffer(loud, 1, 20), CaptureOutputType::audio);  // no system copy

    const AudioCopies copies = stream.copier->finishCopies();
    ASSERT_TRUE(copies.microphone);
    EXPECT_EQ(copies.microphone->url, dir.file("screen-0.microphone.m4a"));
    EXPECT_DOUBLE_EQ(copies.microphone->streamStart, 12.5);
    ASSERT_TRUE(copies.streamToHost);
    // The offset is what to add to a stream time to get a host time, hence the minus sign.
    EXPECT_NEAR(*copies.streamToHost, -kStreamAheadOfHost, 1e-6);
    EXPECT_FALSE(copies.system);
    EXPECT_FALSE(copies.captureMicrophone);
    EXPECT_FALSE(fs::exists(dir.file("screen-0.system.m4a")));

    const std::vector<float> file = audiofixtures::decodeSoundToMono(copies.microphone->url);
    const size_t whole = sent.size() / kMicBufferFrames * kMicBufferFrames;
    EXPECT_NEAR(double(file.size()), double(whole), 1024);
    // A lag of zero means the decoded copy begins with the first accepted sample, with no encoder
    // delay left in front of it.
    EXPECT_EQ(audiofixtures::bestLag(sent, file, 200), 0);
    {
        std::lock_guard guard(stream.copier->lock);
        EXPECT_EQ(stream.copier->format, "48000 Hz, 1 ch, float32 interleaved, 1024 frames a buffer");
    }
    EXPECT_TRUE(stream.copier->levels.measured());
}

// The copy keeps mono and stereo but holds six channels as two, at 128 kbit/s for each channel
// written. The rate may be off by a quarter, so mono passes between 96000 and 160000.
TEST(RecordedMicrophoneCopies, ChannelsAndBitRateFollowTheSource) {
    struct Case {
        uint32_t channels;
        std::string copyChannels;
        double bitRate;
    };
    for (const Case& c : {Case{1, "1", 128000}, Case{2, "2", 256000}, Case{6, "2", 256000}}) {
        SCOPED_TRACE(c.channels);
        testsupport::TempDir dir;
        ScriptedSoundStream stream(dir.file("screen-2.mov"), false);
        stream.sendSound(spread(noise(2, -6), c.channels), c.channels, 3);
        const AudioCopies copies = stream.copier->finishCopies();
        ASSERT_TRUE(copies.microphone);
        auto values = probed(copies.microphone->url);
        EXPECT_EQ(values["codec_name"], "aac");
        EXPECT_EQ(values["sample_rate"], "48000");
        EXPECT_EQ(values["channels"], c.copyChannels);
        // Stops the test before std::stod, which throws on an empty string.
        ASSERT_FALSE(values["bit_rate"].empty());
        EXPECT_NEAR(std::stod(values["bit_rate"]), c.bitRate, c.bitRate * 0.25);
        std::lock_guard guard(stream.copier->lock);
        EXPECT_EQ(stream.copier->format, "48000 Hz, " + std::to_string(c.channels) +
                                             " ch, float32 interleaved, 1024 frames a buffer");
    }
}

// With no microphone buffer sent, the microphone copy, its file, the stream-to-host offset and the
// measured levels must all be absent: system sound feeds none of them.
TEST(RecordedMicrophoneCopies, SystemSoundHasItsOwnCopyFromItsOwnFirstBuffer) {
    testsupport::TempDir dir;
    ScriptedSoundStream stream(dir.file("screen-1.mov"), true);
    stream.sendSound(spread(noise(0.5, -12), 2), 2, 40.25, CaptureOutputType::audio);

    const AudioCopies copies = stream.copier->finishCopies();
    EXPECT_FALSE(copies.microphone);
    EXPECT_FALSE(copies.streamToHost);
    EXPECT_FALSE(fs::exists(dir.file("screen-1.microphone.m4a")));
    ASSERT_TRUE(copies.system);
    EXPECT_EQ(copies.system->url, dir.file("screen-1.system.m4a"));
    EXPECT_DOUBLE_EQ(copies.system->streamStart, 40.25);
    EXPECT_EQ(probed(copies.system->url)["channels"], "2");
    EXPECT_FALSE(stream.copier->levels.measured());
}

TEST(RecordedMicrophoneCopies, CopiesThatCannotBeCompletedLeaveNoFile) {
    const std::vector<float> tone = audiofixtures::clickTone(0.5);
    struct Case {
        const char* name;
        std::function<void(ScriptedSoundStream&)> script;
        // Empty where the case makes no claim about the format text; the check below is then
        // skipped.
        std::optional<std::string> format;
    };
    const std::vector<Case> cases{
        {"no description",
         [&](ScriptedSoundStream& s) {
             // The good sound that follows must not start a copy after a bad first buffer, and the
             // format text must still be the one from that first buffer.
             AudioSampleBuffer first =
                 ScriptedSoundStream::buffer(std::span(tone).first(kMicBufferFrames), 1, 1);
             first.format = AudioStreamDescription{};
             first.format.formatId = 0;
             s.send(first);
             s.sendSound(tone, 1, 2);
         },
         "no format"},
        {"rate zero",
         [&](ScriptedSoundStream& s) {
             AudioSampleBuffer first =
                 ScriptedSoundStream::buffer(std::span(tone).first(kMicBufferFrames), 1, 1);
             first.format.sampleRate = 0;
             s.send(first);
             s.sendSound(tone, 1, 2);
         },
         std::nullopt},
        {"refused from the start",
         [&](ScriptedSoundStream& s) {
             media::ScopedAacFileWriterFaults refuse({.refuseAppend = true});
             s.sendSound(tone, 1, 1);
             // Drained while the fault is in force; otherwise the buffers might reach the writer
             // after the scope has ended and be accepted.
             s.drain();
         },
         "48000 Hz, 1 ch, float32 interleaved, 1024 frames a buffer"},
        {"refused after it began",
         [&](ScriptedSoundStream& s) {
             s.sendSound(tone, 1, 1);
             // Lets the first stretch be written before the fault begins, so this case covers a
             // file already under way.
             s.drain();
             media::ScopedAacFileWriterFaults refuse({.refuseAppend = true});
             s.sendSound(tone, 1, 2);
             s.drain();
         },
         "48000 Hz, 1 ch, float32 interleaved, 1024 frames a buffer"},
        {"finishing fails",
         [&](ScriptedSoundStream& s) {
             s.sendSound(tone, 1, 1);
             s.drain();
             // Set without a scope because finishCopies() runs after the script returns; a scoped
             // fault would be gone by then.
             media::setAacFileWriterFaults({.failFinishing = true});
         },
         "48000 Hz, 1 ch, float32 interleaved, 1024 frames a buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        ScriptedSoundStream stream(dir.file("screen-0.mov"), false);
        c.script(stream);
        const AudioCopies copies = stream.copier->finishCopies();
        // Clears the fault left by the last case, which would otherwise carry over into later
        // tests.
        media::setAacFileWriterFaults({});
        EXPECT_FALSE(copies.microphone);
        EXPECT_FALSE(fs::exists(dir.file("screen-0.microphone.m4a")));
        std::lock_guard guard(stream.copier->lock);
        if (c.format) {
            EXPECT_EQ(stream.copier->format, c.format);
        }
    }
}

TEST(RecordedMicrophoneCopies, OlderFileIsReplacedAndABufferTheEncoderCannotTakeIsDropped) {
    testsupport::TempDir dir;
    const fs::path older = dir.file("screen-4.microphone.m4a");
    // The temporary stream closes at the end of this statement, so the old file is complete before
    // the copier is made.
    std::ofstream(older) << "an older take";
    const std::vector<float> tone = audiofixtures::clickTone(1.0);
    const size_t dropped = 10;  // the buffer at 10 × 1024 frames is refused by readiness
    ScriptedSoundStream again(dir.file("screen-4.mov"), false);
    again.sendSound(std::vector<float>(tone.begin(), tone.begin() + dropped * kMicBufferFrames), 1, 5);
    again.drain();
    {
        media::ScopedAacFileWriterFaults busy({.neverReady = true});
        again.send(
            ScriptedSoundStream::buffer(std::span(tone).subspan(dropped * kMicBufferFrames, kMicBufferFrames),
                                        1, 5 + double(dropped * kMicBufferFrames) / kMicRate));
        // The refused buffer has to be handled before the scope restores the writer.
        again.drain();
    }
    // Resumes at frame 11 * 1024, leaving exactly one buffer of 1024 frames missing.
    again.sendSound(std::vector<float>(tone.begin() + (dropped + 1) * kMicBufferFrames, tone.end()), 1,
                    5 + double((dropped + 1) * kMicBufferFrames) / kMicRate);
    const AudioCopies copies = again.copier->finishCopies();
    ASSERT_TRUE(copies.microphone);
    EXPECT_EQ(copies.microphone->url, older);

    const std::vector<float> file = audiofixtures::decodeSoundToMono(older);
    // Guarantees that the slice from buffer 12 on, taken below, lies inside the file with more
    // than two buffers to compare.
    ASSERT_GT(file.size(), (dropped + 4) * kMicBufferFrames);
    // The hole is silent (leaving room for the coder's spread at its edges) and what follows keeps
    // its place: the click at 0.7 s lines up with what was sent.
    const size_t holeFrom = dropped * kMicBufferFrames + 256;
    const size_t holeTo = (dropped + 1) * kMicBufferFrames - 256;
    // One hundredth of the energy means at least 20 dB quieter than the sound that was sent there,
    // measured over the middle 512 frames.
    EXPECT_LT(energy(file, holeFrom, holeTo), 0.01 * energy(tone, holeFrom, holeTo));
    const size_t after = (dropped + 2) * kMicBufferFrames;
    EXPECT_EQ(audiofixtures::bestLag(std::vector<float>(tone.begin() + long(after), tone.end()),
                                     std::vector<float>(file.begin() + long(after), file.end()), 200),
              0);
}

TEST(RecordedMicrophoneCopies, OpeningChecksAreReadUnderTheLock) {
    struct Case {
        const char* name;
        std::vector<float> sound;
        StaticStartCheck::Verdict verdict;
    };
    std::vector<float> varying = noise(1.5, -10);
    for (size_t i = 0; i < varying.size(); ++i)
        if ((i / 4800) % 2 == 1) varying[i] *= 0.01F;  // every other tenth 40 dB quieter
    const std::vector<Case> cases{{"steady noise", noise(1.5, -10), StaticStartCheck::Verdict::staticNoise},
                                  {"varying", varying, StaticStartCheck::Verdict::sound}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        ScriptedSoundStream stream(dir.file("screen-0.mov"), false);
        stream.sendSound(c.sound, 1, 12.5);
        stream.drain();
        {
            std::lock_guard guard(stream.copier->lock);
            EXPECT_EQ(stream.copier->check.verdict, c.verdict);
            // Both sounds open with a tenth at about -10 dB, so the summary's first entry is time
            // 0.0 with a level beginning -1.
            EXPECT_EQ(stream.copier->opening.summary().substr(0, 6), "0.0 -1");
        }
        (void)stream.copier->finishCopies();
    }
}

TEST(RecordedMicrophoneCopies, FinishingWritesWhatIsQueuedAndIgnoresWhatComesLater) {
    testsupport::TempDir dir;
    ScriptedSoundStream stream(dir.file("screen-0.mov"), true);
    std::promise<void> release;
    // A shared future can be copied into the queued task, which then holds up the queue until the
    // promise is set.
    std::shared_future<void> released = release.get_future().share();
    stream.copier->queue().async([released] { released.wait(); });
    const std::vector<float> tone = audiofixtures::clickTone(1.0);
    stream.sendSound(std::vector<float>(tone.begin(), tone.begin() + 20 * kMicBufferFrames), 1, 1);
    stream.sendSound(spread(noise(0.5, -12), 2), 2, 1, CaptureOutputType::audio);

    // Runs on another thread because the finish cannot complete until the queue is released
    // further down; calling it here would block the test for good.
    std::future<AudioCopies> finished =
        std::async(std::launch::async, [&] { return stream.copier->finishCopies(); });
    // The finish waits behind the blocked queue; buffers sent after it found the copy closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stream.sendSound(std::vector<float>(tone.begin() + 20 * kMicBufferFrames, tone.end()), 1,
                     1 + 20.0 * kMicBufferFrames / kMicRate);
    release.set_value();
    const AudioCopies copies = finished.get();

    ASSERT_TRUE(copies.microphone);
    ASSERT_TRUE(copies.system);
    // Only the 20 buffers queued before the finish count, 20480 frames, give or take one buffer.
    EXPECT_NEAR(double(audiofixtures::decodeSoundToMono(copies.microphone->url).size()),
                20.0 * kMicBufferFrames, 1024);
    // The microphone file is finished no later than the system one; equal times pass, since file
    // times may be coarse.
    EXPECT_LE(fs::last_write_time(copies.microphone->url), fs::last_write_time(copies.system->url));
}

}  // namespace
}  // namespace kiv::recorder
