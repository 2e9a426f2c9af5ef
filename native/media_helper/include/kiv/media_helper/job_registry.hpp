#pragma once
// The process-wide set of cancelled request ids. "cancel" marks an id; the long methods ask for
// their own id before each step and remove the mark when they end.
//
// A mark for an id that no thumbnails or audio.envelope request is using stands for a request that
// has yet to arrive (the host's cancel raced it): it is kept only kUnclaimedLifetime, and at most
// kMaxUnclaimed such marks are kept (the oldest go first). A request with that id that arrives in
// time claims the mark, is stopped at its first check and clears the mark when it ends; a mark no
// request claims is forgotten.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kiv/foundation/clock.hpp"

namespace kiv::media_helper {

class JobRegistry {
  public:
    static constexpr double kUnclaimedLifetime = 5;  // seconds
    static constexpr size_t kMaxUnclaimed = 1024;

    explicit JobRegistry(const foundation::Clock& clock = foundation::HostClock::shared()) : clock_(clock) {}
    JobRegistry(const JobRegistry&) = delete;
    JobRegistry& operator=(const JobRegistry&) = delete;

    // A request that looks at marks has arrived with this id (the dispatcher calls it before the
    // request waits for its turn); release() ends it. Both begin() and cancel() may run out of
    // memory (std::bad_alloc), and then leave the registry as it was.
    void begin(const std::string& id);
    // Marks the id whether or not a request with it runs.
    void cancel(const std::string& id);
    bool isCancelled(const std::string& id) const;
    // Ends one request with this id (if begin() counted it) and removes the mark if there is one.
    // Several requests sharing an id share its mark, so the first of them to end clears it for all.
    void release(const std::string& id);

    // The marks kept, claimed or not.
    size_t markCount() const;

  private:
    struct Mark {
        bool claimed = false;
        double expires = 0;  // for a mark no request has claimed
    };

    // Forgets the unclaimed marks that have expired, and the oldest while there are too many.
    void forgetUnclaimed(double now);

    const foundation::Clock& clock_;
    mutable std::mutex lock_;
    std::unordered_map<std::string, Mark> marks_;
    std::unordered_map<std::string, size_t> running_;
    // The unclaimed marks by when they expire.
    std::multimap<double, std::string> unclaimed_;
};

}  // namespace kiv::media_helper
