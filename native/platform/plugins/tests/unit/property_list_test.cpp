#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/plugins/property_list.hpp"

using namespace kiv::plugins;

namespace {
std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
}  // namespace

TEST(PropertyList, BinaryRoundTripKeepsEveryKind) {
    PropertyDictionary inner{{"n", PropertyValue{int64_t{-7}}}};
    PropertyDictionary dictionary{
        {"flag", PropertyValue{true}},
        {"count", PropertyValue{int64_t{123456789012}}},
        {"negative", PropertyValue{int64_t{-1}}},
        {"real", PropertyValue{0.25}},
        {"text", PropertyValue{std::string("caf\xc3\xa9")}},
        {"data", PropertyValue{PropertyData{0, 1, 2, 255}}},
        {"empty", PropertyValue{PropertyData{}}},
        {"list", PropertyValue{PropertyArray{PropertyValue{1.5}, PropertyValue{std::string("x")}}}},
        {"inner", PropertyValue{inner}},
    };
    auto bytes = encodeBinaryPropertyList(dictionary);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message;
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");
    auto decoded = decodePropertyList(*bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(decoded->value, PropertyValue{dictionary}.value);
}

TEST(PropertyList, ReadsXmlAndRefusesOtherBytes) {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<plist version=\"1.0\"><array><string>a</string><integer>3</integer></array></plist>\n";
    auto decoded = decodePropertyList(bytesOf(xml));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    const auto* array = std::get_if<PropertyArray>(&decoded->value);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->size(), 2u);

    for (const std::string& bad : {std::string(), std::string("hello"), std::string("bplist00\x01\x02", 10),
                                   std::string("<plist><dict><key>a</key></plist>")}) {
        EXPECT_FALSE(decodePropertyList(bytesOf(bad)).ok()) << bad;
    }
}

// A text holding a NUL would stop the process inside the property-list library; it is refused first.
TEST(PropertyList, TextsWithNulAreRefusedInEitherFormat) {
    auto bytes = encodeBinaryPropertyList({{"key", PropertyValue{std::string("zq")}}});
    ASSERT_TRUE(bytes.ok());
    std::string binary(bytes->begin(), bytes->end());
    const auto at = binary.find("\x52zq");
    ASSERT_NE(at, std::string::npos);
    ASSERT_TRUE(decodePropertyList(bytesOf(binary)).ok());
    binary[at + 2] = '\0';
    EXPECT_FALSE(decodePropertyList(bytesOf(binary)).ok());

    const std::string head = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>k</key><string>a";
    const std::string tail = "b</string></dict></plist>\n";
    EXPECT_TRUE(decodePropertyList(bytesOf(head + "&#65;" + tail)).ok());
    for (const std::string& nul : {std::string("&#0;"), std::string("&#x00;"), std::string(1, '\0')}) {
        EXPECT_FALSE(decodePropertyList(bytesOf(head + nul + tail)).ok());
    }
}

namespace {

// A binary property list of `levels` arrays, each holding the next; `loop` makes the innermost
// array hold the outermost instead of nothing.
std::string nestedBinary(uint32_t levels, bool loop = false) {
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    auto be = [&](uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) out.push_back(char((value >> (8 * i)) & 0xFF));
    };
    for (uint32_t i = 0; i < levels; ++i) {
        offsets.push_back(out.size());
        const bool innermost = i + 1 == levels;
        if (innermost && !loop) {
            out.push_back(char(0xA0));
        } else {
            out.push_back(char(0xA1));
            be(innermost ? 0 : i + 1, 4);
        }
    }
    const uint64_t tableAt = out.size();
    for (uint64_t offset : offsets) be(offset, 4);
    out.append(6, '\0');
    out.push_back(4);  // offset width
    out.push_back(4);  // reference width
    be(levels, 8);
    be(0, 8);  // top object
    be(tableAt, 8);
    return out;
}

std::string nestedXml(size_t levels, const std::string& between = {}) {
    std::string text = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">";
    for (size_t i = 0; i < levels; ++i) text += "<array>" + between;
    for (size_t i = 0; i < levels; ++i) text += "</array>";
    return text + "</plist>\n";
}

}  // namespace

// The library reads nesting by recursion: a deep state must be refused before it is read, in both
// formats, while ordinary nesting still reads.
TEST(PropertyList, DeepNestingIsRefusedBeforeTheLibraryReadsIt) {
    EXPECT_TRUE(decodePropertyList(bytesOf(nestedBinary(20))).ok());
    EXPECT_TRUE(decodePropertyList(bytesOf(nestedXml(20))).ok());
    EXPECT_TRUE(decodePropertyList(bytesOf(nestedXml(20, "<array/><dict></dict><!-- <array> -->"))).ok());

    for (const std::string& bad : {nestedBinary(100000), nestedBinary(70), nestedBinary(3, /*loop=*/true),
                                   nestedXml(100000), nestedXml(70),
                                   // closing tags hidden in comments and CDATA do not lower the count
                                   nestedXml(100000, "<!-- </array> --><string><![CDATA[</array>]]></string>")}) {
        EXPECT_FALSE(decodePropertyList(bytesOf(bad)).ok()) << bad.size();
    }
}
