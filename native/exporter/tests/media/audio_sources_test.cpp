// Audio sources on generated files: which reader the opener picks, what the blocks hold, how the
// end and the failures look.
#include <gtest/gtest.h>

#include "kiv/exporter/audio/asset_audio_source.hpp"
#include "kiv/exporter/audio/audio_file_source.hpp"
#include "kiv/exporter/audio/audio_source_opener.hpp"
#include "kiv/testsupport/audio_fixtures.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::exporter {
namespace {

namespace fs = std::filesystem;
using namespace audiofixtures;
using testsupport::TempDir;

// The two kinds of source the tests tell apart; readerOf() maps an opened source to one of them.
enum class Reader { file, movie };

// Records a failure with the opener's message and returns null. ASSERT macros cannot be used in a
// function that returns a value, so the caller must check the pointer before using it.
std::unique_ptr<AudioSource> openOrFail(const fs::path& path) {
    auto opened = AudioSourceOpener::open(path);
    if (!opened) {
        ADD_FAILURE() << opened.error().message;
        return nullptr;
    }
    return std::move(opened.value());
}

// A dynamic_cast of a pointer gives null when the type does not match, so a source that is not an
// AssetAudioSource counts as the file reader.
Reader readerOf(const AudioSource& source) {
    return dynamic_cast<const AssetAudioSource*>(&source) ? Reader::movie : Reader::file;
}

// What readAll() collected: the samples of the first channel only, the frames counted per channel,
// and the message of the read that failed, if one did.
struct ReadAll {
    std::vector<float> channel0;
    int64_t frames = 0;
    std::optional<std::string> error;
};

// Reads block after block until a read returns 0 frames, which marks the end. When a read fails,
// the frames collected before it are returned along with the error, so a test can check how far
// the sound went.
ReadAll readAll(AudioSource& source, uint32_t block = 1024) {
    ReadAll all;
    auto buffer = AudioBuffer::make(source.format(), block);
    for (;;) {
        auto got = source.read(*buffer, block);
        if (!got) {
            all.error = got.error().message;
            return all;
        }
        // The count returned and the length set on the buffer must agree in each block, including
        // the empty one at the end.
        EXPECT_EQ(buffer->frameLength(), *got);
        if (*got == 0) return all;
        all.frames += *got;
        // The same buffer is used for the next block, so the samples are copied out before the
        // loop goes round.
        all.channel0.insert(all.channel0.end(), buffer->buffer(0), buffer->buffer(0) + *got);
    }
}

// Sample i is compared with the tone at frame i, so a lost or inserted frame shows up as a large
// error as well as a wrong value does. An empty vector gives 0.
double maxError(const std::vector<float>& samples, double amplitude, double frequency) {
    double worst = 0;
    for (size_t i = 0; i < samples.size(); ++i)
        worst = std::max(worst, std::abs(samples[i] - expectedSample(amplitude, frequency, int64_t(i))));
    return worst;
}

TEST(AudioSources, ReadTheToneFromEachKindOfInput) {
    TempDir dir;
    struct Case {
        std::string name;
        fs::path path;
        Reader reader;
        uint32_t channels;
        bool lossless;  // the samples are the tone's, and the container states the exact length
    };
    // The strings are ffmpeg options. Where -f is given it sets the container regardless of the
    // extension, which is how movie.wav comes to hold a movie.
    const std::vector<Case> cases{
        {"wav", makeToneFile(dir.file("tone.wav"), {"-c:a", "pcm_s16le"}, 2), Reader::file, 2, true},
        {"flac", makeToneFile(dir.file("tone.flac"), {"-c:a", "flac"}), Reader::file, 1, true},
        {"aiff", makeToneFile(dir.file("tone.aiff"), {}, 3), Reader::file, 3, true},
        {"mov", makeMovie(dir.file("tone.mov"), {{0.5, 440}}), Reader::movie, 1, true},
        {"mp4 with aac", makeMovie(dir.file("tone.mp4"), {{0.5, 440}}, {"-c:a", "aac"}), Reader::movie, 1,
         false},
        {"m4a", makeToneFile(dir.file("tone.m4a"), {"-c:a", "aac"}), Reader::file, 1, false},
        {"mp3", makeToneFile(dir.file("tone.mp3"), {"-c:a", "libmp3lame"}), Reader::file, 1, false},
        // Capitals: a movie extension goes straight to the movie reader, an audio one does not.
        {"MOV", makeToneFile(dir.file("sound.MOV"), {"-c:a", "pcm_s16le", "-f", "mov"}), Reader::movie, 1,
         true},
        {"WAV", makeToneFile(dir.file("sound.WAV"), {"-c:a", "pcm_s16le", "-f", "wav"}), Reader::file, 1,
         true},
        {"3gp", makeToneFile(dir.file("sound.3gp"), {"-c:a", "aac"}), Reader::movie, 1, false},
        // A movie named like a sound file: the file reader refuses it, the movie reader reads it.
        {"movie named wav", makeMovie(dir.file("movie.wav"), {{0.5, 440}}, {"-f", "mov"}), Reader::movie, 1,
         true},
    };
    for (const auto& c : cases) {
        // Adds the case name to failures reported inside openOrFail() and readAll() too, which do
        // not know the case.
        SCOPED_TRACE(c.name);
        auto source = openOrFail(c.path);
        ASSERT_TRUE(source);
        EXPECT_EQ(readerOf(*source), c.reader);
        // Whatever the input's coding, the source delivers the processing format at 48000 Hz with
        // the file's own channel count.
        EXPECT_EQ(source->format(), *AudioFormats::processing(48000, c.channels));
        const auto all = readAll(*source);
        ASSERT_FALSE(all.error) << *all.error;
        // Coded inputs come out at their true length too: the encoder's delay and the padding of
        // the last block are not part of the sound.
        EXPECT_EQ(all.frames, 24000);
        // The length is 0.5 s * 48000 = 24000 frames. One step of 16-bit PCM is 1/32768, about
        // 3e-5, so the limit of 1e-4 allows about three steps of rounding.
        if (c.lossless) {
            EXPECT_EQ(source->estimatedFrames(), 24000);
            EXPECT_LT(maxError(all.channel0, 0.5, 440), 1e-4);
        } else {
            // For coded files only the estimate may be off. The margin of 1400 frames is a little
            // more than one MP3 frame (1152 samples) or one AAC frame (1024).
            EXPECT_NEAR(double(source->estimatedFrames()), 24000, 1400);
        }
    }
}

TEST(AudioSources, BlocksRespectTheCapacityAndTheEndStays) {
    TempDir dir;
    // One file for each reader, as both must follow the same rules for capacity and end.
    for (const auto& path : {makeToneFile(dir.file("end.wav"), {"-c:a", "pcm_s16le"}),
                             makeMovie(dir.file("end.mov"), {{0.5, 440}})}) {
        SCOPED_TRACE(path.filename());
        auto source = openOrFail(path);
        ASSERT_TRUE(source);
        auto buffer = AudioBuffer::make(source->format(), 5000);
        int64_t total = 0;
        for (;;) {
            // Asks for far more than the buffer holds. The capacity of 5000 must win, so the 24000
            // frames take at least five reads.
            auto got = source->read(*buffer, 100000);
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_LE(*got, 5000u);
            if (*got == 0) break;
            total += *got;
        }
        EXPECT_EQ(total, 24000);
        for (int i = 0; i < 3; ++i) {
            // A length of 7 is set first so that the 0 checked below can only come from the read
            // itself, not from an earlier block.
            buffer->setFrameLength(7);
            auto again = source->read(*buffer, 10);
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, 0u);
            EXPECT_EQ(buffer->frameLength(), 0u);
        }
    }
}

