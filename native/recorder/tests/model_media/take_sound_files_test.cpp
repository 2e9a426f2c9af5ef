// Reading recorded files back for analysis: the sound of real files through the reading loop, the
// static signature of generated tones, a side copy placed in its segment's sound, the first shown
// picture of movies with and without edits, and the reads the steps of finishing a take share.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "kiv/media/aac_file_writer.hpp"
#include "kiv/media/audio_reader.hpp"
#include "kiv/media/audio_wav_writer.hpp"
#include "kiv/media/decoder_session.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/recorder/audio/copy_placement.hpp"
#include "kiv/recorder/audio/pcm_reader.hpp"
#include "kiv/recorder/audio/recording_file_anchor.hpp"
#include "kiv/recorder/audio/shared_reads.hpp"
#include "kiv/recorder/audio/static_signature.hpp"
#include "kiv/testsupport/audio_fixtures.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder {
namespace {

namespace fs = std::filesystem;
using testsupport::runFfmpeg;
using testsupport::TempDir;

constexpr int kFileRate = 48000;

struct Delivered {
    std::vector<size_t> chunkFrames;
    std::vector<float> samples;
    foundation::Status status;
};

Delivered readFile(const fs::path& file, double seconds) {
    Delivered delivered;
    delivered.status = PCMReader::read(file, seconds, [&](std::span<const float> samples, int channels) {
        EXPECT_EQ(channels, 2);
        delivered.chunkFrames.push_back(samples.size() / 2);
        delivered.samples.insert(delivered.samples.end(), samples.begin(), samples.end());
        return true;
    });
    return delivered;
}

fs::path pictureOnly(const fs::path& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-f",   "lavfi",   "-i",       "testsrc2=size=64x48:rate=30:duration=1.5",
                                  "-c:v", "libx264", "-bf",      "0",
                                  "-g",   "100",     "-pix_fmt", "yuv420p"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runFfmpeg(args, path);
}

TEST(PcmReaderFiles, SilenceFillsTheEmptyEditBeforeTheSound) {
    TempDir dir;
    const auto movie = audiofixtures::makeEmptyEditSoundMovie(dir.file("late.mov"));
    const auto read = readFile(movie, 2.0);
    ASSERT_TRUE(read.status.ok()) << read.status.error().message;
    ASSERT_GE(read.chunkFrames.size(), 7U);
    const std::vector<size_t> gap(read.chunkFrames.begin(), read.chunkFrames.begin() + 6);
    EXPECT_EQ(gap, (std::vector<size_t>{4096, 4096, 4096, 4096, 4096, 3520}));
    // The tone plays from 0.5 s to 1.5 s, and the read ends with the file.
    ASSERT_EQ(read.samples.size(), size_t(72000) * 2);
    for (size_t frame = 0; frame < 24000; ++frame) ASSERT_EQ(read.samples[frame * 2], 0.0F) << frame;
    for (const int64_t frame : {12, 100, 4000}) {
        // The mono track is spread over both channels at -3 dB.
        const double expected = audiofixtures::expectedSample(0.5, 1000, frame) * std::sqrt(0.5);
        EXPECT_NEAR(read.samples[size_t(24000 + frame) * 2], expected, 1e-3);
        EXPECT_NEAR(read.samples[size_t(24000 + frame) * 2 + 1], expected, 1e-3);
    }
}

TEST(PcmReaderFiles, FilesWithoutReadableSound) {
    TempDir dir;
    const auto silentMovie = pictureOnly(dir.file("picture.mov"));
    const auto none = readFile(silentMovie, 1.0);
    EXPECT_TRUE(none.status.ok());
    EXPECT_TRUE(none.chunkFrames.empty());

    const auto tone = audiofixtures::makeSoundFile(
        dir.file("tone.m4a"), {audiofixtures::toneSource(0.5, 1000, 1)}, {"-c:a", "aac"});
    {
        const media::ScopedAudioReadFaults faults({.decoderUnavailable = true});
        const auto undecodable = readFile(tone, 1.0);
        ASSERT_FALSE(undecodable.status.ok());
        EXPECT_EQ(undecodable.status.error().message, "The sound track of tone.m4a cannot be decoded.");
        EXPECT_TRUE(undecodable.chunkFrames.empty());
        // The analyses pass the failure on instead of reading silence.
        EXPECT_FALSE(StaticSignature::windows(tone, 1.0).ok());
        EXPECT_FALSE(StaticSignature::firstSound(tone, 1.0).ok());
    }
    {
        const media::ScopedAudioReadFaults faults({.failAfterBuffers = 2});
        const auto broken = readFile(tone, 1.0);
        EXPECT_FALSE(broken.status.ok());
    }
    EXPECT_FALSE(readFile(dir.file("missing.m4a"), 1.0).status.ok());
}

// Seconds of a 1 kHz sine at -6 dBFS RMS followed by digital silence, 12 s in all, as float WAV.
fs::path toneThenSilence(const TempDir& dir, const std::string& name, double toneSeconds) {
    const std::string expression = "if(lt(t\\," + std::to_string(toneSeconds) + ")\\," +
                                   std::to_string(std::pow(10, -6.0 / 20) * std::sqrt(2)) +
                                   "*sin(2*PI*1000*t)\\,0)";
    return runFfmpeg({"-f", "lavfi", "-i", "aevalsrc=" + expression + "|" + expression + ":s=48000:d=12",
                      "-c:a", "pcm_f32le"},
                     dir.file(name));
}

TEST(StaticSignatureFiles, ASteadyToneIsStaticFromSixteenWindows) {
    TempDir dir;
    const struct {
        double toneSeconds;
        size_t audible;
        bool isStatic;
    } cases[] = {{0.8, 16, true}, {0.75, 15, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toneSeconds);
        const auto file = toneThenSilence(dir, "tone-" + std::to_string(c.audible) + ".wav", c.toneSeconds);
        const auto levels = StaticSignature::windows(file, 20);
        ASSERT_TRUE(levels.ok()) << levels.error().message;
        ASSERT_EQ(levels->size(), 240U);
        size_t audible = 0;
        for (size_t i = 0; i < levels->size(); ++i) {
            if (i < c.audible) {
                EXPECT_NEAR((*levels)[i], -6.0, 0.01) << i;
                ++audible;
            } else {
                EXPECT_EQ((*levels)[i], -std::numeric_limits<float>::infinity()) << i;
            }
        }
        EXPECT_EQ(StaticSignature::isStatic(*levels), c.isStatic);
        const auto first = StaticSignature::firstSound(file, 10);
        ASSERT_TRUE(first.ok());
        EXPECT_EQ(*first, std::optional<double>(1.0 / kFileRate));  // sin(0) is 0; the next sample sounds
    }
}

// ---- Placement of a side copy ----

// Speech-like sound: bursts of noise of varying loudness and length between quieter pauses, the
// same in every run.
std::vector<float> speechLike(double seconds) {
    const auto frames = size_t(seconds * kFileRate);
    std::vector<float> samples(frames * 2);
    uint32_t state = 20261214;
    const auto random = [&state] {
        state = state * 1664525U + 1013904223U;
        return double(state >> 8) / double(1U << 24);
    };
    size_t at = 0;
    bool burst = true;
    while (at < frames) {
        const auto length = size_t((burst ? 0.08 + 0.35 * random() : 0.04 + 0.25 * random()) * kFileRate);
        const double loudness = burst ? 0.05 + 0.6 * random() : 0.002 * random();
        for (size_t i = at; i < std::min(frames, at + length); ++i) {
            const auto value = float(loudness * (2 * random() - 1));
            samples[i * 2] = value;
            samples[i * 2 + 1] = value;
        }
        at += length;
        burst = !burst;
    }
    return samples;
}

fs::path writeWav(const fs::path& path, const std::vector<float>& interleaved) {
    auto writer = media::AudioWavWriter::create(path, kFileRate, 2);
    EXPECT_TRUE(writer.ok());
    const size_t frames = interleaved.size() / 2;
    std::vector<float> left(frames), right(frames);
    for (size_t i = 0; i < frames; ++i) {
        left[i] = interleaved[i * 2];
        right[i] = interleaved[i * 2 + 1];
    }
    const float* planes[] = {left.data(), right.data()};
    EXPECT_TRUE((*writer)->write(planes, 0, frames).ok());
    EXPECT_TRUE((*writer)->close().ok());
    return path;
}

fs::path writeAac(const fs::path& path, const std::vector<float>& interleaved) {
    auto writer = media::AacFileWriter::create(path);
    EXPECT_TRUE(writer.ok());
    const size_t chunk = 1024 * 2;
    for (size_t at = 0; at < interleaved.size(); at += chunk) {
        const size_t n = std::min(chunk, interleaved.size() - at);
        EXPECT_TRUE((*writer)->append(
            media::AudioSampleBuffer::fromFloats(std::span(interleaved.data() + at, n), 2, kFileRate,
                                                 foundation::MediaTime::make(int64_t(at / 2), kFileRate))));
    }
    EXPECT_EQ((*writer)->finish(), media::AacFileWriter::Status::completed);
    return path;
}

TEST(CopyPlacementFiles, AnAacCopyIsPlacedByItsSound) {
    TempDir dir;
    const auto sound = speechLike(20.3);
    const std::vector<float> segmentSound(sound.begin() + size_t(0.3 * kFileRate) * 2, sound.end());
    const auto segment = writeWav(dir.file("segment.wav"), segmentSound);

    const struct {
        const char* name;
        size_t copyStart;  // frame of `sound` where the copy starts
        double expected;
    } cases[] = {
        {"copy starting 0.3 s into the segment", size_t(0.6 * kFileRate), 0.3},
        {"copy starting 0.3 s before the segment", 0, -0.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> copySound(
            sound.begin() + std::ptrdiff_t(c.copyStart * 2),
            sound.begin() + std::ptrdiff_t(c.copyStart * 2) + 18 * kFileRate * 2);
        fs::remove(dir.file("copy.m4a"));  // the writer makes a new file, never empties one
        const auto copy = writeAac(dir.file("copy.m4a"), copySound);
        const auto position = CopyPlacement::copyPosition(copy, segment, 5.0);
        ASSERT_TRUE(position.has_value());
        EXPECT_EQ(position->method, CopyPlacement::Method::matchingSound);
        EXPECT_NEAR(position->seconds, c.expected, 0.001);
    }
}

TEST(CopyPlacementFiles, FilesWithoutSoundLeaveItToTheClock) {
    TempDir dir;
    const auto picture = pictureOnly(dir.file("picture.mov"));
    EXPECT_EQ(CopyPlacement::copyPosition(picture, picture, 0.4),
              (CopyPlacement::Position{0.4, CopyPlacement::Method::streamClock}));
    EXPECT_EQ(CopyPlacement::copyPosition(dir.file("missing.m4a"), picture, std::nullopt), std::nullopt);
}

// ---- First picture ----

TEST(RecordingFileAnchorFiles, FirstShownPictureThroughTheEdits) {
    TempDir dir;
    const auto base = pictureOnly(dir.file("base.mov"));
    // Input seeking with stream copy keeps the pictures before 0.5 s and hides them behind an edit
    // that shows media 0.5 s at time 0.
    const auto cut = runFfmpeg({"-ss", "0.5", "-i", base.string(), "-c", "copy"}, dir.file("cut.mov"));
    // An empty edit of 0.5 s before the media.
    const auto late =
        runFfmpeg({"-itsoffset", "0.5", "-i", base.string(), "-c", "copy"}, dir.file("late.mov"));
    const auto plain = pictureOnly(dir.file("plain.mov"), {"-use_editlist", "0"});
    // A camera segment is written in fragments.
    const auto fragmented =
        pictureOnly(dir.file("fragmented.mp4"), {"-movflags", "frag_keyframe+empty_moov"});
    {
        // The fixtures hold the edits the cases are about: the cut movie keeps pictures before the
        // media its one edit shows (mapping them through that edit would give -0.5), the late one
        // starts with an empty edit (the raw picture time would give 0).
        auto reader = media::MovieReader::open(cut);
        ASSERT_TRUE(reader.ok());
        const auto& edits = reader->tracks(media::MediaType::video).front().segments();
        ASSERT_EQ(edits.size(), 1U);
        EXPECT_NEAR(edits[0].timeMapping.source.start.seconds(), 0.5, 1e-3);
        ASSERT_TRUE(reader->tracks(media::MediaType::video).front().loadSamples().ok());
        EXPECT_EQ(reader->tracks(media::MediaType::video).front().sampleCount(), 45);
        auto lateReader = media::MovieReader::open(late);
        ASSERT_TRUE(lateReader.ok());
        EXPECT_TRUE(lateReader->tracks(media::MediaType::video).front().segments().front().isEmpty);
    }
    const struct {
        fs::path movie;
        double expected;
    } cases[] = {{base, 0.0}, {cut, 0.0}, {late, 0.5}, {plain, 0.0}, {fragmented, 0.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.movie.filename());
        const auto first = RecordingFileAnchor::firstPicture(c.movie);
        ASSERT_TRUE(first.ok()) << first.error().message;
        EXPECT_NEAR(*first, c.expected, 1e-6);
    }
}

TEST(RecordingFileAnchorFiles, Failures) {
    TempDir dir;
    const auto sound = audiofixtures::makeSoundFile(
        dir.file("sound.mov"), {audiofixtures::toneSource(0.5, 1000, 1)}, {"-c:a", "aac"});
    auto first = RecordingFileAnchor::firstPicture(sound);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().message, "The recording did not produce a playable video track.");

    EXPECT_FALSE(RecordingFileAnchor::firstPicture(dir.file("missing.mov")).ok());

    const auto movie = pictureOnly(dir.file("movie.mov"));
    const struct {
        const char* name;
        media::DecoderSessionFaults faults;
        std::string message;
    } refusals[] = {
        {"no decoder",
         {.creationStatus = media::DecoderStatus::decoderNotFound},
         "The video of the recording could not be decoded (status -12906)."},
        {"sample refused",
         {.submitStatus = media::DecoderStatus::badData},
         "The video of the recording could not be decoded (status -12909)."},
        {"decode fails",
         {.outputStatus = media::DecoderStatus::malfunction},
         "The video of the recording could not be decoded (status -12911)."},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        const media::ScopedDecoderSessionFaults faults(refusal.faults);
        first = RecordingFileAnchor::firstPicture(movie);
        ASSERT_FALSE(first.ok());
        EXPECT_EQ(first.error().message, refusal.message);
    }
}

}  // namespace
}  // namespace kiv::recorder

