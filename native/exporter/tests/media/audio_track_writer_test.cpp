// The encode's sound track: the track's rate and channels, the chunk rule, silence past the source's
// end, and the failures.
#include "kiv/exporter/audio/audio_track_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "kiv/media/audio_reader.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::exporter {
namespace {

using testsupport::TempDir;

// A source of a constant value for a number of frames, which may fail after some of them.
class ConstantSource final : public AudioSource {
  public:
    // A negative failAfter means the source does not fail; 0 would make the very first read fail.
    ConstantSource(AudioFormat format, int64_t frames, float value = 0.5f, int64_t failAfter = -1)
        : format_(format), frames_(frames), value_(value), failAfter_(failAfter) {}

    const AudioFormat& format() const override { return format_; }
    int64_t estimatedFrames() const override { return frames_; }
    // Delivers the smallest of the request, the buffer's capacity and the frames left, and returns
    // 0 once the source is used up. With failAfter 5000, reads of 4096 frames give 4096, then 904,
    // then the error.
    foundation::Result<uint32_t> read(AudioBuffer& buffer, uint32_t frames) override {
        if (failAfter_ >= 0 && position_ >= failAfter_) return foundation::Error{"The disk went away."};
        int64_t count =
            std::min<int64_t>({int64_t(frames), int64_t(buffer.frameCapacity()), frames_ - position_});
        // Cuts the block at the failure point, so the frames before it are still delivered and the
        // error comes with the next read.
        if (failAfter_ >= 0) count = std::min(count, failAfter_ - position_);
        for (float* channel : buffer.buffers()) std::fill(channel, channel + count, value_);
        buffer.setFrameLength(uint32_t(count));
        position_ += count;
        reads_ += 1;
        return uint32_t(count);
    }
    int64_t position() const { return position_; }

