#pragma once
// Servers of a test's own: a virtual X display (Xvfb) for cases that change what the whole display
// shows or need a screen of their own size, and a session bus (dbus-daemon) for cases that play a
// desktop service. Each says on its first output line where it is reached, and ends with its object.
#include <chrono>
#include <string>
#include <vector>

#include "kiv/foundation/process.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::testsupport {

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

  private:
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

}  // namespace kiv::testsupport
