#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "kiv/audio/loudness_analyzer.hpp"
#include "kiv/foundation/unique_fd.hpp"
#include "kiv/testsupport/iso_boxes.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::audio {
namespace {

using testsupport::runFfmpeg;
using testsupport::TempDir;

// A mono 8 kHz float WAV of a lavfi expression: the analyzer's own rate, so no rate conversion
// stands between the expression and the measured windows.
std::filesystem::path makeSignal(const TempDir& dir, const std::string& name, const std::string& expression,
                                 double seconds) {
    return runFfmpeg({"-f", "lavfi", "-i", "aevalsrc=" + expression + ":s=8000:d=" + std::to_string(seconds),
                      "-c:a", "pcm_f32le"},
                     dir.file(name));
}

size_t measuredWindows(const Envelope& envelope) {
    return size_t(std::count_if(envelope.rms.begin(), envelope.rms.end(), [](float v) { return v >= 0; }));
}

TEST(LoudnessAnalyzerTest, MeasuresKnownSignalsPerWindow) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string expression;
        double rmsDb;
        double peakDb;
        double threshold;
    };
    const double sineRms = 20 * std::log10(0.1 / std::sqrt(2.0));
    const Case cases[] = {
        {"sine", "0.1*sin(2*PI*1000*t)", sineRms, -20, -32},
        {"silence", "0", -120, -120, -60},
        {"square", "0.5*(2*lt(mod(t*100\\,1)\\,0.5)-1)", 20 * std::log10(0.5), 20 * std::log10(0.5), -18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = makeSignal(dir, c.name + ".wav", c.expression, 2);
        const auto envelope = LoudnessAnalyzer(1).envelope(path, 0, std::nullopt);
        ASSERT_TRUE(envelope) << envelope.error().message;
        ASSERT_EQ(envelope->rms.size(), 200u);
        EXPECT_EQ(envelope->window, 0.01);
        for (size_t i = 0; i < envelope->rms.size(); ++i) {
            ASSERT_NEAR(Envelope::dB(envelope->rms[i]), c.rmsDb, 0.01) << "window " << i;
            ASSERT_NEAR(Envelope::dB(envelope->peak[i]), c.peakDb, 0.01) << "window " << i;
        }
        EXPECT_NEAR(envelope->meanDB(), c.rmsDb, 0.01);
        EXPECT_EQ(envelope->suggestedThreshold(), c.threshold);
        EXPECT_DOUBLE_EQ(envelope->duration(), 2.0);
    }
}

TEST(LoudnessAnalyzerTest, ConvertsOtherRatesAndChannelsToMono) {
    TempDir dir;
    // 48 kHz stereo, the same -20 dBFS sine in both channels: the mono mix keeps its level.
    const auto path = runFfmpeg(
        {"-f", "lavfi", "-i", "aevalsrc=0.1*sin(2*PI*440*t)|0.1*sin(2*PI*440*t):s=48000:d=3", "-c:a", "flac"},
        dir.file("stereo.flac"));
    const auto envelope = LoudnessAnalyzer(1).envelope(path, 0.5, 2.5);
    ASSERT_TRUE(envelope) << envelope.error().message;
    ASSERT_EQ(envelope->rms.size(), 200u);
    // Whole periods of 440 Hz do not fit a window, so a window's level wanders a little.
    for (size_t i = 0; i < envelope->rms.size(); ++i)
        ASSERT_NEAR(Envelope::dB(envelope->rms[i]), 20 * std::log10(0.1 / std::sqrt(2.0)), 0.2)
            << "window " << i;
}

TEST(LoudnessAnalyzerTest, RangeIsClampedToTheFile) {
    TempDir dir;
    const auto path = makeSignal(dir, "twelve.wav", "0.25*sin(2*PI*500*t)", 12);
    struct Case {
        double from;
        std::optional<double> to;
        size_t windows;
    };
    const Case cases[] = {{-5, std::nullopt, 1200}, {std::nan(""), 30, 1200}, {2, 4.5, 250}, {11.5, 99, 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " to " << c.to.value_or(-1));
        std::atomic<int> partials = 0;
        double lastProgress = 0;
        std::mutex lock;
        LoudnessCallbacks callbacks;
        callbacks.partial = [&](const Envelope&) { ++partials; };
        callbacks.progress = [&](double fraction) {
            std::lock_guard guard(lock);
            lastProgress = fraction;
        };
        const auto envelope = LoudnessAnalyzer(8).envelope(path, c.from, c.to, callbacks);
        ASSERT_TRUE(envelope) << envelope.error().message;
        EXPECT_EQ(envelope->rms.size(), c.windows);
        EXPECT_EQ(measuredWindows(*envelope), c.windows);
        EXPECT_NEAR(envelope->meanDB(), 20 * std::log10(0.25 / std::sqrt(2.0)), 0.01);
        EXPECT_EQ(partials.load(), 1);  // shorter than a minute: one slice
        EXPECT_EQ(lastProgress, 1.0);
    }
}

TEST(LoudnessAnalyzerTest, EmptyRangeNeedsNoDecodingButAFileWithoutAudioStillFails) {
    TempDir dir;
    const auto sound = makeSignal(dir, "one.wav", "0.5", 1);
    LoudnessCallbacks callbacks;
    bool called = false;
    callbacks.progress = [&](double) { called = true; };
    callbacks.partial = [&](const Envelope&) { called = true; };
    for (const auto& [from, to] : {std::pair{0.5, 0.5}, {0.8, 0.2}, {0.0, 0.0}, {3.0, std::nan("")}}) {
        const auto envelope = LoudnessAnalyzer().envelope(sound, from, to, callbacks);
        ASSERT_TRUE(envelope) << envelope.error().message;
        EXPECT_EQ(*envelope, Envelope(0.01, {}, {}));
    }
    EXPECT_FALSE(called);

    testsupport::ClipOptions silentClip;
    silentClip.audio = false;
    const auto video = testsupport::makeClip(dir.file("video.mp4"), silentClip);
    for (const std::optional<double> to : {std::optional<double>{}, std::optional<double>{0.0}}) {
        const auto envelope = LoudnessAnalyzer().envelope(video, 0, to);
        ASSERT_FALSE(envelope);
        EXPECT_EQ(envelope.error().message, "This file has no audio track.");
    }
    const auto missing = LoudnessAnalyzer().envelope(dir.file("missing.wav"), 0, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message.rfind("The file could not be opened. ", 0), 0u)
        << missing.error().message;
}

