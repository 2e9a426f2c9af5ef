/*
 * Lets tests run a Qt application and look at or operate its windows from outside the code that
 * made them. Windows are found among Qt's top-level widgets, and their content is judged from a
 * picture of the screen. Closing goes through a real X11 message, while file choosers are driven
 * through the QFileDialog inside the window. Without a primary screen, a drawn check or a saved
 * picture reports false.
 */
#include "kiv/ui/test_support.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <memory>

#include "kiv/ui/qt_main_loop.hpp"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include "kiv/x11/x11_display.hpp"

namespace kiv::ui {

TestApplication::TestApplication(Kind kind, std::string name) : name_(std::move(name)) {
    // Qt keeps using argc and argv for as long as the application object lives, so both they and
    // the name behind them are members.
    argv_[0] = name_.data();
    installQtMainLoop();
    // Qt allows one application object per process; if one exists it is used and app_ stays empty.
    if (QCoreApplication::instance() != nullptr) return;
    if (kind == Kind::windows) {
        app_ = std::make_unique<QApplication>(argc_, argv_);
    } else {
        app_ = std::make_unique<QCoreApplication>(argc_, argv_);
    }
}

TestApplication::~TestApplication() = default;

std::optional<ShownWindow> ShownWindow::withTitle(std::string_view title) {
    const QString wanted = QString::fromUtf8(title.data(), qsizetype(title.size()));
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->windowTitle() == wanted) return ShownWindow(widget);
    }
    return std::nullopt;
}

bool ShownWindow::anyShown() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible()) return true;
    }
    return false;
}

foundation::Size ShownWindow::size() const {
    return {double(window_->width()), double(window_->height())};
}

foundation::Size ShownWindow::minimumSize() const {
    return {double(window_->minimumWidth()), double(window_->minimumHeight())};
}

// Looks at one pixel in the middle of the window's area on the screen. Pure black counts as not
// drawn, so a window whose centre really is black also gives false.
bool ShownWindow::isDrawn() const {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return false;
    const QImage shown = screen->grabWindow(0).toImage().copy(window_->geometry());
    if (shown.isNull()) return false;
    return shown.pixel(shown.width() / 2, shown.height() / 2) != qRgb(0, 0, 0);
}

// Sends the message a window manager sends when the user clicks the close button. It only posts
// the request over a connection of its own; the window reacts once the application handles its
// events.
void ShownWindow::pressCloseButton() const {
    const x11::DisplayHandle display(XOpenDisplay(nullptr));
    if (!display) return;
    const auto window = static_cast<Window>(window_->winId());
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, so no window manager is needed.
    XSendEvent(display.get(), window, False, NoEventMask, &event);
    XFlush(display.get());
}

std::optional<std::filesystem::path> ShownWindow::chooserFolder() const {
    const auto* chooser = window_->findChild<QFileDialog*>();
    if (chooser == nullptr) return std::nullopt;
    return std::filesystem::path(chooser->directory().absolutePath().toStdString());
}

// Two names a.png and b.png become "a.png" "b.png" with the quotes included. True means that a
// chooser was found and told to accept, not that it took the names.
bool ShownWindow::chooseFiles(const std::vector<std::string>& names) const {
    auto* chooser = window_->findChild<QFileDialog*>();
    if (chooser == nullptr) return false;
    // The chooser's own way to name several files in its line: each in quotes, separated by spaces.
    QString selection;
    for (const auto& name : names) {
        if (!selection.isEmpty()) selection += QLatin1Char(' ');
        selection += QLatin1Char('"') + QString::fromStdString(name) + QLatin1Char('"');
    }
    chooser->selectFile(selection);
    // QFileDialog::accept is protected, so it is called by name through the meta-object.
    QMetaObject::invokeMethod(chooser, "accept");
    return true;
}

bool saveScreenPicture(const std::filesystem::path& file) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return false;
    return screen->grabWindow(0).save(QString::fromStdString(file.string()));
}

}  // namespace kiv::ui
