/*
 * Runs servers and whole desktops as child processes that belong to a test and end with it. A
 * server that announces its address is ready once the first line arrives on its output; the sound
 * server and the window managers are asked repeatedly until they answer or a deadline passes. A
 * desktop is built from these parts in the order of their dependence: X server, home folder,
 * session bus, then managers. Its destructor stops the processes in reverse.
 */
#include "kiv/testsupport/private_servers.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <utility>

#include "kiv/x11/x11_display.hpp"

// Xlib's macros (None, Status) would rewrite the names of the headers above.
#include <X11/Xatom.h>

namespace kiv::testsupport {
namespace {

struct DesktopPrograms {
    const char* name;
    bool compositing;
    std::vector<std::vector<std::string>> commands;
};

DesktopPrograms desktopPrograms(WindowManager manager) {
    switch (manager) {
        case WindowManager::none:
            return {"bare", false, {}};
        case WindowManager::openbox:
            return {"openbox", false, {{"openbox", "--sm-disable"}}};
        case WindowManager::openboxWithCompositor:
            return {"openbox_picom", true, {{"openbox", "--sm-disable"}, {"picom", "--config", "/dev/null"}}};
        case WindowManager::xfwm4:
            return {"xfwm4", false, {{"xfwm4", "--compositor=off", "--sm-client-disable"}}};
        case WindowManager::xfwm4WithCompositor:
            return {"xfwm4_compositor", true, {{"xfwm4", "--compositor=on", "--sm-client-disable"}}};
    }
    return {"bare", false, {}};
}

// Looks through PATH's folders as a shell would. For "/usr/bin:/bin" the first ends at 8 and the
// next starts at 9; its end is the length, 13, so start becomes 14 and the loop ends. An empty
// entry leaves the bare program name, which means the current folder.
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= folders.size();) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::filesystem::path candidate =
            std::filesystem::path(folders.substr(start, end - start)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Whether the window manager has taken the display (its EWMH check window names itself) and, where
// one is asked for, a compositing manager owns its selection.
bool desktopReady(const std::string& name, bool compositing) {
    x11::DisplayHandle display(XOpenDisplay(name.c_str()));
    if (!display) return false;
    const Atom check = XInternAtom(display.get(), "_NET_SUPPORTING_WM_CHECK", False);
    const auto named = x11::readLongs(display.get(), DefaultRootWindow(display.get()), check, XA_WINDOW, 1);
    if (!named || named->size() != 1) return false;
    {
        // The property may name a window that has gone since, and Xlib's default handler would end
        // the program on that error.
        x11::ErrorTrap trap(display.get());
        const auto self = x11::readLongs(display.get(), Window(named->front()), check, XA_WINDOW, 1);
        if (trap.failed() || !self || *self != *named) return false;
    }
    if (!compositing) return true;
    // Each screen has a selection of its own, such as _NET_WM_CM_S0 for screen 0.
    const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display.get()));
    return XGetSelectionOwner(display.get(), XInternAtom(display.get(), selection.c_str(), False)) != None;
}

}  // namespace

