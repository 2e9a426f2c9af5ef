/*
 * Keeps a table of jobs by id, each with its cancellation flag and output path, guarded by one
 * mutex. An entry lasts from registerJob until finish; cancelling only sets the flag and leaves
 * the entry in place.
 */
#include "kiv/exporter/server/audio_jobs.hpp"

#include <utility>

#include "kiv/foundation/files.hpp"

namespace kiv::exporter {

std::shared_ptr<CancellationFlag> AudioJobs::registerJob(const std::string& id,
                                                         std::filesystem::path output) {
    std::lock_guard lock(mutex_);
    // The first job keeps its entry. A caller that gets null must not call finish, which would
    // erase that job's entry.
    if (jobs_.contains(id)) return nullptr;
    auto flag = std::make_shared<CancellationFlag>();
    jobs_.emplace(id, Entry{flag, std::move(output)});
    return flag;
}

void AudioJobs::cancel(const std::string& id) {
    // The shared copy keeps the flag alive if finish erases the entry once the lock is released.
    std::shared_ptr<CancellationFlag> flag;
    {
        std::lock_guard lock(mutex_);
        auto it = jobs_.find(id);
        if (it == jobs_.end()) return;
        flag = it->second.flag;
    }
    flag->cancel();
}

void AudioJobs::cancelAll() {
    std::vector<std::shared_ptr<CancellationFlag>> flags;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, entry] : jobs_) flags.push_back(entry.flag);
    }
    for (const auto& flag : flags) flag->cancel();
}

void AudioJobs::finish(const std::string& id) {
    std::lock_guard lock(mutex_);
    jobs_.erase(id);
    finished_.notify_all();
}

size_t AudioJobs::count() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

bool AudioJobs::waitUntilNone(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The wait lets go of the mutex, so finish can get in. The result is false if jobs remain when
    // the time is up.
    return finished_.wait_for(lock, timeout, [&] { return jobs_.empty(); });
}

std::vector<std::filesystem::path> AudioJobs::runningOutputs() const {
    std::lock_guard lock(mutex_);
    std::vector<std::filesystem::path> outputs;
    for (const auto& [id, entry] : jobs_) outputs.push_back(entry.output);
    return outputs;
}

void removePartialFilesOf(const std::filesystem::path& output) {
    foundation::HiddenPartialFile::discardAllOf(output);
}

}  // namespace kiv::exporter
