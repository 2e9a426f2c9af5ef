/*
 * Calls registered callbacks when announceSleep() is called, with no system event involved.
 * observe() adds an entry and returns a handle whose destruction removes it. Notifier and handles
 * share ownership of the list, so a handle may outlive the notifier.
 */
#include "kiv/ui/sleep_notifier.hpp"

#include <algorithm>

namespace kiv::ui {

struct FakeSleepNotifier::Shared {
    struct Entry {
        int id = 0;
        std::function<void()> willSleep;
    };
    std::vector<Entry> entries;
    int nextId = 0;
};

namespace {

class FakeSleepObservation final : public SleepObservation {
  public:
    FakeSleepObservation(std::shared_ptr<FakeSleepNotifier::Shared> shared, int id)
        : shared_(std::move(shared)), id_(id) {}
    ~FakeSleepObservation() override {
        std::erase_if(shared_->entries, [&](const auto& entry) { return entry.id == id_; });
    }

  private:
    std::shared_ptr<FakeSleepNotifier::Shared> shared_;
    int id_;
};

}  // namespace

FakeSleepNotifier::FakeSleepNotifier() : shared_(std::make_shared<Shared>()) {}
FakeSleepNotifier::~FakeSleepNotifier() = default;

std::unique_ptr<SleepObservation> FakeSleepNotifier::observe(std::function<void()> willSleep) {
    // A null result tells the caller that nothing was registered.
    if (!available) return nullptr;
    const int id = ++shared_->nextId;
    shared_->entries.push_back({id, std::move(willSleep)});
    return std::make_unique<FakeSleepObservation>(shared_, id);
}

void FakeSleepNotifier::announceSleep() {
    // A callback may end observations, so go by a copy.
    const auto entries = shared_->entries;
    for (const auto& entry : entries) {
        // Checked again before each call: if the first callback drops the second's observation,
        // the copy still lists the second, but it must not run. Callbacks added during the walk
        // wait for the next announcement.
        const bool live = std::any_of(shared_->entries.begin(), shared_->entries.end(),
                                      [&](const auto& other) { return other.id == entry.id; });
        if (live) entry.willSleep();
    }
}

int FakeSleepNotifier::observationCount() const {
    return static_cast<int>(shared_->entries.size());
}

}  // namespace kiv::ui
