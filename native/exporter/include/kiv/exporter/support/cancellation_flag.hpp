#pragma once
// The cancel switch of one audio job, shared between the server's job table and the running job.
// Set once, never reset; the job sees it at its next check.
#include <atomic>

namespace kiv::exporter {

class CancellationFlag {
  public:
    CancellationFlag() = default;
    CancellationFlag(const CancellationFlag&) = delete;
    CancellationFlag& operator=(const CancellationFlag&) = delete;

    // Relaxed: the flag orders nothing else; the job only needs to see it eventually.
    void cancel() { flag_.store(true, std::memory_order_relaxed); }
    bool isCancelled() const { return flag_.load(std::memory_order_relaxed); }

  private:
    std::atomic<bool> flag_{false};
};

}  // namespace kiv::exporter
