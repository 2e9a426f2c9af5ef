#pragma once
// Light or dark: what a window is drawn in. A window may force an appearance; otherwise it follows
// the system's, which is the desktop portal's colour-scheme setting (org.freedesktop.appearance)
// when a portal answers, and light otherwise.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace kiv::ui {

enum class Appearance { light, dark };

// Forces the appearance of `window` and everything in it, by name: "dark" and "light"; any other
// name stands for an appearance that is neither and is drawn light. An empty name lifts the force.
void setForcedAppearance(QWidget& window, const std::string& name);
// The name forced on `widget`'s window, if any.
std::optional<std::string> forcedAppearance(const QWidget& widget);

// The whole application drawn in one appearance: Qt's palette becomes that appearance's, and windows
// without a forced appearance of their own follow it. None lifts it: the palette the application
// started with comes back and windows follow the system again. Main thread, once the application
// exists.
void setApplicationAppearance(std::optional<Appearance> appearance);
std::optional<Appearance> applicationAppearance();

// The appearance in effect where `widget` is drawn: its window's forced one, else the
// application's, else the system's.
Appearance appearanceOf(const QWidget& widget);
Appearance systemAppearance();

// The system's colour scheme as the portal gives it: 0 no preference, 1 dark, 2 light; none when no
// portal answers. Anything but 1 is light.
using ColorSchemeReader = std::function<std::optional<uint32_t>()>;
// Replaces the portal (tests); an empty reader restores it. Main thread.
void setColorSchemeReader(ColorSchemeReader reader);

}  // namespace kiv::ui
