#pragma once
// Cameras and microphones coming and going: the capture module's device lists post each change here
// from whatever thread noticed it, and observers hear of it on the main loop.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kiv::recorder {

struct CaptureDeviceEvent {
    enum class Change { connected, disconnected };
    enum class Kind { camera, microphone };
    Change change = Change::connected;
    Kind kind = Kind::camera;
    std::string uniqueID;
    bool operator==(const CaptureDeviceEvent&) const = default;
};

class CaptureDeviceEvents {
  public:
    using ObserverID = uint64_t;
    using Observer = std::function<void(const CaptureDeviceEvent&)>;

    CaptureDeviceEvents();
    ~CaptureDeviceEvents();
    CaptureDeviceEvents(const CaptureDeviceEvents&) = delete;
    CaptureDeviceEvents& operator=(const CaptureDeviceEvents&) = delete;

    // Main thread. An observer removed before a posted event is delivered does not hear of it.
    ObserverID observe(Observer observer);
    void removeObserver(ObserverID id);

    // Any thread: delivers `event` to the observers on a later turn of the main loop. Nothing is
    // delivered once this object is gone.
    void post(CaptureDeviceEvent event);

  private:
    struct Observers {
        std::mutex mutex;
        std::map<ObserverID, std::shared_ptr<Observer>> byID;
        ObserverID next = 1;
    };
    std::shared_ptr<Observers> observers_;
};

}  // namespace kiv::recorder
