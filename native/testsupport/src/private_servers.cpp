#include "kiv/testsupport/private_servers.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace kiv::testsupport {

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
    while (poll(&waiting, 1, int(wait.count())) == 1 && read(waiting.fd, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    if (line.empty()) return foundation::Error{argv.front() + " did not say where it can be reached."};
    return PrivateServer(std::move(server), std::move(line));
}

PrivateServer::~PrivateServer() {
    if (server_.pid() > 0) {
        server_.kill(SIGTERM);
        server_.kill(SIGCONT);  // a server the test stopped takes the signal too
        server_.wait();
    }
}

foundation::Result<PrivateServer> startPrivateXServer(const std::string& screen,
                                                      const std::vector<std::string>& extra) {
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
    options.argv.insert(options.argv.end(),
                        {"-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()});
    options.stdinMode = foundation::StdioMode::null;
    options.stdoutMode = foundation::StdioMode::null;
    options.stderrMode = foundation::StdioMode::null;
    options.extraEnvironment = {{"HOME", folder.string()}, {"XDG_RUNTIME_DIR", folder.string()}};
    auto started = foundation::spawnProcess(options);
    if (!started.ok()) return started.error();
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

}  // namespace kiv::testsupport
