// Whole movies from RGBA frames: each codec and container the encode offers, written through the
// frame converter, the writer settings and the sound track, and read back.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "kiv/exporter/audio/audio_source_opener.hpp"
#include "kiv/exporter/audio/audio_track_writer.hpp"
#include "kiv/exporter/encode/frame_converter.hpp"
#include "kiv/exporter/encode/writer_settings.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/media/audio_reader.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/testsupport/testsupport.hpp"

// libx265 keeps a small allocation of every encoder it opens; it is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer looks this function up by its unmangled name, hence the C linkage. The pattern
    // covers leaks with this library in their stack; leaks elsewhere are still reported.
    return "leak:libx265.so\n";
}

namespace kiv::exporter {
namespace {
using kiv::foundation::fourCharCode;

using foundation::MediaTime;
using testsupport::TempDir;

// With this size no ramp wraps around in a byte: red reaches 63 × 4 = 252, green 47 × 5 = 235 and
// alpha 63 × 4 + 3 = 255.
constexpr int64_t kWidth = 64;
constexpr int64_t kHeight = 48;
// At 30 frames per second this makes a movie of exactly one second, and the expected durations and
// sample counts below rest on that. Blue stays in range as well: 100 + 29 × 3 = 187.
constexpr int kFrames = 30;

// Frame i: a horizontal red ramp, a vertical green ramp, blue moving with i, alpha rising across.
std::vector<uint8_t> rgbaFrame(int index) {
    std::vector<uint8_t> frame(size_t(kWidth * kHeight * 4));
    for (int64_t y = 0; y < kHeight; ++y) {
        for (int64_t x = 0; x < kWidth; ++x) {
            // Rows follow each other without padding, four bytes to a pixel, so a frame is 64 × 48
            // × 4 = 12288 bytes.
            uint8_t* p = frame.data() + (y * kWidth + x) * 4;
            p[0] = uint8_t(x * 4);
            p[1] = uint8_t(y * 5);
            p[2] = uint8_t(100 + index * 3);
            p[3] = uint8_t(x * 4 + 3);
        }
    }
    return frame;
}

// What encode() wrote. The rate is empty when the movie has no sound track.
struct Encoded {
    std::filesystem::path file;
    std::optional<int64_t> audioRate;
};

// Writes kFrames pictures, and sound if the settings ask for it, straight through the writer
// without a session. All inputs are added before writing starts, sound is fed alongside the
// pictures, and the session is closed at the end of the last frame. Failures are recorded with
// EXPECT because the function returns a value.
Encoded encode(const EncodeSettings& settings) {
    media::MovieWriterOptions options;
    // Keeps the encoder in software, so the profiles and tolerances checked below do not depend on
    // the machine's hardware.
    options.allowHardwareEncoder = false;
    auto created = media::MovieWriter::create(settings.output, movieFileType(settings.container), options);
    EXPECT_TRUE(created.ok());
    auto writer = std::move(created).value();
    writer->setShouldOptimizeForNetworkUse(settings.container == Container::mp4);
    const auto& video = settings.video;
    // The track's time scale comes from the frame rate, so that frame times fall on whole units;
    // the codec test reads it back as 600.
    auto input = writer->addVideoInput(videoEncodingSettings(video.outputSettings()),
                                       {.mediaTimeScale = video.frameRate.trackTimeScale()});
    EXPECT_TRUE(input.ok()) << input.error().message;
    std::unique_ptr<AudioTrackWriter> audio;
    // The source is opened here and moved into the track writer, which pulls samples from it
    // whenever a chunk is appended.
    if (settings.audio) {
        auto source = AudioSourceOpener::open(settings.audio->input);
        EXPECT_TRUE(source.ok());
        auto made = AudioTrackWriter::make(*writer, *settings.audio, std::move(source).value());
        EXPECT_TRUE(made.ok()) << made.error().description();
        audio = std::move(made).value();
    }
    EXPECT_TRUE(writer->startWriting()) << writer->error().value_or(foundation::Error{}).message;
    writer->startSession(MediaTime::zero());
    const FrameConverter converter{video.width, video.height};
    // Appends sound up to the limit but stops as soon as the input will take no more. It may
    // therefore fall short, which the loop after the last picture makes good.
    auto feed = [&](int64_t limit) {
        while (audio && audio->appended() < limit && audio->input().isReadyForMoreMediaData())
            EXPECT_TRUE(audio->appendChunk(limit).ok());
    };
    for (int i = 0; i < kFrames; ++i) {
        const auto frame = rgbaFrame(i);
        auto buffer = converter.pixelBuffer(frame, &(*input)->pixelBufferPool());
        EXPECT_TRUE(buffer.ok());
        // Sound goes in ahead of the picture, up to half a second past the end of the current
        // frame. For frame 0 at 44100 that is 1470 + 22050 = 23520 samples.
        if (audio)
            feed(video.frameRate.samplesInFrames(i + 1, audio->sampleRate()) + audio->sampleRate() / 2);
        // Nothing here waits for the input, so it has to be ready for every picture at once.
        EXPECT_TRUE((*input)->isReadyForMoreMediaData());
        EXPECT_TRUE((*input)->append(*buffer, video.frameRate.timeOfFrame(i)))
            << writer->error().value_or(foundation::Error{}).message;
    }
    (*input)->markAsFinished();
    // Settled after the pictures; the rate is filled in below if there is a sound track.
    Encoded encoded{settings.output, std::nullopt};
    if (audio) {
        // Brings the sound up to the picture's end, 44100 samples for one second, if the feeding
        // above stopped short. With the video input finished, the loop no longer asks whether the
        // input is ready.
        const int64_t end = video.frameRate.samplesInFrames(kFrames, audio->sampleRate());
        while (audio->appended() < end) EXPECT_TRUE(audio->appendChunk(end).ok());
        audio->markAsFinished();
        encoded.audioRate = audio->sampleRate();
    }
    // The feed may have run as far as 44100 + 22050 = 66150 samples. Ending the session at the
    // time of frame 30, one second, is what cuts the sound to the picture.
    writer->endSession(video.frameRate.timeOfFrame(kFrames));
    writer->finishWriting();
    // Read straight after finishWriting, so that call must have completed the file by the time it
    // returns.
    EXPECT_EQ(writer->status(), media::MovieWriter::Status::completed)
        << writer->error().value_or(foundation::Error{}).message;
    return encoded;
}

// Lets ffprobe describe the streams, a reading independent of the project's own MovieReader. The
// tool has to be on the search path.
nlohmann::json probeStreams(const std::filesystem::path& file) {
    auto probed =
        foundation::runProcess({"ffprobe", "-v", "error", "-of", "json", "-show_streams", file.string()});
    EXPECT_TRUE(probed.ok());
    // The last argument turns exceptions off: malformed output comes back as a discarded value,
    // which the next check reports.
    auto json = nlohmann::json::parse(probed->standardOutput, nullptr, false);
    EXPECT_FALSE(json.is_discarded());
    return json["streams"];
}

// The tone is used just when a sound codec is given, so a silent movie can pass an empty path.
EncodeSettings settingsFor(const TempDir& dir, const char* name, Container container, VideoCodec codec,
                           std::optional<AudioTrackCodec> audioCodec, const std::filesystem::path& tone) {
    EncodeSettings settings;
    settings.output = dir.file(name);
    settings.container = container;
    settings.video.codec = codec;
    settings.video.width = kWidth;
    settings.video.height = kHeight;
    settings.video.frameRate = FrameRate{30, 1};
    // Fields not set here, such as the bit rate, keep the defaults of AudioTrackSettings.
    if (audioCodec) {
        AudioTrackSettings audio;
        audio.input = tone;
        audio.codec = *audioCodec;
        settings.audio = audio;
    }
    return settings;
}

TEST(FrameConversionMovie, WritesEachCodecWithItsProfileTagsAndTimeScale) {
    TempDir dir;
    // Half a second longer than the picture, so every movie with sound also exercises the cut at
    // the end.
    const auto tone = testsupport::makeTone(dir.file("tone.wav"), 1.5, 44100, 2);
    // What each movie should show to both readers. A zero audioEntry leaves the sound's sample
    // entry unchecked, as for PCM; a null audioCodecName goes with a movie that has no sound.
    struct Case {
        const char* name;
        Container container;
        VideoCodec codec;
        std::optional<AudioTrackCodec> audio;
        uint32_t sampleEntry;
        const char* codecName;
        const char* profile;
        uint32_t audioEntry;
        const char* audioCodecName;
    };
    const Case cases[] = {
        {"h264.mp4", Container::mp4, VideoCodec::h264, AudioTrackCodec::aac, fourCharCode("avc1"), "h264",
         "High", fourCharCode("mp4a"), "aac"},
        {"hevc.mov", Container::mov, VideoCodec::hevc, std::nullopt, fourCharCode("hvc1"), "hevc", "Main", 0,
         nullptr},
        {"prores422.mov", Container::mov, VideoCodec::prores422, std::nullopt, fourCharCode("apcn"), "prores",
         "Standard", 0, nullptr},
        {"prores422hq.mov", Container::mov, VideoCodec::prores422hq, std::nullopt, fourCharCode("apch"),
         "prores", "HQ", 0, nullptr},
        {"prores4444.mov", Container::mov, VideoCodec::prores4444, std::nullopt, fourCharCode("ap4h"),
         "prores", "4444", 0, nullptr},
        {"pcm.mov", Container::mov, VideoCodec::h264, AudioTrackCodec::pcm, fourCharCode("avc1"), "h264",
         "High", 0, "pcm_s24le"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Encoded encoded = encode(settingsFor(dir, c.name, c.container, c.codec, c.audio, tone));

        auto reader = media::MovieReader::open(encoded.file);
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        const auto videoTracks = reader->tracks(media::MediaType::video);
        ASSERT_EQ(videoTracks.size(), 1u);
        const auto& track = videoTracks[0];
        EXPECT_EQ(track.naturalTimeScale(), 600);
        EXPECT_EQ(track.sampleCount(), kFrames);
        // At 600 units per second a frame takes 20, so 30 frames make 600 units, one second.
        EXPECT_EQ(track.mediaDuration(), MediaTime::make(600, 600));
        const auto& format = *track.formatDescriptions().at(0);
        EXPECT_EQ(format.codec, c.sampleEntry);
        EXPECT_EQ(format.width, kWidth);
        EXPECT_EQ(format.height, kHeight);
        // Every codec must carry the same three colour tags, ProRes 4444 from RGBA input included.
        EXPECT_EQ(format.extensions.colorPrimaries, media::ColorPrimaries::bt709);
        EXPECT_EQ(format.extensions.transferFunction, media::TransferFunction::bt709);
        EXPECT_EQ(format.extensions.yCbCrMatrix, media::YCbCrMatrix::bt709);

        const auto audioTracks = reader->tracks(media::MediaType::audio);
        ASSERT_EQ(audioTracks.size(), c.audio ? 1u : 0u);
        if (c.audio) {
            EXPECT_EQ(audioTracks[0].naturalTimeScale(), 44100);
            if (c.audioEntry) {
                EXPECT_EQ(audioTracks[0].formatDescriptions().at(0)->codec, c.audioEntry);
            }
        }

        // The same facts once more through ffprobe, which guards against the writer and
        // MovieReader sharing a mistake.
        const auto streams = probeStreams(encoded.file);
        bool sawVideo = false, sawAudio = false;
        for (const auto& stream : streams) {
            if (stream["codec_type"] == "video") {
                sawVideo = true;
                EXPECT_EQ(stream["codec_name"], c.codecName);
                EXPECT_EQ(stream["profile"], c.profile);
                EXPECT_EQ(stream["color_primaries"], "bt709");
                EXPECT_EQ(stream["color_transfer"], "bt709");
                EXPECT_EQ(stream["color_space"], "bt709");
                // ffprobe gives frame count, sample rate and duration as JSON strings but channels
                // as a number, so the expected values differ in type.
                EXPECT_EQ(stream["nb_frames"], std::to_string(kFrames));
            } else if (stream["codec_type"] == "audio") {
                sawAudio = true;
                EXPECT_EQ(stream["codec_name"], c.audioCodecName);
                EXPECT_EQ(stream["channels"], 2);
                EXPECT_EQ(stream["sample_rate"], "44100");
                // AAC is stored in packets of 1024 samples, about 23 ms at 44100, so its end need
                // not fall exactly on the second; the tolerance allows for one packet.
                EXPECT_NEAR(std::stod(stream["duration"].get<std::string>()), 1.0, 0.03);
            }
        }
        // Without these flags an empty stream list would skip the loop and pass unnoticed.
        EXPECT_TRUE(sawVideo);
        EXPECT_EQ(sawAudio, c.audio.has_value());

        if (c.audio == AudioTrackCodec::pcm) {
            // The tone is longer than the movie: the track stops exactly at the picture's end.
            auto opened = media::AudioReader::open(encoded.file);
            ASSERT_TRUE(opened.ok()) << opened.error().reason;
            auto& sound = *opened.value();
            std::vector<float> left(4096), right(4096);
            float* planes[] = {left.data(), right.data()};
            int64_t frames = 0;
            for (;;) {
                auto got = sound.read(planes, 4096);
                ASSERT_TRUE(got.ok());
                if (*got == 0) break;
                frames += int64_t(*got);
            }
            EXPECT_EQ(frames, 44100);
        }
    }
    // mp4 puts its index first when asked to (fast start).
    std::ifstream mp4(dir.file("h264.mp4"), std::ios::binary);
    // An mp4 box starts with a four-byte size followed by its four-character type, so the first
    // box's type is at offset 4.
    char head[32] = {};
    mp4.read(head, sizeof head);
    EXPECT_NE(std::string(head + 4, 4), "mdat");
    EXPECT_TRUE(std::string(head, sizeof head).find("moov") != std::string::npos ||
                std::string(head + 4, 4) == "ftyp");
}

TEST(FrameConversionMovie, ProRes4444KeepsTheAlpha) {
    TempDir dir;
    const auto settings =
        settingsFor(dir, "alpha.mov", Container::mov, VideoCodec::prores4444, std::nullopt, {});
    encode(settings);
    // Decodes the first frame to raw RGBA on standard output, the same layout rgbaFrame()
    // produces, so the two can be compared byte by byte.
    auto decoded =
        foundation::runProcess({"ffmpeg", "-v", "error", "-nostdin", "-i", settings.output.string(),
                                "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
    ASSERT_TRUE(decoded.ok());
    const std::string& pixels = decoded->standardOutput;
    const auto original = rgbaFrame(0);
    // Must stop the test on a mismatch, as the loop below indexes both buffers by the original's
    // size.
    ASSERT_EQ(pixels.size(), original.size());
    int worstAlpha = 0, worstColour = 0;
    for (size_t i = 0; i < original.size(); ++i) {
        // Goes through uint8_t first because plain char may be signed: byte 255 would otherwise
        // read as -1 and differ from 255 by 256.
        const int difference = std::abs(int(uint8_t(pixels[i])) - int(original[i]));
        (i % 4 == 3 ? worstAlpha : worstColour) = std::max(i % 4 == 3 ? worstAlpha : worstColour, difference);
    }
    // Every fourth byte is alpha. It does not pass through the conversion to YCbCr and back, so it
    // is held to one step, while colour gets room for that rounding and the lossy compression.
    EXPECT_LE(worstAlpha, 1);
    EXPECT_LE(worstColour, 12);
}

}  // namespace
}  // namespace kiv::exporter
