/*
 * Gathers the installed audio effects into a list ordered for people to read, and writes that list
 * as JSON. The discovered plugins are filtered by effect type, copied into plain records and then
 * sorted. The sort puts effects with an Apple key after the others, then goes by name, and lets
 * the key settle what is still equal.
 */
#include "kiv/exporter/effects/effect_catalogue.hpp"

#include <algorithm>

#include "kiv/exporter/protocol/effect_key.hpp"

namespace kiv::exporter {

foundation::JsonValue EffectInfo::toJson() const {
    foundation::JsonValue json = foundation::JsonValue::object();
    json.set("key", key);
    json.set("name", name);
    json.set("manufacturer", manufacturer);
    json.set("version", version);
    json.set("hasEditor", hasEditor);
    json.set("outOfProcess", outOfProcess);
    return json;
}

foundation::JsonValue EffectList::toJson() const {
    foundation::JsonValue list = foundation::JsonValue::array();
    for (const auto& effect : effects) list.push(effect.toJson());
    foundation::JsonValue json = foundation::JsonValue::object();
    json.set("effects", std::move(list));
    return json;
}

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
char folded(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int sign(int value) {
    return (value > 0) - (value < 0);
}

}  // namespace

std::vector<EffectInfo> EffectCatalogue::installedEffects() {
    auto world = plugins::PluginWorld::discover();
    return installedEffects(*world);
}

std::vector<EffectInfo> EffectCatalogue::installedEffects(const plugins::PluginWorld& world) {
    std::vector<EffectInfo> effects;
    for (uint32_t type : {EffectKey::kEffectType, EffectKey::kMusicEffectType}) {
        for (const auto& plugin : world.plugins()) {
            if (plugin.key.type != type) continue;
            const EffectKey key{plugin.key.type, plugin.key.subtype, plugin.key.manufacturer};
            // Every plugin here runs inside the exporter's own process.
            effects.push_back({key.description(), plugin.name, plugin.manufacturer, plugin.version,
                               plugin.hasEditor, false});
        }
    }
    // Entries that compare equal, such as two copies with the same name and key, stay in the order
    // they were found.
    std::stable_sort(effects.begin(), effects.end(), listOrder);
    return effects;
}

// Without a manufacturer the name stands alone, so the text never starts with a stray space.
std::string EffectCatalogue::displayName(const plugins::PluginInfo& plugin) {
    return plugin.manufacturer.empty() ? plugin.name : plugin.manufacturer + " " + plugin.name;
}

// Negative means a comes first. "Reverb 2" comes before "Reverb 10", since the digit runs compare
// as 2 and 10 rather than character by character.
int EffectCatalogue::compareNamesForPeople(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    int caseOrder = 0;  // the first difference in case alone, lower case first; decides only a tie
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && isDigit(a[ie])) ++ie;
            while (je < b.size() && isDigit(b[je])) ++je;
            // Leading zeros go but one digit stays, so "007" becomes "7" and "000" becomes "0".
            // The longer run is then the larger number, and runs of equal length compare as text;
            // nothing is converted, so a long run cannot overflow.
            std::string_view da = a.substr(i, ie - i), db = b.substr(j, je - j);
            while (da.size() > 1 && da.front() == '0') da.remove_prefix(1);
            while (db.size() > 1 && db.front() == '0') db.remove_prefix(1);
            if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
            if (int c = da.compare(db); c != 0) return sign(c);
            i = ie;
            j = je;
            continue;
        }
        // Unsigned, so that bytes above 127 sort after the ASCII letters even where char is
        // signed.
        const auto ca = static_cast<unsigned char>(folded(a[i]));
        const auto cb = static_cast<unsigned char>(folded(b[j]));
        if (ca != cb) return ca < cb ? -1 : 1;
        if (caseOrder == 0 && a[i] != b[j]) caseOrder = (a[i] >= 'a' && a[i] <= 'z') ? -1 : 1;
        ++i;
        ++j;
    }
    // A name that is the beginning of the other comes first, whatever the case: "Comp" precedes
    // "comp 2", although lower case would win a tie.
    if (i < a.size() || j < b.size()) return i < a.size() ? 1 : -1;
    return caseOrder;
}

// A key that cannot be parsed counts as not Apple. Equal entries give false in both directions,
// which the sort needs.
bool EffectCatalogue::listOrder(const EffectInfo& a, const EffectInfo& b) {
    auto isApple = [](const EffectInfo& info) {
        const auto key = EffectKey::fromString(info.key);
        return key && key->isApple();
    };
    const bool appleA = isApple(a);
    const bool appleB = isApple(b);
    if (appleA != appleB) return !appleA;
    if (const int names = compareNamesForPeople(a.name, b.name); names != 0) return names < 0;
    return a.key < b.key;
}

}  // namespace kiv::exporter
