/*
 * Drives a movie writer end to end against temporary files, then reads the results back with the
 * reader to check timing, sample counts and box order. The writer follows one path: create, add
 * inputs, start, optionally open a session, append pictures and sound blocks, mark tracks
 * finished, then finish or cancel. Failures surface as a false return plus a status and an error
 * sentence held by the writer, so the tests compare that sentence word for word. The second half
 * pulls sound through a sample converter, whose input comes from a callback that signals its end
 * with an empty block.
 */
#include "kiv/media/movie_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include "kiv/foundation/files.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/media/pcm_converter.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::media {
namespace {

using foundation::fourCharCode;
using foundation::MediaTime;
using testsupport::TempDir;

// Switching hardware off keeps the results the same on machines with and without a working encoder
// device; tests that compare the encoder name or coded bytes depend on that.
MovieWriterOptions softwareOnly() {
    MovieWriterOptions options;
    options.allowHardwareEncoder = false;
    return options;
}

// The 64x48 default keeps encoding quick and has even sides, which H.264 with halved colour planes
// needs; one test passes 65 to get a refusal.
VideoEncodingSettings h264(int32_t width = 64, int32_t height = 48) {
    VideoEncodingSettings settings;
    settings.codec = VideoCodecType::h264;
    settings.width = width;
    settings.height = height;
    settings.averageBitRate = 1000000;
    settings.expectedFrameRate = 30;
    return settings;
}

// Takes the buffer from the input's own pool, so it has the size and pixel layout that input
// accepts. Tests also call this after the track is finished or the writer is cancelled, so the
// pool must still hand out buffers then.
PixelBuffer picture(MovieVideoInput& input, int index) {
    auto buffer = input.pixelBufferPool().makeBuffer();
    EXPECT_TRUE(buffer.ok());
    PixelBuffer result = std::move(buffer).value();
    for (int32_t y = 0; y < result.height(); ++y) {
        // Steps by bytesPerRow rather than 4 * width, because a row may carry padding after its
        // last pixel.
        uint8_t* row = result.baseAddress() + size_t(y) * result.bytesPerRow();
        for (int32_t x = 0; x < result.width(); ++x) {
            // The index shifts blue and red so that successive pictures differ. The cast wraps: at
            // x = 63 and index 5, 252 + 5 = 257 is stored as 1.
            row[4 * x + 0] = uint8_t(x * 4 + index);
            row[4 * x + 1] = uint8_t(y * 5);
            row[4 * x + 2] = uint8_t(128 + index);
            row[4 * x + 3] = 255;
        }
    }
    return result;
}

// Gives index * denominator / numerator seconds, so the rate is written as a fraction:
// frameTime(4, 7) is 4/7 s, and a rate of 30000/1001 would put picture 1 at 1001/30000 s. The time
// stays a whole-number ratio, with no rounding.
MediaTime frameTime(int64_t index, int32_t numerator = 30, int32_t denominator = 1) {
    return MediaTime::make(index * denominator, numerator);
}

TEST(MovieWriter, WritesAndReportsItsLifeThroughStatusAndReadiness) {
    TempDir dir;
    const auto file = dir.file("clip.mov");
    auto writer = MovieWriter::create(file, MovieFileType::quickTimeMovie, softwareOnly());
    ASSERT_TRUE(writer.ok()) << writer.error().message;
    int readinessCalls = 0;
    (*writer)->setReadinessHandler([&] { ++readinessCalls; });
    EXPECT_EQ((*writer)->status(), MovieWriter::Status::unknown);
    ASSERT_TRUE((*writer)->canAddVideoInput());
    auto input = (*writer)->addVideoInput(h264(), {.mediaTimeScale = 600});
    ASSERT_TRUE(input.ok()) << input.error().message;
    // One picture track is the limit: the same question answered yes just before the input was
    // added.
    EXPECT_FALSE((*writer)->canAddVideoInput());
    EXPECT_EQ((*input)->encoderName(), "libx264");
    EXPECT_FALSE((*input)->isHardwareAccelerated());
    EXPECT_FALSE((*input)->isReadyForMoreMediaData());  // not writing yet
    // Creating the writer and adding inputs leaves the disk untouched; the file appears with
    // startWriting.
    EXPECT_FALSE(std::filesystem::exists(file));

    ASSERT_TRUE((*writer)->startWriting());
    (*writer)->startSession(MediaTime::zero());
    EXPECT_EQ((*writer)->status(), MovieWriter::Status::writing);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE((*input)->isReadyForMoreMediaData());
        // value_or supplies an empty error, so building the failure message works even when the
        // writer has recorded none.
        ASSERT_TRUE((*input)->append(picture(**input, i), frameTime(i)))
            << (*writer)->error().value_or(foundation::Error{}).message;
    }
    (*input)->markAsFinished();
    EXPECT_FALSE((*input)->isReadyForMoreMediaData());
    (*writer)->endSession(frameTime(10));
    (*writer)->finishWriting();
    EXPECT_EQ((*writer)->status(), MovieWriter::Status::completed);
    EXPECT_FALSE((*writer)->error());
    // Ten pictures were appended, so the handler has to run more than once per picture on average
    // over the writer's life.
    EXPECT_GT(readinessCalls, 10);

