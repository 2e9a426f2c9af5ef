#pragma once
// Servers of a test's own: a virtual X display (Xvfb) for cases that change what the whole display
// shows or need a screen of their own size, a session bus (dbus-daemon) for cases that play a
// desktop service, and a sound server (PulseAudio) for cases that capture real sound. Each says on its first
// output line where it is reached, and ends with its object.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kiv/foundation/process.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::testsupport {

class PrivateServer;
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

}  // namespace kiv::testsupport
