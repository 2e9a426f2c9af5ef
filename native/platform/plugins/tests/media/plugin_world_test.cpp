/*
 * Discovers the plugins on LV2_PATH and checks what the world records about them: type, name,
 * editor, port counts, version and the key that identifies each one. Lookups by key and by URI
 * must lead to the same entry. A second discovery must give the same keys in the same order, since
 * a key is of use for finding a plugin again only if it does not change between runs.
 */
#include <gtest/gtest.h>

#include <map>

#include "kiv/foundation/fourcc.hpp"
#include "kiv/plugins/plugin_world.hpp"

using namespace kiv::plugins;

namespace {
const char* const kBasics = "http://kiv.invalid/lv2/basics#";

// Turns a type code into its characters, so a failed comparison prints readable text instead of
// two large numbers.
std::string text(uint32_t code) {
    return kiv::foundation::fourCharCodeText(code);
}
}  // namespace

TEST(PluginWorld, DiscoversTheTestBundlesWithTypesAndFacts) {
    auto world = PluginWorld::discover();
    std::map<std::string, const PluginInfo*> byUri;
    // The map points into the world's own list, so it may be used only while world is alive.
    for (const auto& info : world->plugins()) byUri[info.uri] = &info;
    // Nine are seven from the basics bundle plus the state and editor plugins. The table below
    // leaves out needs-feature, so it has eight rows.
    ASSERT_EQ(byUri.size(), 9u) << "LV2_PATH must point at the test bundles only";

    struct Case {
        std::string uri;
        uint32_t type;
        const char* name;
        bool hasEditor;
    };
    const std::vector<Case> cases = {
        {std::string(kBasics) + "gain", kEffectType, "Test Gain", false},
        {std::string(kBasics) + "delay", kEffectType, "Test Delay", false},
        {std::string(kBasics) + "midi-gain", kMusicEffectType, "Test MIDI Gain", false},
        {std::string(kBasics) + "tone", kInstrumentType, "Test Tone", false},
        {std::string(kBasics) + "analyser", kAnalyserType, "Test Analyser", false},
        {std::string(kBasics) + "no-audio", kEffectType, "Test No Audio", false},
        {"http://kiv.invalid/lv2/state", kEffectType, "Test State", false},
        {"http://kiv.invalid/lv2/editor", kEffectType, "Test Editor", true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(byUri.contains(c.uri)) << c.uri;
        const PluginInfo& info = *byUri[c.uri];
        EXPECT_EQ(text(info.key.type), text(c.type)) << c.uri;
        EXPECT_EQ(info.name, c.name);
        EXPECT_EQ(info.hasEditor, c.hasEditor) << c.uri;
        // The subtype comes from the URI alone, so renaming a plugin does not change its key.
        EXPECT_EQ(info.key.subtype, derivedCode(c.uri)) << c.uri;
        // Compares addresses: both lookups must return the listed entry itself, not an equal copy.
        EXPECT_EQ(world->find(info.key), &info);
        EXPECT_EQ(world->find(c.uri), &info);
    }

    const PluginInfo& gain = *byUri[std::string(kBasics) + "gain"];
    EXPECT_EQ(gain.manufacturer, "KIV Test Plugins");
    EXPECT_EQ(gain.version, "2.1");
    // The maker's code is derived from the project's URI, while the manufacturer text shown is a
    // name.
    EXPECT_EQ(gain.key.manufacturer, derivedCode("http://kiv.invalid/lv2/project"));
    EXPECT_EQ(gain.audioInputs, 1u);
    EXPECT_EQ(gain.audioOutputs, 1u);
    // Without a project the author names the maker.
    const PluginInfo& editor = *byUri["http://kiv.invalid/lv2/editor"];
    EXPECT_EQ(editor.key.manufacturer, derivedCode("KIV Editors"));
    EXPECT_EQ(editor.version, "");
    EXPECT_EQ(byUri["http://kiv.invalid/lv2/state"]->audioOutputs, 2u);
}

TEST(PluginWorld, KeysAreTheSameOnASecondDiscovery) {
    auto first = PluginWorld::discover();
    auto second = PluginWorld::discover();
    ASSERT_EQ(first->plugins().size(), second->plugins().size());
    // Compares entry by entry, so the order must match too; the size check above keeps the index
    // within both lists.
    for (size_t i = 0; i < first->plugins().size(); ++i) {
        EXPECT_EQ(first->plugins()[i].uri, second->plugins()[i].uri);
        EXPECT_EQ(first->plugins()[i].key, second->plugins()[i].key);
    }
}