    auto reader = MovieReader::open(file);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    const auto tracks = reader->tracks(MediaType::video);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].naturalTimeScale(), 600);
    EXPECT_EQ(tracks[0].sampleCount(), 10);
    // Ten pictures at 30 a second last 1/3 s, which is 200 ticks at 600 a second, or 20 ticks a
    // picture.
    EXPECT_EQ(tracks[0].mediaDuration(), MediaTime::make(200, 600));
}

TEST(MovieWriter, KeepsAnOddTimeScaleAndEndsTheLastPictureAtTheSessionEnd) {
    TempDir dir;
    const auto file = dir.file("seven.mov");
    auto writer = MovieWriter::create(file, MovieFileType::quickTimeMovie, softwareOnly());
    ASSERT_TRUE(writer.ok());
    VideoEncodingSettings settings;
    settings.codec = VideoCodecType::proRes422;
    settings.width = 64;
    settings.height = 48;
    // 602 is 7 * 86, so at 7 pictures a second each start falls on a whole tick. The usual 600
    // does not divide by 7 and would force rounding.
    auto input = (*writer)->addVideoInput(settings, {.mediaTimeScale = 602});
    ASSERT_TRUE(input.ok()) << input.error().message;
    ASSERT_TRUE((*writer)->startWriting());
    (*writer)->startSession(MediaTime::zero());
    // Starts at 0, 1/7 and 2/7 s. No duration is passed with a picture, so the last one's length
    // has to come from the session end.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*input)->append(picture(**input, i), frameTime(i, 7)));
    // The last picture lasts twice as long as the others.
    (*writer)->endSession(frameTime(4, 7));
    (*writer)->finishWriting();
    ASSERT_EQ((*writer)->status(), MovieWriter::Status::completed)
        << (*writer)->error().value_or(foundation::Error{}).message;

    auto reader = MovieReader::open(file);
    ASSERT_TRUE(reader.ok());
    const auto track = reader->tracks(MediaType::video).at(0);
    EXPECT_EQ(track.naturalTimeScale(), 602);
    EXPECT_EQ(track.sampleCount(), 3);
    // The starts are ticks 0, 86 and 172; the session end at 4/7 s is tick 344, so the last
    // picture lasts 172 ticks and three samples fill four picture lengths.
    EXPECT_EQ(track.mediaDuration(), MediaTime::make(4 * 86, 602));
}

TEST(MovieWriter, CancellingRemovesTheFile) {
    TempDir dir;
    const auto file = dir.file("gone.mp4");
    auto writer = MovieWriter::create(file, MovieFileType::mpeg4, softwareOnly());
    ASSERT_TRUE(writer.ok());
    auto input = (*writer)->addVideoInput(h264());
    ASSERT_TRUE(input.ok());
    ASSERT_TRUE((*writer)->startWriting());
    // No session was started here, and the append must still be accepted.
    ASSERT_TRUE((*input)->append(picture(**input, 0), frameTime(0)));
    // Checks that the file is really there first; otherwise its absence after cancelling would
    // prove nothing.
    EXPECT_TRUE(std::filesystem::exists(file));
    (*writer)->cancelWriting();
    EXPECT_EQ((*writer)->status(), MovieWriter::Status::cancelled);
    EXPECT_FALSE(std::filesystem::exists(file));
    // The input object outlives the cancel, and appending to it returns false.
    EXPECT_FALSE((*input)->append(picture(**input, 1), frameTime(1)));
}

TEST(MovieWriter, WhatEachContainerCanHold) {
    TempDir dir;
    auto mp4 = MovieWriter::create(dir.file("a.mp4"), MovieFileType::mpeg4, softwareOnly());
    auto mov = MovieWriter::create(dir.file("a.mov"), MovieFileType::quickTimeMovie, softwareOnly());
    ASSERT_TRUE(mp4.ok() && mov.ok());
    // Both sides are odd on purpose. 4:4:4 keeps colour at full width, so an odd width fits; 4:2:2
    // stores one colour sample for two pixels across, which leaves 1001 without a whole number of
    // pairs.
    VideoEncodingSettings proRes4444Odd;
    proRes4444Odd.codec = VideoCodecType::proRes4444;
    proRes4444Odd.width = 1001;
    proRes4444Odd.height = 47;
    VideoEncodingSettings proRes422Odd = proRes4444Odd;
    proRes422Odd.codec = VideoCodecType::proRes422;
    AudioEncodingSettings pcm{AudioFormatType::linearPCM, 48000, 6, 0, 24};
    AudioEncodingSettings aac{AudioFormatType::aac, 44100, 2, 192000, 24};
    // One hertz away from a standard AAC rate, so nothing but the rate can cause the refusal.
    AudioEncodingSettings aacOddRate{AudioFormatType::aac, 44101, 2, 192000, 24};

    // canApply answers without adding an input, so the same two writers can be asked about one
    // setting after another.
    EXPECT_TRUE((*mp4)->canApply(h264()));
    EXPECT_FALSE((*mp4)->canApply(h264(65, 48)));
    EXPECT_FALSE((*mp4)->canApply(proRes4444Odd));
    EXPECT_TRUE((*mov)->canApply(proRes4444Odd));
    EXPECT_FALSE((*mov)->canApply(proRes422Odd));
    EXPECT_FALSE((*mp4)->canApply(pcm));
    EXPECT_TRUE((*mov)->canApply(pcm));
    EXPECT_TRUE((*mp4)->canApply(aac));
    EXPECT_FALSE((*mp4)->canApply(aacOddRate));
}

