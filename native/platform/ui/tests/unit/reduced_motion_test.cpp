// The desktop's settings as a settings manager publishes them: the integer settings found among
// strings and colours, in either byte order, and data that ends too soon.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/ui/reduced_motion.hpp"

namespace kiv::ui {
namespace {

// Writes "_XSETTINGS_SETTINGS" data in one byte order.
class SettingsWriter {
  public:
    // Starts the 12-byte header: byte 0 holds the byte order (1 for most significant first, 0 for
    // least), bytes 1 to 3 are padding, the serial fills 4 to 7 and the count 8 to 11. Settings
    // follow from byte 12.
    explicit SettingsWriter(bool mostSignificantFirst) : msb_(mostSignificantFirst) {
        bytes_ = {std::byte{msb_ ? uint8_t{1} : uint8_t{0}}, {}, {}, {}};
        card(7, 4);  // serial
        card(0, 4);  // count, filled in as settings are added
    }
    SettingsWriter& integer(const std::string& name, int32_t value) {
        header(0, name);
        card(static_cast<uint32_t>(value), 4);
        return *this;
    }
    SettingsWriter& text(const std::string& name, const std::string& value) {
        header(1, name);
        card(static_cast<uint32_t>(value.size()), 4);
        raw(value);
        return *this;
    }
    SettingsWriter& color(const std::string& name) {
        header(2, name);
        // Four 16-bit channels make 8 bytes, so the next setting still starts on a multiple of
        // four without padding.
        for (int i = 0; i < 4; ++i) card(0xFFFF, 2);
        return *this;
    }
    // Returns a copy, so the data outlives the temporary writer at the head of a call chain.
    std::vector<std::byte> bytes() const { return bytes_; }

  private:
    // Writes what each setting begins with, whatever its type, and rewrites the count at bytes 8
    // to 11 in place, so the data is complete after each added setting.
    void header(uint8_t type, const std::string& name) {
        ++count_;
        const std::size_t at = 8;
        for (int i = 0; i < 4; ++i) {
            const auto byte = static_cast<uint8_t>(msb_ ? count_ >> (8 * (3 - i)) : count_ >> (8 * i));
            bytes_[at + static_cast<std::size_t>(i)] = std::byte{byte};
        }
        bytes_.push_back(std::byte{type});
        bytes_.push_back({});
        // The length is that of the name alone; the padding raw() adds is not counted, so a reader
        // has to round up by itself.
        card(static_cast<uint32_t>(name.size()), 2);
        raw(name);
        card(3, 4);  // last change
    }
    void card(uint32_t value, int size) {
        for (int i = 0; i < size; ++i) {
            // For 400 (0x190) in four bytes this gives 00 00 01 90 with the most significant
            // first, and 90 01 00 00 otherwise.
            const int shift = msb_ ? 8 * (size - 1 - i) : 8 * i;
            bytes_.push_back(std::byte{static_cast<uint8_t>(value >> shift)});
        }
    }
    void raw(const std::string& text) {
        for (char c : text) bytes_.push_back(std::byte{static_cast<uint8_t>(c)});
        while (bytes_.size() % 4) bytes_.push_back({});
    }

    bool msb_;
    uint32_t count_ = 0;
    std::vector<std::byte> bytes_;
};

TEST(XSettings, FindsTheIntegerAmongOtherSettingsInEitherByteOrder) {
    for (const bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "most significant first" : "least significant first");
        // The integers come last, so finding them depends on stepping over the string and the
        // colour by their exact sizes.
        const auto data = SettingsWriter(msb)
                              .text("Net/ThemeName", "Adwaita")
                              .color("Gtk/Color")
                              .integer("Net/DoubleClickTime", 400)
                              .integer("Gtk/EnableAnimations", 0)
                              .bytes();
        // The value 0 must stay distinct from a setting that is absent, which gives nullopt.
        EXPECT_EQ(xsettingsInteger(data, "Gtk/EnableAnimations"), 0);
        EXPECT_EQ(xsettingsInteger(data, "Net/DoubleClickTime"), 400);
        EXPECT_EQ(xsettingsInteger(data, "Net/ThemeName"), std::nullopt) << "a string is not an integer";
        EXPECT_EQ(xsettingsInteger(data, "Gtk/Missing"), std::nullopt);
    }
}

TEST(XSettings, DataCutShortOrOfAnUnknownTypeGivesNothing) {
    const auto whole =
        SettingsWriter(false).text("Net/ThemeName", "Adwaita").integer("Gtk/EnableAnimations", 1).bytes();
    ASSERT_EQ(xsettingsInteger(whole, "Gtk/EnableAnimations"), 1);
    // The wanted integer is the last setting and its value the last four of the 80 bytes, so each
    // shorter length, from 0 to 79, cuts into something needed.
    for (std::size_t length = 0; length < whole.size(); ++length) {
        EXPECT_EQ(xsettingsInteger(std::span(whole).first(length), "Gtk/EnableAnimations"), std::nullopt)
            << length << " bytes";
    }
    auto unknown = SettingsWriter(false).integer("Gtk/EnableAnimations", 0).bytes();
    // Byte 12 is the type of the first setting, right after the header; the writer's own types are
    // 0, 1 and 2.
    unknown[12] = std::byte{9};
    EXPECT_EQ(xsettingsInteger(unknown, "Gtk/EnableAnimations"), std::nullopt);
    auto badOrder = whole;
    badOrder[0] = std::byte{2};
    EXPECT_EQ(xsettingsInteger(badOrder, "Gtk/EnableAnimations"), std::nullopt);
}

TEST(XSettings, AwayFromX11NothingAsksForLessMotion) {
    // The unit tests run on the offscreen platform.
    EXPECT_FALSE(reducesMotion());
}

}  // namespace
}  // namespace kiv::ui
