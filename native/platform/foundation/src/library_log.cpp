/*
 * Guards one optional log and its level with a single mutex; until install is called, admits
 * returns false and write drops its text.
 */
#include "kiv/foundation/library_log.hpp"

namespace kiv::foundation {

void LibraryLog::install(LibraryLogOptions options, int fd) {
    std::lock_guard guard(lock_);
    log_.emplace(std::move(options.prefix), fd);
    level_ = options.level;
}

bool LibraryLog::installed() const {
    std::lock_guard guard(lock_);
    return log_.has_value();
}

bool LibraryLog::admits(LibraryLogLevel level) const noexcept {
    std::lock_guard guard(lock_);
    return log_ && level <= level_;
}

void LibraryLog::write(std::string_view text) const noexcept {
    std::lock_guard guard(lock_);
    if (!log_) return;
    // Writes line by line and skips empty ones: "a\n\nb" gives two writes, "a" and "b".
    while (!text.empty()) {
        const auto feed = text.find('\n');
        const std::string_view line = text.substr(0, feed);
        if (!line.empty()) log_->write(line);
        if (feed == std::string_view::npos) break;
        text.remove_prefix(feed + 1);
    }
}

}  // namespace kiv::foundation