TEST(AudioSources, TheEnabledTrackIsReadAndADisabledOnlyTrackToo) {
    TempDir dir;
    // The first track is marked as not the default and the second as the default. They differ in
    // both pitch and level, so reading the wrong track, or a mix of the two, would miss the
    // expected tone.
    auto source = openOrFail(makeMovie(dir.file("two.mov"), {{0.5, 440}, {0.25, 880}},
                                       {"-disposition:a:0", "0", "-disposition:a:1", "default"}));
    ASSERT_TRUE(source);
    auto all = readAll(*source);
    EXPECT_LT(maxError(all.channel0, 0.25, 880), 1e-4);

    const auto disabled = makeMovie(dir.file("disabled.mov"), {{0.5, 440}});
    // This changes the file on disk, so it has to come before the open. With no enabled track to
    // prefer, the disabled one must still be read in full.
    disableSoundTracks(disabled);
    source = openOrFail(disabled);
    ASSERT_TRUE(source);
    all = readAll(*source);
    ASSERT_FALSE(all.error) << *all.error;
    EXPECT_EQ(all.frames, 24000);
    EXPECT_LT(maxError(all.channel0, 0.5, 440), 1e-4);
}

TEST(AudioSources, OpenFailuresSayWhy) {
    TempDir dir;
    testsupport::ClipOptions pictureOnly;
    pictureOnly.seconds = 0.2;
    const auto silent = testsupport::makeClip(dir.file("silent.mov"), pictureOnly);
    // The same byte repeated 4000 times has no WAV header, so the name alone cannot make it
    // readable.
    writeFileBytes(dir.file("noise.wav"), std::vector<unsigned char>(4000, 0x5A));
    const auto odd = makeMovie(dir.file("odd.mov"), {{0.5, 440}});
    // Four bytes replace four, so the sizes stored in the movie still fit and only the format code
    // is unknown.
    patchAfter(odd, "stsd", "sowt", {'z', 'z', 'z', 'z'});
    const auto refused = makeToneFile(dir.file("refused.mov"), {"-c:a", "aac"});
    // The new bytes begin with the five that are searched for and go on with two zeros, so only
    // what follows the match changes. The format is still recognised but cannot be decoded, which
    // gives a different message from the unknown code above.
    patchAfter(refused, "esds", std::string_view("\x05\x80\x80\x80\x05", 5),
               {0x05, 0x80, 0x80, 0x80, 0x05, 0, 0});

    const auto path = [](const fs::path& p) { return p.string(); };
    const std::vector<std::pair<fs::path, std::string>> cases{
        {silent, path(silent) + " has no audio track."},
        {dir.file("missing.wav"),
         "Could not read the audio in " + path(dir.file("missing.wav")) + ": No such file or directory."},
        {dir.file("noise.wav"), "Could not read the audio in " + path(dir.file("noise.wav")) +
                                    ": The file is damaged."},
        {odd, "Could not read the audio in " + path(odd) +
                  ": its audio format is not one AVFoundation can decode."},
        {refused,
         "Could not read the audio in " + path(refused) + ": its audio track cannot be decoded to PCM."},
    };
    // The whole message is compared, path included, so a change of wording in the readers has to
    // be matched in this table.
    for (const auto& [input, message] : cases) {
        SCOPED_TRACE(input.filename());
        auto opened = AudioSourceOpener::open(input);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().message, message);
    }
}