TEST(MovieWriter, PrefersTheHardwareEncoderOnlyWhereItsDeviceWorks) {
    TempDir dir;
    // A device path that does not exist, one that is no device at all, and hardware switched off:
    // each ends with the software encoder.
    const auto notADevice = dir.file("renderD128");
    std::ofstream(notADevice) << "x";
    struct Case {
        std::filesystem::path device;
        bool allow;
    };
    // The second and third cases share the same plain file and differ in the switch alone, which
    // covers both the failed device and the path where hardware is not allowed.
    for (const Case& c : {Case{dir.file("missing"), true}, Case{notADevice, true}, Case{notADevice, false}}) {
        MovieWriterOptions options;
        options.hardwareDevice = c.device;
        options.allowHardwareEncoder = c.allow;
        // The three rounds can share one name because none of them starts writing, so no file is
        // made.
        auto writer = MovieWriter::create(dir.file("hw.mp4"), MovieFileType::mpeg4, options);
        ASSERT_TRUE(writer.ok());
        auto input = (*writer)->addVideoInput(h264());
        // A hardware device that cannot be used must not fail the input: adding it still succeeds,
        // with the software encoder behind it.
        ASSERT_TRUE(input.ok()) << input.error().message;
        EXPECT_EQ((*input)->encoderName(), "libx264") << c.device;
        EXPECT_FALSE((*input)->isHardwareAccelerated());
    }
}

TEST(MovieWriter, RefusedAppendsFailTheWriterWithASentence) {
    TempDir dir;
    // Each act runs on a writer that has been started, and returns the result of its last append,
    // which must be false. The exact sentence then shows that the intended append was refused and
    // not an earlier one.
    struct Case {
        const char* name;
        std::function<bool(MovieVideoInput&, MovieAudioInput&)> act;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"time going back",
         [](MovieVideoInput& video, MovieAudioInput&) {
             // Both pictures carry 1/30 s. An equal time is refused just like an earlier one:
             // times must strictly increase.
             return video.append(picture(video, 0), frameTime(1)) &&
                    video.append(picture(video, 1), frameTime(1));
         },
         "A picture's time does not come after the picture before it."},
        {"sound with a gap",
         [](MovieVideoInput&, MovieAudioInput& audio) {
             // 100 stereo frames are 200 floats. The first block covers frames 0 to 99, so the
             // next must start at 100; 150 leaves a gap of 50 frames.
             std::vector<float> block(2 * 100, 0.f);
             return audio.append(block, 100, 0) && audio.append(block, 100, 150);
         },
         "A sound block at 150 does not follow the sound before it, which ends at 100."},
        {"picture after the end",
         [](MovieVideoInput& video, MovieAudioInput&) {
             video.markAsFinished();
             return video.append(picture(video, 0), frameTime(0));
         },
         "A picture came after the video track was finished."},
    };
    for (const Case& c : cases) {
        // Each case's movie is a new file: the writer makes its file, it never empties one.
        std::filesystem::remove(dir.file("bad.mov"));
        auto writer = MovieWriter::create(dir.file("bad.mov"), MovieFileType::quickTimeMovie, softwareOnly());
        ASSERT_TRUE(writer.ok());
        auto video = (*writer)->addVideoInput(h264());
        auto audio = (*writer)->addAudioInput({AudioFormatType::aac, 48000, 2, 128000, 24});
        ASSERT_TRUE(video.ok() && audio.ok());
        ASSERT_TRUE((*writer)->startWriting());
        EXPECT_FALSE(c.act(**video, **audio)) << c.name;
        EXPECT_EQ((*writer)->status(), MovieWriter::Status::failed) << c.name;
        EXPECT_EQ((*writer)->error().value_or(foundation::Error{}).message, c.error) << c.name;
        // A failure closes the inputs too, so a caller that polls readiness stops feeding.
        EXPECT_FALSE((*video)->isReadyForMoreMediaData());
    }

    auto writer = MovieWriter::create(dir.file("size.mov"), MovieFileType::quickTimeMovie, softwareOnly());
    auto video = (*writer)->addVideoInput(h264());
    ASSERT_TRUE(video.ok() && (*writer)->startWriting());
    // Made directly rather than with picture(), since the input's pool gives buffers that already
    // fit the track.
    auto small = PixelBuffer::create(32, 48, PixelFormat::bgra);
    ASSERT_TRUE(small.ok());
    EXPECT_FALSE((*video)->append(*small, frameTime(0)));
    EXPECT_EQ((*writer)->error().value_or(foundation::Error{}).message,
              "A picture of 32x48 does not fit the video track of 64x48 BGRA pictures.");
}