TEST(LoudnessAnalyzerTest, LastWindowOfARangeIsMeasuredFromTheSamplesItHas) {
    TempDir dir;
    const auto path = makeSignal(dir, "short.wav", "0.5", 1);
    // 0.014 s: 112 samples, a whole window of 80 and a short one of 32.
    const auto envelope = LoudnessAnalyzer().envelope(path, 0, 0.014);
    ASSERT_TRUE(envelope) << envelope.error().message;
    ASSERT_EQ(envelope->rms.size(), 2u);
    EXPECT_NEAR(envelope->rms[0], 0.5f, 1e-6);
    EXPECT_NEAR(envelope->rms[1], 0.5f, 1e-6);
    EXPECT_NEAR(envelope->peak[1], 0.5f, 1e-6);
}

TEST(LoudnessAnalyzerTest, SlicesFillTheSameWindowsAsOneReader) {
    TempDir dir;
    // The level changes every 1/7 s, so a slice that started a sample off would show.
    const auto path = makeSignal(dir, "hundred.wav", "(0.1+0.3*mod(floor(t*7)\\,3))*sin(2*PI*400*t)", 100);
    std::mutex lock;
    std::vector<size_t> filled;
    LoudnessCallbacks callbacks;
    callbacks.partial = [&](const Envelope& partial) {
        std::lock_guard guard(lock);
        EXPECT_EQ(partial.rms.size(), 10000u);
        filled.push_back(measuredWindows(partial));
    };
    const auto sliced = LoudnessAnalyzer(3).envelope(path, 0, std::nullopt, callbacks);
    ASSERT_TRUE(sliced) << sliced.error().message;
    ASSERT_EQ(filled.size(), 3u);
    std::sort(filled.begin(), filled.end());
    // Every slice adds its own windows, 3334, 3334 and 3332, in whatever order they finish.
    const std::vector<std::vector<size_t>> orders = {
        {3332, 6666, 10000}, {3334, 6666, 10000}, {3334, 6668, 10000}};
    EXPECT_TRUE(std::find(orders.begin(), orders.end(), filled) != orders.end())
        << filled[0] << " " << filled[1] << " " << filled[2];

    const auto whole = LoudnessAnalyzer(1).envelope(path, 0, std::nullopt);
    ASSERT_TRUE(whole) << whole.error().message;
    ASSERT_EQ(sliced->rms.size(), 10000u);
    EXPECT_EQ(sliced->rms, whole->rms);
    EXPECT_EQ(sliced->peak, whole->peak);
}

