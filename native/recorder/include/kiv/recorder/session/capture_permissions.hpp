#pragma once
// Whether the recorder may use the cameras and the microphones. The desktop asks nothing of a
// program that opens a camera or records sound, so on this system access is always granted; tests
// set any state to reach the paths a missing permission takes.
#include <optional>

namespace kiv::recorder {

enum class CaptureAccess { notDetermined, denied, authorized };

class CapturePermissions {
  public:
    CaptureAccess camera() const { return camera_.value_or(CaptureAccess::authorized); }
    CaptureAccess microphone() const { return microphone_.value_or(CaptureAccess::authorized); }

    // Asks for access where it is not yet decided and answers whether it is granted. Asking
    // decides nothing here: there is no one to ask.
    bool requestCamera() const { return camera() == CaptureAccess::authorized; }
    bool requestMicrophone() const { return microphone() == CaptureAccess::authorized; }

    // Tests: the state to report; none goes back to the system's.
    void setCamera(std::optional<CaptureAccess> access) { camera_ = access; }
    void setMicrophone(std::optional<CaptureAccess> access) { microphone_ = access; }

  private:
    std::optional<CaptureAccess> camera_;
    std::optional<CaptureAccess> microphone_;
};

}  // namespace kiv::recorder
