// Reading sound from generated files: frame counts, sample values, track choice, failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <sstream>
#include <vector>

#include "kiv/foundation/unique_fd.hpp"
#include "kiv/media/audio_reader.hpp"
#include "kiv/media/ffmpeg_log.hpp"
#include "kiv/testsupport/audio_fixtures.hpp"
#include "kiv/testsupport/iso_boxes.hpp"
#include "kiv/testsupport/testsupport.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace kiv::media {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using namespace audiofixtures;

std::unique_ptr<AudioReader> openOrFail(const fs::path& path, const AudioReaderOptions& options = {}) {
    auto opened = AudioReader::open(path, options);
    if (!opened) {
        ADD_FAILURE() << path << ": " << opened.error().reason;
        return nullptr;
    }
    return std::move(opened).value();
}

// Reads everything in planar blocks of `block` frames; channel 0 only is kept.
struct ReadAll {
    std::vector<float> channel0;
    int64_t frames = 0;
    std::optional<std::string> error;
};

ReadAll readAll(AudioReader& reader, size_t block = 1000) {
    ReadAll all;
    std::vector<std::vector<float>> planes(size_t(reader.channels()), std::vector<float>(block));
    std::vector<float*> pointers;
    for (auto& plane : planes) pointers.push_back(plane.data());
    for (;;) {
        auto got = reader.read(pointers, block);
        if (!got) {
            all.error = got.error().message;
            return all;
        }
        if (*got == 0) return all;
        all.frames += int64_t(*got);
        all.channel0.insert(all.channel0.end(), planes[0].begin(), planes[0].begin() + std::ptrdiff_t(*got));
    }
}

double maxError(const std::vector<float>& samples, double amplitude, double frequency, int64_t first = 0) {
    double worst = 0;
    for (size_t i = 0; i < samples.size(); ++i)
        worst =
            std::max(worst, std::abs(samples[i] - expectedSample(amplitude, frequency, first + int64_t(i))));
    return worst;
}

TEST(AudioReader, LosslessFormatsGiveExactFramesAndSamples) {
    TempDir dir;
    struct Case {
        std::string name;
        std::vector<std::string> codec;
        int channels;
    };
    const std::vector<Case> cases{
        {"s16.wav", {"-c:a", "pcm_s16le"}, 1},  {"f32.wav", {"-c:a", "pcm_f32le"}, 2},
        {"tone.flac", {"-c:a", "flac"}, 2},     {"tone.aiff", {}, 1},
        {"tone.caf", {"-c:a", "pcm_s24le"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = openOrFail(makeToneFile(dir.file(c.name), c.codec, c.channels));
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->sampleRate(), kRate);
        EXPECT_EQ(reader->channels(), c.channels);
        EXPECT_EQ(reader->estimatedFrames(), 24000);
        EXPECT_FALSE(reader->track().fileHasVideo);
        const auto all = readAll(*reader, 999);
        ASSERT_FALSE(all.error) << *all.error;
        EXPECT_EQ(all.frames, 24000);
        EXPECT_LT(maxError(all.channel0, 0.5, 440), 1e-4);
        // The end stays the end.
        float sample = 0;
        float* one[3] = {&sample, &sample, &sample};
        for (int i = 0; i < 3; ++i) {
            auto again = reader->read(std::span<float* const>(one, size_t(c.channels)), 1);
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, 0u);
        }
    }
}

