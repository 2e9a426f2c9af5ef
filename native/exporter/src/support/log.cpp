/*
 * Puts a fixed prefix before a log line's pieces and hands them to the foundation's writer, on a
 * descriptor that starts as standard error.
 */
#include "kiv/exporter/support/log.hpp"

#include <atomic>
#include <iterator>
#include <span>

#include "kiv/foundation/log.hpp"

namespace kiv::exporter {

namespace {
std::atomic<int> logDescriptor{2};
}

void Log::info(std::initializer_list<std::string_view> pieces) noexcept {
    std::string_view line[8] = {kPrefix};  // the prefix and at most seven pieces
    size_t count = 1;
    for (const std::string_view piece : pieces) {
        // Eight places less the prefix leave seven; further pieces are dropped.
        if (count == std::size(line)) break;
        line[count++] = piece;
    }
    foundation::writeLogLine(logDescriptor.load(std::memory_order_relaxed), std::span(line, count));
}

void Log::setDescriptorForTesting(int fd) {
    logDescriptor.store(fd, std::memory_order_relaxed);
}

}  // namespace kiv::exporter
