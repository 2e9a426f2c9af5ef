/*
 * Drives single plugin instances as a host would: sets controls, runs audio blocks, asks for
 * latency, captures and restores state and changes the sample rate. The fixture discovers a world
 * for each test, and its helper turns a plugin URI into an instance. The expected numbers follow
 * from the small test plugins that are loaded, such as a gain, a delay and a plugin that counts
 * its blocks, so a change in their arithmetic or ports shows up here. LV2_PATH has to lead to
 * their bundles before a test starts.
 */
#include <gtest/gtest.h>

#include <lv2/state/state.h>

#include <array>
#include <filesystem>
#include <vector>

#include "kiv/plugins/plugin_instance.hpp"

using namespace kiv::plugins;

namespace {

const char* const kGain = "http://kiv.invalid/lv2/basics#gain";
const char* const kDelay = "http://kiv.invalid/lv2/basics#delay";
const char* const kState = "http://kiv.invalid/lv2/state";

// Holds the world for the whole test, so the PluginInfo pointers it hands out can be used until
// the test ends.
class PluginInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override { world_ = PluginWorld::discover(); }

    // Uses EXPECT rather than ASSERT, as ASSERT returns without a value and cannot stand in a
    // function that returns one. On failure it records the reason and returns null, so each test
    // must check the pointer before using it.
    std::unique_ptr<PluginInstance> make(const char* uri, double rate = 48000, uint32_t block = 256) {
        const PluginInfo* info = world_->find(uri);
        EXPECT_NE(info, nullptr) << uri;
        if (!info) return nullptr;
        auto instance = world_->instantiate(*info, rate, block);
        EXPECT_TRUE(instance.ok()) << instance.error().message;
        return instance.ok() ? std::move(instance.value()) : nullptr;
    }

    // Runs a stereo ramp through a two-in, two-out instance and returns the left output.
    static std::vector<float> runStereo(PluginInstance& instance, uint32_t frames) {
        std::vector<float> inL(frames), inR(frames), outL(frames), outR(frames);
        // Both channels get the same ramp from 1, so 4 frames carry 1, 2, 3, 4 and no sample is
        // zero, which would hide a wrong gain.
        for (uint32_t i = 0; i < frames; ++i) inL[i] = inR[i] = float(i + 1);
        const std::array<const float*, 2> in{inL.data(), inR.data()};
        const std::array<float*, 2> out{outL.data(), outR.data()};
        EXPECT_TRUE(instance.process(in, out, frames).ok());
        return outL;
    }

    std::shared_ptr<PluginWorld> world_;
};

}  // namespace

TEST_F(PluginInstanceTest, GainScalesInPlaceWithoutLatency) {
    auto gain = make(kGain);
    ASSERT_TRUE(gain);
    EXPECT_EQ(gain->latencyFrames(), 0u);
    ASSERT_TRUE(gain->setControl("gain", 0.5f));
    // An unknown port symbol is reported by the return value.
    EXPECT_FALSE(gain->setControl("nonexistent", 1.0f));
    // The same buffer is input and output, which checks processing in place: -8 at a gain of 0.5
    // ends as -4.
    std::vector<float> buffer = {1, 2, 4, -8};
    const std::array<const float*, 1> in{buffer.data()};
    const std::array<float*, 1> out{buffer.data()};
    ASSERT_TRUE(gain->process(in, out, 4).ok());
    EXPECT_EQ(buffer, (std::vector<float>{0.5f, 1, 2, -4}));

    // One frame over the block size of 256 that make asks for. The buffer holds only 4 samples, so
    // the refusal has to come before any audio is read.
    EXPECT_FALSE(gain->process(in, out, 257).ok());
    // The plugin has one input, so two channels must be refused even though the block length fits.
    const std::array<const float*, 2> twoIn{buffer.data(), buffer.data()};
    EXPECT_FALSE(gain->process(twoIn, out, 4).ok());
}

TEST_F(PluginInstanceTest, DelayReportsItsLengthBeforeItRunsAndDelaysByIt) {
    auto delay = make(kDelay);
    ASSERT_TRUE(delay);
    ASSERT_TRUE(delay->setControl("frames", 3));
    // Asked before any call to process, although the plugin writes its latency only while it runs.
    EXPECT_EQ(delay->latencyFrames(), 3u);
    std::vector<float> input = {1, 2, 3, 4, 5, 6}, output(6);
    const std::array<const float*, 1> in{input.data()};
    const std::array<float*, 1> out{output.data()};
    ASSERT_TRUE(delay->process(in, out, 6).ok());
    // The empty block run for the latency must not shift the audio.
    EXPECT_EQ(output, (std::vector<float>{0, 0, 0, 1, 2, 3}));
}