// A movie's envelope spans the movie, whichever of its tracks ends last: windows past the end of its
// sound are unknown in the partial envelope and silent in the result.
TEST(LoudnessAnalyzerTest, WindowsSpanTheMovieWhicheverTrackEndsLast) {
    TempDir dir;
    // `soundAt` delays the sound, which the movie records as an empty edit before it.
    auto movie = [&](const std::string& name, double picture, double sound, double soundAt = 0) {
        return runFfmpeg(
            {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=30:duration=" + std::to_string(picture),
             "-itsoffset", std::to_string(soundAt), "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(sound), "-c:v", "libx264",
             "-preset", "ultrafast", "-c:a", "aac"},
            dir.file(name));
    };
    struct Case {
        std::filesystem::path path;
        std::optional<double> to;
        size_t windows;
        size_t silent;  // windows past the sound, give or take a coded block's edge
    };
    const Case cases[] = {
        {movie("short-sound.mp4", 3, 1), std::nullopt, 300, 200},
        {movie("short-sound.mov", 3, 1), 2.5, 250, 150},
        // Its sound plays from 1 s to its end.
        {movie("late-sound.mp4", 1, 2, 1), std::nullopt, 300, 0},
        {movie("even.mp4", 3, 3), std::nullopt, 300, 0},
        // In fragments of half a second, the first in the movie header, which states its length alone;
        // without the edit list that cut the sound's priming, which then lasts 3.021 s.
        {runFfmpeg({"-i", movie("whole.mp4", 3, 3).string(), "-c", "copy", "-movflags", "+default_base_moof",
                    "-frag_duration", "500000"},
                   dir.file("fragments.mp4")),
         std::nullopt, 303, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        std::vector<Envelope> partials;
        LoudnessCallbacks callbacks;
        callbacks.partial = [&](const Envelope& partial) { partials.push_back(partial); };
        const auto envelope = LoudnessAnalyzer(1).envelope(c.path, 0, c.to, callbacks);
        ASSERT_TRUE(envelope) << envelope.error().message;
        ASSERT_EQ(envelope->rms.size(), c.windows);
        ASSERT_EQ(partials.size(), 1u);
        ASSERT_EQ(partials[0].rms.size(), c.windows);
        const size_t unknown = c.windows - measuredWindows(partials[0]);
        EXPECT_NEAR(double(unknown), double(c.silent), 3);
        for (size_t i = 0; i < c.windows; ++i) {
            const bool measured = partials[0].rms[i] >= 0;
            ASSERT_EQ(envelope->rms[i], measured ? partials[0].rms[i] : 0) << "window " << i;
            ASSERT_EQ(envelope->peak[i], measured ? partials[0].peak[i] : 0) << "window " << i;
        }
    }
}

// Where the ffmpeg program's decode of a file's sound places it on the file's timeline.
struct Placing {
    double origin = 0;  // the file's time 0 on its streams' clock
    // The sound as the decoding gives it, for sound from time 0 to its end without a gap, whose
    // channels change on the way: the program makes its filters anew there, and would place what
    // follows anew from time 0. Its resampler's filter would drop what it holds there, so the sound is
    // decoded at its first rate and brought to 8 kHz as one stream.
    bool asDecoded = false;
    // Every stretch the packets' times leave, however short (a refused packet's), as silence; else
    // only those of 0.1 s or more, as the program's resampler fills them by default.
    bool everyGap = false;
};

// `windows` windows of sound as the ffmpeg program decodes and places it (at 8 kHz mono, from the
// file's time 0), silent where it has no sound. The program decodes the last coded block whole; the
// sound is cut where the edit list ends it, at `end` seconds. Two channels are mixed as the
// analyzer mixes them, to their average, with `stereo`.
Envelope ffmpegEnvelope(const TempDir& dir, const std::filesystem::path& file, size_t windows, double end,
                        const Placing& placing, bool stereo = false) {
    std::string shift;
    if (placing.origin != 0)
        shift = "asetpts=PTS-" + std::to_string(placing.origin) + "/TB,";
    // Sound that turns from mono to stereo on the way is taken as two channels throughout.
    const std::string mix = stereo ? ",aformat=channel_layouts=stereo,pan=mono|c0=0.5*c0+0.5*c1" : "";
    const std::string filters = shift + "atrim=end=" + std::to_string(end) + ",aresample=8000:async=1:first_pts=0" +
                                (placing.everyGap ? ":min_hard_comp=0.001" : "");
    std::filesystem::path decoded;
    if (placing.asDecoded) {
        const auto rate = testsupport::runProgram({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                                   "stream=sample_rate", "-of", "csv=p=0", file.string()});
        const std::string firstRate = std::to_string(std::atoi(rate.out.c_str()));
        std::vector<std::string> args = {"-i", file.string(), "-vn"};
        if (!mix.empty()) args.insert(args.end(), {"-af", mix.substr(1)});
        args.insert(args.end(), {"-ac", "1", "-ar", firstRate, "-f", "f32le"});
        const auto native = runFfmpeg(args, dir.file(file.filename().string() + ".native.f32"));
        decoded = runFfmpeg({"-f", "f32le", "-ar", firstRate, "-ac", "1", "-i", native.string(), "-af",
                             "aresample=8000", "-f", "f32le"},
                            dir.file(file.filename().string() + ".f32"));
    } else {
        decoded =
            runFfmpeg({"-copyts", "-i", file.string(), "-vn", "-af", filters + mix, "-ac", "1", "-f", "f32le"},
                      dir.file(file.filename().string() + ".f32"));
    }
    const auto bytes = testsupport::readFileBytes(decoded);
    // 80 samples a window at 8 kHz. The window the sound ends in is measured to its end, silence
    // after the sound included.
    const size_t count = windows * 80;
    std::vector<float> samples(count);
    std::memcpy(samples.data(), bytes.data(), std::min(bytes.size(), samples.size() * sizeof(float)));
    Envelope::Builder builder(LoudnessAnalyzer::kSampleRate, Envelope::kDefaultWindow);
    builder.append(samples);
    Envelope envelope = builder.finish();
    envelope.rms.resize(windows, 0);
    envelope.peak.resize(windows, 0);
    return envelope;
}

// The envelope of a file follows its sound window by window where the ffmpeg program decodes and
// places it, and spans the file: an ordinary sound; a slideshow of four pictures of 30 s each over
// 60 s of sound; 60 s of sound behind an empty edit of 30 s; 30 s of pictures with 25 s of sound from
// 5 s, in every container (an MPEG-TS file starts at 1.4 s, its sound at 6.4 s: its time 0 is the
// file's start, as ffprobe states it); and 25 s of sound under pictures from 0.5 s or from 3 s, which
// neither cut it nor move it: the file still starts with its sound. The windows after the sound are
// silent to the end of the pictures.
TEST(LoudnessAnalyzerTest, WindowsFollowTheSoundWhereTheFfmpegProgramPlacesIt) {
    TempDir dir;
    const auto tone = runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=60", "-c:a", "aac"},
                                dir.file("tone.m4a"));
    const std::vector<std::string> pictures = {"-f", "lavfi", "-i",
                                               "testsrc=size=160x120:rate=30:duration=30"};
    auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const auto h264 =
        runFfmpeg(concat(pictures, {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}),
                  dir.file("pictures.mp4"));
    const auto vp8 = runFfmpeg(concat(pictures, {"-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8",
                                                 "-lag-in-frames", "0", "-b:v", "200k"}),
                               dir.file("pictures.webm"));
    const std::vector<std::string> sound = {"-f", "lavfi", "-i", "sine=frequency=440:duration=25"};
    const auto aac = runFfmpeg(concat(sound, {"-c:a", "aac"}), dir.file("sound.m4a"));
    const auto opus = runFfmpeg(concat(sound, {"-c:a", "libopus"}), dir.file("sound.webm"));
    // The sound from 5 s under the pictures (or the pictures from 0.5 s over the sound), both copied as
    // they are.
    auto late = [&](const std::filesystem::path& video, const std::filesystem::path& audio,
                    const std::string& name, const std::string& picturesAt = "0",
                    const std::string& soundAt = "5") {
        return runFfmpeg({"-itsoffset", picturesAt, "-i", video.string(), "-itsoffset", soundAt, "-i",
                          audio.string(), "-map", "0:v", "-map", "1:a", "-c", "copy"},
                         dir.file(name));
    };
    struct Case {
        std::filesystem::path path;
        size_t windows;
        size_t soundFrom, soundTo;  // the windows that sound (where the edit list has it)
        Placing placing = {};
        bool edited = true;  // an edit list ends the sound (at soundTo), not its last block
    };
    // The windows of a file as long as ffprobe says it lasts.
    auto windowsOf = [](const std::filesystem::path& file) {
        const auto span = testsupport::probedSpan(file);
        EXPECT_TRUE(span);
        return span ? size_t(std::ceil(span->duration * 100 - 1e-6)) : 0;
    };
    const auto origin = [](const std::filesystem::path& file) {
        const auto span = testsupport::probedSpan(file);
        EXPECT_TRUE(span);
        return Placing{span ? span->start : 0};
    };
    // The pictures from `picturesAt` over the sound, which starts the file: its 25 s follow its coded
    // priming (1024 frames at 44.1 kHz), which the file keeps.
    auto intro = [&](const std::string& name, const std::string& picturesAt) {
        const auto file = late(h264, aac, name, picturesAt, "0");
        return Case{file, windowsOf(file), 0, 2502, origin(file), false};
    };
    const Case cases[] = {
        {tone, 6000, 0, 6000},
        {runFfmpeg(
             {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=1/30:duration=120", "-f", "lavfi", "-i",
              "sine=frequency=440:duration=60", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"},
             dir.file("slideshow.mp4")),
         12000, 0, 6000},
        {runFfmpeg({"-itsoffset", "30", "-i", tone.string(), "-c", "copy"}, dir.file("late.m4a")), 9000, 3000,
         9000},
        {late(h264, aac, "late.mov"), 3000, 500, 3000},
        {late(h264, aac, "late.mkv"), 3000, 500, 3000, {}, false},
        {late(vp8, opus, "late.webm"), 3003, 500, 3000, {}, false},
        {late(h264, aac, "late.ts"), 3000, 500, 3000, origin(dir.file("late.ts")), false},
        // The sound before the first picture is kept where it plays.
        intro("early.mkv", "0.5"),
        intro("intro.mkv", "3"),
        intro("intro.ts", "3"),
        intro("intro.flv", "3"),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        // Three slices, whose seams lie inside the sound, not where it ends (the rate conversion's
        // last samples would ring on into the next slice's first window).
        const auto envelope = LoudnessAnalyzer(3).envelope(c.path, 0, std::nullopt);
        ASSERT_TRUE(envelope) << envelope.error().message;
        ASSERT_EQ(envelope->rms.size(), c.windows);
        const double end = c.edited ? double(c.soundTo) / 100 : double(c.windows) / 100 + 1;
        const Envelope decoded = ffmpegEnvelope(dir, c.path, c.windows, end, c.placing);
        double worst = 0;
        size_t sounding = 0, outside = 0;
        for (size_t i = 0; i < c.windows; ++i) {
            worst = std::max({worst, double(std::abs(envelope->rms[i] - decoded.rms[i])),
                              double(std::abs(envelope->peak[i] - decoded.peak[i]))});
            if (envelope->rms[i] > 0.01f) {
                ++sounding;
                if (i + 2 < c.soundFrom || i >= c.soundTo + 2) ++outside;
            }
        }
        EXPECT_LT(worst, 1e-4);
        EXPECT_NEAR(double(sounding), double(c.soundTo - c.soundFrom), 3);
        EXPECT_EQ(outside, 0u);
    }
}

// The stereo AAC movie with its decoder configuration (and its sample entry) saying mono.
std::filesystem::path withMonoConfiguration(const std::filesystem::path& stereo,
                                            const std::filesystem::path& out) {
    auto bytes = testsupport::readFileBytes(stereo);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The sample entry's channel count, 28 bytes into 'mp4a'.
    const size_t entry = text.find("mp4a");
    EXPECT_NE(entry, std::string_view::npos);
    bytes[entry + 4 + 16] = 0;
    bytes[entry + 4 + 17] = 1;
    // The descriptors' lengths take one byte or more, each with its top bit set but the last.
    size_t at = text.find("esds") + 8;
    auto skipLength = [&] {
        while (bytes[at] & 0x80) ++at;
        ++at;
    };
    EXPECT_EQ(bytes[at++], 0x03);  // the stream's descriptor, its number and flags
    skipLength();
    at += 3;
    EXPECT_EQ(bytes[at++], 0x04);  // the decoder's configuration, then 13 bytes of its figures
    skipLength();
    at += 13;
    EXPECT_EQ(bytes[at++], 0x05);  // the AudioSpecificConfig, whose channel configuration is 4 bits
    skipLength();
    bytes[at + 1] = uint8_t((bytes[at + 1] & ~0x78) | (1 << 3));
    testsupport::writeFileBytes(out, bytes);
    return out;
}

// The u32 values of a table box's payload after its version, flags and count.
std::vector<uint32_t> tableValues(const std::vector<uint8_t>& bytes, const std::vector<std::string>& path,
                                  size_t skip = 0) {
    const auto at = testsupport::findBoxPayload(bytes, path);
    EXPECT_TRUE(at) << path.back();
    if (!at) return {};
    const size_t size = testsupport::getU32(bytes, *at - 8) - 8;
    std::vector<uint32_t> values;
    for (size_t i = 8 + skip; i + 4 <= size; i += 4) values.push_back(testsupport::getU32(bytes, *at + i));
    return values;
}

std::vector<uint8_t> tablePayload(const std::vector<uint32_t>& header, const std::vector<uint32_t>& values) {
    std::vector<uint8_t> payload;
    for (const uint32_t value : header) testsupport::appendU32(payload, value);
    for (const uint32_t value : values) testsupport::appendU32(payload, value);
    return payload;
}

// One AAC track of `first`'s sound, then `second`'s, each by its own sample description, as the
// ffmpeg program cannot write it: their packets joined as they are, a chunk to each sample, so
// that the sample-to-chunk table can give `second`'s samples the second description.
std::filesystem::path twoDescriptions(const TempDir& dir, const std::filesystem::path& first,
                                      const std::filesystem::path& second, const std::filesystem::path& out) {
    const auto list = dir.file("join.txt");
    std::ofstream(list) << "file '" << first.string() << "'\nfile '" << second.string() << "'\n";
    const auto joined =
        runFfmpeg({"-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy"}, dir.file("joined.m4a"));
    auto bytes = testsupport::readFileBytes(joined);
    const std::vector<std::string> table = {"moov", "trak", "mdia", "minf", "stbl"};
    auto in = [&](const std::string& box) {
        auto path = table;
        path.push_back(box);
        return path;
    };
    // Where each sample lies, from its chunk's offset and the sizes of the samples before it in the chunk.
    const auto sizes = tableValues(bytes, in("stsz"), 4);
    const auto chunks = tableValues(bytes, in("stco"));
    const auto runs = tableValues(bytes, in("stsc"));
    std::vector<uint32_t> offsets;
    for (size_t chunk = 0, run = 0; chunk < chunks.size(); ++chunk) {
        while (run + 3 < runs.size() && runs[run + 3] <= chunk + 1) run += 3;
        uint32_t at = chunks[chunk];
        for (uint32_t i = 0; i < runs[run + 1] && offsets.size() < sizes.size(); ++i) {
            offsets.push_back(at);
            at += sizes[offsets.size() - 1];
        }
    }
    EXPECT_EQ(offsets.size(), sizes.size());
    const uint32_t firstSamples =
        uint32_t(tableValues(testsupport::readFileBytes(first), in("stsz"), 4).size());
    // The sample data lies before the movie header, which may grow.
    EXPECT_LT(*testsupport::findBoxPayload(bytes, {"mdat"}), *testsupport::findBoxPayload(bytes, {"moov"}));
    testsupport::replaceBoxPayload(bytes, in("stco"), tablePayload({0, uint32_t(offsets.size())}, offsets));
    testsupport::replaceBoxPayload(bytes, in("stsc"),
                                   tablePayload({0, 2}, {1, 1, 1, firstSamples + 1, 1, 2}));
    // Both descriptions: the joined file's, which is `first`'s, and `second`'s.
    const auto entries = [&](const std::vector<uint8_t>& file) {
        const size_t at = *testsupport::findBoxPayload(file, in("stsd"));
        return std::vector<uint8_t>(file.begin() + long(at) + 8,
                                    file.begin() + long(at) + long(testsupport::getU32(file, at - 8)) - 8);
    };
    std::vector<uint8_t> descriptions = tablePayload({0, 2}, {});
    for (const auto& entry : {entries(bytes), entries(testsupport::readFileBytes(second))})
        descriptions.insert(descriptions.end(), entry.begin(), entry.end());
    testsupport::replaceBoxPayload(bytes, in("stsd"), descriptions);
    testsupport::writeFileBytes(out, bytes);
    return out;
}

// Sound is measured as it plays: back to back as the codec gives it where the container's times
// are estimates (Ogg Vorbis, alone and under Theora pictures), with the channels the decoder gives
// where the sample entry or the configuration says otherwise (MP3 in an MPEG-4 movie, whose entry
// says two channels, the same in QuickTime; stereo AAC configured as mono; mono that a second
// description turns into two channels, measured as two from there), read whole where an
// AVI's sound lasts less than its header counts from the file's start, and with the window in which
// sound stops before the file ends measured over its whole length. Each window as the ffmpeg
// program decodes and places it.
TEST(LoudnessAnalyzerTest, WindowsFollowTheSoundAsTheCodecGivesIt) {
    TempDir dir;
    const std::string steps =
        "aevalsrc=sin(2*PI*300*t)*(0.03+0.45*mod(floor(t*20)*0.618034\\,1)):s=48000:d=7";
    const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=f=440:d=5:sample_rate=44100"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const auto pictures = runFfmpeg(
        {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:d=8", "-c:v", "libx264", "-preset", "ultrafast"},
        dir.file("pictures.mp4"));
    const auto aac = runFfmpeg({"-f", "lavfi", "-i", "sine=f=440:d=7", "-c:a", "aac"}, dir.file("tone.m4a"));
    struct Case {
        std::filesystem::path path;
        size_t windows;
        double tolerance;  // dB, in every window that sounds
        bool stereo = false;
        Placing placing = {};
        std::optional<double> to = std::nullopt;  // the end of the range measured, where not the file's
        // Where mono sound turns into two channels, measured from there on as any two are.
        std::optional<double> turnsStereo = std::nullopt;
    };
    const Case cases[] = {
        {runFfmpeg({"-f", "lavfi", "-i", steps, "-c:a", "libvorbis"}, dir.file("steps.ogg")), 700, 1},
        {runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:d=7", "-f", "lavfi", "-i", steps, "-c:v",
                    "libtheora", "-c:a", "libvorbis"},
                   dir.file("steps.ogv")),
         700, 1},
        {runFfmpeg(with(tone, {"-c:a", "libmp3lame", "-f", "mp4"}), dir.file("mono-mp3.m4a")), 500, 0.5},
        {runFfmpeg(with(tone, {"-c:a", "libmp3lame"}), dir.file("mono-mp3.mov")), 500, 0.5},
        {withMonoConfiguration(
             runFfmpeg({"-f", "lavfi", "-i", "aevalsrc=0.2*sin(2*PI*440*t)|0.3*sin(2*PI*440*t):s=48000:d=4",
                        "-c:a", "aac"},
                       dir.file("stereo.m4a")),
             dir.file("mono-configuration.m4a")),
         400, 0.5, true},
        {twoDescriptions(
             dir,
             runFfmpeg({"-f", "lavfi", "-i", "sine=f=440:d=2:sample_rate=48000", "-c:a", "aac"},
                       dir.file("mono.m4a")),
             runFfmpeg({"-f", "lavfi", "-i", "aevalsrc=0.1*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=48000:d=2",
                        "-c:a", "aac"},
                       dir.file("two.m4a")),
             dir.file("two-descriptions.m4a")),
         400,
         0.5,
         false,
         {.asDecoded = true},
         // The edit list ends 22 ms after the sound's 4 s, in the joined file's own timing.
         4.0,
         2.0},
        {runFfmpeg({"-i", pictures.string(), "-itsoffset", "0.5", "-t", "7", "-i", aac.string(), "-map",
                    "0:v", "-map", "1:a", "-t", "8", "-c:v", "mpeg4", "-c:a", "libmp3lame"},
                   dir.file("late.avi")),
         800, 0.5},
        {runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:d=10", "-f", "lavfi", "-i",
                    "sine=f=440:sample_rate=48000:d=6.0003", "-af", "volume=4", "-c:v", "libx264", "-preset",
                    "ultrafast", "-c:a", "flac"},
                   dir.file("stops.mkv")),
         1000, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        const auto envelope = LoudnessAnalyzer(1).envelope(c.path, 0, c.to);
        if (!envelope) {
            ADD_FAILURE() << envelope.error().message;
            continue;
        }
        EXPECT_EQ(envelope->rms.size(), c.windows);
        if (envelope->rms.size() != c.windows) continue;
        const Envelope decodedAsIs =
            ffmpegEnvelope(dir, c.path, c.windows, double(c.windows) / 100 + 1, c.placing, c.stereo);
        const Envelope decodedStereo =
            c.turnsStereo
                ? ffmpegEnvelope(dir, c.path, c.windows, double(c.windows) / 100 + 1, c.placing, true)
                : Envelope{};
        size_t off = 0, sounding = 0;
        double worst = 0;
        for (size_t i = 0; i < c.windows; ++i) {
            // The windows about the turn are left out.
            const double t = double(i) / 100;
            if (c.turnsStereo && t + 0.01 > *c.turnsStereo - 0.05 && t < *c.turnsStereo + 0.05) continue;
            const Envelope& decoded = c.turnsStereo && t > *c.turnsStereo ? decodedStereo : decodedAsIs;
            // Where neither sounds (below -60 dB), a window is silent in both.
            if (std::max(envelope->rms[i], decoded.rms[i]) < 1e-3f) continue;
            ++sounding;
            const double apart = std::abs(Envelope::dB(envelope->rms[i]) - Envelope::dB(decoded.rms[i]));
            worst = std::max(worst, apart);
            if (apart > c.tolerance) ++off;
        }
        EXPECT_EQ(off, 0u) << off << " of " << sounding << " windows more than " << c.tolerance
                           << " dB off, at most " << worst << " dB";
        EXPECT_GT(sounding, c.windows / 3);
    }
}