// Sound may run up to 10 s ahead of the picture (a picture encoder behind on a busy machine must not
// cost the movie its sound); the picture only 1 s ahead of the sound.
TEST(MovieWriter, ATrackFarAheadOfTheOtherWaits) {
    TempDir dir;
    auto writer = MovieWriter::create(dir.file("lead.mov"), MovieFileType::quickTimeMovie, softwareOnly());
    ASSERT_TRUE(writer.ok());
    auto video = (*writer)->addVideoInput(h264());
    auto audio = (*writer)->addAudioInput({AudioFormatType::linearPCM, 8000, 1, 0, 24});
    ASSERT_TRUE(video.ok() && audio.ok());
    ASSERT_TRUE((*writer)->startWriting());
    // One second of mono sound at 8000 Hz, so each block appended below moves the sound on by
    // exactly 1 s.
    std::vector<float> second(8000, 0.25f);
    int64_t position = 0;
    for (int s = 0; s < 10; ++s, position += 8000) {
        // At step s the sound already written ends at s seconds while the picture track is empty,
        // so leads of 0 to 9 s must leave the input ready.
        EXPECT_TRUE((*audio)->isReadyForMoreMediaData()) << s << " s ahead of a picture track at 0";
        ASSERT_TRUE((*audio)->append(second, 8000, position));
    }
    // Brings the sound to 11 s, past the 10 s allowance. The append itself must succeed: readiness
    // asks the caller to wait, and a block given all the same is still taken.
    ASSERT_TRUE((*audio)->append(second, 8000, position));
    position += 8000;
    EXPECT_FALSE((*audio)->isReadyForMoreMediaData());
    // The two tracks are judged separately: the one that lags must stay open, or neither could
    // move on.
    EXPECT_TRUE((*video)->isReadyForMoreMediaData());
    // Thirty pictures bring the video to about 1 s, which cuts the sound's lead from 11 s to about
    // 10 s and makes it ready again.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE((*video)->append(picture(**video, i), frameTime(i)));
    EXPECT_TRUE((*audio)->isReadyForMoreMediaData());
    // A finished track holds nobody back.
    (*video)->markAsFinished();
    // These two blocks take the sound from 11 s to 13 s, about 12 s ahead of the pictures. That
    // would hold it back if the video track were still open.
    ASSERT_TRUE((*audio)->append(second, 8000, position));
    ASSERT_TRUE((*audio)->append(second, 8000, position + 8000));
    EXPECT_TRUE((*audio)->isReadyForMoreMediaData());
    (*writer)->finishWriting();
    EXPECT_EQ((*writer)->status(), MovieWriter::Status::completed)
        << (*writer)->error().value_or(foundation::Error{}).message;

    // The picture waits once it is more than a second ahead of the sound.
    auto lead =
        MovieWriter::create(dir.file("picture-lead.mov"), MovieFileType::quickTimeMovie, softwareOnly());
    ASSERT_TRUE(lead.ok());
    auto pictures = (*lead)->addVideoInput(h264());
    auto sound = (*lead)->addAudioInput({AudioFormatType::linearPCM, 8000, 1, 0, 24});
    ASSERT_TRUE(pictures.ok() && sound.ok());
    ASSERT_TRUE((*lead)->startWriting());
    // The last of the 31 pictures starts at 30/30 = 1 s and runs past it, so with no sound yet the
    // lead is over the limit.
    for (int i = 0; i < 31; ++i) ASSERT_TRUE((*pictures)->append(picture(**pictures, i), frameTime(i)));
    EXPECT_FALSE((*pictures)->isReadyForMoreMediaData());
    // One second of sound leaves the pictures just 1/30 s ahead, well inside the limit.
    ASSERT_TRUE((*sound)->append(second, 8000, 0));
    EXPECT_TRUE((*pictures)->isReadyForMoreMediaData());
    (*lead)->finishWriting();
    EXPECT_EQ((*lead)->status(), MovieWriter::Status::completed)
        << (*lead)->error().value_or(foundation::Error{}).message;
}

