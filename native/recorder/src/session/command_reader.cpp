#include "kiv/recorder/session/command_reader.hpp"

#include <memory>
#include <thread>

#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/line_reader.hpp"
#include "kiv/ui/main_thread.hpp"

namespace kiv::recorder {

namespace {

// Tells the reader that the handling of one command is over when the last holder lets go: the
// handling task when it finishes, or the queued work itself when the main loop dropped it unrun.
class HandlingDone {
  public:
    explicit HandlingDone(std::shared_ptr<foundation::Completion<bool>> done) : done_(std::move(done)) {}
    HandlingDone(const HandlingDone&) = delete;
    HandlingDone& operator=(const HandlingDone&) = delete;
    ~HandlingDone() { done_->resolve(true); }

  private:
    std::shared_ptr<foundation::Completion<bool>> done_;
};

ui::Task<> handleOne(CommandReader::Handler handler, RecorderCommand command, std::shared_ptr<HandlingDone>) {
    co_await handler(command);
}

void readCommands(const CommandReader::Handler& handler, int fd, const std::function<void()>& onEnd) {
    // A line past 1 MiB is read to its end and dropped, so memory stays bounded.
    foundation::LineReader reader(fd, std::size_t{1} << 20);
    while (std::optional<foundation::LineReader::Line> line = reader.next()) {
        if (!line->kept()) continue;
        const std::optional<RecorderCommand> command = decodeCommandLine(line->text);
        if (!command) continue;

        auto finished = std::make_shared<foundation::Completion<bool>>();
        auto done = std::make_shared<HandlingDone>(finished);
        ui::postToMainThread([handler, value = *command, done = std::move(done)]() mutable {
            handleOne(handler, value, std::move(done));
        });
        // Without a main loop the work is dropped at once, which ends this wait as well.
        finished->wait();
    }
    if (onEnd) ui::postToMainThread(onEnd);
}

}  // namespace

void CommandReader::start(Handler handler, int fd, std::function<void()> onEnd) {
    std::thread([handler = std::move(handler), fd, onEnd = std::move(onEnd)] {
        readCommands(handler, fd, onEnd);
    }).detach();
}

}  // namespace kiv::recorder
