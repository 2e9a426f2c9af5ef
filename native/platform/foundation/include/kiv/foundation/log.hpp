#pragma once
// Diagnostics: prefixed lines on standard error, and the categorised log.
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::foundation {

// Writes the pieces one after another and a line feed with one writev(2), so lines from several
// threads never interleave. It allocates nothing and never throws: a log line is written however
// little memory is left, and from any thread.
void writeLogLine(int fd, std::span<const std::string_view> pieces) noexcept;
inline void writeLogLine(int fd, std::initializer_list<std::string_view> pieces) noexcept {
    writeLogLine(fd, std::span(pieces.begin(), pieces.size()));
}

// Writes "<prefix><line>\n" to standard error as writeLogLine does.
class LineLog {
public:
    explicit LineLog(std::string prefix, int fd = 2) : prefix_(std::move(prefix)), fd_(fd) {}
    void write(std::string_view line) const noexcept { writeLogLine(fd_, {prefix_, line}); }
    const std::string& prefix() const { return prefix_; }

private:
    std::string prefix_;
    int fd_;
};

enum class LogLevel { info, error };

struct LogRecord {
    std::string subsystem;
    std::string category;
    LogLevel level = LogLevel::info;
    std::string message;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void record(const LogRecord& record) = 0;
};

// The programs' sink: syslog(3), tagged with the subsystem and category.
class SyslogSink : public LogSink {
public:
    void record(const LogRecord& record) override;
};

// The tests' sink: keeps every record.
class MemoryLogSink : public LogSink {
public:
    void record(const LogRecord& record) override;
    std::vector<LogRecord> records() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

// The process-wide sink (a SyslogSink until replaced).
std::shared_ptr<LogSink> defaultLogSink();
void setDefaultLogSink(std::shared_ptr<LogSink> sink);

class CategoryLog {
public:
    // An empty sink means the process-wide default at the time of each record.
    CategoryLog(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink = nullptr);
    void info(std::string_view message) const;
    void error(std::string_view message) const;

private:
    std::string subsystem_, category_;
    std::shared_ptr<LogSink> sink_;
};

}  // namespace kiv::foundation
