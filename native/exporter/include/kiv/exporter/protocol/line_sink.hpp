#pragma once
// Where the messenger's finished lines go.
#include <string_view>

#include "kiv/foundation/result.hpp"

namespace kiv::exporter {

class LineSink {
  public:
    virtual ~LineSink() = default;
    // Takes one complete line (JSON text and its line feed) and may block until it is out. An error
    // means the line did not get out whole and the sink can take no further line.
    virtual foundation::Status write(std::string_view line) = 0;
};

// Writes each line to a descriptor it does not own, all of it or, on a real error, as little as
// the descriptor took; interrupted and would-block writes are resumed, never given up.
class FdLineSink : public LineSink {
  public:
    explicit FdLineSink(int fd) : fd_(fd) {}
    foundation::Status write(std::string_view line) override;

  private:
    int fd_;
};

// The program's one sink: descriptor 1.
class StandardOutputSink final : public FdLineSink {
  public:
    StandardOutputSink() : FdLineSink(1) {}
};

}  // namespace kiv::exporter