// Sound that simply ends before the length its file declares is read as far as it goes (a cut-short
// recording is what its user needs back); a coded frame that the cut leaves corrupt still fails, as
// the decoder refuses it.
TEST(AudioSources, AFileCutShortIsReadAsFarAsItGoes) {
    TempDir dir;
    // The dataTag and frameBytes fields are passed on to truncateToHalf(). The WAV case has 2
    // channels of 2 bytes each, hence 4 bytes a frame.
    struct Case {
        std::string name;
        fs::path path;
        std::string dataTag;
        size_t frameBytes;
        Reader reader;
    };
    // The faststart option puts the movie's index ahead of its samples, so the cut takes away
    // sound and leaves the index that is needed to open the file.
    const std::vector<Case> cases{
        {"wav", makeToneFile(dir.file("cut.wav"), {"-c:a", "pcm_s16le"}, 2), "data", 4, Reader::file},
        {"flac", makeToneFile(dir.file("cut.flac"), {"-c:a", "flac"}), "", 1, Reader::file},
        {"mov", makeMovie(dir.file("cut.mov"), {{0.5, 440}}, {"-movflags", "+faststart"}), "", 1,
         Reader::movie},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must run before the open, so that the reader meets a file that is already short but
        // still declares its full length.
        truncateToHalf(c.path, c.dataTag, c.frameBytes);
        auto source = openOrFail(c.path);
        ASSERT_TRUE(source);
        EXPECT_EQ(readerOf(*source), c.reader);
        const auto all = readAll(*source);
        EXPECT_LT(all.frames, 24000);
        if (c.name == "flac") {
            ASSERT_TRUE(all.error) << "a cut FLAC file read as " << all.frames << " frames";
        } else {
            // googletest evaluates the streamed message only when the check fails, so the error is
            // dereferenced only when there is one.
            EXPECT_FALSE(all.error) << *all.error;
            // Half of the sound is about 12000 frames. The bound of 6000 leaves room for a cut
            // that does not fall exactly in the middle.
            EXPECT_GT(all.frames, 6000);
        }
    }
}

}  // namespace
}  // namespace kiv::exporter
