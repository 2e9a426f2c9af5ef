#include "kiv/exporter/support/log.hpp"

#include <atomic>
#include <string>

#include "kiv/foundation/log.hpp"

namespace kiv::exporter {

namespace {
std::atomic<int> logDescriptor{2};
}

void Log::info(std::string_view text) {
    foundation::LineLog(std::string(kPrefix), logDescriptor.load(std::memory_order_relaxed)).write(text);
}

void Log::setDescriptorForTesting(int fd) {
    logDescriptor.store(fd, std::memory_order_relaxed);
}

}  // namespace kiv::exporter
