#include "kiv/foundation/log.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

namespace kiv::foundation {

void writeLogLine(int fd, std::span<const std::string_view> pieces) noexcept {
    // The pieces and the line feed, each as the system takes it; more pieces than this are left out.
    constexpr size_t kMostPieces = 16;
    iovec parts[kMostPieces + 1];
    size_t count = 0;
    for (const std::string_view piece : pieces) {
        if (count == kMostPieces) break;
        if (!piece.empty()) parts[count++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    static const char kFeed = '\n';
    parts[count++] = {const_cast<char*>(&kFeed), 1};
    // One call keeps the line whole against other writers; only a signal or a full non-blocking
    // pipe splits it, and then the rest follows at once.
    iovec* next = parts;
    while (count > 0) {
        const ssize_t written = ::writev(fd, next, static_cast<int>(count));
        if (written < 0) {
            if (errno == EINTR) continue;
            // A descriptor shared with a parent may have been made non-blocking there.
            if (errno == EAGAIN) {
                pollfd entry{fd, POLLOUT, 0};
                ::poll(&entry, 1, -1);
                continue;
            }
            return;  // Nowhere left to report a failing diagnostics stream.
        }
        auto left = static_cast<size_t>(written);
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
}

void SyslogSink::record(const LogRecord& record) {
    const int priority = record.level == LogLevel::error ? LOG_ERR : LOG_INFO;
    ::syslog(LOG_USER | priority, "[%s:%s] %s", record.subsystem.c_str(), record.category.c_str(),
             record.message.c_str());
}

void MemoryLogSink::record(const LogRecord& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<LogRecord> MemoryLogSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

void MemoryLogSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

namespace {

struct DefaultSink {
    std::mutex mutex;
    std::shared_ptr<LogSink> sink = std::make_shared<SyslogSink>();
};

DefaultSink& defaultSink() {
    static DefaultSink instance;
    return instance;
}

}  // namespace

std::shared_ptr<LogSink> defaultLogSink() {
    auto& d = defaultSink();
    std::lock_guard lock(d.mutex);
    return d.sink;
}

void setDefaultLogSink(std::shared_ptr<LogSink> sink) {
    auto& d = defaultSink();
    if (!sink) sink = std::make_shared<SyslogSink>();
    std::lock_guard lock(d.mutex);
    d.sink = std::move(sink);
}

CategoryLog::CategoryLog(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink)
    : subsystem_(std::move(subsystem)), category_(std::move(category)), sink_(std::move(sink)) {}

void CategoryLog::info(std::string_view message) const {
    const auto sink = sink_ ? sink_ : defaultLogSink();
    sink->record({subsystem_, category_, LogLevel::info, std::string(message)});
}

void CategoryLog::error(std::string_view message) const {
    const auto sink = sink_ ? sink_ : defaultLogSink();
    sink->record({subsystem_, category_, LogLevel::error, std::string(message)});
}

}  // namespace kiv::foundation