// The sound tracks' samples of a movie written with pictures for 1.5 s and two AAC tracks (mono and
// stereo) fed 2 s of sound in uneven blocks, each track coded on the caller's thread or its own.
std::vector<std::vector<CompressedSample>> soundOfMovie(const std::filesystem::path& file, bool ownThread,
                                                        int64_t failAfterSoundBlocks = -1) {
    // Returns one list of samples for each sound track, or an empty list when setup, an append or
    // the reading back fails. Callers check the size first, since an empty result is also what a
    // deliberate refusal gives. The software encoder keeps the two runs comparable.
    MovieWriterOptions options = softwareOnly();
    // The default of -1 leaves the hook off; a run with it has to reach completed.
    options.testHooks.failAfterSoundBlocks = failAfterSoundBlocks;
    auto writer = MovieWriter::create(file, MovieFileType::quickTimeMovie, options);
    EXPECT_TRUE(writer.ok());
    auto video = (*writer)->addVideoInput(h264());
    MovieInputOptions inputOptions;
    // Set on the sound inputs alone; the video input keeps its defaults in both runs, so the
    // thread choice for sound is the sole difference between them.
    inputOptions.encodeOnOwnThread = ownThread;
    std::vector<MovieAudioInput*> tracks;
    for (int channels : {1, 2}) {
        auto input = (*writer)->addAudioInput({AudioFormatType::aac, 48000, channels, 64000L * channels, 24},
                                              inputOptions);
        EXPECT_TRUE(input.ok());
        if (input.ok()) tracks.push_back(*input);
    }
    if (!video.ok() || tracks.size() != 2 || !(*writer)->startWriting()) return {};
    (*writer)->startSession(MediaTime::zero());
    int pictureIndex = 0;
    int64_t position = 0;
    bool refused = false;
    // 96000 frames are 2 s at 48000 Hz. A refusal ends the loop at once, because a failed writer
    // takes nothing more.
    for (int64_t block = 0; position < 96000 && !refused; ++block) {
        // Sizes cycle through 700, 1031, 1362, 1693 and 2024 frames. None is a multiple of AAC's
        // 1024-frame packet, so packets have to be put together across block edges. Fourteen
        // cycles make 95340 frames, and the last block is cut from 700 to 660 to end at exactly
        // 96000.
        const int64_t frames = std::min<int64_t>(700 + 331 * (block % 5), 96000 - position);
        for (size_t t = 0; t < tracks.size() && !refused; ++t) {
            const int channels = tracks[t]->channels();
            std::vector<float> samples(size_t(frames * channels));
            // The phase uses the position in the whole track, so the wave runs on smoothly over
            // block edges. The step per frame is 0.03 for the mono track and 0.05 and 0.07 for the
            // stereo pair, so swapped channels or tracks would show.
            for (int64_t i = 0; i < frames; ++i)
                for (int c = 0; c < channels; ++c)
                    samples[size_t(i * channels + c)] =
                        0.4f * float(std::sin(double(position + i) * (0.03 + 0.02 * double(c + t))));
            refused = !tracks[t]->append(samples, frames, position);
        }
        position += frames;
        // Adds the pictures that start before the sound's current end, which keeps the tracks
        // close together. A picture lasts 1600 sound frames: after the first 700 frames picture 0
        // is due, and after 1731 picture 1. From picture 45, at 1.5 s, the sound goes on alone.
        for (; !refused && pictureIndex < 45 && frameTime(pictureIndex).seconds() * 48000 < double(position);
             ++pictureIndex)
            EXPECT_TRUE((*video)->append(picture(**video, pictureIndex), frameTime(pictureIndex)));
    }
    // A refusal is expected to come from the hook and nothing else, so the sentence is checked
    // here, where the writer is still at hand, before the empty result goes back.
    if (refused) {
        EXPECT_EQ((*writer)->status(), MovieWriter::Status::failed);
        EXPECT_EQ((*writer)->error().value_or(foundation::Error{}).message,
                  "The test hook stopped the movie after " + std::to_string(failAfterSoundBlocks) +
                      " sound blocks.");
        return {};
    }
    // Tracks are finished before the session end is set, and finishWriting comes last. The end at
    // 45/30 = 1.5 s is what cuts off the last half second of sound.
    for (auto* track : tracks) track->markAsFinished();
    (*video)->markAsFinished();
    (*writer)->endSession(frameTime(45));
    (*writer)->finishWriting();
    EXPECT_EQ((*writer)->status(), MovieWriter::Status::completed)
        << (*writer)->error().value_or(foundation::Error{}).message;

    std::vector<std::vector<CompressedSample>> sound;
    auto movie = MovieReader::open(file);
    EXPECT_TRUE(movie.ok());
    if (!movie.ok()) return {};
    for (const auto& track : movie->tracks(MediaType::audio)) {
        EXPECT_TRUE(track.loadSamples().ok());
        SampleIterator samples(track);
        sound.emplace_back();
        while (true) {
            // Two layers are checked: a failed read fails the test, while a successful read that
            // holds no sample is the normal end of the track.
            auto next = samples.next();
            EXPECT_TRUE(next.ok());
            if (!next.ok() || !*next) break;
            sound.back().push_back(std::move(**next));
        }
    }
    return sound;
}

TEST(MovieWriter, SoundCodedOnItsOwnThreadIsTheSoundCodedOnTheCallers) {
    TempDir dir;
    const auto here = soundOfMovie(dir.file("here.mov"), false);
    const auto own = soundOfMovie(dir.file("own.mov"), true);
    ASSERT_EQ(here.size(), 2U);
    ASSERT_EQ(own.size(), 2U);
    for (size_t t = 0; t < 2; ++t) {
        // Cut at the pictures' end: 1.5 s of the 2 s given, in 1024-frame packets.
        ASSERT_GE(here[t].size(), size_t(72000 / 1024));
        // Stops the test on unequal counts, since the loop below indexes both lists with the same
        // i.
        ASSERT_EQ(own[t].size(), here[t].size()) << "track " << t;
        for (size_t i = 0; i < here[t].size(); ++i) {
            EXPECT_EQ(own[t][i].presentationTime, here[t][i].presentationTime) << t << ":" << i;
            EXPECT_EQ(own[t][i].duration, here[t][i].duration) << t << ":" << i;
            // Compares the coded bytes themselves. Moving the encoder to its own thread may change
            // when the work is done, but not how the sound is cut into packets or coded.
            EXPECT_EQ(own[t][i].data, here[t][i].data) << t << ":" << i;
        }
    }
    // A refused block fails the writer with its sentence, as on the caller's thread.
    EXPECT_TRUE(soundOfMovie(dir.file("refused.mov"), true, 9).empty());
}