// Sound whose description changes inside the file, mono at 44.1 kHz and then two channels (or 5.1)
// at 48 kHz (their ADTS frames joined as they are, in ADTS, MPEG-TS and Matroska, which time the
// second part's frames by the first part's rate), is measured as the sound it becomes, as in a file
// of those channels throughout (5.1 mixed to two, two to their average): each part's windows as the
// ffmpeg program decodes that part alone, back to back. Matroska states the first part's rate for
// its raw frames, at which the decoder plays the second part, longer: there the windows after the
// change are the ffmpeg program's decode of the file. Steady tones keep each window's level
// wherever it starts.
TEST(LoudnessAnalyzerTest, SoundIsMeasuredAsItBecomesWhereItsDescriptionChanges) {
    TempDir dir;
    auto adts = [&](const std::string& source, const std::string& name) {
        return runFfmpeg({"-f", "lavfi", "-i", source, "-c:a", "aac", "-f", "adts"}, dir.file(name));
    };
    const auto mono = adts("sine=f=400:d=4:sample_rate=44100", "mono.aac");
    // The stereo part starts where the mono part's frames (1024 samples each) end.
    const auto first = testsupport::readFileBytes(mono);
    size_t monoFrames = 0;
    for (size_t at = 0; at + 6 < first.size(); ++monoFrames)
        at += size_t((first[at + 3] & 3) << 11 | first[at + 4] << 3 | first[at + 5] >> 5);
    const double change = double(monoFrames) * 1024 / 44100;
    const Envelope monoAlone = ffmpegEnvelope(dir, mono, 420, 5, {});

    const std::string tone = "0.1*sin(2*PI*400*t)";
    const std::string stereo = tone + "|3*" + tone;
    for (const std::string& channels : {stereo, stereo + "|2*" + tone + "|0|" + tone + "|" + tone}) {
        const auto second = adts("aevalsrc=" + channels + ":s=48000:d=4", "second.aac");
        auto bytes = first;
        const auto more = testsupport::readFileBytes(second);
        bytes.insert(bytes.end(), more.begin(), more.end());
        const auto joined = dir.file("joined.aac");
        testsupport::writeFileBytes(joined, bytes);
        const Envelope secondAlone = ffmpegEnvelope(dir, second, 420, 5, {}, true);
        std::vector<std::filesystem::path> files = {
            joined, runFfmpeg({"-i", joined.string(), "-c", "copy"}, dir.file("joined.ts"))};
        // Raw frames of 5.1 under a mono configuration cannot be decoded at all.
        if (channels == stereo)
            files.push_back(runFfmpeg({"-i", joined.string(), "-c", "copy"}, dir.file("joined.mkv")));
        for (const auto& file : files) {
            SCOPED_TRACE(file.filename().string() + " turning into " + channels);
            const auto envelope = LoudnessAnalyzer(1).envelope(file, 0, std::nullopt);
            ASSERT_TRUE(envelope) << envelope.error().message;
            ASSERT_GT(envelope->rms.size(), size_t(std::lround((change + 3.8) * 100)));
            const bool ownRate = file.extension() != ".mkv";
            const Envelope decoded =
                ownRate ? secondAlone : ffmpegEnvelope(dir, file, 900, 10, {.asDecoded = true}, true);
            size_t off = 0, after = 0;
            double worst = 0;
            for (size_t i = 0; i < envelope->rms.size(); ++i) {
                // The windows about the change, where the decoder turns to the new description, and
                // those at either end of a part's sound are left out.
                const double t = double(i) / 100;
                const bool before = t + 0.01 < change - 0.05;
                if (!before && t < change + 0.05) continue;
                const Envelope& reference = before ? monoAlone : decoded;
                const long j = before || !ownRate ? long(i) : long(std::lround((t - change) * 100));
                if (j < 1 || j + 1 >= long(reference.rms.size())) continue;
                const float level = reference.rms[size_t(j)];
                if (std::min(reference.rms[size_t(j - 1)], reference.rms[size_t(j + 1)]) < 0.5f * level)
                    continue;
                if (std::max(envelope->rms[i], level) < 1e-3f) continue;
                if (!before) ++after;
                const double apart = std::abs(Envelope::dB(envelope->rms[i]) - Envelope::dB(level));
                worst = std::max(worst, apart);
                if (apart > 1) ++off;
            }
            EXPECT_EQ(off, 0u) << off << " windows more than 1 dB off, at most " << worst << " dB";
            EXPECT_GT(after, 380u);
        }
    }
}

