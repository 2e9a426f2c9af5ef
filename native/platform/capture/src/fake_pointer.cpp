/*
 * Delivers made-up pointer events to the newest monitor's callback from a separate thread. The
 * source and its monitors share one state object, so a monitor can outlive the source.
 */
#include "kiv/capture/fake_pointer.hpp"

#include "kiv/foundation/dispatch.hpp"

namespace kiv::capture {

struct FakePointerSource::Shared {
    std::mutex mutex;
    std::function<void(const PointerEvent&)> deliver;
    int current = 0;  // the running monitor's number
    int made = 0;
};

namespace {

class FakeMonitor final : public PointerMonitor {
  public:
    FakeMonitor(std::shared_ptr<FakePointerSource::Shared> shared, int number)
        : shared_(std::move(shared)), number_(number) {}
    ~FakeMonitor() override {
        std::lock_guard guard(shared_->mutex);
        // A later monitor replaced this one; it keeps running.
        if (shared_->current == number_) shared_->deliver = nullptr;
    }

  private:
    std::shared_ptr<FakePointerSource::Shared> shared_;
    int number_;
};

}  // namespace

FakePointerSource::FakePointerSource() : shared_(std::make_shared<Shared>()) {}
FakePointerSource::~FakePointerSource() = default;

std::unique_ptr<PointerMonitor> FakePointerSource::monitor(std::function<void(const PointerEvent&)> deliver) {
    if (!monitoring) return nullptr;
    std::lock_guard guard(shared_->mutex);
    shared_->deliver = std::move(deliver);
    // Numbers tell monitors apart: after monitors 1 and 2 are made, current is 2, so destroying 1
    // leaves the callback of 2 in place.
    shared_->current = ++shared_->made;
    return std::make_unique<FakeMonitor>(shared_, shared_->current);
}

// The join makes the call return after delivery. The callback runs with the mutex held, so it must
// not destroy its monitor or call isMonitored(), both of which take that mutex.
bool FakePointerSource::send(const PointerEvent& event) {
    bool delivered = false;
    foundation::Worker thread("kiv-fake-pointer", [&] {
        std::lock_guard guard(shared_->mutex);
        if (!shared_->deliver) return;
        shared_->deliver(event);
        delivered = true;
    });
    thread.join();
    return delivered;
}

bool FakePointerSource::isMonitored() const {
    std::lock_guard guard(shared_->mutex);
    return static_cast<bool>(shared_->deliver);
}

}  // namespace kiv::capture
