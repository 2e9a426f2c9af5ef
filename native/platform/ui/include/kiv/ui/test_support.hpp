#pragma once
// What tests of code on the main loop need from Qt and X11, so that they reach them only through this
// module: the application of a test program, the windows on the display as a user sees and drives
// them, and a drag under way.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/foundation/geometry.hpp"

class QCoreApplication;
class QWidget;

namespace kiv::ui {

// The Qt application of a test program, made on the main thread before the first test and dropped
// after the last. When the program already has one (another test file made it), this one leaves it
// alone.
class TestApplication {
  public:
    enum class Kind {
        // Only the main loop: posted work and timers, no windows (Qt's core application).
        mainLoop,
        // The widgets as well, on the platform QT_QPA_PLATFORM or the display gives.
        windows,
    };
    explicit TestApplication(Kind kind, std::string name = "kiv_tests");
    ~TestApplication();
    TestApplication(const TestApplication&) = delete;
    TestApplication& operator=(const TestApplication&) = delete;

  private:
    int argc_ = 1;
    std::string name_;
    char* argv_[2] = {nullptr, nullptr};
    std::unique_ptr<QCoreApplication> app_;
};

// A top-level window that shows on the display. Main thread only; valid while the window lives.
class ShownWindow {
  public:
    // The visible top-level window with this title, if there is one.
    static std::optional<ShownWindow> withTitle(std::string_view title);
    // Whether any top-level window shows.
    static bool anyShown();

    foundation::Size size() const;
    foundation::Size minimumSize() const;

    // Whether the middle of the window is drawn on the screen (not black, as an unpainted window is).
    bool isDrawn() const;

    // Presses the window's close button the way the window manager does (WM_DELETE_WINDOW).
    void pressCloseButton() const;

    // The folder the file chooser in the window shows; none without a file chooser.
    std::optional<std::filesystem::path> chooserFolder() const;
    // Selects these files (names in the chooser's folder) and accepts them, as a double click would.
    // False without a file chooser.
    bool chooseFiles(const std::vector<std::string>& names) const;

  private:
    explicit ShownWindow(QWidget* window) : window_(window) {}
    QWidget* window_;
};

// Saves a picture of the whole screen as a PNG file; false when it cannot be taken or written.
bool saveScreenPicture(const std::filesystem::path& file);

// A drag under way, as a file manager offers it: a window of its own, on its own display connection
// and thread, owns "XdndSelection" and answers conversions to "text/uri-list" as told.
class TestDragSource {
  public:
    enum class Answer {
        serve,        // the whole list at once
        incremental,  // in small chunks (INCR)
        refuse,       // a conversion that gives nothing
        silent,       // no answer at all
    };
    TestDragSource(std::string uriList, Answer answer);
    ~TestDragSource();
    TestDragSource(const TestDragSource&) = delete;
    TestDragSource& operator=(const TestDragSource&) = delete;

    // Whether it owns the selection (false without a display).
    bool owning() const;
    // How many conversions were asked of it so far.
    int conversionsAsked() const;

  private:
    class State;
    std::unique_ptr<State> state_;
};

}  // namespace kiv::ui
