/*
 * Finds out whether the desktop has switched its animations off. reducesMotion fetches the
 * settings block from the window that owns the X11 settings selection, and xsettingsInteger walks
 * the block through a bounds-checked Reader. A failure on the way, from no X11 connection to a
 * truncated block, counts as motion not being reduced.
 */
#include "kiv/ui/reduced_motion.hpp"

#include <string>

#include "qt_x11.hpp"

// Xlib's macros would rewrite Qt's headers, so they come last.
#include <X11/Xatom.h>

#include "kiv/x11/x11_display.hpp"

namespace kiv::ui {
namespace {

constexpr const char* kAnimationsSetting = "Gtk/EnableAnimations";
// Far more than any desktop publishes; the property is read in one request.
constexpr long kSettingsLimitWords = 1 << 16;

// Unscoped, so the raw type byte can be compared with these in the switch.
enum SettingType : uint8_t { integerSetting = 0, stringSetting = 1, colorSetting = 2 };

// Reads the settings in the byte order their first byte names (0 least significant byte first).
class Reader {
  public:
    explicit Reader(std::span<const std::byte> data) : data_(data) {}

    // at_ never passes the end, so the subtraction cannot wrap, whereas at_ + count could for a
    // huge count.
    bool has(std::size_t count) const { return count <= data_.size() - at_; }
    std::optional<uint8_t> card8() {
        if (!has(1)) return std::nullopt;
        return static_cast<uint8_t>(data_[at_++]);
    }
    // Bytes 01 02 read as a two-byte value give 258 with the most significant first and 513
    // otherwise. On a short read nothing is consumed.
    std::optional<uint32_t> card(int bytes) {
        if (!has(static_cast<std::size_t>(bytes))) return std::nullopt;
        uint32_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            const auto byte = static_cast<uint32_t>(data_[at_ + static_cast<std::size_t>(i)]);
            value |= mostSignificantFirst_ ? byte << (8 * (bytes - 1 - i)) : byte << (8 * i);
        }
        at_ += static_cast<std::size_t>(bytes);
        return value;
    }
    bool skip(std::size_t count) {
        if (!has(count)) return false;
        at_ += count;
        return true;
    }
    // The view points into the block, so it is good only while the block's memory is.
    std::optional<std::string_view> text(std::size_t length) {
        if (!has(length)) return std::nullopt;
        const std::string_view out(reinterpret_cast<const char*>(data_.data() + at_), length);
        at_ += length;
        return out;
    }
    void setOrder(bool mostSignificantFirst) { mostSignificantFirst_ = mostSignificantFirst; }

  private:
    std::span<const std::byte> data_;
    std::size_t at_ = 0;
    bool mostSignificantFirst_ = false;
};

// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
std::size_t padded(std::size_t length) {
    return (length + 3) & ~std::size_t{3};
}

}  // namespace

// The block has no index, so each setting ahead of the wanted one must be stepped over exactly; a
// wrong size would make the next record start in the wrong place. A setting of the same name with
// a string or colour type is passed over.
std::optional<int32_t> xsettingsInteger(std::span<const std::byte> settings, std::string_view name) {
    Reader reader(settings);
    const auto order = reader.card8();
    if (!order || *order > 1 || !reader.skip(3)) return std::nullopt;
    // Must come before the first multi-byte read; the order byte itself is a single byte and reads
    // the same either way.
    reader.setOrder(*order == 1);
    const auto serial = reader.card(4);
    const auto count = reader.card(4);
    if (!serial || !count) return std::nullopt;
    for (uint32_t i = 0; i < *count; ++i) {
        const auto type = reader.card8();
        if (!type || !reader.skip(1)) return std::nullopt;
        const auto nameLength = reader.card(2);
        if (!nameLength) return std::nullopt;
        const auto settingName = reader.text(*nameLength);
        // The name is padded to four bytes, so an 18-byte name is followed by 2 to skip. The four
        // bytes read after it are the setting's own serial, which is not needed here.
        if (!settingName || !reader.skip(padded(*nameLength) - *nameLength) || !reader.card(4))
            return std::nullopt;
        switch (*type) {
            case integerSetting: {
                const auto value = reader.card(4);
                if (!value) return std::nullopt;
                if (*settingName == name) return static_cast<int32_t>(*value);
                break;
            }
            case stringSetting: {
                const auto length = reader.card(4);
                if (!length || !reader.skip(padded(*length))) return std::nullopt;
                break;
            }
            case colorSetting:
                if (!reader.skip(8)) return std::nullopt;
                break;
            default:
                // The sizes of other types are unknown: nothing after them can be read.
                return std::nullopt;
        }
    }
    return std::nullopt;
}

bool reducesMotion() {
    Display* display = qtX11Display();
    if (!display) return false;
    // For screen 0 this is _XSETTINGS_S0.
    const std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(display));
    const Window owner = XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False));
    if (owner == 0) return false;
    const Atom property = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
    // The manager may go away between the two requests.
    x11::ErrorTrap trap(display);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The length is in 32-bit words, so up to 256 KiB are read. A setting beyond that is simply
    // not found.
    const int status = XGetWindowProperty(display, owner, property, 0, kSettingsLimitWords, False,
                                          AnyPropertyType, &type, &format, &count, &after, &data);
    const x11::XMemory<unsigned char> owned(data);
    // Format 8 means that count is in bytes, as the span below needs.
    if (trap.failed() || status != Success || format != 8 || !data) return false;
    const auto animations =
        xsettingsInteger(std::span(reinterpret_cast<const std::byte*>(data), count), kAnimationsSetting);
    // An empty optional does not equal 0, so a missing setting gives false.
    return animations == 0;
}

}  // namespace kiv::ui
