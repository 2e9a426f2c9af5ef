// Metering of sound that ffmpeg makes: its raw sample formats read through the recorder's layouts,
// and the opening verdicts on steady noise and on sound that varies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kiv/recorder/audio/mic_levels.hpp"
#include "kiv/recorder/audio/opening_levels.hpp"
#include "kiv/recorder/audio/pcm_sample_layout.hpp"
#include "kiv/recorder/audio/static_start_check.hpp"
#include "kiv/testsupport/audio_fixtures.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder {
namespace {

using media::AudioSampleBuffer;
using media::AudioStreamDescription;

// Sound from ffmpeg is cut into buffers like those of a capture and sent through the recorder's
// level code. rawSamples() produces the bytes, buffersOf() wraps them with a format and a time,
// and PCMSampleLayout::levelDecibels() gives a peak and an RMS for each buffer. The first test
// stores these in MicLevels; the second feeds the RMS to OpeningLevels and StaticStartCheck. The
// expected counts and verdict times rest on this rate and the buffer length below.
constexpr int kRate = 48000;
constexpr int kBufferFrames = 960;  // 20 ms

// Raw interleaved samples of `source` in ffmpeg's raw format `rawFormat` (s16le, f32le, ...).
std::vector<uint8_t> rawSamples(const testsupport::TempDir& dir, const std::string& source,
                                const std::string& rawFormat) {
    const auto path = testsupport::runFfmpeg({"-f", "lavfi", "-i", source, "-f", rawFormat},
                                             dir.file("sound." + rawFormat));
    // If ffmpeg fails the result is empty, no buffers come of it, and the count checks in the
    // tests report it.
    return path.empty() ? std::vector<uint8_t>{} : testsupport::readFileBytes(path);
}

// The samples cut into buffers of kBufferFrames frames, as capture would hand them out.
std::vector<AudioSampleBuffer> buffersOf(const std::vector<uint8_t>& bytes,
                                         const AudioStreamDescription& format) {
    std::vector<AudioSampleBuffer> buffers;
    // bytesPerFrame covers all channels: 16-bit stereo has 4 bytes a frame, so a buffer takes
    // 3840.
    const size_t bufferBytes = size_t(kBufferFrames) * format.bytesPerFrame;
    // A tail shorter than a buffer is dropped, because padding it with silence would lower its
    // level.
    for (size_t at = 0; at + bufferBytes <= bytes.size(); at += bufferBytes) {
        AudioSampleBuffer buffer;
        buffer.format = format;
        buffer.frameCount = kBufferFrames;
        // The samples are interleaved, so one plane holds both channels.
        buffer.planes.emplace_back(bufferBytes);
        std::memcpy(buffer.planes.back().data(), bytes.data() + at, bufferBytes);
        // The number of buffers made so far gives the start, so this comes before the push_back:
        // the third buffer starts at 1920/48000, or 0.04 s.
        buffer.presentationTime = foundation::MediaTime::make(int64_t(buffers.size()) * kBufferFrames, kRate);
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

TEST(Metering, ReadsEveryRawFormatOfARealTone) {
    testsupport::TempDir dir;
    AudioStreamDescription float64 = AudioStreamDescription::float32(kRate, 2);
    // The 64-bit layout is derived from the 32-bit one; two channels of 8 bytes make 16 bytes a
    // frame, and both fields have to change together.
    float64.bitsPerChannel = 64;
    float64.bytesPerFrame = 16;
    struct Case {
        std::string rawFormat;
        AudioStreamDescription format;
    };
    const Case cases[] = {
        {"s16le", AudioStreamDescription::signedInteger(kRate, 2, 16)},
        {"s24le", AudioStreamDescription::signedInteger(kRate, 2, 24)},
        {"s32le", AudioStreamDescription::signedInteger(kRate, 2, 32)},
        {"f32le", AudioStreamDescription::float32(kRate, 2)},
        {"f64le", float64},
    };
    // A 1 kHz tone of amplitude 0.5 at 48 kHz reaches its crest exactly every 48 frames: peak
    // -6.02 dB, RMS 3.01 dB lower.
    const std::string tone = audiofixtures::toneSource(0.5, 1000, 0.2, 2);
    for (const auto& c : cases) {
        const auto buffers = buffersOf(rawSamples(dir, tone, c.rawFormat), c.format);
        // 0.2 s at 48 kHz is 9600 frames, which makes ten buffers of 960.
        ASSERT_EQ(buffers.size(), 10u) << c.rawFormat;
        MicLevels store;
        for (const auto& buffer : buffers) {
            const auto levels = PCMSampleLayout::levelDecibels(buffer);
            ASSERT_TRUE(levels) << c.rawFormat;
            // A buffer holds exactly 20 periods of 48 frames, so the buffers all measure the same
            // and a tight margin will do.
            EXPECT_NEAR(levels->peak, -6.02, 0.01) << c.rawFormat;
            EXPECT_NEAR(levels->rms, -9.03, 0.01) << c.rawFormat;
            store.record(levels->peak, levels->rms);
        }
        // One RMS level comes back for each recorded buffer, so none was dropped or merged.
        EXPECT_EQ(store.takeRmsLevels().size(), buffers.size());
        EXPECT_EQ(PCMSampleLayout::summary(c.format, kBufferFrames).find("unreadable"), std::string::npos);
    }
}

TEST(Metering, OpeningVerdictsOfRealSound) {
    testsupport::TempDir dir;
    // Steady white noise at about -15 dB against a tone whose level steps through -45, -35, -25
    // and -15 dB every 20 ms.
    const std::string noise = "anoisesrc=r=48000:a=0.3:c=white:d=1.5:s=7";
    // t*50 counts 20 ms steps, so the level changes at buffer edges. The added 0.0001 keeps a
    // product just under a whole number from falling into the step before, and sqrt(2) makes the
    // stated level the sine's RMS. The commas are escaped because ffmpeg would otherwise end the
    // filter there.
    const std::string stepping =
        "aevalsrc=pow(10\\,(-45+10*mod(floor(t*50+0.0001)\\,4))/20)*sqrt(2)*sin(2*PI*1000*t):s=48000:d=1.5";
    struct Case {
        std::string source;
        StaticStartCheck::Verdict verdict;
        double at;
    };
    const Case cases[] = {
        {noise, StaticStartCheck::Verdict::staticNoise, 0.4},
        {stepping, StaticStartCheck::Verdict::sound, 1.0},
    };
    for (const auto& c : cases) {
        const auto buffers =
            buffersOf(rawSamples(dir, c.source, "f32le"), AudioStreamDescription::float32(kRate, 1));
        // 1.5 s in steps of 20 ms is 75 buffers.
        ASSERT_EQ(buffers.size(), 75u) << c.source;
        StaticStartCheck check;
        OpeningLevels opening;
        std::optional<StaticStartCheck::Verdict> verdict;
        double at = -1;
        // Feeding stops at the first verdict, so `at` keeps the time of the buffer that brought
        // it: buffer 20 for the noise and buffer 50 for the stepping tone.
        for (size_t k = 0; k < buffers.size() && !verdict; ++k) {
            const auto levels = PCMSampleLayout::levelDecibels(buffers[k]);
            ASSERT_TRUE(levels);
            // Multiplying before dividing gives 400/1000.0 for buffer 20, the same double as the
            // literal 0.4, which the exact comparison below needs.
            const double time = double(k) * 20 / 1000.0;
            opening.feed(levels->rms, time);
            verdict = check.feed(levels->rms, time);
            at = time;
        }
        EXPECT_EQ(verdict, c.verdict) << c.source;
        EXPECT_EQ(at, c.at) << c.source;
        EXPECT_NE(opening.summary(), "nothing heard");
    }
}

}  // namespace
}  // namespace kiv::recorder
