#pragma once
// The process's Qt application: one a process, made on the main thread before any window, timer or
// task, and run until something asks it to quit.
#include <functional>
#include <memory>

#include "kiv/foundation/library_log.hpp"
#include "kiv/ui/main_loop.hpp"

class QApplication;

namespace kiv::ui {

// What the application does where there is no display to show windows on (neither DISPLAY nor
// WAYLAND_DISPLAY set, and no platform chosen through QT_QPA_PLATFORM).
enum class WithoutDisplay {
    // Runs on Qt's offscreen platform: windows refuse to show, everything else works.
    offscreen,
    // Says so on standard error behind the log prefix and ends the process at once (_exit) with
    // kNoDisplayStatus.
    refuse,
};

// The exit status of a program that refuses to start without a display (EX_UNAVAILABLE).
inline constexpr int kNoDisplayStatus = 69;

struct ApplicationOptions {
    // Qt's own messages go to standard error behind the program's prefix, from this level on. An
    // empty prefix leaves Qt's default handler in place (tests).
    foundation::LibraryLogOptions log{{}, foundation::LibraryLogLevel::warning};
    WithoutDisplay withoutDisplay = WithoutDisplay::offscreen;
    // A service that shows windows now and then keeps running when the last one closes.
    bool quitOnLastWindowClosed = true;
};

class Application {
  public:
    // argc and argv must outlive the application (Qt keeps references to them).
    Application(int& argc, char** argv, ApplicationOptions options = {});
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs the main loop until quit(); returns the status given to quit().
    int exec();

    // Ends the main loop with the status; callable from any thread. Before exec() has started, the
    // request waits in the queue and ends the loop as soon as it runs.
    static void quit(int status = 0);

  private:
    std::unique_ptr<QApplication> app_;
};

// Qt's message handler writes each line of Qt's messages behind the options' prefix from now on.
// Application installs it from its options; this is for code that runs Qt without one.
void routeQtMessages(foundation::LibraryLogOptions options);

// Whether a window system is there to show windows on, or the platform was chosen explicitly.
bool hasDisplay();

}  // namespace kiv::ui
