#pragma once
// The Xlib connection Qt's window system uses, for the few requests Qt has no call for.
#include <QGuiApplication>

// Xlib's macros would rewrite Qt's headers, so it comes last.
#include <X11/Xlib.h>

namespace kiv::ui {

// Qt's display connection while the application runs on X11; none on another platform (offscreen).
inline Display* qtX11Display() {
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->display() : nullptr;
}

}  // namespace kiv::ui
