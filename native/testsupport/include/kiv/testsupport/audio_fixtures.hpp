#pragma once
// Sound fixtures shared by the tests that read audio: exactly known tones in any format, movies
// with chosen sound tracks, and the damaged files (cut short, disabled tracks, unknown codings)
// that only byte surgery on a generated file produces.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/foundation/process.hpp"
#include "kiv/testsupport/iso_boxes.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::audiofixtures {

namespace fs = std::filesystem;
using testsupport::getU32;
using testsupport::readFileBytes;
using testsupport::runFfmpeg;
using testsupport::writeFileBytes;

inline constexpr int kRate = 48000;

// An exactly known tone, amplitude × sin(2π f t) in every channel, from ffmpeg's expression source
// (its sine source has a fixed amplitude, and letting ffmpeg upmix would scale the channels).
inline std::string toneSource(double amplitude, double frequency, double seconds, int channels = 1) {
    const std::string expression =
        std::to_string(amplitude) + "*sin(2*PI*" + std::to_string(frequency) + "*t)";
    std::string expressions = expression;
    for (int i = 1; i < channels; ++i) expressions += "|" + expression;
    return "aevalsrc=" + expressions + ":s=" + std::to_string(kRate) + ":d=" + std::to_string(seconds);
}

inline double expectedSample(double amplitude, double frequency, int64_t frame) {
    return amplitude * std::sin(2 * std::numbers::pi * frequency * double(frame) / kRate);
}

// Half a second of a 0.5 × 440 Hz tone at 48 kHz.
inline fs::path makeToneFile(const fs::path& path, const std::vector<std::string>& codec, int channels = 1) {
    std::vector<std::string> args{"-f", "lavfi", "-i", toneSource(0.5, 440, 0.5, channels)};
    args.insert(args.end(), codec.begin(), codec.end());
    return runFfmpeg(args, path);
}

// A movie with a short picture track and the given audio tracks (amplitude, frequency each).
inline fs::path makeMovie(const fs::path& path, const std::vector<std::pair<double, double>>& tones,
                          const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=30:duration=0.5"};
    for (const auto& [amplitude, frequency] : tones)
        args.insert(args.end(), {"-f", "lavfi", "-i", toneSource(amplitude, frequency, 0.5)});
    args.insert(args.end(), {"-map", "0"});
    for (size_t i = 0; i < tones.size(); ++i) args.insert(args.end(), {"-map", std::to_string(i + 1)});
    args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le"});
    args.insert(args.end(), extra.begin(), extra.end());
    return runFfmpeg(args, path);
}

inline size_t find(const std::vector<uint8_t>& b, std::string_view tag, size_t from, size_t to) {
    for (size_t i = from; i + tag.size() <= to; ++i)
        if (std::equal(tag.begin(), tag.end(), b.begin() + std::ptrdiff_t(i),
                       [](char t, unsigned char c) { return static_cast<unsigned char>(t) == c; }))
            return i;
    return std::string::npos;
}

// Clears the enabled flag in the track header of every sound track of a QuickTime file.
inline void disableSoundTracks(const fs::path& path) {
    auto bytes = readFileBytes(path);
    for (size_t at = find(bytes, "trak", 0, bytes.size()); at != std::string::npos;) {
        const size_t end = at - 4 + getU32(bytes, at - 4);
        if (find(bytes, "soun", at, end) != std::string::npos) {
            const size_t header = find(bytes, "tkhd", at, end);
            ASSERT_NE(header, std::string::npos);
            bytes[header + 7] &= 0xFE;  // flags are the 3 bytes after the version byte
        }
        at = find(bytes, "trak", end, bytes.size());
    }
    writeFileBytes(path, bytes);
}

// Cuts a file in the middle; with a frame size, on a frame boundary of the data that starts after
// `dataTag`, so that nothing but the missing length shows the cut.
inline void truncateToHalf(const fs::path& path, std::string_view dataTag = {}, size_t frameBytes = 1) {
    auto bytes = readFileBytes(path);
    size_t size = bytes.size() / 2;
    if (!dataTag.empty()) {
        const size_t data = find(bytes, dataTag, 0, bytes.size()) + 8;
        size = data + (size - data) / frameBytes * frameBytes;
    }
    bytes.resize(size);
    writeFileBytes(path, bytes);
}