  private:
    AudioFormat format_;
    int64_t frames_;
    float value_;
    int64_t failAfter_;
    int64_t position_ = 0;
    int reads_ = 0;
};

// Where processing() has no format for the values, one is put together by hand, so a test still
// gets a format to pass on.
AudioFormat sourceFormat(double rate, uint32_t channels) {
    return AudioFormats::processing(rate, channels)
        .value_or(AudioFormat{rate, channels, false, std::nullopt});
}

// The input path need not exist: the tests hand the writer a source of their own and the path is
// not opened for it.
AudioTrackSettings trackSettings(AudioTrackCodec codec,
                                 int64_t bitrate = AudioTrackSettings::kDefaultBitrate) {
    AudioTrackSettings settings;
    settings.input = "/in/sound.wav";
    settings.codec = codec;
    settings.bitrate = bitrate;
    return settings;
}

// A failed create is recorded with EXPECT, because ASSERT cannot be used in a function that
// returns a value.
std::unique_ptr<media::MovieWriter> makeWriter(
    const std::filesystem::path& file, media::MovieFileType type = media::MovieFileType::quickTimeMovie,
    media::MovieWriterTestHooks hooks = {}) {
    media::MovieWriterOptions options;
    // Without a hardware encoder the tests do not depend on what the machine offers.
    options.allowHardwareEncoder = false;
    options.testHooks = hooks;
    auto writer = media::MovieWriter::create(file, type, options);
    EXPECT_TRUE(writer.ok());
    return std::move(writer).value();
}

TEST(AudioTrackWriter, ChoosesTheTracksRate) {
    struct Case {
        AudioTrackCodec codec;
        double source;
        int64_t track;
    };
    // AAC keeps the source's rate only on an exact match and otherwise takes 48000: 7999.6 is not
    // rounded to 8000 first. PCM rounds to the nearest whole rate, with halves going up, so
    // 22050.4 gives 22050 and 22050.5 gives 22051.
    const Case cases[] = {
        {AudioTrackCodec::aac, 44100, 44100},   {AudioTrackCodec::aac, 96000, 48000},
        {AudioTrackCodec::aac, 44100.5, 48000}, {AudioTrackCodec::aac, 8000, 8000},
        {AudioTrackCodec::aac, 7999.6, 48000},  {AudioTrackCodec::pcm, 22050.4, 22050},
        {AudioTrackCodec::pcm, 22050.5, 22051}, {AudioTrackCodec::pcm, 96000, 96000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AudioTrackWriter::trackSampleRate(c.codec, c.source), c.track) << c.source;
    EXPECT_EQ(AudioTrackWriter::aacSampleRates().size(), 9u);
}

TEST(AudioTrackWriter, AACIsStereoAndPCMKeepsTheSourcesChannels) {
    TempDir dir;
    struct Case {
        AudioTrackCodec codec;
        double rate;
        uint32_t channels;
        int32_t trackChannels;
        int64_t trackRate;
        bool downmix;
    };
    // The downmix flag is set only when more than two channels have to become two. Mono to stereo
    // is not a downmix, and PCM with six channels keeps all six.
    const Case cases[] = {
        {AudioTrackCodec::aac, 44100, 2, 2, 44100, false},
        {AudioTrackCodec::aac, 96000, 2, 2, 48000, false},
        {AudioTrackCodec::aac, 48000, 1, 2, 48000, false},
        {AudioTrackCodec::aac, 48000, 6, 2, 48000, true},
        {AudioTrackCodec::pcm, 48000, 6, 6, 48000, false},
        {AudioTrackCodec::pcm, 22050.4, 1, 1, 22050, false},
    };
    for (const Case& c : cases) {
        // The writer is declared before the track that is made from it, so at the end of each
        // round the track is destroyed first. Nothing is written here, so the cases can share one
        // file name.
        auto writer = makeWriter(dir.file("a.mov"));
        auto track =
            AudioTrackWriter::make(*writer, trackSettings(c.codec, 320000),
                                   std::make_unique<ConstantSource>(sourceFormat(c.rate, c.channels), 100));
        ASSERT_TRUE(track.ok()) << track.error().description();
        const auto& t = **track;
        EXPECT_EQ(t.channels(), c.trackChannels) << c.rate;
        EXPECT_EQ(t.sampleRate(), c.trackRate) << c.rate;
        EXPECT_EQ(t.downmix(), c.downmix) << c.rate;
        EXPECT_EQ(t.feedFormat().channels, uint32_t(c.trackChannels));
        EXPECT_TRUE(t.feedFormat().interleaved);
        // The 320000 asked for differs from the default, so it shows that the setting is passed
        // on. PCM has no bitrate to choose and reports 0 despite the request.
        EXPECT_EQ(t.outputSettings().bitRate, c.codec == AudioTrackCodec::aac ? 320000 : 0);
        EXPECT_EQ(t.outputSettings().bitDepth, 24);
        // The movie's input must agree with the track on the rate, also where the rate was
        // changed, as from 96000 to 48000.
        EXPECT_EQ(t.input().sampleRate(), c.trackRate);
    }
}

TEST(AudioTrackWriter, AppendsAtMostOneChunkTowardTheLimit) {
    TempDir dir;
    auto writer = makeWriter(dir.file("chunks.mov"));
    auto made = AudioTrackWriter::make(*writer, trackSettings(AudioTrackCodec::pcm),
                                       std::make_unique<ConstantSource>(sourceFormat(48000, 2), 100000));
    ASSERT_TRUE(made.ok());
    AudioTrackWriter& track = **made;
    ASSERT_TRUE(writer->startWriting());
    writer->startSession(foundation::MediaTime::zero());

    // The argument is a limit on the total number of frames, not an amount to add. A limit already
    // reached is a success that appends nothing.
    EXPECT_TRUE(track.appendChunk(0).ok());
    EXPECT_EQ(track.appended(), 0);
    ASSERT_TRUE(track.appendChunk(10000).ok());
    // One call adds at most 4096 frames, even though the limit leaves room for 10000.
    EXPECT_EQ(track.appended(), 4096);
    // Neither a limit equal to the 4096 frames already written nor a lower one is an error, and
    // neither takes anything back.
    EXPECT_TRUE(track.appendChunk(4096).ok());
    EXPECT_TRUE(track.appendChunk(100).ok());
    EXPECT_EQ(track.appended(), 4096);
    // Each chunk starts where the one before ended (the movie refuses anything else).
    ASSERT_TRUE(track.appendChunk(10000).ok());
    ASSERT_TRUE(track.appendChunk(10000).ok());
    // The second chunk ends at 8192 and the third is cut to the 1808 frames that remain, so the
    // total meets the limit exactly.
    EXPECT_EQ(track.appended(), 10000);
    // The track is closed before the movie is finished, since no more chunks may follow.
    track.markAsFinished();
    EXPECT_TRUE(track.isFinished());
    writer->finishWriting();
    // finishWriting() returns no result that is checked here, so success has to be read from the
    // status.
    EXPECT_EQ(writer->status(), media::MovieWriter::Status::completed)
        << writer->error().value_or(foundation::Error{}).message;
}

TEST(AudioTrackWriter, PadsAShortSourceWithSilence) {
    TempDir dir;
    const auto file = dir.file("short.mov");
    auto writer = makeWriter(file);
    // The source ends at frame 1000, inside the first chunk. The loop below still reaches 9000 in
    // chunks of 4096, 4096 and 808, and the writer fills the rest with silence.
    auto made = AudioTrackWriter::make(*writer, trackSettings(AudioTrackCodec::pcm),
                                       std::make_unique<ConstantSource>(sourceFormat(48000, 2), 1000, 0.5f));
    ASSERT_TRUE(made.ok());
    AudioTrackWriter& track = **made;
    ASSERT_TRUE(writer->startWriting());
    while (track.appended() < 9000) ASSERT_TRUE(track.appendChunk(9000).ok());
    track.markAsFinished();
    writer->finishWriting();
    ASSERT_EQ(writer->status(), media::MovieWriter::Status::completed)
        << writer->error().value_or(foundation::Error{}).message;

    // Opened only after the writer has completed, as the file is not finished before that.
    auto opened = media::AudioReader::open(file);
    ASSERT_TRUE(opened.ok()) << opened.error().reason;
    auto& reader = *opened.value();
    EXPECT_EQ(reader.sampleRate(), 48000);
    EXPECT_EQ(reader.track().codec, "pcm_s24le");
    // Room for 1000 frames more than expected, so a track that is too long would show in the count
    // instead of being hidden by the size of the buffer.
    std::vector<float> left(10000), right(10000);
    float* planes[] = {left.data(), right.data()};
    auto got = reader.read(planes, 10000);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(*got, 9000u);
    for (size_t i = 0; i < 9000; ++i) {
        // The sound must stop exactly at frame 1000, with no fade and no repeated block. The value
        // 0.5 has an exact 24-bit form, so the tolerance can be this small.
        ASSERT_NEAR(left[i], i < 1000 ? 0.5f : 0.f, 1e-6) << i;
        ASSERT_NEAR(right[i], i < 1000 ? 0.5f : 0.f, 1e-6) << i;
    }
}

TEST(AudioTrackWriter, AFailingSourceFailsTheChunkThatMeetsIt) {
    TempDir dir;
    auto writer = makeWriter(dir.file("fail.mov"));
    // The source fails after 5000 frames. The first chunk needs 4096 and succeeds; the second
    // would need 8192 in total and meets the failure.
    auto made =
        AudioTrackWriter::make(*writer, trackSettings(AudioTrackCodec::aac),
                               std::make_unique<ConstantSource>(sourceFormat(48000, 2), 100000, 0.5f, 5000));
    ASSERT_TRUE(made.ok());
    ASSERT_TRUE(writer->startWriting());
    ASSERT_TRUE((*made)->appendChunk(100000).ok());
    auto failed = (*made)->appendChunk(100000);
    ASSERT_FALSE(failed.ok());
    // The source's own message is kept at the end of the writer error, so the cause still reaches
    // the user.
    EXPECT_EQ(failed.error(), EncodeError::writer("reading the audio failed: The disk went away."));
    EXPECT_EQ(failed.error().description(),
              "Writing the movie failed: reading the audio failed: The disk went away.");
}

TEST(AudioTrackWriter, RefusesWhatTheMovieCannotTake) {
    TempDir dir;
    // The hooks force a refusal on settings that would otherwise pass; rows with empty hooks are
    // refused for their format or movie type alone.
    struct Case {
        const char* name;
        media::MovieFileType type;
        media::MovieWriterTestHooks hooks;
        AudioTrackCodec codec;
        AudioFormat format;
        std::string message;
    };
    // The messages describe the track, not the source: the AAC refusal says stereo although its
    // source is mono, as AAC tracks have two channels. The 192000 bit/s in it is the default of
    // trackSettings().
    const Case cases[] = {
        {"no channels",
         media::MovieFileType::quickTimeMovie,
         {},
         AudioTrackCodec::pcm,
         AudioFormat{48000, 0, false, {}},
         "The audio (0 channels at 48000 Hz) cannot be converted for the movie."},
        {"no rate",
         media::MovieFileType::quickTimeMovie,
         {},
         AudioTrackCodec::aac,
         AudioFormat{0, 2, false, {}},
         "The audio (2 channels at 0 Hz) cannot be converted for the movie."},
        {"PCM in MPEG-4",
         media::MovieFileType::mpeg4,
         {},
         AudioTrackCodec::pcm,
         sourceFormat(48000, 2),
         "The movie cannot hold 2-channel PCM at 48000 Hz."},
        {"AAC refused",
         media::MovieFileType::mpeg4,
         {.refuseSettings = true},
         AudioTrackCodec::aac,
         sourceFormat(44100, 1),
         "The movie cannot hold AAC at 192000 bit/s, 44100 Hz stereo."},
        {"no input",
         media::MovieFileType::quickTimeMovie,
         {.refuseInputs = true},
         AudioTrackCodec::aac,
         sourceFormat(44100, 2),
         "The movie would not take an audio track."},
        {"encoder refused",
         media::MovieFileType::quickTimeMovie,
         {.refuseEncoders = true},
         AudioTrackCodec::aac,
         sourceFormat(44100, 2),
         "The audio settings were refused: The test hook refused the sound encoder."},
    };
    for (const Case& c : cases) {
        // Each case gets a new writer with its own hooks. It is not started, so the cases can
        // share the file name.
        auto writer = makeWriter(dir.file("refused.mov"), c.type, c.hooks);
        auto made = AudioTrackWriter::make(*writer, trackSettings(c.codec),
                                           std::make_unique<ConstantSource>(c.format, 100));
        ASSERT_FALSE(made.ok()) << c.name;
        // These refusals are of the unsupported kind, while a source that fails during writing
        // gives a writer error. The comparison covers the kind as well as the text.
        EXPECT_EQ(made.error(), EncodeError::unsupported(c.message))
            << c.name << ": " << made.error().description();
    }
}

}  // namespace
}  // namespace kiv::exporter