TEST(AudioReader, CodedFormatsDecodeToAboutTheirLength) {
    TempDir dir;
    // The encoder delay is dropped (MP3 by its encoder tag, MP4 by its edit list) and the padding of
    // the last block too (MP4: the edit list's end). A raw AAC stream states neither: every coded
    // block of 1024 frames comes out.
    struct Case {
        std::string name;
        std::vector<std::string> codec;
        int64_t frames;
    };
    const std::vector<Case> cases{
        {"tone.mp3", {"-c:a", "libmp3lame"}, 24000},
        {"tone.m4a", {"-c:a", "aac"}, 24000},
        {"tone.aac", {"-c:a", "aac"}, 25600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = openOrFail(makeToneFile(dir.file(c.name), c.codec));
        ASSERT_TRUE(reader);
        const auto all = readAll(*reader, 4096);
        ASSERT_FALSE(all.error) << *all.error;
        EXPECT_EQ(all.frames, c.frames);
        // Lossy coding overshoots at the start; the loudness of the middle is the tone's.
        double power = 0;
        for (size_t i = 4000; i < 20000; ++i) power += double(all.channel0[i]) * all.channel0[i];
        EXPECT_NEAR(std::sqrt(power / 16000), 0.5 / std::sqrt(2.0), 0.02);
    }
}

TEST(AudioReader, InterleavedRemixedAndResampledReads) {
    TempDir dir;
    const auto path = makeToneFile(dir.file("stereo.wav"), {"-c:a", "pcm_f32le"}, 2);

    AudioReaderOptions interleaved;
    interleaved.layout = AudioSampleLayout::interleaved;
    auto reader = openOrFail(path, interleaved);
    ASSERT_TRUE(reader);
    std::vector<float> samples(2 * 24000 + 10);
    float* buffer = samples.data();
    auto got = reader->read(std::span<float* const>(&buffer, 1), 24005);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 24000u);
    for (int64_t i : {0, 1, 100, 23999}) {
        EXPECT_NEAR(samples[size_t(2 * i)], expectedSample(0.5, 440, i), 1e-6);
        EXPECT_EQ(samples[size_t(2 * i)], samples[size_t(2 * i + 1)]);
    }

    AudioReaderOptions converted;
    converted.sampleRate = 24000;
    converted.channels = 1;
    reader = openOrFail(path, converted);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->channels(), 1);
    EXPECT_EQ(reader->estimatedFrames(), 12000);
    const auto all = readAll(*reader);
    ASSERT_FALSE(all.error) << *all.error;
    EXPECT_NEAR(double(all.frames), 12000, 64);
}

TEST(AudioReader, ManyChannelsPassThroughInOrder) {
    // Six channels, each its own loudness; read in planar and interleaved form, and as a 5.1 WAV
    // whose layout names speakers: no channel may be mixed into another.
    TempDir dir;
    std::string expressions;
    for (int c = 0; c < 6; ++c)
        expressions += (c ? "|" : "") + std::to_string(0.1 * (c + 1)) + "*sin(2*PI*440*t)";
    const auto path = runFfmpeg(
        {"-f", "lavfi", "-i", "aevalsrc=" + expressions + ":s=48000:d=0.2:c=5.1", "-c:a", "pcm_f32le"},
        dir.file("six.wav"));
    for (const auto layout : {AudioSampleLayout::planar, AudioSampleLayout::interleaved}) {
        AudioReaderOptions options;
        options.layout = layout;
        auto reader = openOrFail(path, options);
        ASSERT_TRUE(reader);
        ASSERT_EQ(reader->channels(), 6);
        std::vector<std::vector<float>> planes(6, std::vector<float>(6 * 9600));
        std::vector<float*> pointers;
        for (auto& plane : planes) pointers.push_back(plane.data());
        auto got = reader->read(pointers, 9600);
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, 9600u);
        for (int c = 0; c < 6; ++c) {
            for (int64_t i : {1, 27, 9599}) {
                const float sample = layout == AudioSampleLayout::planar ? planes[size_t(c)][size_t(i)]
                                                                         : planes[0][size_t(i * 6 + c)];
                EXPECT_NEAR(sample, expectedSample(0.1 * (c + 1), 440, i), 1e-6) << "channel " << c;
            }
        }
    }
}

TEST(AudioReader, MovieSoundTrackAndTrackChoice) {
    TempDir dir;
    // One enabled track.
    auto reader = openOrFail(makeMovie(dir.file("one.mov"), {{0.5, 440}}));
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->track().fileHasVideo);
    EXPECT_TRUE(reader->track().enabled);
    auto all = readAll(*reader, 4096);
    ASSERT_FALSE(all.error) << *all.error;
    EXPECT_EQ(all.frames, 24000);
    EXPECT_LT(maxError(all.channel0, 0.5, 440), 1e-4);

    // The first track is disabled, the second enabled: the second is read, unless the first is asked.
    const auto two = makeMovie(dir.file("two.mov"), {{0.5, 440}, {0.25, 880}},
                               {"-disposition:a:0", "0", "-disposition:a:1", "default"});
    reader = openOrFail(two);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->track().streamIndex, 2);
    all = readAll(*reader);
    EXPECT_LT(maxError(all.channel0, 0.25, 880), 1e-4);
    AudioReaderOptions firstTrack;
    firstTrack.track = AudioTrackChoice::first;
    reader = openOrFail(two, firstTrack);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->track().streamIndex, 1);
    EXPECT_FALSE(reader->track().enabled);

    // A disabled track that is the only one is still read.
    const auto disabled = makeMovie(dir.file("disabled.mov"), {{0.5, 440}});
    disableSoundTracks(disabled);
    reader = openOrFail(disabled);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->track().enabled);
    all = readAll(*reader);
    ASSERT_FALSE(all.error) << *all.error;
    EXPECT_EQ(all.frames, 24000);
}