// The windows in which either envelope sounds (above -60 dB), and how many of them lie more than
// `tolerance` dB apart; `skip` leaves windows out.
struct WindowsApart {
    size_t sounding = 0;
    size_t off = 0;
    double worst = 0;
    std::optional<size_t> firstOff;
};

WindowsApart windowsApart(const Envelope& ours, const Envelope& theirs, double tolerance,
                          const std::function<bool(size_t)>& skip = {}) {
    WindowsApart apart;
    for (size_t i = 0; i < std::min(ours.rms.size(), theirs.rms.size()); ++i) {
        if ((skip && skip(i)) || std::max(ours.rms[i], theirs.rms[i]) < 1e-3f) continue;
        ++apart.sounding;
        const double gap = std::abs(Envelope::dB(ours.rms[i]) - Envelope::dB(theirs.rms[i]));
        apart.worst = std::max(apart.worst, gap);
        if (gap > tolerance && !apart.firstOff) apart.firstOff = i;
        if (gap > tolerance) ++apart.off;
    }
    return apart;
}

std::string describe(const WindowsApart& apart) {
    std::ostringstream text;
    text << apart.off << " of " << apart.sounding << " windows more than 1 dB off from "
         << double(apart.firstOff.value_or(0)) / 100 << " s, at most " << apart.worst << " dB";
    return text.str();
}

