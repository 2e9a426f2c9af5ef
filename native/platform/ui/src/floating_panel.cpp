#include "kiv/ui/floating_panel.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QVariant>
#include <QWidget>

// Xlib's macros would rewrite Qt's headers, so it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kiv::ui {
namespace {

constexpr const char* kOptionsProperty = "kivFloatingPanel";
constexpr const char* kLevelProperty = "kivFloatingPanelLevel";
constexpr const char* kFlagsProperty = "kivFloatingPanelFlags";
constexpr const char* kStickyWatchName = "kivFloatingPanelSticky";
constexpr unsigned long kAllDesktops = 0xFFFFFFFFUL;

enum FlagBits : unsigned {
    takesFocusBit = 1,
    clickThroughBit = 2,
    onAllDesktopsBit = 4,
    excludedFromCaptureBit = 8,
};

Display* x11Display() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->display() : nullptr;
}

// Asks the window manager to show the window on every desktop (EWMH): the property for a window
// not yet managed, the message for one that is.
void stickToAllDesktops(QWidget& window) {
    Display* display = x11Display();
    if (!display) return;
    const auto id = static_cast<Window>(window.winId());
    const Atom desktop = XInternAtom(display, "_NET_WM_DESKTOP", False);
    const long all = static_cast<long>(kAllDesktops);
    XChangeProperty(display, id, desktop, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&all), 1);
    if (window.isVisible()) {
        XEvent message{};
        message.xclient.type = ClientMessage;
        message.xclient.window = id;
        message.xclient.message_type = desktop;
        message.xclient.format = 32;
        message.xclient.data.l[0] = all;
        message.xclient.data.l[1] = 2;  // a request from a pager or tool, not the application's own
        XSendEvent(display, DefaultRootWindow(display), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &message);
    }
    XFlush(display);
}

// Qt makes a new native window when the flags change and may drop the property with the old one:
// each show asks again.
class StickyWatch : public QObject {
  public:
    explicit StickyWatch(QWidget& window) : QObject(&window), window_(window) {
        setObjectName(QLatin1String(kStickyWatchName));
        window.installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &window_ && event->type() == QEvent::Show) stickToAllDesktops(window_);
        return false;
    }

  private:
    QWidget& window_;
};

}  // namespace

void makeFloatingPanel(QWidget& window, const FloatingPanelOptions& options) {
    Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint;
    if (options.level > kNormalWindowLevel) flags |= Qt::WindowStaysOnTopHint;
    if (!options.takesFocus) flags |= Qt::WindowDoesNotAcceptFocus;
    if (options.clickThrough) flags |= Qt::WindowTransparentForInput;
    if (window.windowFlags() != flags) {
        // Qt hides a window whose flags change.
        const bool wasVisible = window.isVisible();
        window.setWindowFlags(flags);
        if (wasVisible) window.show();
    }
    window.setAttribute(Qt::WA_TranslucentBackground, true);
    window.setAttribute(Qt::WA_ShowWithoutActivating, !options.takesFocus);

    unsigned bits = 0;
    if (options.takesFocus) bits |= takesFocusBit;
    if (options.clickThrough) bits |= clickThroughBit;
    if (options.onAllDesktops) bits |= onAllDesktopsBit;
    if (options.excludedFromCapture) bits |= excludedFromCaptureBit;
    window.setProperty(kOptionsProperty, true);
    window.setProperty(kLevelProperty, options.level);
    window.setProperty(kFlagsProperty, bits);

    QObject* watch = window.findChild<QObject*>(QLatin1String(kStickyWatchName), Qt::FindDirectChildrenOnly);
    if (options.onAllDesktops && !watch) {
        new StickyWatch(window);
        if (window.isVisible()) stickToAllDesktops(window);
    } else if (!options.onAllDesktops && watch) {
        delete watch;
    }
}

FloatingPanelOptions floatingPanelOptions(const QWidget& window) {
    if (!isFloatingPanel(window)) return {};
    const unsigned bits = window.property(kFlagsProperty).toUInt();
    return {window.property(kLevelProperty).toInt(), (bits & takesFocusBit) != 0,
            (bits & clickThroughBit) != 0, (bits & onAllDesktopsBit) != 0,
            (bits & excludedFromCaptureBit) != 0};
}

bool isFloatingPanel(const QWidget& window) {
    return window.property(kOptionsProperty).toBool();
}

}  // namespace kiv::ui