namespace kiv::recorder {
namespace {

// ---- Shared reads ----

// While a take's steps share their reads, a file's first seconds of sound and a movie's first
// picture are decoded once: a later ask, shorter, longer or after the files are gone, gets what the
// first decoded, as the file itself would have given it. An ask past the kept opening, and a thread
// not sharing, read the file.
TEST(SharedReadsFiles, EachFileIsReadOnceForTheSteps) {
    TempDir dir;
    const auto sound = audiofixtures::makeEmptyEditSoundMovie(dir.file("late.mov"));
    const auto picture = pictureOnly(dir.file("picture.mov"));
    const auto whole = readFile(sound, 2.0);
    const auto part = readFile(sound, 0.75);
    const auto first = RecordingFileAnchor::firstPicture(picture);
    ASSERT_TRUE(whole.status.ok() && part.status.ok() && first.ok());

    SharedReads reads;
    const SharedReads::Use use(&reads);
    EXPECT_EQ(readFile(sound, 0.75).samples, part.samples);
    EXPECT_EQ(RecordingFileAnchor::firstPicture(picture).value(), *first);
    EXPECT_TRUE(readFile(picture, 1.0).samples.empty());
    fs::remove(sound);
    fs::remove(picture);
    for (const double seconds : {2.0, 0.75}) {
        SCOPED_TRACE(seconds);
        const auto kept = readFile(sound, seconds);
        ASSERT_TRUE(kept.status.ok()) << kept.status.error().message;
        EXPECT_EQ(kept.samples, (seconds == 2.0 ? whole : part).samples);
    }
    EXPECT_EQ(RecordingFileAnchor::firstPicture(picture).value(), *first);
    EXPECT_TRUE(readFile(picture, 1.0).status.ok());

    EXPECT_FALSE(readFile(sound, 30.0).status.ok());
    std::thread([&] {
        EXPECT_FALSE(readFile(sound, 1.0).status.ok());
        EXPECT_FALSE(RecordingFileAnchor::firstPicture(picture).ok());
    }).join();
}

}  // namespace
}  // namespace kiv::recorder