// Writes `bytes` over the first occurrence of `tag` found after `after` (e.g. to rename a coding).
inline void patchAfter(const fs::path& path, std::string_view after, std::string_view tag,
                       const std::vector<uint8_t>& replacement) {
    auto bytes = readFileBytes(path);
    const size_t anchor = find(bytes, after, 0, bytes.size());
    ASSERT_NE(anchor, std::string::npos);
    const size_t at = find(bytes, tag, anchor, bytes.size());
    ASSERT_NE(at, std::string::npos);
    std::copy(replacement.begin(), replacement.end(), bytes.begin() + std::ptrdiff_t(at));
    writeFileBytes(path, bytes);
}

// ---- Sources for the take sound tests (ffmpeg filter texts, 48 kHz) ----

// A 0.5 × 1 kHz tone in every channel with a short click (0.4 for 1 ms) at 0.7 s, so that a shift of
// a whole block shows in a cross-correlation.
inline std::string clickToneSource(double seconds, int channels = 1) {
    const std::string expression = "0.5*sin(2*PI*1000*t)+0.4*lt(abs(t-0.7),0.0005)";
    std::string expressions = expression;
    for (int i = 1; i < channels; ++i) expressions += "|" + expression;
    return "aevalsrc=" + expressions + ":s=" + std::to_string(kRate) + ":d=" + std::to_string(seconds);
}

// Steady white noise, the same in every run.
inline std::string noiseSource(double seconds, double amplitude = 0.3) {
    return "anoisesrc=color=white:seed=7:amplitude=" + std::to_string(amplitude) +
           ":sample_rate=" + std::to_string(kRate) + ":duration=" + std::to_string(seconds);
}

// A tone on the left channel and digital silence on the right.
inline std::string oneSidedSource(double seconds) {
    return "aevalsrc=0.5*sin(2*PI*1000*t)|0:s=" + std::to_string(kRate) + ":d=" + std::to_string(seconds);
}

// Digital silence (every sample exactly 0).
inline std::string silenceSource(double seconds, int channels = 1) {
    std::string expressions = "0";
    for (int i = 1; i < channels; ++i) expressions += "|0";
    return "aevalsrc=" + expressions + ":s=" + std::to_string(kRate) + ":d=" + std::to_string(seconds);
}

// A mono 8 kHz 8-bit WAV of about 37 hours whose data is a hole in the file: a job reading it runs
// for hours while the test writes almost nothing.
inline fs::path makeLongSilentWav(const fs::path& path) {
    const uint32_t dataBytes = 0x40000000;
    std::string header = "RIFF";
    const auto put32 = [&](uint32_t v) { header.append(reinterpret_cast<const char*>(&v), 4); };
    const auto put16 = [&](uint16_t v) { header.append(reinterpret_cast<const char*>(&v), 2); };
    put32(36 + dataBytes);
    header += "WAVEfmt ";
    put32(16);
    put16(1);  // integer PCM
    put16(1);  // one channel
    put32(8000);
    put32(8000);  // bytes a second
    put16(1);     // bytes a frame
    put16(8);
    header += "data";
    put32(dataBytes);
    writeFileBytes(path, std::vector<uint8_t>(header.begin(), header.end()));
    fs::resize_file(path, header.size() + dataBytes);
    return path;
}

// A sound file (or movie, with `picture` seconds of a 160×120 picture track) holding one sound track
// per source, in order. `options` go before the output: the codec ("-c:a", "aac"), "-movflags", ...
inline fs::path makeSoundFile(const fs::path& path, const std::vector<std::string>& sources,
                              const std::vector<std::string>& options = {}, double picture = 0) {
    std::vector<std::string> args;
    if (picture > 0)
        args.insert(args.end(), {"-f", "lavfi", "-i",
                                 "testsrc2=size=160x120:rate=30:duration=" + std::to_string(picture)});
    for (const auto& source : sources) args.insert(args.end(), {"-f", "lavfi", "-i", source});
    for (size_t i = 0; i < sources.size() + (picture > 0 ? 1 : 0); ++i)
        args.insert(args.end(), {"-map", std::to_string(i)});
    if (picture > 0)
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    args.insert(args.end(), options.begin(), options.end());
    return runFfmpeg(args, path);
}

