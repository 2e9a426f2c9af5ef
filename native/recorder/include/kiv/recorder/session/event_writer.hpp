#pragma once
// Writes events to the host: the event's bytes, then one line feed, straight to the descriptor.
#include <unistd.h>

#include "kiv/foundation/log.hpp"
#include "kiv/recorder/session/recorder_event.hpp"

namespace kiv::recorder {

class EventWriter {
  public:
    // Events go to `fd` (standard output unless a test gives another), the error line of a report
    // that could not be written to `errorFd`. SIGPIPE is ignored from here on: a host that closed
    // our output only loses the events, the recording goes on.
    explicit EventWriter(int fd = STDOUT_FILENO, int errorFd = STDERR_FILENO);

    // Never fails. An event that cannot be encoded (a number that is not finite) is dropped, except
    // "finished": the host then gets "failed" with the reason and where the take's files are, so a
    // finished take is never lost without a word.
    void send(const RecorderEvent& event) const;

    // The "failed" message sent in place of a finished event that could not be encoded.
    static std::string unwritableReportMessage(const RecorderEvent::Finished& finished);

  private:
    void writeLine(const std::string& bytes) const;

    int fd_;
    foundation::LineLog errorLog_;
};

}  // namespace kiv::recorder
