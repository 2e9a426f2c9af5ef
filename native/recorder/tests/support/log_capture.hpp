#pragma once
// The log records written while it lives, kept in memory in place of the default sink.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kiv/foundation/log.hpp"

namespace kiv::recorder {

class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<foundation::MemoryLogSink>()), previous_(foundation::defaultLogSink()) {
        foundation::setDefaultLogSink(sink_);
    }
    ~LogCapture() { foundation::setDefaultLogSink(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<foundation::LogRecord> records() const { return sink_->records(); }

    // The messages, in order.
    std::vector<std::string> lines() const {
        std::vector<std::string> lines;
        for (const auto& record : sink_->records()) lines.push_back(record.message);
        return lines;
    }

    // The messages, in order, each expected under the recorder's subsystem and this category.
    std::vector<std::string> lines(const std::string& category) const {
        std::vector<std::string> lines;
        for (const auto& record : sink_->records()) {
            EXPECT_EQ(record.subsystem, "works.kiv.video.recorder") << record.message;
            EXPECT_EQ(record.category, category) << record.message;
            lines.push_back(record.message);
        }
        return lines;
    }

  private:
    std::shared_ptr<foundation::MemoryLogSink> sink_;
    std::shared_ptr<foundation::LogSink> previous_;
};

}  // namespace kiv::recorder
