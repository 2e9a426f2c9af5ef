#include "kiv/ui/appearance.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QPalette>
#include <QVariant>
#include <QWidget>

#include <cstdlib>
#include <filesystem>

namespace kiv::ui {
namespace {

constexpr const char* kForcedProperty = "kivForcedAppearance";
constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";
constexpr uint32_t kPrefersDark = 1;
// A portal that is slow to start must not hold up the first paint for long.
constexpr int kPortalTimeoutMs = 500;

// The portal nests the value in one or two variants, depending on its version.
std::optional<uint32_t> colorSchemeValue(QVariant value) {
    while (value.canConvert<QDBusVariant>() && value.metaType() == QMetaType::fromType<QDBusVariant>()) {
        value = qvariant_cast<QDBusVariant>(value).variant();
    }
    bool ok = false;
    const uint32_t scheme = value.toUInt(&ok);
    return ok ? std::optional<uint32_t>(scheme) : std::nullopt;
}

// Whether the desktop runs a session bus this process can reach: its address is given, or it
// listens at the user's runtime folder. Without one, asking for the session bus would make the
// D-Bus library start a bus of its own for the X display: it forks a helper from this threaded
// process and leaves a daemon running, and such a bus has no portal to answer anyway.
bool desktopSessionBusRuns() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    return runtime && *runtime && std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ignored);
}

}  // namespace

// The portal's setting, read once and then kept up to date by its change signal.
class PortalColorScheme : public QObject {
    Q_OBJECT

  public:
    PortalColorScheme() {
        if (!desktopSessionBusRuns()) return;
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return;
        bus.connect(QLatin1String(kPortalService), QLatin1String(kPortalPath),
                    QLatin1String(kSettingsInterface), QStringLiteral("SettingChanged"), this,
                    SLOT(settingChanged(QDBusMessage)));
        QDBusMessage call =
            QDBusMessage::createMethodCall(QLatin1String(kPortalService), QLatin1String(kPortalPath),
                                           QLatin1String(kSettingsInterface), QStringLiteral("Read"));
        call << QLatin1String(kAppearanceNamespace) << QLatin1String(kColorSchemeKey);
        const QDBusMessage reply = bus.call(call, QDBus::Block, kPortalTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            scheme_ = colorSchemeValue(reply.arguments().constFirst());
        }
    }

    std::optional<uint32_t> scheme() const { return scheme_; }

  private Q_SLOTS:
    // The signal's arguments are the namespace, the key and the value in a variant.
    void settingChanged(const QDBusMessage& message) {
        const QVariantList arguments = message.arguments();
        if (arguments.size() == 3 && arguments[0].toString() == QLatin1String(kAppearanceNamespace) &&
            arguments[1].toString() == QLatin1String(kColorSchemeKey)) {
            scheme_ = colorSchemeValue(arguments[2]);
            // Colours resolve as they are drawn: a repaint is all a change needs.
            for (QWidget* window : QApplication::topLevelWidgets()) window->update();
        }
    }

  private:
    std::optional<uint32_t> scheme_;
};

namespace {

ColorSchemeReader& replacedReader() {
    static ColorSchemeReader reader;
    return reader;
}

std::optional<uint32_t> readColorScheme() {
    if (replacedReader()) return replacedReader()();
    static PortalColorScheme* const portal = new PortalColorScheme;  // lives as long as the process
    return portal->scheme();
}

}  // namespace

void setColorSchemeReader(ColorSchemeReader reader) {
    replacedReader() = std::move(reader);
}

void setForcedAppearance(QWidget& window, const std::string& name) {
    window.setProperty(kForcedProperty, name.empty() ? QVariant() : QVariant(QString::fromStdString(name)));
    window.update();
}

std::optional<std::string> forcedAppearance(const QWidget& widget) {
    // A widget inside a window may carry its own force, as a sheet does; the nearest one counts.
    for (const QWidget* at = &widget; at; at = at->parentWidget()) {
        const QVariant forced = at->property(kForcedProperty);
        if (forced.isValid()) return forced.toString().toStdString();
        if (at->isWindow()) break;
    }
    return std::nullopt;
}

namespace {

struct ApplicationLook {
    std::optional<Appearance> appearance;
    // The palette from before the first change, which lifting the appearance brings back.
    std::optional<QPalette> original;
};

ApplicationLook& applicationLook() {
    static ApplicationLook look;
    return look;
}

QPalette darkPalette() {
    QPalette palette;
    const QColor window(0x2b, 0x2b, 0x2d);
    const QColor base(0x1e, 0x1e, 0x20);
    const QColor text(0xf2, 0xf2, 0xf4);
    const QColor disabled(0x7a, 0x7a, 0x80);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, disabled);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3c));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Highlight, QColor(0x0a, 0x84, 0xff));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, QColor(0x40, 0x9c, 0xff));
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabled);
    }
    return palette;
}

QPalette lightPalette() {
    QPalette palette;
    const QColor window(0xf0, 0xf0, 0xf2);
    const QColor text(0x1d, 0x1d, 0x1f);
    const QColor disabled(0x9a, 0x9a, 0xa0);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, Qt::white);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, disabled);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Highlight, QColor(0x00, 0x7a, 0xff));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, QColor(0x00, 0x66, 0xcc));
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabled);
    }
    return palette;
}

}  // namespace

void setApplicationAppearance(std::optional<Appearance> appearance) {
    ApplicationLook& look = applicationLook();
    if (!look.original) look.original = QApplication::palette();
    look.appearance = appearance;
    if (!appearance) {
        QApplication::setPalette(*look.original);
    } else {
        QApplication::setPalette(*appearance == Appearance::dark ? darkPalette() : lightPalette());
    }
    for (QWidget* window : QApplication::topLevelWidgets()) window->update();
}

std::optional<Appearance> applicationAppearance() {
    return applicationLook().appearance;
}

Appearance appearanceOf(const QWidget& widget) {
    if (const auto forced = forcedAppearance(widget)) {
        return *forced == "dark" ? Appearance::dark : Appearance::light;
    }
    if (const auto application = applicationAppearance()) return *application;
    return systemAppearance();
}

Appearance systemAppearance() {
    return readColorScheme() == kPrefersDark ? Appearance::dark : Appearance::light;
}

}  // namespace kiv::ui

#include "appearance.moc"
