#pragma once
// Whether the desktop asks programs to keep motion down. X11 desktops publish their preferences
// through the settings manager of each screen (XSETTINGS); the one that turns animations off is
// "Gtk/EnableAnimations" (an integer, 0 for off), which the desktops' settings daemons set from the
// user's choice. Read where it is needed, so a change applies from the next animation on.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kiv::ui {

// True when the settings manager of the display's default screen gives "Gtk/EnableAnimations" as 0.
// False without a settings manager, with one that does not give the setting, and away from X11.
// Main thread, once the application exists.
bool reducesMotion();

// The integer setting `name` of a settings manager's "_XSETTINGS_SETTINGS" property; none when the
// data does not hold it as an integer or is cut short before it.
std::optional<int32_t> xsettingsInteger(std::span<const std::byte> settings, std::string_view name);

}  // namespace kiv::ui
