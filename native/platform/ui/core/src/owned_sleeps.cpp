#include "kiv/ui/owned_sleeps.hpp"

#include <algorithm>

namespace kiv::ui {

OwnedSleeps::OwnedSleeps(Scheduler& scheduler) : scheduler_(scheduler), asleep_(std::make_shared<Asleep>()) {}

OwnedSleeps::~OwnedSleeps() {
    // Freeing one coroutine may free others that sleep here: each leaves the list as it goes.
    while (!asleep_->sleeps.empty()) asleep_->sleeps.back()->abandon();
}

OwnedSleeps::Sleep OwnedSleeps::sleep(double seconds) {
    return Sleep(asleep_, scheduler_, seconds);
}

OwnedSleeps::Sleep::Sleep(std::shared_ptr<Asleep> asleep, Scheduler& scheduler, double seconds)
    : asleep_(std::move(asleep)), scheduler_(scheduler), seconds_(seconds) {}

OwnedSleeps::Sleep::~Sleep() {
    leave();
}

void OwnedSleeps::Sleep::suspend(std::coroutine_handle<> handle, detail::TaskPromiseBase* task) {
    task_ = task;
    asleep_->sleeps.push_back(this);
    listed_ = true;
    timer_ = scheduler_.oneShot(seconds_, [this, handle] {
        leave();
        handle.resume();
    });
}

void OwnedSleeps::Sleep::leave() {
    if (!listed_) return;
    listed_ = false;
    auto& sleeps = asleep_->sleeps;
    sleeps.erase(std::remove(sleeps.begin(), sleeps.end(), this), sleeps.end());
}

void OwnedSleeps::Sleep::abandon() {
    leave();
    timer_.invalidate();
    // A coroutine that is no task cannot be freed from here: it stays suspended, and never resumes.
    if (task_) detail::abandon(*task_);
}

}  // namespace kiv::ui