// A movie whose sound (1 s of a 1 kHz tone, linear PCM so the edit is exact) plays behind a 0.5 s
// empty edit, under 1.5 s of picture.
inline fs::path makeEmptyEditSoundMovie(const fs::path& path) {
    const std::vector<std::string> picture{"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30:duration=1.5"};
    const std::vector<std::string> sound{"-itsoffset", "0.5", "-f",
                                         "lavfi",      "-i",  toneSource(0.5, 1000, 1.0)};
    std::vector<std::string> args = picture;
    args.insert(args.end(), sound.begin(), sound.end());
    args.insert(args.end(), {"-map", "0", "-map", "1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                             "yuv420p", "-c:a", "pcm_s16le"});
    return runFfmpeg(args, path);
}

// An AAC file of 1.5 s of a 0.5 × `frequency` tone whose edit maps media 0.5 s (after the priming)
// to time 0, so 1 s plays.
inline fs::path makeLateMediaEditFile(const fs::path& path, double frequency) {
    return runFfmpeg(
        {"-itsoffset", "-0.5", "-f", "lavfi", "-i", toneSource(0.5, frequency, 1.5), "-c:a", "aac"}, path);
}

// One sound track as the ffmpeg program plays it (edit list applied), mixed to one channel of
// floats at the track's own rate.
inline std::vector<float> decodeSoundToMono(const fs::path& path, int track = 0) {
    auto run = foundation::runProcess({"ffmpeg", "-v", "error", "-nostdin", "-i", path.string(), "-map",
                                       "0:a:" + std::to_string(track), "-ac", "1", "-f", "f32le", "-"});
    if (!run.ok() || !run->status.success()) {
        ADD_FAILURE() << "ffmpeg could not decode " << path;
        return {};
    }
    std::vector<float> samples(run->standardOutput.size() / sizeof(float));
    std::memcpy(samples.data(), run->standardOutput.data(), samples.size() * sizeof(float));
    return samples;
}

// The stored media of the first sound track as the ffmpeg program decodes it, edit list ignored
// (priming included), as interleaved floats at the track's own rate and channels.
inline std::vector<float> decodeStoredMedia(const fs::path& path) {
    auto run = foundation::runProcess({"ffmpeg", "-v", "error", "-nostdin", "-ignore_editlist", "1", "-i",
                                       path.string(), "-map", "0:a:0", "-f", "f32le", "-"});
    if (!run.ok() || !run->status.success()) {
        ADD_FAILURE() << "ffmpeg could not decode " << path;
        return {};
    }
    std::vector<float> samples(run->standardOutput.size() / sizeof(float));
    std::memcpy(samples.data(), run->standardOutput.data(), samples.size() * sizeof(float));
    return samples;
}

// Interleaved samples of the click tone above, made in the test.
inline std::vector<float> clickTone(double seconds, int channels = 1, int rate = kRate) {
    const auto frames = size_t(std::llround(seconds * rate));
    std::vector<float> samples(frames * size_t(channels));
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const double value =
            0.5 * std::sin(2 * std::numbers::pi * 1000 * t) + (std::abs(t - 0.7) < 0.0005 ? 0.4 : 0.0);
        for (int c = 0; c < channels; ++c) samples[i * size_t(channels) + size_t(c)] = float(value);
    }
    return samples;
}

// The lag (from -maxLag to maxLag frames) at which `b` best matches `a` (one channel each): b[i + lag]
// ~ a[i]. The plain sum of products: a periodic tone scores alike at every whole period except for
// the overlap it loses, and the click decides among them.
inline int64_t bestLag(const std::vector<float>& a, const std::vector<float>& b, int64_t maxLag) {
    int64_t best = 0;
    double bestScore = -1e300;
    for (int64_t lag = -maxLag; lag <= maxLag; ++lag) {
        double score = 0;
        for (int64_t i = std::max<int64_t>(0, -lag); i < int64_t(a.size()) && i + lag < int64_t(b.size());
             ++i)
            score += double(a[size_t(i)]) * double(b[size_t(i + lag)]);
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

}  // namespace kiv::audiofixtures