TEST(MovieWriter, TestHooksReachEveryRefusal) {
    TempDir dir;
    {
        // Each block builds its own writer with a single hook set. The first three can share a.mov
        // because none of them gets as far as creating it.
        MovieWriterOptions options = softwareOnly();
        options.testHooks.refuseInputs = true;
        auto writer = MovieWriter::create(dir.file("a.mov"), MovieFileType::quickTimeMovie, options);
        EXPECT_FALSE((*writer)->canAddVideoInput());
        EXPECT_FALSE((*writer)->canAddAudioInput());
        EXPECT_FALSE((*writer)->addVideoInput(h264()).ok());
    }
    {
        MovieWriterOptions options = softwareOnly();
        options.testHooks.refuseEncoders = true;
        auto writer = MovieWriter::create(dir.file("a.mov"), MovieFileType::quickTimeMovie, options);
        // This hook acts later than refuseInputs: the writer still says it can take an input, and
        // the refusal comes when the encoder is opened during the add.
        EXPECT_TRUE((*writer)->canAddVideoInput());
        auto refused = (*writer)->addAudioInput({});
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, "The test hook refused the sound encoder.");
    }
    {
        MovieWriterOptions options = softwareOnly();
        options.testHooks.refuseStart = true;
        auto writer = MovieWriter::create(dir.file("a.mov"), MovieFileType::quickTimeMovie, options);
        ASSERT_TRUE((*writer)->addVideoInput(h264()).ok());
        EXPECT_FALSE((*writer)->startWriting());
        // A refused start returns false but records no error and makes no file, so a caller cannot
        // count on an error being there after a false return.
        EXPECT_FALSE((*writer)->error());
        EXPECT_FALSE(std::filesystem::exists(dir.file("a.mov")));
    }
    {
        MovieWriterOptions options = softwareOnly();
        options.testHooks.failAfterVideoFrames = 2;
        options.encoderThreads = 1;  // one thread: each picture's packet comes out at once
        auto writer = MovieWriter::create(dir.file("b.mov"), MovieFileType::quickTimeMovie, options);
        VideoEncodingSettings settings = h264();
        settings.codec = VideoCodecType::proRes422;  // one packet a picture
        auto input = (*writer)->addVideoInput(settings);
        ASSERT_TRUE(input.ok() && (*writer)->startWriting());
        bool appended = true;
        int count = 0;
        // count goes up after the refused append too, so a refusal on the third picture leaves it
        // at 3. The bound of 4 below lets the stop arrive one picture later, at the fourth append.
        for (; count < 5 && appended; ++count)
            appended = (*input)->append(picture(**input, count), frameTime(count));
        EXPECT_FALSE(appended);
        EXPECT_LE(count, 4);
        EXPECT_EQ((*writer)->status(), MovieWriter::Status::failed);
        EXPECT_EQ((*writer)->error().value_or(foundation::Error{}).message,
                  "The test hook stopped the movie after 2 pictures.");
    }
    {
        MovieWriterOptions options = softwareOnly();
        options.testHooks.failFinishing = true;
        auto writer = MovieWriter::create(dir.file("c.mov"), MovieFileType::quickTimeMovie, options);
        auto input = (*writer)->addVideoInput(h264());
        ASSERT_TRUE(input.ok() && (*writer)->startWriting());
        // The append must go through, so that the failure can come from finishWriting, which
        // returns nothing and reports through the status.
        ASSERT_TRUE((*input)->append(picture(**input, 0), frameTime(0)));
        (*writer)->finishWriting();
        EXPECT_EQ((*writer)->status(), MovieWriter::Status::failed);
        EXPECT_EQ((*writer)->error().value_or(foundation::Error{}).message,
                  "The test hook stopped the movie before its end.");
    }
}

// The error names the file, or the path its caller writes it for (a hidden partial file's output).
TEST(MovieWriter, AFileThatCannotBeCreatedFailsTheStart) {
    TempDir dir;
    // The folder "missing" is never made, so opening the file fails with the system's "No such
    // file or directory".
    const auto file = dir.file("missing/.clip.0A1B2C3D.partial.mov");
    // The empty path stands for a caller that gives no other name, so the error shows the real
    // file; the second path must replace the partial file's name in the message.
    for (const std::filesystem::path& named : {std::filesystem::path(), dir.file("missing/clip.mov")}) {
        MovieWriterOptions options = softwareOnly();
        options.namedAs = named;
        auto writer = MovieWriter::create(file, MovieFileType::quickTimeMovie, options);
        // Creating the writer succeeds even though the folder is absent; the path is first tried
        // at startWriting.
        ASSERT_TRUE(writer.ok());
        ASSERT_TRUE((*writer)->addVideoInput(h264()).ok());
        EXPECT_FALSE((*writer)->startWriting());
        EXPECT_EQ((*writer)->status(), MovieWriter::Status::failed);
        EXPECT_EQ(
            (*writer)->error().value_or(foundation::Error{}).message,
            "Could not create " + (named.empty() ? file : named).string() + ": No such file or directory.");
    }
}

