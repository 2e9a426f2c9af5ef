/*
 * Presents an entry from the list of microphones as a CaptureDevice, so that code written for
 * capture devices can hold it. microphoneDevice() wraps an entry the caller already has, while
 * defaultMicrophoneDevice() looks up the listed default and wraps it the same way.
 */
#include "kiv/recorder/session/listed_microphone.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace kiv::recorder {
namespace {

class ListedMicrophone final : public capture::CaptureDevice {
  public:
    explicit ListedMicrophone(capture::Microphone microphone) : microphone_(std::move(microphone)) {}

    std::string uniqueID() const override { return microphone_.id; }
    std::string localizedName() const override { return microphone_.name; }
    // Told from the id alone: "synthetic-a" gives "synthetic", and an id without that prefix gives
    // "pulse".
    std::string deviceType() const override {
        return microphone_.id.starts_with("synthetic-") ? "synthetic" : "pulse";
    }
    std::vector<capture::CameraFormat> formats() const override { return {}; }
    std::optional<capture::CameraFormat> activeFormat() const override { return std::nullopt; }
    bool canVaryFrameRate(const capture::CameraFormat&) const override { return false; }
    // The lock is refused with an error because nothing here can be configured; the format and
    // frame rate calls below do nothing.
    foundation::Status acquireLock() override {
        return foundation::Error{"A microphone cannot be configured."};
    }
    void releaseLock() override {}
    void selectFormat(const capture::CameraFormat&) override {}
    void setFrameRateVaries(bool) override {}
    void setFrameDurations(const foundation::MediaTime&, const foundation::MediaTime&) override {}

  private:
    capture::Microphone microphone_;
};

}  // namespace

std::shared_ptr<capture::CaptureDevice> microphoneDevice(const capture::Microphone& microphone) {
    return std::make_shared<ListedMicrophone>(microphone);
}

// Gives null when the listing fails, when it names no default, or when the named default is not
// among the listed microphones, so a caller has to check the result.
std::shared_ptr<capture::CaptureDevice> defaultMicrophoneDevice() {
    auto listed = capture::listMicrophones();
    if (!listed.ok() || !listed.value().defaultID) return nullptr;
    const auto& microphones = listed.value().microphones;
    const auto found =
        std::find_if(microphones.begin(), microphones.end(),
                     [&](const capture::Microphone& m) { return m.id == *listed.value().defaultID; });
    if (found == microphones.end()) return nullptr;
    return microphoneDevice(*found);
}

}  // namespace kiv::recorder
