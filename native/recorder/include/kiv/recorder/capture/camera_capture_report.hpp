#pragma once
// The capture report of one camera: its name, its kind, and every capture format it advertises, as
// the JSON text a user copies for support.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/capture/camera_list.hpp"
#include "kiv/capture/camera_session.hpp"
#include "kiv/foundation/json.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::recorder {

struct CameraCaptureReport {
    static constexpr std::string_view kNote =
        "Advertised capture formats only. ProRes encoding does not prove a 10-bit input. Apple Log and "
        "Apple Log 2 over HDMI require source and signal verification.";

    struct FrameRates {
        double minimum = 0;
        double maximum = 0;
        bool operator==(const FrameRates&) const = default;
    };

    struct Format {
        int32_t width = 0;
        int32_t height = 0;
        std::string mediaSubtype;
        std::vector<FrameRates> frameRates;
        bool operator==(const Format&) const = default;

        static Format of(const capture::CameraFormat& format);
    };

    std::string camera;
    std::string deviceType;
    // None only for a camera that reports no current format (written as null).
    std::optional<Format> activeFormat;
    std::vector<Format> formats;

    // From a camera of the camera list ("v4l2" or "synthetic") or of a capture session.
    static CameraCaptureReport of(const capture::CameraDevice& camera);
    static CameraCaptureReport of(const capture::CaptureDevice& camera);

    // A four-character code as text: its four bytes, highest first, when none is above 127 (control
    // characters kept), its decimal number otherwise.
    static std::string fourCC(uint32_t code);

    foundation::JsonValue json() const;
    // Pretty, keys sorted at every level, "/" escaped.
    foundation::Result<std::string> text() const;
};

}  // namespace kiv::recorder
