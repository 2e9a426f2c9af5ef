#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kiv/plugins/plugin_instance.hpp"

using namespace kiv::plugins;

namespace {

#define SWH "http://plugin.org.uk/swh-plugins/"

// Discovery over the system's own plugin folders, as a user's machine has them, with the test
// bundles' LV2_PATH set aside for the duration.
class SystemPluginsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* path = std::getenv("LV2_PATH")) saved_ = path;
        unsetenv("LV2_PATH");
        world_ = PluginWorld::discover();
    }
    void TearDown() override {
        if (saved_) setenv("LV2_PATH", saved_->c_str(), 1);
    }

    std::optional<std::string> saved_;
    std::shared_ptr<PluginWorld> world_;
};

}  // namespace

// A sweep over Debian's plugin set (swh-lv2) when it is installed: every effect with one or two
// audio inputs and as many outputs instantiates with our features, runs noise without producing
// non-finite samples, and takes its own saved settings back in a fresh instance.
TEST_F(SystemPluginsTest, InstalledEffectsRunAndTakeTheirSettingsBack) {
    // Plugins with faults of their own that the address and leak checkers of this build stop on: a
    // bad free in cleanup, and memory their cleanup never frees.
    const std::set<std::string> faulty = {SWH "hermesFilter", SWH "dj_eq_mono", SWH "dj_eq",
                                          SWH "fastLookaheadLimiter", SWH "vynil"};
    std::vector<const PluginInfo*> effects;
    for (const auto& info : world_->plugins()) {
        if (info.uri.starts_with(SWH) && !faulty.contains(info.uri) && info.key.isEffect() &&
            info.audioInputs >= 1 && info.audioInputs <= 2 && info.audioInputs == info.audioOutputs) {
            effects.push_back(&info);
        }
    }
    if (effects.empty()) GTEST_SKIP() << "swh-lv2 is not installed";

    constexpr uint32_t kFrames = 512;
    std::vector<std::vector<float>> in(2, std::vector<float>(kFrames)), out(2, std::vector<float>(kFrames));
    uint32_t seed = 1;
    for (auto& channel : in) {
        for (float& sample : channel) {
            seed = seed * 1664525u + 1013904223u;
            sample = float(seed >> 8) / float(1u << 24) - 0.5f;
        }
    }
    size_t ran = 0;
    for (const PluginInfo* info : effects) {
        SCOPED_TRACE(info->uri);
        auto instance = world_->instantiate(*info, 48000, kFrames);
        if (!instance) {
            // A plugin may need a feature we do not offer; it must say so as a sentence, not crash.
            EXPECT_FALSE(instance.error().message.empty());
            continue;
        }
        PluginInstance& unit = *instance.value();
        std::vector<const float*> ins;
        std::vector<float*> outs;
        for (uint32_t c = 0; c < unit.audioInputCount(); ++c) ins.push_back(in[c].data());
        for (uint32_t c = 0; c < unit.audioOutputCount(); ++c) outs.push_back(out[c].data());
        (void)unit.latencyFrames();
        ASSERT_TRUE(unit.process(ins, outs, kFrames).ok());
        for (float* channel : outs) {
            for (uint32_t i = 0; i < kFrames; ++i) ASSERT_TRUE(std::isfinite(channel[i])) << "frame " << i;
        }
        auto state = unit.captureState();
        ASSERT_TRUE(state.ok()) << state.error().message;
        if (state->has_value()) {
            auto fresh = world_->instantiate(*info, 44100, kFrames);
            ASSERT_TRUE(fresh.ok());
            EXPECT_EQ(fresh.value()->restoreState(**state), 0);
            for (const auto& control : unit.controls()) {
                if (control.isOutput) continue;
                EXPECT_EQ(fresh.value()->control(control.symbol), unit.control(control.symbol));
            }
        }
        ++ran;
    }
    EXPECT_GT(ran, effects.size() / 2);
}
