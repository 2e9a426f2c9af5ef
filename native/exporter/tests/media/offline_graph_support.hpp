/*
 * Supplies audio to the code under test, gives it plugins to run, and measures what comes out.
 * Tests make samples with sine(), pass them on through MemorySource or a WAV file, and read
 * written files back into the same per-channel vectors, so input and output compare directly;
 * bestLag() then finds the delay between them. PluginTest sets the plugin search path before each
 * test body, and effect() depends on that. Helpers that return a value record a failure and return
 * what they have, so a test goes on after one.
 */
#pragma once
// Shared by the offline graph and audio processor tests: an in-memory audio source, float WAV
// files written and read back, and references to the test plugins the plugins module builds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/exporter/audio/audio_source.hpp"
#include "kiv/exporter/effects/effect_reference.hpp"
#include "kiv/media/audio_reader.hpp"
#include "kiv/media/audio_wav_writer.hpp"
#include "kiv/plugins/plugin_world.hpp"
#include "kiv/plugins/property_list.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::exporter::testing {

using Channels = std::vector<std::vector<float>>;

inline constexpr const char* kGainUri = "http://kiv.invalid/lv2/basics#gain";
inline constexpr const char* kDelayUri = "http://kiv.invalid/lv2/basics#delay";  // 480 frames unless set
inline constexpr const char* kNoAudioUri = "http://kiv.invalid/lv2/basics#no-audio";