// Where each packet of a file's first sound stream lies in it, and its size, as ffprobe tells.
std::vector<std::pair<size_t, size_t>> soundPackets(const std::filesystem::path& file) {
    const auto run = testsupport::runProgram({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                              "packet=pos,size", "-of", "csv=p=0", file.string()});
    std::vector<std::pair<size_t, size_t>> packets;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        size_t size = 0, pos = 0;
        if (std::sscanf(line.c_str(), "%zu,%zu", &size, &pos) == 2) packets.emplace_back(pos, size);
    }
    EXPECT_FALSE(packets.empty()) << file;
    return packets;
}

// Sound lies where the file's times put it, and a packet the decoder refuses plays as silence of its
// length while the decoding goes on, window by window as the ffmpeg program decodes and places it: a
// gap of 0.5 s at 4 s in a movie's sound (a remux of a recording with a dropout), two MP3 files
// joined end to end (the second's header frame is refused), a movie's AAC sample that the decoder
// refuses, and damaged packets of an MPEG-TS recording. A track none of whose packets decodes is
// refused.
TEST(LoudnessAnalyzerTest, GapsAndRefusedPacketsAreSilentWhereTheFfmpegProgramPlacesThem) {
    TempDir dir;
    const std::string steps = "aevalsrc=sin(2*PI*300*t)*(0.03+0.45*mod(floor(t*20)*0.618034\\,1)):s=48000:d=";
    const auto aac = runFfmpeg({"-f", "lavfi", "-i", steps + "10", "-c:a", "aac"}, dir.file("steps.m4a"));
    const auto gap = runFfmpeg(
        {"-i", aac.string(), "-c", "copy", "-bsf:a", "setts=ts=if(gte(PTS\\,4*48000)\\,PTS+24000\\,PTS)"},
        dir.file("gap.mp4"));

    const auto mp3 = runFfmpeg({"-f", "lavfi", "-i", steps + "5", "-c:a", "libmp3lame"}, dir.file("steps.mp3"));
    auto bytes = testsupport::readFileBytes(mp3);
    const size_t once = bytes.size();
    bytes.resize(2 * once);
    std::copy_n(bytes.begin(), once, bytes.begin() + long(once));
    const auto joined = dir.file("joined.mp3");
    testsupport::writeFileBytes(joined, bytes);

    // The predictor flag of an AAC-LC frame's long window, which the profile does not allow.
    bytes = testsupport::readFileBytes(aac);
    const auto packets = soundPackets(aac);
    size_t turned = 0;
    for (size_t i = packets.size() / 2; i < packets.size() && !turned; ++i) {
        const size_t at = packets[i].first;
        const bool longWindow = ((bytes[at + 2] >> 5) & 3) != 2;
        if (longWindow && !(bytes[at + 3] & 0x40)) {
            bytes[at + 3] |= 0x40;
            turned = i;
        }
    }
    ASSERT_NE(turned, 0u);
    const auto damagedMovie = dir.file("damaged.m4a");
    testsupport::writeFileBytes(damagedMovie, bytes);

    // Reception errors: the payload of a few of the sound's transport packets garbled.
    const auto ts = runFfmpeg({"-f", "lavfi", "-i", steps + "10", "-c:a", "aac"}, dir.file("steps.ts"));
    bytes = testsupport::readFileBytes(ts);
    std::minstd_rand noise(3);
    for (size_t at = 0, sound = 0; at + 188 <= bytes.size(); at += 188) {
        const int pid = (bytes[at + 1] & 0x1f) << 8 | bytes[at + 2];
        const bool unitStart = (bytes[at + 1] & 0x40) != 0;
        if (pid != 0x100 || unitStart || ++sound % 60 != 0) continue;
        for (size_t i = at + 8; i < at + 188; ++i) bytes[i] = uint8_t(noise());
    }
    const auto damagedTs = dir.file("damaged.ts");
    testsupport::writeFileBytes(damagedTs, bytes);

    struct Case {
        std::filesystem::path path;
        double seconds;  // at least this long
    };
    const Case cases[] = {{gap, 10.5}, {joined, 10}, {damagedMovie, 10}, {damagedTs, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        const auto envelope = LoudnessAnalyzer(1).envelope(c.path, 0, std::nullopt);
        ASSERT_TRUE(envelope) << envelope.error().message;
        const size_t windows = envelope->rms.size();
        EXPECT_GE(windows, size_t(c.seconds * 100));
        // The file's time 0 is where ffprobe has it start (an MP3's after its encoder's delay).
        const auto span = testsupport::probedSpan(c.path);
        ASSERT_TRUE(span);
        const Envelope decoded = ffmpegEnvelope(dir, c.path, windows, double(windows) / 100 + 1,
                                                {.origin = span->start, .everyGap = true});
        // The window the sound ends in is left out: the two end an MPEG-TS file's last packet apart.
        const WindowsApart apart = windowsApart(*envelope, decoded, 1, [&](size_t i) { return i + 1 >= windows; });
        EXPECT_EQ(apart.off, 0u) << describe(apart);
        EXPECT_GT(apart.sounding, size_t(c.seconds * 90));
    }

    // Every AAC frame made to start with the element that ends a frame.
    bytes = testsupport::readFileBytes(aac);
    for (const auto& packet : packets) bytes[packet.first] = 0xE0;
    const auto undecodable = dir.file("undecodable.m4a");
    testsupport::writeFileBytes(undecodable, bytes);
    const auto refused = LoudnessAnalyzer(1).envelope(undecodable, 0, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "The audio could not be read. The audio could not be decoded: The file is damaged.");
}

// AAC in MPEG-TS whose channels switch between two and 5.1 every 2 s for 40 s, as a broadcast's do at
// every break, is measured part by part as the ffmpeg program decodes each part alone, back to back:
// what the conversion holds at each change plays before the next part, so after 19 changes the sound
// still lies where it does.
TEST(LoudnessAnalyzerTest, SoundStaysInPlaceThroughEveryChangeOfChannels) {
    TempDir dir;
    std::vector<uint8_t> joined;
    std::vector<float> reference;
    std::vector<double> changes;  // seconds
    for (int part = 0; part < 20; ++part) {
        const std::string level =
            "(0.05+0.4*mod(floor(t*20+" + std::to_string(part) + ")*0.618034\\,1))*sin(2*PI*400*t)";
        std::string channels = level + "|0.5*" + level;
        if (part % 2) channels += "|0.3*" + level + "|0|" + level + "|0.7*" + level;
        const auto adts =
            runFfmpeg({"-f", "lavfi", "-i", "aevalsrc=" + channels + ":s=48000:d=2", "-c:a", "aac", "-f", "adts"},
                      dir.file("part.aac"));
        const auto more = testsupport::readFileBytes(adts);
        joined.insert(joined.end(), more.begin(), more.end());
        const auto decoded = testsupport::readFileBytes(
            runFfmpeg({"-i", adts.string(), "-af",
                       "aresample=8000,aformat=channel_layouts=stereo,pan=mono|c0=0.5*c0+0.5*c1", "-f", "f32le"},
                      dir.file("part.f32")));
        const size_t at = reference.size();
        reference.resize(at + decoded.size() / sizeof(float));
        std::memcpy(reference.data() + at, decoded.data(), (reference.size() - at) * sizeof(float));
        changes.push_back(double(reference.size()) / 8000);
    }
    const auto adts = dir.file("alternating.aac");
    testsupport::writeFileBytes(adts, joined);
    const auto ts = runFfmpeg({"-i", adts.string(), "-c", "copy"}, dir.file("alternating.ts"));

    const auto envelope = LoudnessAnalyzer(1).envelope(ts, 0, std::nullopt);
    ASSERT_TRUE(envelope) << envelope.error().message;
    Envelope::Builder builder(LoudnessAnalyzer::kSampleRate, Envelope::kDefaultWindow);
    builder.append(reference);
    const Envelope parts = builder.finish();
    EXPECT_GE(envelope->rms.size() + 1, parts.rms.size());
    // The windows about each change, where the decoder and the conversion turn, are left out.
    const WindowsApart apart = windowsApart(*envelope, parts, 1, [&](size_t i) {
        const double t = double(i) / 100;
        return std::any_of(changes.begin(), changes.end(),
                           [&](double change) { return t + 0.01 > change - 0.05 && t < change + 0.05; });
    });
    EXPECT_EQ(apart.off, 0u) << describe(apart);
    EXPECT_GT(apart.sounding, 3500u);
}

// How often a file is opened while it is watched, as the kernel tells it (inotify). Its closes are
// watched too: the kernel merges an event into the one before when they are alike.
class OpenCount {
  public:
    explicit OpenCount(const std::filesystem::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_.get(), 0);
        EXPECT_GE(::inotify_add_watch(fd_.get(), file.c_str(), IN_OPEN | IN_CLOSE), 0);
    }

    // The opens since the last call.
    size_t take() {
        size_t opens = 0;
        alignas(inotify_event) char buffer[64 * 1024];
        for (ssize_t got; (got = ::read(fd_.get(), buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->mask & IN_OPEN) ++opens;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return opens;
    }

  private:
    foundation::UniqueFd fd_;
};

// The bytes this process has read from files so far.
uint64_t bytesRead() {
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        uint64_t value = 0;
        io >> value;
        if (key == "rchar:") return value;
    }
    ADD_FAILURE() << "/proc/self/io tells no bytes read";
    return 0;
}

// A request reads a movie's index once, however many slices it measures in parallel: four slices
// open the movie as often as one and read hardly more of it (the kernel counts the bytes), and a
// movie in fragments without sound is told so without a fragment read.
TEST(LoudnessAnalyzerTest, AMoviesIndexIsReadOnceWhateverTheSlices) {
    TempDir dir;
    const std::vector<std::string> fragments = {"-movflags", "frag_every_frame+empty_moov+default_base_moof"};
    auto movie = [&](const std::string& name, bool sound, int seconds) {
        std::vector<std::string> args = {"-f", "lavfi", "-i",
                                         "testsrc=size=32x32:rate=10:duration=" + std::to_string(seconds)};
        if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=duration=" + std::to_string(seconds)});
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
        args.insert(args.end(), fragments.begin(), fragments.end());
        return runFfmpeg(args, dir.file(name));
    };
    const auto sounding = movie("sounding.mp4", true, 120);
    OpenCount opens(sounding);
    uint64_t before = bytesRead();
    const auto one = LoudnessAnalyzer(1).envelope(sounding, 0, std::nullopt);
    const size_t oneSliceOpens = opens.take();
    const uint64_t oneSlice = bytesRead() - before;
    before = bytesRead();
    const auto four = LoudnessAnalyzer(4).envelope(sounding, 0, std::nullopt);
    const size_t fourSlicesOpens = opens.take();
    const uint64_t fourSlices = bytesRead() - before;
    ASSERT_TRUE(one) << one.error().message;
    ASSERT_TRUE(four) << four.error().message;
    EXPECT_GE(one->rms.size(), 12000u);
    EXPECT_EQ(four->rms.size(), one->rms.size());
    EXPECT_EQ(fourSlicesOpens, oneSliceOpens);
    // Slices read the index once between them, and only a little more sound before each start.
    EXPECT_LT(fourSlices, oneSlice + oneSlice / 10) << oneSlice << " bytes read for one slice";

    const auto silent = movie("silent.mp4", false, 200);  // 2000 fragments
    before = bytesRead();
    const auto refused = LoudnessAnalyzer(4).envelope(silent, 0, std::nullopt);
    const uint64_t read = bytesRead() - before;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "This file has no audio track.");
    // The boxes before the movie header and the header itself: a few kilobytes of the file.
    EXPECT_LT(read, std::filesystem::file_size(silent) / 20) << read << " bytes";
}

