#include "kiv/foundation/log.hpp"

#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

namespace kiv::foundation {

void LineLog::write(std::string_view line) const {
    std::string text;
    text.reserve(prefix_.size() + line.size() + 1);
    text.append(prefix_).append(line).push_back('\n');
    // One write(2) keeps the line whole against other writers; only a signal or a full non-blocking
    // pipe splits it, and then the rest follows at once.
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            // A descriptor shared with a parent may have been made non-blocking there.
            if (errno == EAGAIN) {
                pollfd entry{fd_, POLLOUT, 0};
                ::poll(&entry, 1, -1);
                continue;
            }
            return;  // Nowhere left to report a failing diagnostics stream.
        }
        data += written;
        left -= static_cast<size_t>(written);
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
