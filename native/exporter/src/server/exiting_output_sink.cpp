#include "kiv/exporter/server/exiting_output_sink.hpp"

namespace kiv::exporter {

foundation::Status ExitingOutputSink::write(std::string_view line) {
    std::lock_guard lock(mutex_);
    // A closed output drops lines silently: the process is about to end, so nothing is lost that a
    // reader could still have taken.
    if (closed_) return {};
    return output_.write(line);
}

void ExitingOutputSink::close(std::chrono::milliseconds patience) {
    if (!mutex_.try_lock_for(patience)) return;
    closed_ = true;
    mutex_.unlock();
}

}  // namespace kiv::exporter