// Each sample is computed from its index rather than by adding up a phase, so rounding does not
// build up over long signals. The first sample is zero.
inline std::vector<float> sine(size_t frames, double rate = 48000, double frequency = 440,
                               double amplitude = 0.5) {
    std::vector<float> samples(frames);
    for (size_t i = 0; i < frames; ++i)
        samples[i] = float(amplitude * std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
    return samples;
}

// Reads blocks of a fixed set of channels; can fail after a given number of frames.
class MemorySource final : public AudioSource {
  public:
    // A negative estimate means the true length, taken from the first channel; any other value
    // lets a test announce a length that differs from what is delivered. The channels must be
    // equally long.
    MemorySource(Channels channels, double rate, int64_t estimate = -1)
        : channels_(std::move(channels)),
          format_{rate, uint32_t(channels_.size()), false, std::nullopt},
          estimate_(estimate >= 0 ? estimate : int64_t(channels_.empty() ? 0 : channels_[0].size())) {
        // Above two channels the count no longer implies a layout, so one is named. The tag
        // carries the channel count in its low bits, hence the OR.
        if (format_.channels > 2)
            format_.layoutTag = kAudioChannelLayoutTagDiscreteInOrder | format_.channels;
    }
    // A source whose format is given as is (formats no real reader delivers).
    MemorySource(AudioFormat format, size_t frames)
        : channels_(format.channels, std::vector<float>(frames)), format_(format) {}

    // Frames before the limit are still delivered. After failAfter(1000), reads of 600 give 600,
    // then 400, then the error. A limit beyond the end is not reached, and the source just ends.
    void failAfter(int64_t frames, std::string message) {
        failAt_ = frames;
        failure_ = std::move(message);
    }
    // Counts every call to read(), including those that fail or find the end.
    int reads = 0;

    const AudioFormat& format() const override { return format_; }
    int64_t estimatedFrames() const override { return estimate_; }
    foundation::Result<uint32_t> read(AudioBuffer& buffer, uint32_t frames) override {
        ++reads;
        // Cleared first, so a failed read or the end of the source leaves a buffer that reports no
        // frames.
        buffer.setFrameLength(0);
        const int64_t length = channels_.empty() ? 0 : int64_t(channels_[0].size());
        // Tested before the end of the data, so a limit equal to the length yields the error
        // instead of a normal end.
        if (failAt_ && position_ >= *failAt_) return foundation::Error{failure_};
        int64_t take =
            std::min<int64_t>({int64_t(frames), int64_t(buffer.frameCapacity()), length - position_});
        if (failAt_) take = std::min(take, *failAt_ - position_);
        if (take <= 0) return uint32_t{0};
        // An interleaved format skips the copy: position and length still advance, but the
        // buffer's samples stay as they were.
        for (size_t c = 0; c < channels_.size() && !format_.interleaved; ++c)
            std::copy_n(channels_[c].begin() + position_, take, buffer.buffer(c));
        position_ += take;
        buffer.setFrameLength(uint32_t(take));
        return uint32_t(take);
    }

  private:
    Channels channels_;
    AudioFormat format_;
    int64_t estimate_ = 0;
    int64_t position_ = 0;
    // Empty means that reads do not fail.
    std::optional<int64_t> failAt_;
    std::string failure_;
};

struct WavContents {
    int sampleRate = 0;
    Channels channels;
    size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
};

// Reads a whole file into one vector per channel. If a read fails midway, the frames gathered so
// far are returned along with the recorded failure.
inline WavContents readWav(const std::filesystem::path& path) {
    WavContents contents;
    auto opened = media::AudioReader::open(path);
    if (!opened) {
        ADD_FAILURE() << "cannot read " << path << ": " << opened.error().reason;
        return contents;
    }
    auto* reader = &opened.value();
    contents.sampleRate = (*reader)->sampleRate();
    contents.channels.assign(size_t((*reader)->channels()), {});
    // Scratch space reused for every read. It must not be resized after this, because the pointers
    // below refer to its vectors.
    std::vector<std::vector<float>> block(contents.channels.size(), std::vector<float>(4096));
    std::vector<float*> pointers;
    for (auto& b : block) pointers.push_back(b.data());
    for (;;) {
        auto got = (*reader)->read(pointers, 4096);
        if (!got) {
            ADD_FAILURE() << got.error().message;
            break;
        }
        // Zero frames marks the end of the file; a shorter block is normal and is appended by its
        // actual length.
        if (*got == 0) break;
        for (size_t c = 0; c < block.size(); ++c)
            contents.channels[c].insert(contents.channels[c].end(), block[c].begin(),
                                        block[c].begin() + *got);
    }
    return contents;
}

// Needs at least one channel, and all of them as long as the first, whose size sets the frame
// count. A failed ASSERT leaves this function but not the calling test.
inline void writeWav(const std::filesystem::path& path, const Channels& channels, double rate = 48000) {
    std::filesystem::remove(path);  // the writer makes a new file, never empties one
    auto writer = media::AudioWavWriter::create(path, rate, uint32_t(channels.size()));
    ASSERT_TRUE(writer.ok()) << writer.error().message;
    std::vector<const float*> pointers;
    for (const auto& c : channels) pointers.push_back(c.data());
    ASSERT_TRUE(writer.value()->write(pointers, 0, channels[0].size()).ok());
    ASSERT_TRUE(writer.value()->close().ok());
}

// The lag in frames (−maxLag … maxLag) at which `output` best matches `input`.
inline int bestLag(const std::vector<float>& input, const std::vector<float>& output, int maxLag) {
    int best = 0;
    // Lower than any real score, so a lag is chosen even when all scores are negative. On a tie
    // the earlier, more negative lag stays, so silence gives -maxLag.
    double bestScore = -1e300;
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        double score = 0;
        for (size_t i = 0; i < output.size(); ++i) {
            // A positive lag means the output is late: at lag 480, output frame 490 is matched
            // with input frame 10. A steady 440 Hz sine at 48000 repeats about every 109 frames,
            // so a wider search can find a match one period off.
            const int64_t j = int64_t(i) - lag;
            if (j >= 0 && j < int64_t(input.size())) score += double(output[i]) * input[size_t(j)];
        }
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

// Points plugin discovery at the test bundles of the plugins module.
class PluginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto bundles = testsupport::testPluginBundles();
        ASSERT_TRUE(std::filesystem::is_directory(bundles)) << bundles;
        // Replaces any path already set, so discovery looks in the test bundles instead of the
        // machine's own plugins.
        setenv("LV2_PATH", bundles.c_str(), 1);
    }

    // The effect with this URI, with its input controls set when any are given.
    static EffectReference effect(const std::string& uri,
                                  const std::map<std::string, double>& controls = {}) {
        // Discovers anew on every call, so this has to run after SetUp has set the path.
        auto world = plugins::PluginWorld::discover();
        const plugins::PluginInfo* info = world->find(uri);
        EXPECT_NE(info, nullptr) << uri;
        if (!info) return {};
        EffectReference reference{EffectKey{info->key.type, info->key.subtype, info->key.manufacturer},
                                  std::nullopt};
        // With no controls given, the reference carries no state at all rather than an empty one.
        if (!controls.empty()) {
            // The state is a dictionary holding the URI under "plugin" and, under "ports", each
            // control's value by its symbol, encoded as a binary property list.
            plugins::PropertyDictionary ports;
            for (const auto& [symbol, value] : controls) ports[symbol] = plugins::PropertyValue{value};
            plugins::PropertyDictionary state;
            state["plugin"] = plugins::PropertyValue{uri};
            state["ports"] = plugins::PropertyValue{ports};
            auto bytes = plugins::encodeBinaryPropertyList(state);
            EXPECT_TRUE(bytes.ok());
            if (bytes) reference.state = bytes.value();
        }
        return reference;
    }
};

}  // namespace kiv::exporter::testing
