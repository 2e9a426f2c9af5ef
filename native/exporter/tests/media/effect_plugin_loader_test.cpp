/*
 * Checks how installed LV2 plugins are listed, loaded and given back their saved settings, using
 * the test bundles as the only source. The fixture sets the search path before each test. Most
 * tests then go from a plugin's name to its catalogue key, from the key to a checked reference,
 * and from there to a loaded unit. Saved state travels as base64 text: it is captured from one
 * unit, carried in a reference and applied while another is loaded. Failure sentences are compared
 * whole, so changing their wording breaks these tests.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "kiv/exporter/effects/effect_catalogue.hpp"
#include "kiv/exporter/effects/plugin_loader.hpp"
#include "kiv/exporter/effects/plugin_state.hpp"
#include "kiv/foundation/base64.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::exporter {
namespace {

// Points plugin discovery at the test bundles the plugins module builds.
class EffectPluginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto bundles = testsupport::testPluginBundles();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing bundle folder
        // is reported with its path instead of as a wrong catalogue.
        ASSERT_TRUE(std::filesystem::is_directory(bundles)) << bundles;
        // The final 1 overwrites an inherited value, which keeps plugins installed on the machine
        // out of the exact list expected below. The variable is not put back and stays set for the
        // rest of the process.
        setenv("LV2_PATH", bundles.c_str(), 1);
    }

    // Returns the key of the first effect with this name. A missing name is recorded as a
    // non-fatal failure, because the fatal assertions cannot be used in a function that returns a
    // value, so the calling test carries on.
    static std::string keyOf(const std::string& name) {
        for (const auto& effect : EffectCatalogue::installedEffects()) {
            if (effect.name == name) return effect.key;
        }
        ADD_FAILURE() << "no effect named " << name;
        return {};
    }

    // Builds the reference through the same wire check a request passes, so a test using it also
    // shows that the key and state are well formed. An absent state means the plugin is loaded
    // without saved settings.
    static EffectReference reference(const std::string& key, std::optional<std::string> state = {}) {
        auto checked = EffectReference::fromWire(WireEffect{key, std::move(state)}, "effect");
        EXPECT_TRUE(checked.ok()) << checked.error().message;
        return checked.ok() ? checked.value() : EffectReference{};
    }

    // The error is read only when the load failed. A load that succeeds is recorded as a failure
    // here and gives an empty text.
    static std::string failureText(const EffectReference& ref) {
        auto loaded = PluginLoader::load(ref);
        EXPECT_FALSE(loaded.ok());
        return loaded.ok() ? std::string() : describe(loaded.error());
    }

    // Runs one block of constant input and drops the output: callers want only what processing
    // changes inside the unit.
    static void runStereo(plugins::PluginInstance& unit, uint32_t frames) {
        std::vector<float> a(frames, 1.0f), b(frames, 1.0f), c(frames), d(frames);
        const std::array<const float*, 2> in{a.data(), b.data()};
        const std::array<float*, 2> out{c.data(), d.data()};
        ASSERT_TRUE(unit.process(in, out, frames).ok());
    }
};

TEST_F(EffectPluginTest, CatalogueListsEffectsInFixedOrderWithKeysThatLoadTheSamePlugin) {
    const auto first = EffectCatalogue::installedEffects();
    std::vector<std::string> names;
    for (const auto& effect : first) names.push_back(effect.name);
    // Instruments and analysers are not effects and stay out.
    EXPECT_EQ(names, (std::vector<std::string>{"Test Delay", "Test Editor", "Test Gain", "Test MIDI Gain",
                                               "Test Needs Feature", "Test No Audio", "Test State"}));
    EXPECT_EQ(EffectCatalogue::installedEffects(), first);

    for (const auto& effect : first) {
        const auto key = EffectKey::fromString(effect.key);
        ASSERT_TRUE(key.has_value()) << effect.key;
        // Parsing a key and writing it out again must give the same text, since the text is what a
        // reference carries.
        EXPECT_EQ(key->description(), effect.key);
        EXPECT_FALSE(effect.outOfProcess);
        // This one is listed although it cannot be loaded; its failure sentence is checked in
        // LoadFailuresHaveTheirTexts.
        if (effect.name == "Test Needs Feature") continue;
        auto loaded = PluginLoader::load(EffectReference{*key, std::nullopt});
        ASSERT_TRUE(loaded.ok()) << describe(loaded.error());
        EXPECT_EQ(loaded->name, effect.name);
        EXPECT_EQ(loaded->displayName, effect.manufacturer + " " + effect.name);
    }
    const auto editor =
        std::find_if(first.begin(), first.end(), [](auto& e) { return e.name == "Test Editor"; });
    ASSERT_NE(editor, first.end());
    EXPECT_TRUE(editor->hasEditor);
    EXPECT_EQ(editor->manufacturer, "KIV Editors");
    // Five characters cover the type code and its slash. In Audio Unit terms aufx is an effect,
    // and aumf, expected further down, is an effect that also takes MIDI.
    EXPECT_EQ(editor->key.substr(0, 5), "aufx/");
    const auto midi =
        std::find_if(first.begin(), first.end(), [](auto& e) { return e.name == "Test MIDI Gain"; });
    EXPECT_EQ(midi->key.substr(0, 5), "aumf/");
}

TEST_F(EffectPluginTest, SavedStateRoundTripsThroughTheRequestForm) {
    const std::string key = keyOf("Test State");
    auto original = PluginLoader::load(reference(key));
    ASSERT_TRUE(original.ok()) << describe(original.error());
    // 0.25 is exact in binary floating point, so the restored value can be compared with plain
    // equality.
    ASSERT_TRUE(original->unit->setControl("level", 0.25f));
    runStereo(*original->unit, 32);
    runStereo(*original->unit, 32);

    auto captured = PluginState::capture(*original->unit);
    ASSERT_TRUE(captured.ok()) << captured.error().message;
    // The result holds an optional: ok without a value would mean there was nothing to save. Both
    // layers are checked before the double dereference below.
    ASSERT_TRUE(captured->has_value());

    auto restored = PluginLoader::load(reference(key, **captured));
    ASSERT_TRUE(restored.ok()) << describe(restored.error());
    EXPECT_EQ(restored->unit->control("level"), 0.25f);
    // The property saved beside the ports (blocks run so far) came back too.
    ASSERT_TRUE(restored->unit->changeSampleRate(44100).ok());
    runStereo(*restored->unit, 32);
    // Two blocks ran before the capture and one after the restore, so 2 + 1 = 3. A count that was
    // not restored would read 1.
    EXPECT_EQ(restored->unit->control("runs"), 3.0f);
}

TEST_F(EffectPluginTest, LoadFailuresHaveTheirTexts) {
    EXPECT_EQ(failureText(reference("aufx/zzzz/zzzz")), "No installed audio effect matches aufx/zzzz/zzzz.");
    EXPECT_EQ(failureText(reference(keyOf("Test Needs Feature"))),
              "KIV Test Plugins Test Needs Feature failed to load: it needs the host feature "
              "http://kiv.invalid/lv2/ns#unavailable, which this host does not provide.");

    auto stateful = PluginLoader::load(reference(keyOf("Test State")));
    ASSERT_TRUE(stateful.ok());
    auto captured = PluginState::capture(*stateful->unit);
    ASSERT_TRUE(captured.ok() && captured->has_value());
    // A state is restored only into the plugin it was saved from.
    EXPECT_EQ(failureText(reference(keyOf("Test Gain"), **captured)),
              "KIV Test Plugins Test Gain did not accept its saved settings (error -2).");

    // A state the plugin itself refuses reports the plugin's status.
    auto bytes = foundation::base64Decode(**captured);
    auto dictionary = PluginState::dictionary(*bytes, "state");
    ASSERT_TRUE(dictionary.ok());
    // Both references point into `dictionary`, so the change made through `runs` ends up in what
    // encode writes.
    auto& properties = std::get<plugins::PropertyDictionary>(dictionary->at("properties").value);
    auto& runs =
        std::get<plugins::PropertyDictionary>(properties.at("http://kiv.invalid/lv2/state#runs").value);
    // Only the declared type changes. The state still belongs to this plugin, so it gets as far as
    // the plugin's own restore and fails with 2, not with the -2 of a state from another plugin.
    runs["type"] = plugins::PropertyValue{std::string("http://lv2plug.in/ns/ext/atom#Double")};
    auto tampered = PluginState::encode(*dictionary);
    ASSERT_TRUE(tampered.ok());
    EXPECT_EQ(failureText(reference(keyOf("Test State"), *tampered)),
              "KIV Test Plugins Test State did not accept its saved settings (error 2).");

    // Bytes that never passed the request check fail the dictionary read of apply.
    const std::vector<uint8_t> notAPlist = {1, 2, 3};
    auto applied = PluginState::apply(notAPlist, *stateful->unit, stateful->displayName);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(describe(applied.error()), "state is not an Audio Unit state (a property-list dictionary).");
}

TEST_F(EffectPluginTest, PluginWithoutSettingsCapturesNone) {
    // Every test effect has an input control; the analyser has neither controls to set nor saved state.
    auto world = plugins::PluginWorld::discover();
    // Looked up by URI in the plugin world, because the catalogue leaves analysers out and keyOf
    // would not find it.
    const auto* analyser = world->find("http://kiv.invalid/lv2/basics#analyser");
    ASSERT_NE(analyser, nullptr);
    auto unit = world->instantiate(*analyser, 48000);
    ASSERT_TRUE(unit.ok());
    auto captured = PluginState::capture(*unit.value());
    ASSERT_TRUE(captured.ok());
    EXPECT_FALSE(captured->has_value());
}

}  // namespace
}  // namespace kiv::exporter