// Where the movie reader refuses a damaged movie, the envelope gives its reason, as `probe` gives it,
// not libavformat's ("The file is damaged."): a size table of the pictures or of the sound that
// claims far more sizes than it holds.
TEST(LoudnessAnalyzerTest, ADamagedMovieIsRefusedInTheMovieReadersWords) {
    TempDir dir;
    testsupport::ClipOptions withSound;
    withSound.audio = true;
    const auto clip = testsupport::makeClip(dir.file("clip.mp4"), withSound);
    struct Case {
        std::string name;
        std::string handler;  // of the track whose size table is cut
    };
    for (const Case& c : {Case{"pictures.mp4", "vide"}, Case{"sound.mp4", "soun"}}) {
        SCOPED_TRACE(c.name);
        auto bytes = testsupport::readFileBytes(clip);
        // The table claims 2^28 sizes, far more than it holds.
        std::vector<size_t> tables;
        testsupport::forEachBoxPayload(bytes, "trak", [&](size_t at, size_t size) {
            auto in = [&](size_t parent, const char* type) {
                const size_t end =
                    parent == at ? at + size : parent - 8 + testsupport::getU32(bytes, parent - 8);
                return testsupport::findChildPayload(bytes, parent, end, type).value_or(parent);
            };
            const size_t media = in(at, "mdia");
            const size_t handler = in(media, "hdlr");
            if (std::string(reinterpret_cast<const char*>(&bytes[handler + 8]), 4) == c.handler)
                tables.push_back(in(in(in(media, "minf"), "stbl"), "stsz"));
        });
        ASSERT_EQ(tables.size(), 1u);
        testsupport::putU32(bytes, tables[0] + 8, 0x10000000);
        const auto path = dir.file(c.name);
        testsupport::writeFileBytes(path, bytes);
        const auto envelope = LoudnessAnalyzer(1).envelope(path, 0, std::nullopt);
        ASSERT_FALSE(envelope);
        EXPECT_EQ(envelope.error().message,
                  "The file could not be opened. The movie file is damaged: the box 'stsz' is cut off.");
    }
}

