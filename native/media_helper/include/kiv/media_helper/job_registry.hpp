#pragma once
// The process-wide set of cancelled request ids. "cancel" marks an id; the long methods ask for
// their own id before each step and remove the mark when they end.
#include <mutex>
#include <string>
#include <unordered_set>

namespace kiv::media_helper {

class JobRegistry {
  public:
    JobRegistry() = default;
    JobRegistry(const JobRegistry&) = delete;
    JobRegistry& operator=(const JobRegistry&) = delete;

    // Marks the id whether or not a request with it runs: a mark set before its request starts
    // stops that request at its first check.
    void cancel(const std::string& id);
    bool isCancelled(const std::string& id) const;
    // Removes the mark if there is one. Several requests sharing an id share its mark, so the first
    // of them to end clears it for all.
    void release(const std::string& id);

  private:
    mutable std::mutex lock_;
    std::unordered_set<std::string> cancelled_;
};

}  // namespace kiv::media_helper
