/*
 * Pins down how effects are ordered, named and written as JSON. The sort test feeds shuffled
 * entries through the catalogue's comparator, using the version field as a label to tell entries
 * apart. The JSON test writes a list and reads it back with the shared reader, then drops one key
 * at a time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "../support/result_readers.hpp"
#include "kiv/exporter/effects/effect_catalogue.hpp"
#include "kiv/foundation/json.hpp"

namespace kiv::exporter {
namespace {

EffectInfo effect(std::string key, std::string name, std::string version = "1.0") {
    return EffectInfo{std::move(key), std::move(name), "Maker", std::move(version), false, false};
}

// The stable sort keeps entries that compare equal in input order, so echo-a must stay ahead of
// echo-a-second, which has the same key and name.
std::vector<std::string> sortedVersions(std::vector<EffectInfo> list) {
    std::stable_sort(list.begin(), list.end(), EffectCatalogue::listOrder);
    std::vector<std::string> versions;
    for (const auto& e : list) versions.push_back(e.version);
    return versions;
}

// Manufacturer appl sorts last whatever the name: Zeta from othr precedes Alpha from appl. A key
// that does not parse counts as another maker, so its Alpha leads the list.
TEST(EffectCatalogueTest, OtherMakersComeFirstThenNamesThenKeys) {
    const std::vector<EffectInfo> list = {
        effect("aufx/aaaa/appl", "Alpha", "appl-alpha"), effect("aumf/zzzz/othr", "Zeta", "other-zeta"),
        effect("aufx/bbbb/appl", "Beta", "appl-beta"),   effect("aufx/dly2/xxxx", "delay 10", "delay-10"),
        effect("aufx/dly1/xxxx", "Delay 2", "delay-2"),  effect("aufx/same/bbbb", "Echo", "echo-b"),
        effect("aufx/same/aaaa", "Echo", "echo-a"),      effect("aufx/same/aaaa", "Echo", "echo-a-second"),
        effect("not a key", "Alpha", "unparsable"),
    };
    EXPECT_EQ(sortedVersions(list),
              (std::vector<std::string>{"unparsable", "delay-2", "delay-10", "echo-a", "echo-a-second",
                                        "echo-b", "other-zeta", "appl-alpha", "appl-beta"}));
}

TEST(EffectCatalogueTest, NamesCompareForPeople) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Digit runs compare by value, so 2 comes before 10 and 007 equals 7. Letter case matters only
    // as a tie-break, with lower case first.
    for (const Case& c : {Case{"Delay 2", "Delay 10", -1}, Case{"alpha", "Beta", -1},
                          Case{"Beta", "alpha", 1}, Case{"echo", "Echo", -1}, Case{"Echo", "Echo", 0},
                          Case{"Echo", "Echo 1", -1}, Case{"Track 007", "Track 7", 0}}) {
        EXPECT_EQ(EffectCatalogue::compareNamesForPeople(c.a, c.b), c.expected) << c.a << " / " << c.b;
    }
}

TEST(EffectCatalogueTest, DisplayNameLeavesOutAnEmptyMaker) {
    plugins::PluginInfo info;
    info.name = "Echo";
    EXPECT_EQ(EffectCatalogue::displayName(info), "Echo");
    info.manufacturer = "Maker";
    EXPECT_EQ(EffectCatalogue::displayName(info), "Maker Echo");
}

TEST(EffectCatalogueTest, EffectInfoJsonRoundTripsAndNeedsAllKeys) {
    // The empty manufacturer still has to be written, because the reader rejects an object without
    // that key.
    const EffectInfo info{"aufx/abcd/efgh", "Echo", "", "0.1", true, false};
    EffectList list{{info}};
    auto text = foundation::writeJson(list.toJson(), {});
    ASSERT_TRUE(text.ok());
    auto parsed = nlohmann::json::parse(*text);
    ASSERT_TRUE(parsed.contains("effects"));
    ASSERT_EQ(parsed["effects"].size(), 1u);
    EXPECT_EQ(readEffectInfo(parsed["effects"][0]), info);
    for (const char* key : {"key", "name", "manufacturer", "version", "hasEditor", "outOfProcess"}) {
        auto missing = parsed["effects"][0];
        missing.erase(key);
        EXPECT_FALSE(readEffectInfo(missing).has_value()) << key;
    }
}

}  // namespace
}  // namespace kiv::exporter