TEST(LoudnessAnalyzerTest, CancellationStopsEveryReaderWithinThePollInterval) {
    TempDir dir;
    const auto path = makeSignal(dir, "long.wav", "0.5*sin(2*PI*300*t)", 120);
    std::atomic<bool> cancel = false;
    std::atomic<bool> askedAfterReturn = false;
    std::atomic<bool> returned = false;
    using Clock = std::chrono::steady_clock;
    std::mutex lock;
    std::optional<Clock::time_point> cancelledAt;
    LoudnessCallbacks callbacks;
    callbacks.isCancelled = [&] {
        if (returned.load()) askedAfterReturn = true;
        return cancel.load();
    };
    callbacks.progress = [&](double) {
        {
            std::lock_guard guard(lock);
            if (!cancelledAt) {
                cancelledAt = Clock::now();
                cancel = true;
            }
        }
        // Slow readers: each reports about 50 times, so without the cancellation this analysis
        // would take 5 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    const auto envelope = LoudnessAnalyzer(4).envelope(path, 0, std::nullopt, callbacks);
    const auto ended = Clock::now();
    returned = true;
    ASSERT_FALSE(envelope);
    EXPECT_EQ(envelope.error().message, "Cancelled.");
    ASSERT_TRUE(cancelledAt);
    // Well under the 5 s of the whole analysis, with room for a loaded machine.
    EXPECT_LT(ended - *cancelledAt, std::chrono::milliseconds(1500));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_FALSE(askedAfterReturn.load());

    // Asked for before the start: seen at the first question.
    callbacks.progress = nullptr;
    callbacks.isCancelled = [] { return true; };
    const auto start = Clock::now();
    const auto early = LoudnessAnalyzer(4).envelope(path, 0, std::nullopt, callbacks);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, "Cancelled.");
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(LoudnessAnalyzerTest, ReadFailureIsReportedAsUnreadable) {
    TempDir dir;
    const auto path = makeSignal(dir, "cut.wav", "0.5", 4);
    // Cut the data short: the header still declares four seconds.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    const auto envelope = LoudnessAnalyzer(1).envelope(path, 0, std::nullopt);
    ASSERT_FALSE(envelope);
    EXPECT_EQ(envelope.error().message.rfind("The audio could not be read. ", 0), 0u)
        << envelope.error().message;
}

}  // namespace
}  // namespace kiv::audio
