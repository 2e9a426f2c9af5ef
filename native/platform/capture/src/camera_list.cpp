/*
 * Keeps the set of cameras as shared CameraDevice objects and tells observers when cameras come or
 * go or when a camera's formats change. A source hands the cameras it sees to
 * CameraList::update(), which matches them with the devices already held, so that a camera that
 * stays keeps its object, and marks those that are gone as disconnected. ScriptedCameraList feeds
 * update() from descriptions edited by plug(), unplug() and changeFormats(), and system() chooses
 * between it and the V4L2 list. The list and each device have their own mutex, taken list first,
 * and observers are called with neither held.
 */
#include "kiv/capture/camera_list.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "kiv/capture/v4l2_camera_list.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/foundation/log.hpp"

namespace kiv::capture {
namespace {

void callAll(const std::vector<std::function<void()>>& observers) {
    for (const auto& observer : observers) observer();
}

// The copy is taken under the owner's mutex and called after its release, so an observer may
// register or remove observers itself. Ids rise and the map is ordered by id, so observers run in
// the order they registered.
std::vector<std::function<void()>> copyObservers(
    const std::map<ObserverID, std::function<void()>>& observers) {
    std::vector<std::function<void()>> copies;
    copies.reserve(observers.size());
    for (const auto& [id, observer] : observers) copies.push_back(observer);
    return copies;
}

std::string syntheticCameraName(SyntheticCameraKind kind) {
    switch (kind) {
        case SyntheticCameraKind::pattern:
            return "Test Camera (moving pattern)";
        case SyntheticCameraKind::black:
            return "Test Camera (black picture)";
        case SyntheticCameraKind::frozen:
            return "Test Camera (frozen picture)";
        case SyntheticCameraKind::none:
            return "Test Camera (no pictures)";
        case SyntheticCameraKind::neverStarts:
            return "Test Camera (never starts)";
    }
    return "Test Camera";
}

}  // namespace

// These words are what syntheticCameraKindFromName() accepts, and synthetic() builds them into
// device ids, so changing one changes both. A value outside the enum reads as "pattern".
std::string syntheticCameraKindName(SyntheticCameraKind kind) {
    switch (kind) {
        case SyntheticCameraKind::pattern:
            return "pattern";
        case SyntheticCameraKind::black:
            return "black";
        case SyntheticCameraKind::frozen:
            return "frozen";
        case SyntheticCameraKind::none:
            return "none";
        case SyntheticCameraKind::neverStarts:
            return "never-starts";
    }
    return "pattern";
}

// Asks syntheticCameraKindName() for each kind, so the two directions cannot drift apart, but a
// new kind must be added to this list to be found. The match is exact: "Black" and " black" both
// give nullopt.
std::optional<SyntheticCameraKind> syntheticCameraKindFromName(const std::string& name) {
    for (auto kind : {SyntheticCameraKind::pattern, SyntheticCameraKind::black, SyntheticCameraKind::frozen,
                      SyntheticCameraKind::none, SyntheticCameraKind::neverStarts}) {
        if (syntheticCameraKindName(kind) == name) return kind;
    }
    return std::nullopt;
}

CameraDevice::CameraDevice(CameraDescription description)
    : uniqueID_(std::move(description.uniqueID)),
      localizedName_(std::move(description.localizedName)),
      devicePath_(std::move(description.devicePath)),
      synthetic_(description.synthetic),
      formats_(std::move(description.formats)),
      activeFormat_(std::move(description.activeFormat)) {}

bool CameraDevice::isConnected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

std::vector<CameraFormat> CameraDevice::formats() const {
    std::lock_guard lock(mutex_);
    return formats_;
}

std::optional<CameraFormat> CameraDevice::activeFormat() const {
    std::lock_guard lock(mutex_);
    return activeFormat_;
}

ObserverID CameraDevice::observeFormats(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    const ObserverID id = nextObserver_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void CameraDevice::removeFormatsObserver(ObserverID id) {
    std::lock_guard lock(mutex_);
    observers_.erase(id);
}

// Stores the new values and answers whether the format list itself differs. With an equal list and
// another active format, the new active format is kept but the answer is false, so update() sends
// no format notice.
bool CameraDevice::replaceFormats(std::vector<CameraFormat> formats, std::optional<CameraFormat> active) {
    std::lock_guard lock(mutex_);
    if (formats == formats_ && active == activeFormat_) return false;
    // Must be worked out before the move below replaces formats_.
    const bool formatsChanged = formats != formats_;
    formats_ = std::move(formats);
    activeFormat_ = std::move(active);
    return formatsChanged;
}

// update() looks for matches among the devices it still holds, so a camera that comes back gets a
// new object and holders of this one keep seeing it as disconnected.
void CameraDevice::disconnect() {
    std::lock_guard lock(mutex_);
    connected_ = false;
}

// An observer that another thread removes after the copy is taken can still be called once.
void CameraDevice::notifyFormatsChanged() {
    std::vector<std::function<void()>> observers;
    {
        std::lock_guard lock(mutex_);
        observers = copyObservers(observers_);
    }
    callAll(observers);
}

std::vector<std::shared_ptr<CameraDevice>> CameraList::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

// The first camera in the order update() was given, or null when there is none.
std::shared_ptr<CameraDevice> CameraList::defaultDevice() const {
    std::lock_guard lock(mutex_);
    return devices_.empty() ? nullptr : devices_.front();
}

std::shared_ptr<CameraDevice> CameraList::device(const std::string& uniqueID) const {
    std::lock_guard lock(mutex_);
    for (const auto& device : devices_) {
        if (device->uniqueID() == uniqueID) return device;
    }
    return nullptr;
}

ObserverID CameraList::observeChanges(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    const ObserverID id = nextObserver_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void CameraList::removeChangeObserver(ObserverID id) {
    std::lock_guard lock(mutex_);
    observers_.erase(id);
}

// `seen` must be the whole set, since a camera missing from it counts as unplugged. Holding A and
// B and given B with new formats plus C, it keeps B's object, creates C, disconnects A, then tells
// B's format observers and, once, the list's own.
void CameraList::update(std::vector<CameraDescription> seen) {
    std::vector<std::shared_ptr<CameraDevice>> reformatted;
    bool membershipChanged = false;
    {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<CameraDevice>> next;
        next.reserve(seen.size());
        for (auto& camera : seen) {
            // Two nodes may claim one id (a driver that gives two nodes the same card and bus);
            // the first one listed keeps it.
            const bool duplicate = std::any_of(next.begin(), next.end(), [&](const auto& device) {
                return device->uniqueID() == camera.uniqueID;
            });
            if (duplicate) continue;
            // Name and path must match as well as the id. If any of them differs, the camera gets
            // a new object, and the old one is disconnected in the loop further down.
            auto kept = std::find_if(devices_.begin(), devices_.end(), [&](const auto& device) {
                return device->uniqueID() == camera.uniqueID &&
                       device->localizedName() == camera.localizedName &&
                       device->devicePath() == camera.devicePath;
            });
            if (kept != devices_.end()) {
                if ((*kept)->replaceFormats(std::move(camera.formats), std::move(camera.activeFormat))) {
                    reformatted.push_back(*kept);
                }
                next.push_back(*kept);
            } else {
                next.push_back(std::make_shared<CameraDevice>(std::move(camera)));
                membershipChanged = true;
            }
        }
        for (const auto& device : devices_) {
            // Compares pointers, not ids, so a device whose id is still listed but which was
            // replaced above is disconnected too.
            if (std::find(next.begin(), next.end(), device) == next.end()) {
                device->disconnect();
                membershipChanged = true;
            }
        }
        devices_ = std::move(next);
    }
    // By now devices_ holds the new set and the lock is gone, so an observer that asks the list
    // sees the change it is told about.
    for (const auto& device : reformatted) device->notifyFormatsChanged();
    if (membershipChanged) notifyChanged();
}

// `gone` is called with mutex_ held, once for each device. However many devices go, the observers
// hear of it once, after the lock is released.
void CameraList::remove(const std::function<bool(const CameraDevice&)>& gone) {
    bool removed = false;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(devices_, [&](const std::shared_ptr<CameraDevice>& device) {
            if (!gone(*device)) return false;
            device->disconnect();
            removed = true;
            return true;
        });
    }
    if (removed) notifyChanged();
}

void CameraList::notifyChanged() {
    std::vector<std::function<void()>> observers;
    {
        std::lock_guard lock(mutex_);
        observers = copyObservers(observers_);
    }
    callAll(observers);
}

// Setting the variable at all selects synthetic cameras. Unknown words are logged and skipped, and
// if no word is known the list is empty instead of falling back to V4L2.
std::unique_ptr<CameraList> CameraList::system() {
    if (const char* kinds = std::getenv("KIV_TEST_CAMERA")) {
        std::vector<std::string> unknown;
        auto list = ScriptedCameraList::synthetic(kinds, &unknown);
        if (!unknown.empty()) {
            foundation::LineLog log("kiv: ");
            for (const auto& word : unknown)
                log.write("KIV_TEST_CAMERA names no camera kind \"" + word + "\".");
        }
        return list;
    }
    return std::make_unique<V4l2CameraList>(kernelV4l2Io());
}

// The order matters: synthetic() makes the first entry the active format, so a test camera starts
// at 1280 by 720.
std::vector<CameraFormat> syntheticCameraFormats() {
    const uint32_t subtype = foundation::fourCharCode("420v");
    return {
        {subtype, 1280, 720, {{1, 60}}},
        {subtype, 1920, 1080, {{1, 60}}},
        {subtype, 3840, 2160, {{1, 30}}},
    };
}

// A known id replaces its entry in place and keeps its position, so the default camera does not
// shift. The id is copied first because `camera` is moved from before the lookup at the end.
std::shared_ptr<CameraDevice> ScriptedCameraList::plug(CameraDescription camera) {
    const std::string id = camera.uniqueID;
    auto listed = std::find_if(scripted_.begin(), scripted_.end(),
                               [&](const CameraDescription& entry) { return entry.uniqueID == id; });
    if (listed != scripted_.end()) {
        *listed = std::move(camera);
    } else {
        scripted_.push_back(std::move(camera));
    }
    update(scripted_);
    return device(id);
}

void ScriptedCameraList::unplug(const std::string& uniqueID) {
    std::erase_if(scripted_, [&](const CameraDescription& entry) { return entry.uniqueID == uniqueID; });
    update(scripted_);
}

// An id that is not in the script leaves the script as it was. The arguments are moved into the
// matching entry, which relies on ids being unique there, as plug() and synthetic() keep them.
void ScriptedCameraList::changeFormats(const std::string& uniqueID, std::vector<CameraFormat> formats,
                                       std::optional<CameraFormat> active) {
    for (auto& entry : scripted_) {
        if (entry.uniqueID != uniqueID) continue;
        entry.formats = std::move(formats);
        entry.activeFormat = std::move(active);
    }
    update(scripted_);
}

std::unique_ptr<ScriptedCameraList> ScriptedCameraList::synthetic(const std::string& kinds,
                                                                  std::vector<std::string>* unknown) {
    auto list = std::make_unique<ScriptedCameraList>();
    size_t start = 0;
    int number = 0;
    // For "black, frozen" the first pass takes "black" and sets start to 6, the second takes "
    // frozen", trims it and sets start to 14, past the size of 13, which ends the loop. A trailing
    // or doubled comma gives an empty word, which is skipped.
    while (start <= kinds.size() && !kinds.empty()) {
        size_t end = kinds.find(',', start);
        if (end == std::string::npos) end = kinds.size();
        std::string word = kinds.substr(start, end - start);
        const auto first = word.find_first_not_of(" \t");
        word = first == std::string::npos ? std::string()
                                          : word.substr(first, word.find_last_not_of(" \t") - first + 1);
        start = end + 1;
        if (word.empty()) continue;
        const auto kind = syntheticCameraKindFromName(word);
        if (!kind) {
            if (unknown) unknown->push_back(word);
            continue;
        }
        // Counts accepted words only, so "black,foo,black" yields ids numbered 1 and 2, and the
        // number keeps repeated kinds from sharing an id.
        ++number;
        CameraDescription camera;
        camera.uniqueID = "kiv-test-camera-" + std::to_string(number) + "-" + word;
        camera.localizedName = syntheticCameraName(*kind);
        camera.formats = syntheticCameraFormats();
        camera.activeFormat = camera.formats.front();
        camera.synthetic = kind;
        list->scripted_.push_back(std::move(camera));
    }
    list->update(list->scripted_);
    return list;
}

}  // namespace kiv::capture
