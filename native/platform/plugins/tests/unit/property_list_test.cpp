#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/plugins/property_list.hpp"
#include "kiv/testsupport/property_lists.hpp"
#include "kiv/testsupport/testsupport.hpp"

using namespace kiv::plugins;
using kiv::testsupport::sharedReferencePlist;
using kiv::testsupport::sharedTextPlist;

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

    for (const std::string& bad :
         {nestedBinary(100000), nestedBinary(70), nestedBinary(3, /*loop=*/true), nestedXml(100000),
          nestedXml(70),
          // closing tags hidden in comments and CDATA do not lower the count
          nestedXml(100000, "<!-- </array> --><string><![CDATA[</array>]]></string>")}) {
        EXPECT_FALSE(decodePropertyList(bytesOf(bad)).ok()) << bad.size();
    }
}

namespace {

std::string xmlString(const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>k</key><string>" + body +
           "</string></dict></plist>\n";
}

std::string repeated(const std::string& text, size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

// The states of the two tests below: small sharing that reads, and a few hundred bytes that stand
// for a million values or 68 KiB that stand for 64 MiB of text once read, which are refused.
struct SharedState {
    std::string bytes;
    bool reads;
    size_t sizeBound;
};
std::vector<SharedState> sharedObjectStates() {
    return {
        {sharedReferencePlist(10, false), true, 600}, {sharedReferencePlist(20, false), false, 600},
        {sharedReferencePlist(10, true), true, 600},  {sharedReferencePlist(18, true), false, 600},
        {sharedTextPlist(8, 4096), true, 8192},       {sharedTextPlist(1024, 65536), false, 70000},
    };
}

}  // namespace

// Shared objects are copied at every reference when the library reads a binary file, so a state is
// measured as it will be once read: a few hundred bytes that stand for a million values, or
// megabytes of text, are refused without being read; sharing within the bounds still reads.
TEST(PropertyList, SharedObjectsAreBoundedByWhatTheyAmountToOnceRead) {
    for (const bool dictionaries : {false, true}) {
        const std::string small = sharedReferencePlist(10, dictionaries);
        auto decoded = decodePropertyList(bytesOf(small));
        ASSERT_TRUE(decoded.ok()) << dictionaries << " " << decoded.error().message;
        const PropertyValue* inner = &std::get<PropertyDictionary>(decoded->value).at("k");
        for (int level = 0; level < 10; ++level) {
            if (dictionaries) {
                inner = &std::get<PropertyDictionary>(inner->value).at("b");
            } else {
                inner = &std::get<PropertyArray>(inner->value).at(1);
            }
        }
        EXPECT_EQ(std::get<int64_t>(inner->value), 7);
    }
    const auto states = sharedObjectStates();
    for (size_t i = 0; i < states.size(); ++i) {
        EXPECT_LT(states[i].bytes.size(), states[i].sizeBound) << i;
        EXPECT_EQ(decodePropertyList(bytesOf(states[i].bytes)).ok(), states[i].reads) << i;
    }
}

// What reading them costs, refused or not: the most the reads hold at once, counted from what they
// allocate (a peak of the process's own would hide under what earlier tests of the program took).
TEST(PropertyList, ReadingSharedObjectsTakesLittleMemory) {
    const auto states = sharedObjectStates();
    const auto peak = kiv::testsupport::peakHeapGrowth([&] {
        for (const auto& state : states) (void)decodePropertyList(bytesOf(state.bytes));
        return true;
    });
    ASSERT_TRUE(peak.has_value());
    EXPECT_LT(*peak, size_t(100) << 20) << "bytes held at once by reading the states";
}

// The library reads an XML dictionary's keys and a text's entity references in time that grows with
// the square of their number; texts of many references read as any other, dictionaries beyond about
// 8000 keys are refused, and the number of values is bounded as in the binary format.
TEST(PropertyList, XmlTextsOfManyEntitiesReadAndHugeDictionariesAreRefused) {
    const std::string amp = repeated("&amp;", 100000);
    const std::string lt = repeated("a&lt;", 200000);
    const std::string mixed = repeated("&#x263A;<!-- & -->&gt;<![CDATA[&amp;]]>", 20000);
    struct Case {
        std::string xml;
        std::string text;
    };
    const std::vector<Case> cases = {
        {xmlString(amp), std::string(100000, '&')},
        {xmlString(lt), repeated("a<", 200000)},
        {xmlString(mixed), repeated("\xE2\x98\xBA>&amp;", 20000)},
    };
    for (const auto& c : cases) {
        auto decoded = decodePropertyList(bytesOf(c.xml));
        ASSERT_TRUE(decoded.ok()) << c.xml.size() << " " << decoded.error().message;
        EXPECT_EQ(std::get<std::string>(std::get<PropertyDictionary>(decoded->value).at("k").value), c.text);
    }

    auto dictionary = [](size_t keys) {
        std::string xml = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>";
        for (size_t i = 0; i < keys; ++i) xml += "<key>k" + std::to_string(i) + "</key><true/>";
        return xml + "</dict></plist>\n";
    };
    auto decoded = decodePropertyList(bytesOf(dictionary(4000)));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(std::get<PropertyDictionary>(decoded->value).size(), 4000u);
    EXPECT_FALSE(decodePropertyList(bytesOf(dictionary(10000))).ok());
    EXPECT_FALSE(decodePropertyList(bytesOf("<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><array>" +
                                            repeated("<true/>", 70000) + "</array></plist>\n"))
                     .ok());
    // Entities a document type declares are not the library's: a reference to one is refused.
    const std::string laughs =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
        "<plist version=\"1.0\"><dict><key>k</key><string>&b;&b;&b;</string></dict></plist>\n";
    EXPECT_FALSE(decodePropertyList(bytesOf(laughs)).ok());
}