// Reading a movie's sound leaves its pictures alone: a movie whose pictures are damaged gives its
// sound without the picture decoder saying a word (FFmpeg's probe decodes a few frames of every
// stream it is not told to skip, and a movie's pictures cost far more than its sound).
TEST(AudioReader, MovieSoundIsReadWithoutDecodingItsPictures) {
    TempDir dir;
    const auto movie = makeMovie(dir.file("damaged.mov"), {{0.5, 440}}, {"-bsf:v", "noise=amount=20"});
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    foundation::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    routeFfmpegLog({"[test] ", foundation::LibraryLogLevel::error}, writeEnd.get());
    auto reader = openOrFail(movie);
    const auto all = reader ? readAll(*reader) : ReadAll{};
    reader.reset();
    av_log_set_callback(&av_log_default_callback);
    av_log_set_level(AV_LOG_INFO);
    writeEnd.reset();
    std::string log;
    char buffer[4096];
    for (ssize_t got; (got = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;)
        log.append(buffer, size_t(got));
    EXPECT_FALSE(all.error);
    EXPECT_EQ(all.frames, 24000);
    EXPECT_EQ(log, "");
}

TEST(AudioReader, OpenFailures) {
    TempDir dir;
    writeFileBytes(dir.file("noise.wav"), std::vector<unsigned char>(4000, 0x5A));
    testsupport::ClipOptions pictureOnly;
    pictureOnly.seconds = 0.2;
    testsupport::makeClip(dir.file("silent.mov"), pictureOnly);
    // A track coded in a way no decoder knows: the sample entry's coding renamed.
    const auto odd = makeMovie(dir.file("odd.mov"), {{0.5, 440}});
    patchAfter(odd, "stsd", "sowt", {'z', 'z', 'z', 'z'});
    // An AAC track whose decoder configuration names no object type: its decoder refuses it.
    const auto refused = makeToneFile(dir.file("refused.mov"), {"-c:a", "aac"});
    patchAfter(refused, "esds", std::string_view("\x05\x80\x80\x80\x05", 5),
               {0x05, 0x80, 0x80, 0x80, 0x05, 0, 0});
    const std::vector<std::pair<fs::path, AudioOpenFailure>> cases{
        {dir.file("missing.wav"), AudioOpenFailure::unreadable},
        {dir.file("noise.wav"), AudioOpenFailure::unreadable},
        {dir.file("silent.mov"), AudioOpenFailure::noAudioTrack},
        {odd, AudioOpenFailure::unsupportedFormat},
        {refused, AudioOpenFailure::undecodable},
    };
    for (const auto& [path, failure] : cases) {
        SCOPED_TRACE(path.filename());
        auto opened = AudioReader::open(path);
        ASSERT_FALSE(opened.ok());
        const AudioOpenError* error = &opened.error();
        EXPECT_EQ(error->failure, failure);
        EXPECT_FALSE(error->reason.empty());
        EXPECT_EQ(error->reason.back(), '.');
    }
    auto missing = AudioReader::open(dir.file("missing.wav"));
    EXPECT_EQ(missing.error().reason, "No such file or directory.");
    auto silent = AudioReader::open(dir.file("silent.mov"));
    EXPECT_EQ(silent.error().reason, "The file has no audio track.");
}

TEST(AudioReader, FilesCutShortEndWithAnError) {
    TempDir dir;
    struct Case {
        std::string name;
        fs::path path;
        std::string dataTag;
        size_t frameBytes;
        bool placed = false;
    };
    const std::vector<Case> cases{
        {"wav", makeToneFile(dir.file("cut.wav"), {"-c:a", "pcm_s16le"}, 2), "data", 4},
        {"wav mid-frame", makeToneFile(dir.file("odd.wav"), {"-c:a", "pcm_s16le"}), "data", 1},
        {"flac", makeToneFile(dir.file("cut.flac"), {"-c:a", "flac"}), "", 1},
        {"aiff", makeToneFile(dir.file("cut.aiff"), {}), "SSND", 2},
        // An AVI whose RIFF chunk runs past the end of the file (a whole one is read whole however
        // long its stream header counts its sound).
        {"avi", makeToneFile(dir.file("cut.avi"), {"-c:a", "pcm_s16le"}), "", 2},
        {"mov", makeMovie(dir.file("cut.mov"), {{0.5, 440}}, {"-movflags", "+faststart"}), "", 1},
        {"mov placed by its edit list",
         makeMovie(dir.file("cut-placed.mov"), {{0.5, 440}}, {"-movflags", "+faststart"}), "", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        truncateToHalf(c.path, c.dataTag, c.frameBytes);
        AudioReaderOptions options;
        options.placeOnFileTimeline = c.placed;
        auto reader = openOrFail(c.path, options);
        ASSERT_TRUE(reader);
        const auto all = readAll(*reader);
        ASSERT_TRUE(all.error) << "read " << all.frames << " frames and reported success";
        EXPECT_LT(all.frames, 24000);
        EXPECT_EQ(all.error->back(), '.');
        // The failure stays.
        float sample = 0;
        float* one[2] = {&sample, &sample};
        EXPECT_FALSE(reader->read(std::span<float* const>(one, size_t(reader->channels())), 1));
    }
}

// A packet the decoder refuses (an AAC sample with the predictor flag, which the profile does not
// allow) reads as silence of its length, as the sound comes and placed through the edit list: the
// reading goes on, as long as the intact file's, and the frames after the one the refused frame
// overlaps are the intact file's.
TEST(AudioReader, RefusedPacketsReadAsSilenceOfTheirLength) {
    TempDir dir;
    const auto intact =
        testsupport::runFfmpeg({"-f", "lavfi", "-i", "sine=f=440:d=2:sample_rate=48000", "-c:a", "aac"},
                               dir.file("intact.m4a"));
    const auto run = testsupport::runProgram({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                              "packet=pos", "-of", "csv=p=0", intact.string()});
    std::vector<size_t> positions;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) positions.push_back(size_t(std::stoull(line)));
    ASSERT_GT(positions.size(), 60u);
    auto bytes = testsupport::readFileBytes(intact);
    const size_t refused = 50;  // a long window of the steady tone: the flag is bit 25
    ASSERT_NE((bytes[positions[refused] + 2] >> 5) & 3, 2);
    bytes[positions[refused] + 3] |= 0x40;
    const auto damaged = dir.file("damaged.m4a");
    testsupport::writeFileBytes(damaged, bytes);

    for (const bool placed : {false, true}) {
        SCOPED_TRACE(placed ? "placed" : "as it comes");
        AudioReaderOptions options;
        options.placeOnFileTimeline = placed;
        auto intactReader = openOrFail(intact, options);
        auto damagedReader = openOrFail(damaged, options);
        ASSERT_TRUE(intactReader && damagedReader);
        const auto expected = readAll(*intactReader);
        const auto got = readAll(*damagedReader);
        ASSERT_FALSE(got.error) << *got.error;
        ASSERT_EQ(got.frames, expected.frames);
        // The encoder's priming (one frame) is cut by the edit list.
        const size_t first = (refused - 1) * 1024;
        for (size_t i = first; i < first + 1024; ++i) ASSERT_EQ(got.channel0[i], 0.0f) << "frame " << i;
        for (size_t i = first + 2 * 1024; i < got.channel0.size(); ++i)
            ASSERT_NEAR(got.channel0[i], expected.channel0[i], 1e-3) << "frame " << i;
    }
}

// A movie's sound placed through its edit list by our own reading of it: silence under an empty
// edit, a dwell and the part of an edit past the media; media cut away and media shown twice; the
// same from a seek into the list. Each frame of the PCM fixture is distinct, so any frame out of
// place shows.
TEST(AudioReader, SoundIsPlacedThroughTheEditList) {
    TempDir dir;
    const auto plain = runFfmpeg({"-f", "lavfi", "-i", "aevalsrc=0.9*mod(n\\,8000)/8000-0.45:s=8000:d=3",
                                  "-c:a", "pcm_s16le", "-use_editlist", "1"},
                                 dir.file("plain.mov"));
    AudioReaderOptions asItLies;
    asItLies.ignoreEditList = true;
    auto reader = openOrFail(plain, asItLies);
    ASSERT_TRUE(reader);
    const std::vector<float> media = readAll(*reader).channel0;
    ASSERT_EQ(media.size(), 24000u);

    // The timeline as stretches of media frames from `from`, or of silence (`from` -1). Edits are on
    // the movie's time scale (1000), media times on the track's (8000).
    struct Stretch {
        int64_t from;
        int64_t frames;
    };
    struct Case {
        std::string name;
        std::vector<testsupport::EditEntry> edits;
        std::vector<Stretch> timeline;
    };
    const Case cases[] = {
        {"one edit", {{3000, 0, 1}}, {{0, 24000}}},
        {"late start", {{500, -1, 1}, {1000, 8000, 1}}, {{-1, 4000}, {8000, 8000}}},
        {"a cut", {{1000, 0, 1}, {1000, 16000, 1}}, {{0, 8000}, {16000, 8000}}},
        {"shown twice", {{500, 4000, 1}, {500, 4000, 1}}, {{4000, 4000}, {4000, 4000}}},
        {"a dwell", {{1000, 0, 1}, {500, 8000, 0}, {500, 8000, 1}}, {{0, 8000}, {-1, 4000}, {8000, 4000}}},
        {"past the media", {{1000, 20000, 1}}, {{20000, 4000}, {-1, 4000}}},
    };
    AudioReaderOptions placed;
    placed.placeOnFileTimeline = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = testsupport::readFileBytes(plain);
        testsupport::replaceEditList(bytes, c.edits);
        const auto movie = dir.file("edited.mov");
        testsupport::writeFileBytes(movie, bytes);
        std::vector<float> expected;
        for (const Stretch& stretch : c.timeline) {
            if (stretch.from < 0)
                expected.insert(expected.end(), size_t(stretch.frames), 0.0f);
            else
                expected.insert(expected.end(), media.begin() + stretch.from,
                                media.begin() + stretch.from + stretch.frames);
        }
        reader = openOrFail(movie, placed);
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->estimatedFrames(), int64_t(expected.size()));
        auto all = readAll(*reader, 999);
        ASSERT_FALSE(all.error) << *all.error;
        EXPECT_EQ(all.channel0, expected);
        for (const int64_t target : {int64_t(expected.size()) - 1, int64_t(5999), int64_t(0)}) {
            ASSERT_TRUE(reader->seek(target));
            all = readAll(*reader, 777);
            ASSERT_FALSE(all.error) << *all.error;
            EXPECT_EQ(all.channel0, std::vector<float>(expected.begin() + target, expected.end()))
                << "from frame " << target;
        }
    }

    // A file named as a movie that is none plays as it lies.
    const auto named = dir.file("wave.m4a");
    std::filesystem::copy_file(makeToneFile(dir.file("wave.wav"), {"-c:a", "pcm_s16le"}), named);
    reader = openOrFail(named, placed);
    ASSERT_TRUE(reader);
    const auto all = readAll(*reader);
    ASSERT_FALSE(all.error) << *all.error;
    EXPECT_LT(maxError(all.channel0, 0.5, 440), 1e-4);
    EXPECT_EQ(all.frames, 24000);
}