foundation::Result<PrivateServer> PrivateServer::start(const std::vector<std::string>& argv,
                                                       std::chrono::milliseconds wait) {
    foundation::SpawnOptions options;
    options.argv = argv;
    options.stdinMode = foundation::StdioMode::null;
    options.stdoutMode = foundation::StdioMode::pipe;
    options.stderrMode = foundation::StdioMode::null;
    auto started = foundation::spawnProcess(options);
    if (!started.ok()) return started.error();
    foundation::ChildProcess server = std::move(started.value());
    std::string line;
    pollfd waiting{server.stdoutPipe().get(), POLLIN, 0};
    char c = 0;
    // Bytes are read singly, so nothing past the newline is taken from the pipe. The wait starts
    // anew for each byte; a timeout or the stream's end stops the loop too.
    while (poll(&waiting, 1, int(wait.count())) == 1 && read(waiting.fd, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    if (line.empty()) return foundation::Error{argv.front() + " did not say where it can be reached."};
    return PrivateServer(std::move(server), std::move(line));
}

PrivateServer::~PrivateServer() {
    // wait() comes last and holds the destructor until the process has gone, so whatever is torn
    // down next no longer has it as a user.
    if (server_.pid() > 0) {
        server_.kill(SIGTERM);
        server_.kill(SIGCONT);  // a server the test stopped takes the signal too
        server_.wait();
    }
}

foundation::Result<PrivateServer> startPrivateXServer(const std::string& screen,
                                                      const std::vector<std::string>& extra) {
    // Xvfb picks a free display number itself and writes it to descriptor 1, the pipe that start()
    // reads, so parallel tests do not compete for a number.
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return PrivateServer::start(argv);
}

foundation::Result<PrivateServer> startPrivateSessionBus() {
    return PrivateServer::start({"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                                std::chrono::seconds(10));
}

foundation::Result<PrivateServer> startPrivateSoundServer(const std::filesystem::path& folder,
                                                          const std::vector<std::string>& modules) {
    const auto socket = folder / "native";
    foundation::SpawnOptions options;
    options.argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no"};
    for (const auto& module : modules) options.argv.insert(options.argv.end(), {"-L", module});
    // Loaded after the caller's modules, so an answer on the socket means those have been dealt
    // with.
    options.argv.insert(options.argv.end(),
                        {"-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()});
    options.stdinMode = foundation::StdioMode::null;
    options.stdoutMode = foundation::StdioMode::null;
    options.stderrMode = foundation::StdioMode::null;
    options.extraEnvironment = {{"HOME", folder.string()}, {"XDG_RUNTIME_DIR", folder.string()}};
    auto started = foundation::spawnProcess(options);
    if (!started.ok()) return started.error();
    // Owned from here on, so that giving up below stops the process through the destructor.
    PrivateServer server(std::move(started.value()), "unix:" + socket.string());
    // It answers once its modules are loaded.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        auto asked = foundation::runProcess({"pactl", "--server=" + server.address(), "info"});
        if (asked.ok() && asked->status.success()) return server;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return foundation::Error{"The PulseAudio server did not answer."};
}

std::string windowManagerName(WindowManager manager) {
    return desktopPrograms(manager).name;
}

std::vector<std::string> missingDesktopPrograms(WindowManager manager) {
    std::vector<std::string> missing;
    auto programs = desktopPrograms(manager).commands;
    // PrivateDesktop::start() runs a session bus for these two, although it is not among their
    // commands.
    if (manager == WindowManager::xfwm4 || manager == WindowManager::xfwm4WithCompositor)
        programs.push_back({"dbus-daemon"});
    for (const auto& command : programs) {
        if (!onPath(command.front())) missing.push_back(command.front());
    }
    return missing;
}

foundation::Result<PrivateDesktop> PrivateDesktop::start(WindowManager manager, const std::string& screen) {
    // Each part goes into desktop as soon as it runs, so an early return on an error takes down
    // what was started.
    PrivateDesktop desktop;
    // By default an X server resets when its last client leaves, which the short connections of
    // desktopReady() could bring about.
    auto display = startPrivateXServer(screen, {"-noreset"});
    if (!display.ok()) return display.error();
    desktop.name_ = ":" + display->address();
    desktop.display_.emplace(std::move(display.value()));
    const DesktopPrograms programs = desktopPrograms(manager);
    if (programs.commands.empty()) return desktop;

    std::string home = (std::filesystem::temp_directory_path() / "kiv-desktop-XXXXXX").string();
    // mkdtemp replaces the X's in place; home_ gets the path only after that, as its destructor
    // deletes whatever folder it names.
    if (!::mkdtemp(home.data())) return foundation::Error{"The desktop's home folder could not be made."};
    desktop.home_.path = home;
    std::vector<std::pair<std::string, std::string>> environment = {
        {"DISPLAY", desktop.name_},
        {"HOME", home},
        {"XDG_CONFIG_HOME", home + "/config"},
        {"XDG_CACHE_HOME", home + "/cache"},
        {"XDG_DATA_HOME", home + "/data"},
    };
    if (manager == WindowManager::xfwm4 || manager == WindowManager::xfwm4WithCompositor) {
        // Its settings are read over a session bus of its own.
        auto bus = startPrivateSessionBus();
        if (!bus.ok()) return bus.error();
        // The address is copied out before the bus is moved into the desktop.
        environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus->address());
        desktop.bus_.emplace(std::move(bus.value()));
    }
    for (const auto& command : programs.commands) {
        foundation::SpawnOptions options;
        options.argv = command;
        options.stdinMode = options.stdoutMode = options.stderrMode = foundation::StdioMode::null;
        options.extraEnvironment = environment;
        auto started = foundation::spawnProcess(options);
        if (!started.ok()) return started.error();
        desktop.managers_.push_back(PrivateServer(std::move(started.value()), {}));
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!desktopReady(desktop.name_, programs.compositing)) {
        if (std::chrono::steady_clock::now() > end)
            return foundation::Error{"The " + std::string(programs.name) + " desktop did not start."};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return desktop;
}

// The managers go first, the last started before the others, while the bus and display they use
// still run. The home folder is a member, so it is removed after this body, when they can no
// longer write to it.
PrivateDesktop::~PrivateDesktop() {
    while (!managers_.empty()) managers_.pop_back();
    bus_.reset();
    display_.reset();
}

// The swap leaves each folder with one owner: the one held here before goes to other, whose
// destructor removes it.
PrivateDesktop::Home& PrivateDesktop::Home::operator=(Home&& other) noexcept {
    std::swap(path, other.path);
    return *this;
}

PrivateDesktop::Home::~Home() {
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace kiv::testsupport