// The top-level boxes of an ISO-BMFF file, in order.
std::vector<std::string> topLevelBoxes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> boxes;
    // A box opens with a big-endian 32-bit size, which counts the 8 header bytes, and a
    // four-character type. The loop ends when a full header can no longer be read.
    for (unsigned char header[8]; in.read(reinterpret_cast<char*>(header), 8);) {
        const uint64_t size =
            uint64_t(header[0]) << 24 | uint64_t(header[1]) << 16 | uint64_t(header[2]) << 8 | header[3];
        boxes.emplace_back(reinterpret_cast<char*>(header) + 4, 4);
        // Sizes below 8 are not plain lengths: 0 means the box runs to the end of the file, and 1
        // means a 64-bit size follows. The walk stops there with that box as the last one listed.
        if (size < 8) break;
        // The header is already read, so a box of size 32 has 24 bytes left to skip.
        in.seekg(std::streamoff(size - 8), std::ios::cur);
    }
    return boxes;
}

// The writer never opens its file's name through a link: one put at the name before the start is
// refused, and a writer given the descriptor its caller made the file with writes through it alone,
// even where the name has come to hold a link since; the mp4 muxer's second pass, which moves the
// index to the front, reads the file through it too.
TEST(MovieWriter, WritesThroughItsDescriptorAndNeverThroughALinkAtItsName) {
    TempDir dir;
    const auto victim = dir.file("victim.txt");
    std::ofstream(victim) << "another file";
    // A symbolic link and a hard link that another process put at the name: neither is written.
    const auto linked = dir.file("linked.mov"), hardLinked = dir.file("hard-linked.mov");
    std::filesystem::create_symlink(victim, linked);
    std::filesystem::create_hard_link(victim, hardLinked);
    // The hard link matters as its own case: it is an ordinary file to the system, so refusing
    // symbolic links would not catch it. Both must fail because the name already exists.
    for (const auto& planted : {linked, hardLinked}) {
        auto refused = MovieWriter::create(planted, MovieFileType::quickTimeMovie, softwareOnly());
        ASSERT_TRUE(refused.ok() && (*refused)->addVideoInput(h264()).ok());
        EXPECT_FALSE((*refused)->startWriting());
        EXPECT_EQ((*refused)->error().value_or(foundation::Error{}).message,
                  "Could not create " + planted.string() + ": File exists.");
    }

    const auto file = dir.file("clip.mp4"), moved = dir.file("moved.mp4");
    // The file is made here, and the descriptor is then moved into the writer, which owns it from
    // that point; made must not be used afterwards.
    foundation::MadeFile made = foundation::openFileToWrite(file);
    ASSERT_TRUE(made.ok());
    auto writer = MovieWriter::create(std::move(made), file, MovieFileType::mpeg4, softwareOnly());
    ASSERT_TRUE(writer.ok()) << writer.error().message;
    (*writer)->setShouldOptimizeForNetworkUse(true);
    auto input = (*writer)->addVideoInput(h264());
    ASSERT_TRUE(input.ok()) << input.error().message;
    // The open descriptor follows the file to its new name, while the old name now leads to
    // victim.txt. If the writer opened its file by name at any later step, it would reach the
    // victim and the checks below would show it.
    std::filesystem::rename(file, moved);
    std::filesystem::create_symlink(victim, file);
    ASSERT_TRUE((*writer)->startWriting());
    (*writer)->startSession(MediaTime::zero());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE((*input)->append(picture(**input, i), frameTime(i)));
    (*input)->markAsFinished();
    (*writer)->finishWriting();
    ASSERT_EQ((*writer)->status(), MovieWriter::Status::completed)
        << (*writer)->error().value_or(foundation::Error{}).message;
    // Destroys the writer before the files are read back, so the checks see what it leaves behind
    // once it is gone.
    writer->reset();

    std::ifstream kept(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "another file");
    const auto boxes = topLevelBoxes(moved);
    // Gives a box's place in the list, or the list's length when it is absent, so a file without
    // "moov" fails the comparison below.
    const auto at = [&](const char* type) {
        return std::find(boxes.begin(), boxes.end(), type) - boxes.begin();
    };
    EXPECT_LT(at("moov"), at("mdat")) << "the index was not moved to the front";
    auto reader = MovieReader::open(moved);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
}

// ---- PcmConverter ----

struct Collected {
    // Holds the output as interleaved samples. If ended is false and error is empty, the converter
    // neither finished nor failed within the allowed number of calls.
    std::vector<float> samples;
    bool ended = false;
    std::string error;
};

