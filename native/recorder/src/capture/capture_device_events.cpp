/*
 * Passes capture device events to registered observers on the main thread. post() may find the
 * object gone by the time its task runs, so the task holds the observer table weakly and then does
 * nothing. The table has its own mutex, which is released while an observer runs, so that observer
 * may add or remove observers.
 */
#include "kiv/recorder/capture/capture_device_events.hpp"

#include <vector>

#include "kiv/ui/main_thread.hpp"

namespace kiv::recorder {

CaptureDeviceEvents::CaptureDeviceEvents() : observers_(std::make_shared<Observers>()) {}

CaptureDeviceEvents::~CaptureDeviceEvents() {
    std::lock_guard guard(observers_->mutex);
    observers_->byID.clear();
}

CaptureDeviceEvents::ObserverID CaptureDeviceEvents::observe(Observer observer) {
    std::lock_guard guard(observers_->mutex);
    const ObserverID id = observers_->next++;
    observers_->byID.emplace(id, std::make_shared<Observer>(std::move(observer)));
    return id;
}

void CaptureDeviceEvents::removeObserver(ObserverID id) {
    std::lock_guard guard(observers_->mutex);
    observers_->byID.erase(id);
}

void CaptureDeviceEvents::post(CaptureDeviceEvent event) {
    std::weak_ptr<Observers> weak = observers_;
    ui::postToMainThread([weak, event = std::move(event)] {
        const auto observers = weak.lock();
        if (!observers) return;
        std::vector<std::pair<ObserverID, std::shared_ptr<Observer>>> current;
        {
            std::lock_guard guard(observers->mutex);
            // Copying the shared pointers keeps a callback alive while it runs, even if it removes
            // itself. Observers added during delivery do not get this event.
            current.assign(observers->byID.begin(), observers->byID.end());
        }
        for (const auto& [id, observer] : current) {
            // An observer may remove another (or itself) while the event goes round.
            bool stillThere = false;
            {
                std::lock_guard guard(observers->mutex);
                stillThere = observers->byID.count(id) != 0;
            }
            if (stillThere) (*observer)(event);
        }
    });
}

}  // namespace kiv::recorder