// Takes a state from one instance through the binary encoding into a second one, and checks all
// three parts: the level port, the run count property and the notes file.
TEST_F(PluginInstanceTest, StateRoundTripsPortsPropertiesAndFiles) {
    auto source = make(kState);
    ASSERT_TRUE(source);
    ASSERT_TRUE(source->setControl("level", 0.25f));
    for (int i = 0; i < 3; ++i) runStereo(*source, 16);
    EXPECT_EQ(source->control("runs"), 3.0f);

    auto captured = source->captureState();
    ASSERT_TRUE(captured.ok()) << captured.error().message;
    // The result holds an optional: a capture can succeed and still have no state to give, hence
    // the two checks and the double dereference.
    ASSERT_TRUE(captured->has_value());
    const PropertyDictionary& state = **captured;
    EXPECT_EQ(std::get<std::string>(state.at(state_keys::kPlugin).value), kState);
    EXPECT_TRUE(state.contains(state_keys::kFiles));

    // Through the binary encoding, as the state travels.
    auto bytes = encodeBinaryPropertyList(state);
    ASSERT_TRUE(bytes.ok());
    auto decoded = decodePropertyList(*bytes);
    ASSERT_TRUE(decoded.ok());
    const auto& dictionary = std::get<PropertyDictionary>(decoded->value);

    // A different rate from the source's, so the state must not depend on the rate it was captured
    // at.
    auto restored = make(kState, 44100);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->restoreState(dictionary), 0);
    EXPECT_EQ(restored->control("level"), 0.25f);
    // The output ports change only when the plugin runs, so a block comes before they are read:
    // the restored count of 3 plus this block gives 4, and notes is 1 only if the file arrived
    // with its text intact.
    const auto left = runStereo(*restored, 4);
    EXPECT_EQ(left, (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));
    EXPECT_EQ(restored->control("runs"), 4.0f);
    EXPECT_EQ(restored->control("notes"), 1.0f);
}

// Each case is a valid state with one thing changed, so the status it gets can come only from that
// change.
TEST_F(PluginInstanceTest, RefusedStatesLeaveThePluginAsItWas) {
    auto instance = make(kState);
    ASSERT_TRUE(instance);
    auto good = instance->captureState();
    ASSERT_TRUE(good.ok() && good->has_value());
    const PropertyDictionary base = **good;

    // Changes a copy, so base stays valid for the next case.
    auto with = [&](auto change) {
        PropertyDictionary state = base;
        change(state);
        return state;
    };
    // Returns a reference into the copy, so that a case can edit a nested property in place.
    auto props = [](PropertyDictionary& s) -> PropertyDictionary& {
        return std::get<PropertyDictionary>(s.at(state_keys::kProperties).value);
    };
    struct Case {
        const char* what;
        PropertyDictionary state;
        int32_t status;
    };
    const std::vector<Case> cases = {
        {"another plugin", with([](auto& s) { s[state_keys::kPlugin] = PropertyValue{std::string(kGain)}; }),
         kStateOfAnotherPlugin},
        {"no plugin", with([](auto& s) { s.erase(state_keys::kPlugin); }), kStateMalformed},
        {"port not a number", with([](auto& s) {
             s[state_keys::kPorts] =
                 PropertyValue{PropertyDictionary{{"level", PropertyValue{std::string("x")}}}};
         }),
         kStateMalformed},
        {"file climbing out", with([](auto& s) {
             s[state_keys::kFiles] =
                 PropertyValue{PropertyDictionary{{"../escape.txt", PropertyValue{PropertyData{1}}}}};
         }),
         kStateMalformed},
        {"property of the wrong type", with([&](auto& s) {
             // The stored bytes stay as they are and only the type name changes. An atom Float is
             // four bytes like an Int, so the size still fits and it is the plugin's own type
             // check that refuses it.
             auto& runs =
                 std::get<PropertyDictionary>(props(s).at("http://kiv.invalid/lv2/state#runs").value);
             runs[state_keys::kType] = PropertyValue{std::string("http://lv2plug.in/ns/ext/atom#Float")};
         }),
         LV2_STATE_ERR_BAD_TYPE},
    };
    // All cases share one instance. The level is set again before each and must read 0.5 after the
    // refusal, so ports may not be applied from a state that is then turned down.
    for (const auto& c : cases) {
        instance->setControl("level", 0.5f);
        EXPECT_EQ(instance->restoreState(c.state), c.status) << c.what;
        EXPECT_EQ(instance->control("level"), 0.5f) << c.what;
    }
    // Had the climbing name been followed from a directory directly inside the temporary one, the
    // file would have landed here.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::temp_directory_path() / "escape.txt"));
}

// The count reaches 2, one block before the change and one after, so the plugin's own state is
// carried over as well as its ports.
TEST_F(PluginInstanceTest, ChangingTheRateKeepsTheSettings) {
    auto instance = make(kState);
    ASSERT_TRUE(instance);
    instance->setControl("level", 2.0f);
    runStereo(*instance, 8);
    ASSERT_TRUE(instance->changeSampleRate(96000).ok());
    EXPECT_EQ(instance->sampleRate(), 96000);
    EXPECT_EQ(instance->control("level"), 2.0f);
    runStereo(*instance, 8);
    EXPECT_EQ(instance->control("runs"), 2.0f);
}

TEST_F(PluginInstanceTest, PluginsWithoutStateOrNeedingMissingFeaturesAreReported) {
    auto noAudio = make("http://kiv.invalid/lv2/basics#no-audio");
    ASSERT_TRUE(noAudio);
    EXPECT_EQ(noAudio->audioInputCount(), 0u);

    const PluginInfo* needy = world_->find("http://kiv.invalid/lv2/basics#needs-feature");
    ASSERT_NE(needy, nullptr);
    // Called directly, because make would record the expected refusal as a test failure.
    auto failed = world_->instantiate(*needy, 48000);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(
        failed.error().message,
        "it needs the host feature http://kiv.invalid/lv2/ns#unavailable, which this host does not provide.");

    // The analyser offers no state interface, which is a successful capture with nothing in it,
    // not an error.
    auto analyser = make("http://kiv.invalid/lv2/basics#analyser");
    ASSERT_TRUE(analyser);
    auto none = analyser->captureState();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}