// Pulls everything out of a converter fed `input` (planar) in blocks of `block` frames.
Collected convertAll(PcmConverter& converter, std::vector<std::vector<float>> input, uint32_t block,
                     uint32_t capacity = 1000) {
    size_t position = 0;
    const size_t length = input.empty() ? 0 : input[0].size();
    std::vector<float*> pointers(input.size());
    // Hands out the smallest of what is wanted, the block size and what is left. 5000 frames in
    // blocks of 700 give at most 700 at a time, and once all are used the count is 0, which tells
    // the converter that the input is over.
    auto provide = [&](uint32_t wanted) -> PcmInputBlock {
        const size_t count = std::min<size_t>({wanted, block, length - position});
        for (size_t c = 0; c < input.size(); ++c) pointers[c] = input[c].data() + position;
        position += count;
        return {pointers, uint32_t(count)};
    };
    Collected result;
    const int channels = converter.outputFormat().channels;
    // One buffer takes all channels side by side, so this helper suits interleaved outputs; a
    // planar output would need one pointer for each channel.
    std::vector<float> out(size_t(capacity) * size_t(channels));
    float* outPointer = out.data();
    // The bound turns a converter that never reports its end into a failed check instead of a test
    // that hangs.
    for (int guard = 0; guard < 100000; ++guard) {
        const auto converted = converter.convert(std::span<float* const>(&outPointer, 1), capacity, provide);
        if (!converted) {
            result.error = converted.error().message;
            break;
        }
        // Keeps just the frames this call produced; the rest of the buffer may still hold samples
        // from the call before.
        result.samples.insert(result.samples.end(), out.begin(),
                              out.begin() + ptrdiff_t(converted->frames) * channels);
        result.ended = converted->ended;
        if (result.ended) break;
    }
    return result;
}

TEST(PcmConverter, PassesSoundThroughAndCopiesMonoToBothChannels) {
    std::vector<float> ramp(5000);
    // Dividing by a power of two gives values a float holds exactly, all below 1, so the
    // pass-through check can ask for equality.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i) / 8192.f;

    auto stereo = PcmConverter::make({48000, 2, false}, {48000, 2, true});
    ASSERT_TRUE(stereo);
    EXPECT_FALSE(stereo->downmix());
    // Blocks of 700 against an output of 1000 frames make the converter join input blocks; the
    // mono run below uses 4096, which has to be split over several calls.
    const Collected both = convertAll(*stereo, {ramp, ramp}, 700);
    EXPECT_TRUE(both.ended) << both.error;
    ASSERT_EQ(both.samples.size(), 2 * ramp.size());
    for (size_t i = 0; i < ramp.size(); ++i) ASSERT_EQ(both.samples[2 * i + 1], ramp[i]) << i;

    auto mono = PcmConverter::make({44100, 1, false}, {44100, 2, true});
    ASSERT_TRUE(mono);
    const Collected copied = convertAll(*mono, {ramp}, 4096);
    ASSERT_EQ(copied.samples.size(), 2 * ramp.size());
    // Both channels must carry the mono sound at full level, not halved.
    for (size_t i = 0; i < ramp.size(); ++i) {
        ASSERT_FLOAT_EQ(copied.samples[2 * i], ramp[i]);
        ASSERT_FLOAT_EQ(copied.samples[2 * i + 1], ramp[i]);
    }
}

TEST(PcmConverter, RefusesAnOutputWithFewerBuffersThanChannels) {
    auto planar = PcmConverter::make({48000, 2, false}, {48000, 2, false});
    ASSERT_TRUE(planar);
    std::vector<float> left(16);
    // A single pointer for a planar stereo output, which needs two. The converter has to notice
    // before writing, as it has nowhere to put the second channel.
    float* one[] = {left.data()};
    const auto converted = planar->convert(one, 16, [](uint32_t) { return PcmInputBlock{}; });
    ASSERT_FALSE(converted.ok());
    EXPECT_EQ(converted.error().message, "The output block has fewer buffers than channels.");
}

TEST(PcmConverter, ResamplesToTheLengthTheRatesAsk) {
    struct Case {
        double from;
        double to;
        int fromChannels;
    };
    // Covers halving, a rate that is not a whole number, and upsampling together with a mix from
    // six channels to two.
    for (const Case& c : {Case{96000, 48000, 2}, Case{44100.5, 48000, 1}, Case{22050, 48000, 6}}) {
        auto converter = PcmConverter::make({c.from, c.fromChannels, false}, {c.to, 2, true});
        ASSERT_TRUE(converter) << c.from;
        EXPECT_EQ(converter->downmix(), c.fromChannels > 2);
        const size_t inFrames = 30000;
        std::vector<std::vector<float>> input(size_t(c.fromChannels), std::vector<float>(inFrames, 0.1f));
        const Collected out = convertAll(*converter, input, 4096, 4096);
        // For 30000 frames in, this gives 15000, about 32652.7 and about 65306.1. The result need
        // not be whole, and the check allows two frames either way for the resampler's edges.
        const double expected = inFrames * c.to / c.from;
        EXPECT_NEAR(double(out.samples.size() / 2), expected, 2.0) << c.from;
    }
    // A rate or channel count of zero is turned down when the converter is made, so convert never
    // has to deal with it.
    EXPECT_FALSE(PcmConverter::make({0, 2, false}, {48000, 2, true}));
    EXPECT_FALSE(PcmConverter::make({48000, 0, false}, {48000, 2, true}));
}

}  // namespace
}  // namespace kiv::media
