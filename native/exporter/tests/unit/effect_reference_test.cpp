/*
 * Checks how an effect sent as a text key and optional base64 state becomes a validated reference,
 * and what each failure says. Validation goes from key syntax to effect type, then base64, then
 * property-list shape, and stops at the first failure. The caller supplies the field name that
 * starts the message, so the same checks serve a single effect and a chain entry. Message texts
 * are compared exactly, so rewording one means changing the tables here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kiv/exporter/effects/effect_reference.hpp"
#include "kiv/exporter/effects/plugin_error.hpp"
#include "kiv/exporter/effects/plugin_state.hpp"
#include "kiv/foundation/base64.hpp"
#include "kiv/plugins/property_list.hpp"

namespace kiv::exporter {
namespace {

std::string base64Of(const std::vector<uint8_t>& bytes) {
    return foundation::base64Encode(std::span(bytes));
}

// A non-void helper cannot use ASSERT, which returns without a value, so a failed encode is
// recorded and an empty vector is returned.
std::vector<uint8_t> binaryPlist(const plugins::PropertyDictionary& dictionary) {
    auto bytes = plugins::encodeBinaryPropertyList(dictionary);
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? bytes.value() : std::vector<uint8_t>{};
}

const std::string kArrayPlistXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
    "version=\"1.0\"><array><integer>1</integer></array></plist>\n";
const std::string kDictPlistXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
    "version=\"1.0\"><dict><key>a</key><real>0.5</real></dict>"
    "</plist>\n";

TEST(EffectReferenceTest, ChecksKeyThenStateInOrder) {
    const std::string dictText =
        base64Of(binaryPlist({{"plugin", plugins::PropertyValue{std::string("x")}}}));
    // The break falls between two four-character base64 groups, so the remaining text is intact
    // and only a decoder that refuses whitespace rejects it.
    std::string withLineBreak = dictText;
    withLineBreak.insert(4, "\n");
    struct Case {
        std::string key;
        std::optional<std::string> state;
        std::string field;
        std::string message;  // empty: accepted
    };
    // A malformed key is quoted as sent, but a well-formed key of the wrong type is printed in its
    // normal form: 0x61756D75 appears as aumu. That row also carries the bad state @@@, which
    // shows the key being judged first. XML holding an array and plain bytes such as hello share
    // one message, while XML and binary dictionaries both pass.
    const std::vector<Case> cases = {
        {"aufx/nbeq", std::nullopt, "effect",
         "effect.key \"aufx/nbeq\" is not three four-character codes, type/subtype/manufacturer, like "
         "\"aufx/nbeq/appl\"."},
        {"aufx/nbeq", std::nullopt, "chain[2]",
         "chain[2].key \"aufx/nbeq\" is not three four-character codes, type/subtype/manufacturer, like "
         "\"aufx/nbeq/appl\"."},
        {"aumu/abcd/efgh", std::nullopt, "effect",
         "effect.key aumu/abcd/efgh is not an audio effect; only aufx and aumf units can be used."},
        {"0x61756D75/abcd/efgh", "@@@", "chain[0]",
         "chain[0].key aumu/abcd/efgh is not an audio effect; only aufx and aumf units can be used."},
        {"aufx/abcd/efgh", "not base64!", "effect", "effect.state is not valid base64."},
        {"aufx/abcd/efgh", withLineBreak, "effect", "effect.state is not valid base64."},
        {"aufx/abcd/efgh", foundation::base64Encode(kArrayPlistXml), "chain[1]",
         "chain[1].state is not an Audio Unit state (a property-list dictionary)."},
        {"aufx/abcd/efgh", foundation::base64Encode(std::string_view("hello")), "effect",
         "effect.state is not an Audio Unit state (a property-list dictionary)."},
        {"aumf/abcd/efgh", dictText, "effect", ""},
        {"aufx/abcd/efgh", foundation::base64Encode(kDictPlistXml), "effect", ""},
        {"aufx/abcd/efgh", std::string(), "effect", ""},
        {"aufx/abcd/efgh", std::nullopt, "effect", ""},
    };
    for (const auto& c : cases) {
        auto reference = EffectReference::fromWire(WireEffect{c.key, c.state}, c.field);
        if (c.message.empty()) {
            ASSERT_TRUE(reference.ok()) << c.key << ": " << reference.error().message;
            // The state is kept exactly as sent, never re-encoded; an empty text is no state.
            if (c.state && !c.state->empty()) {
                // The XML dictionary would expose a conversion here, because rewriting it as a
                // binary list would change the bytes.
                EXPECT_EQ(reference->state, foundation::base64Decode(*c.state));
            } else {
                EXPECT_FALSE(reference->state.has_value());
            }
        } else {
            ASSERT_FALSE(reference.ok()) << c.key;
            EXPECT_EQ(reference.error().message, c.message);
        }
    }
}

// Here the field is the bare word state, so nothing precedes it in the message; the helpers use
// the name as given.
TEST(EffectReferenceTest, StateHelpersNameTheirField) {
    auto notBase64 = PluginState::dataFromBase64("%%", "state");
    ASSERT_FALSE(notBase64.ok());
    EXPECT_EQ(notBase64.error().message, "state is not valid base64.");
    const std::string array = kArrayPlistXml;
    auto notDictionary = PluginState::dictionary(
        std::span(reinterpret_cast<const uint8_t*>(array.data()), array.size()), "state");
    ASSERT_FALSE(notDictionary.ok());
    EXPECT_EQ(notDictionary.error().message,
              "state is not an Audio Unit state (a property-list dictionary).");

    // encode writes a binary property list on one base64 line that reads back as the same dictionary.
    const plugins::PropertyDictionary dictionary{{"k", plugins::PropertyValue{int64_t{3}}}};
    auto text = PluginState::encode(dictionary);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->find('\n'), std::string::npos);
    auto bytes = PluginState::dataFromBase64(*text, "state");
    ASSERT_TRUE(bytes.ok());
    // Binary property lists start with the bytes bplist, which tells this output from XML.
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 6), "bplist");
    auto back = PluginState::dictionary(*bytes, "state");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), dictionary);
}

TEST(PluginErrorTest, DescriptionsAreTheFixedSentences) {
    // The subtype 0x6E626571 is nbeq in ASCII, and the message prints the key as text.
    const EffectKey key{EffectKey::kEffectType, 0x6E626571, EffectKey::kAppleManufacturer};
    struct Case {
        PluginError error;
        std::string text;
    };
    // The sample rate loses its fraction, so 44100.9 prints as 44100. Only a count of 1 takes the
    // singular channel; 0 is plural. Error codes keep their sign.
    const std::vector<Case> cases = {
        {PluginError::notInstalled(key), "No installed audio effect matches aufx/nbeq/appl."},
        {PluginError::failedToLoad("Maker Echo", "it broke."), "Maker Echo failed to load: it broke."},
        {PluginError::stateRejected("Maker Echo", -50),
         "Maker Echo did not accept its saved settings (error -50)."},
        {PluginError::stateRejected("Echo", 2), "Echo did not accept its saved settings (error 2)."},
        {PluginError::unsupportedFormat("Echo", 1, 44100.9, "no."),
         "Echo cannot process 1 channel at 44100 Hz: no."},
        {PluginError::unsupportedFormat("Echo", 0, 48000, "no."),
         "Echo cannot process 0 channels at 48000 Hz: no."},
        {PluginError::unsupportedFormat("Echo", 6, 96000, "no."),
         "Echo cannot process 6 channels at 96000 Hz: no."},
        {PluginError::noAudioBus("Echo"), "Echo has no audio input and output to process through."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.description(), c.text);
    // A load error can be built from a validation error or a plugin error, and describe returns
    // the text of whichever it holds.
    EXPECT_EQ(describe(PluginLoadError{ValidationError{"state is bad."}}), "state is bad.");
    EXPECT_EQ(describe(PluginLoadError{PluginError::noAudioBus("E")}),
              "E has no audio input and output to process through.");
}

}  // namespace
}  // namespace kiv::exporter
