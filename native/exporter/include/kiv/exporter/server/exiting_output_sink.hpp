#pragma once
// Standard output for a process that ends with _exit: the exit first closes the gate, so it never
// cuts a line in half, and no line goes out after it.
#include <chrono>
#include <mutex>
#include <string_view>

#include "kiv/exporter/protocol/line_sink.hpp"

namespace kiv::exporter {

class ExitingOutputSink final : public LineSink {
  public:
    foundation::Status write(std::string_view line) override;

    // Waits until the line being written (if any) is out, then refuses every later line. A write
    // that stays blocked (a host that no longer reads) is waited for no longer than `patience`.
    void close(std::chrono::milliseconds patience);

  private:
    std::timed_mutex mutex_;
    bool closed_ = false;  // guarded by mutex_
    StandardOutputSink output_;
};

}  // namespace kiv::exporter