TEST(AudioReader, SeekLandsOnTheExactFrame) {
    TempDir dir;
    for (const std::string name : {"seek.wav", "seek.flac"}) {
        SCOPED_TRACE(name);
        auto reader = openOrFail(makeToneFile(dir.file(name), {}));
        ASSERT_TRUE(reader);
        for (int64_t target : {12345, 7, 23990}) {
            ASSERT_TRUE(reader->seek(target));
            EXPECT_EQ(reader->position(), target);
            const auto rest = readAll(*reader, 777);
            ASSERT_FALSE(rest.error) << *rest.error;
            EXPECT_EQ(rest.frames, 24000 - target);
            EXPECT_LT(maxError(rest.channel0, 0.5, 440, target), 1e-4);
        }
    }
}

// A sound description no decoder can be set up from is refused in the movie reader's words, as a
// damaged sample table is, never in FFmpeg's, by a reader that places the sound as the envelope does.
TEST(AudioReader, DamagedSoundDescriptionsAreRefusedInTheMovieReadersWords) {
    TempDir dir;
    AudioReaderOptions placed;
    placed.placeOnFileTimeline = true;
    for (const std::string_view damage : testsupport::kSoundDamages) {
        SCOPED_TRACE(damage);
        const auto path =
            testsupport::makeMovieWithDamagedSound(dir.file(std::string(damage) + ".mp4"), damage);
        auto opened = AudioReader::open(path, placed);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().failure, AudioOpenFailure::unreadable);
        EXPECT_EQ(opened.error().reason.rfind("The movie file is damaged: ", 0), 0u) << opened.error().reason;
    }
}

}  // namespace
}  // namespace kiv::media
