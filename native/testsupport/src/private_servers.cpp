#include "kiv/testsupport/private_servers.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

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
    while (poll(&waiting, 1, int(wait.count())) == 1 && read(waiting.fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    if (line.empty()) return foundation::Error{argv.front() + " did not say where it can be reached."};
    return PrivateServer(std::move(server), std::move(line));
}

PrivateServer::~PrivateServer() {
    if (server_.pid() > 0) {
        server_.kill(SIGTERM);
        server_.wait();
    }
}

foundation::Result<PrivateServer> startPrivateXServer(const std::string& screen, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return PrivateServer::start(argv);
}

foundation::Result<PrivateServer> startPrivateSessionBus() {
    return PrivateServer::start({"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                                std::chrono::seconds(10));
}

}  // namespace kiv::testsupport
