#pragma once
// Servers of a test's own: a virtual X display (Xvfb) for cases that change what the whole display
// shows or need a screen of their own size, a session bus (dbus-daemon) for cases that play a
// desktop service, and a sound server (PulseAudio) for cases that capture real sound. Each says on its first
// output line where it is reached, and ends with its object.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/foundation/process.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::testsupport {

class PrivateServer;
class PrivateDesktop;
foundation::Result<PrivateServer> startPrivateSoundServer(const std::filesystem::path& folder,
                                                          const std::vector<std::string>& modules);

class PrivateServer {
  public:
    // Starts the program and returns once it has written its first line (its address); an error
    // when it cannot be started or says nothing within `wait`.
    static foundation::Result<PrivateServer> start(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds wait = std::chrono::seconds(20));

    PrivateServer(PrivateServer&&) noexcept = default;
    PrivateServer& operator=(PrivateServer&&) noexcept = default;
    // A polite end (SIGTERM), so that a server removes its lock files and sockets.
    ~PrivateServer();

    // What the server wrote on its first line.
    const std::string& address() const { return address_; }
    // Sends the server a signal: a test stops, resumes or kills it.
    void signal(int number) { server_.kill(number); }

  private:
    friend foundation::Result<PrivateServer> startPrivateSoundServer(const std::filesystem::path&,
                                                                     const std::vector<std::string>&);
    friend class PrivateDesktop;
    PrivateServer(foundation::ChildProcess server, std::string address)
        : server_(std::move(server)), address_(std::move(address)) {}

    foundation::ChildProcess server_;
    std::string address_;
};

// Xvfb with one screen ("1280x800x24") and the extra arguments; its address is the display number,
// so the display's name is ":" + address().
foundation::Result<PrivateServer> startPrivateXServer(const std::string& screen,
                                                      const std::vector<std::string>& extra = {});

// A session bus; its address is the bus address.
foundation::Result<PrivateServer> startPrivateSessionBus();

// A PulseAudio server with `folder` as its home and runtime folder, the modules given (each "name
// arguments") loaded, and its socket in the folder; its address is the socket's, the value
// PULSE_SERVER takes to reach it. An error when it cannot be started or does not answer within 10 s,
// so that the test can skip.
foundation::Result<PrivateServer> startPrivateSoundServer(const std::filesystem::path& folder,
                                                          const std::vector<std::string>& modules);

// The desktops users run the recorder on: a bare display, or a window manager with or without a
// compositing manager.
enum class WindowManager { none, openbox, openboxWithCompositor, xfwm4, xfwm4WithCompositor };

// "bare", "openbox", "openbox_picom", "xfwm4", "xfwm4_compositor": names for test cases.
std::string windowManagerName(WindowManager manager);
// The programs the desktop needs that are not installed; empty when it can start.
std::vector<std::string> missingDesktopPrograms(WindowManager manager);

// A virtual display of a test's own with its window manager (and compositing manager) running on it,
// each in a home of its own (their settings are written there, not in the user's). Ready once the
// window manager has taken the display (its EWMH check window names itself) and the compositing
// manager its selection. Everything ends with the object, the managers before the display.
class PrivateDesktop {
  public:
    // `screen` as Xvfb takes it ("1920x1080x24"). An error when a program cannot be started or the
    // desktop is not ready within 30 s.
    static foundation::Result<PrivateDesktop> start(WindowManager manager, const std::string& screen);

    PrivateDesktop(PrivateDesktop&&) noexcept = default;
    PrivateDesktop& operator=(PrivateDesktop&&) noexcept = default;
    ~PrivateDesktop();

    // ":<number>", as DISPLAY takes it.
    const std::string& name() const { return name_; }
    // Sends the window manager a signal (none runs on a bare display): a test stops or resumes it.
    void signalWindowManager(int number) {
        if (!managers_.empty()) managers_.front().signal(number);
    }

  private:
    // A folder removed with its owner.
    struct Home {
        Home() = default;
        Home(Home&& other) noexcept : path(std::exchange(other.path, {})) {}
        Home& operator=(Home&& other) noexcept;
        ~Home();
        std::filesystem::path path;
    };
    PrivateDesktop() = default;
    std::optional<PrivateServer> display_;
    std::optional<PrivateServer> bus_;
    // In the order they were started; ended in the other order.
    std::vector<PrivateServer> managers_;
    // Removed after the managers that write into it have ended.
    Home home_;
    std::string name_;
};

}  // namespace kiv::testsupport
