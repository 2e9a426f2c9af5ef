/*
 * Checks how plugin URIs and maker names become four-character key codes. Some tests call
 * derivedCode directly, while others hand lists of seeds to assignKeys and compare the keys with
 * what derivedCode gives. The collision test needs two URIs that share a code, and a search at run
 * time supplies them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "kiv/foundation/fourcc.hpp"
#include "kiv/plugins/plugin_key.hpp"

using namespace kiv::plugins;

namespace {

bool printable(uint32_t code) {
    // Goes from the highest byte down; a single byte outside a-z and 0-9 fails the code, so
    // capitals, spaces and zero bytes are refused.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<uint8_t>(code >> shift);
        if (!((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9'))) return false;
    }
    return true;
}

// Two URIs whose first derived subtype is the same, found by search so the test does not depend
// on a hand-picked pair.
std::pair<std::string, std::string> collidingUris() {
    std::map<uint32_t, std::string> seen;
    for (int i = 0;; ++i) {
        std::string uri = "urn:kiv:collide:" + std::to_string(i);
        // When the code is already present, emplace leaves the map alone and it->second is still
        // the earlier URI. The loop has no limit of its own, but four letters or digits allow only
        // 36^4 = 1679616 codes, so a repeat must come.
        auto [it, inserted] = seen.emplace(derivedCode(uri), uri);
        if (!inserted) return {it->second, uri};
    }
}

}  // namespace

TEST(PluginKey, DerivedCodesArePrintableAndStable) {
    for (const char* text : {"", "http://kiv.invalid/lv2/basics#gain", "KIV Test Plugins", "urn:x"}) {
        const uint32_t code = derivedCode(text);
        EXPECT_TRUE(printable(code)) << text;
        EXPECT_EQ(code, derivedCode(text));
        EXPECT_NE(code, derivedCode(text, 1));
        EXPECT_EQ(kiv::foundation::fourCharCodeText(code).size(), 4u);
    }
}

TEST(PluginKey, CollisionsMoveTheLaterUriWhateverTheOrderGiven) {
    const auto [first, second] = collidingUris();
    // Compares text, not numbers: a URI ending in 1000 sorts before one ending in 999. The
    // expectations below give the plain code to the URI that sorts first.
    ASSERT_LT(first, second);
    const std::vector<KeySeed> forward = {{first, kEffectType, "maker"}, {second, kEffectType, "maker"}};
    const std::vector<KeySeed> backward = {forward[1], forward[0]};

    const auto keysForward = assignKeys(forward);
    const auto keysBackward = assignKeys(backward);
    EXPECT_EQ(keysForward[0].subtype, derivedCode(first));
    EXPECT_EQ(keysForward[1].subtype, derivedCode(second, 1));
    EXPECT_NE(keysForward[0], keysForward[1]);
    EXPECT_EQ(keysForward[0], keysBackward[1]);
    EXPECT_EQ(keysForward[1], keysBackward[0]);

    // Another maker or another type gives another key, so nothing needs to move.
    const auto apart =
        assignKeys(std::vector<KeySeed>{{first, kEffectType, "maker"}, {second, kEffectType, "other"}});
    EXPECT_EQ(apart[1].subtype, derivedCode(second));
}

TEST(PluginKey, ManufacturerAvoidsTheReservedCode) {
    std::vector<KeySeed> seeds;
    for (int i = 0; i < 200; ++i)
        seeds.push_back({"urn:p:" + std::to_string(i), kEffectType, "m" + std::to_string(i)});
    for (const auto& key : assignKeys(seeds)) {
        EXPECT_NE(key.manufacturer, kReservedManufacturer);
        EXPECT_TRUE(key.isEffect());
    }
}
