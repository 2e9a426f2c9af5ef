#pragma once
// The running audio.process jobs by request id, so that audio.cancel and the shutdown can reach
// them. The lock covers the table only: flags are cancelled after it is released.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kiv/exporter/support/cancellation_flag.hpp"

namespace kiv::exporter {

class AudioJobs {
  public:
    // A new flag for the id, or null when a job with that id is still registered. The output is
    // kept so that the shutdown can clear what an abandoned job leaves beside it.
    std::shared_ptr<CancellationFlag> registerJob(const std::string& id, std::filesystem::path output);

    // Unknown ids do nothing.
    void cancel(const std::string& id);
    void cancelAll();
    void finish(const std::string& id);
    size_t count() const;
    // Waits until no job is registered, at most `timeout`; false when some are left.
    bool waitUntilNone(std::chrono::milliseconds timeout) const;

    // The outputs of the jobs still registered.
    std::vector<std::filesystem::path> runningOutputs() const;

  private:
    struct Entry {
        std::shared_ptr<CancellationFlag> flag;
        std::filesystem::path output;
    };

    mutable std::mutex mutex_;
    mutable std::condition_variable finished_;
    std::map<std::string, Entry> jobs_;
};

// Removes the hidden partial files that a render of `output` writes beside it, whatever their tags,
// for jobs that could not clean up before the process ends.
void removePartialFilesOf(const std::filesystem::path& output);

}  // namespace kiv::exporter
