#pragma once
// The host's command channel: a thread of its own reads standard input line by line and hands each
// command to a handler on the main thread, reading the next line only once the handler has finished.
#include <unistd.h>

#include <functional>

#include "kiv/recorder/session/recorder_command.hpp"
#include "kiv/ui/task.hpp"

namespace kiv::recorder {

class CommandReader {
  public:
    // Runs on the main thread for one command; the reader waits until its task has finished.
    using Handler = std::function<ui::Task<>(RecorderCommand)>;

    // Starts the reader and returns at once. It reads `fd` (standard input unless a test gives
    // another) until its end for the life of the process: lines that do not decode to a command are
    // skipped silently, a read error counts as the end. At the end only the reader stops; `onEnd`,
    // when given, then runs on the main thread. The descriptor is not closed.
    static void start(Handler handler, int fd = STDIN_FILENO, std::function<void()> onEnd = {});
};

}  // namespace kiv::recorder
