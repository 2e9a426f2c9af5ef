#pragma once
// The statuses of the hardware coding sessions: the decoder session answers with them, and an
// encoder refused as by the hardware answers parameterError. Each stands for the number the
// hardware would answer; the number appears only where it is written out (an error's text).
#include <cstdint>

namespace kiv::media {

enum class DecoderStatus : int32_t {
    ok = 0,
    parameterError = -12902,
    invalidSession = -12903,
    allocationFailed = -12904,
    decoderNotFound = -12906,
    badData = -12909,
    malfunction = -12911,
    // The decoder cannot be had at the moment (all in use); asking again later may succeed.
    notAvailableNow = -12913,
};

// The number written for a status.
constexpr int32_t statusNumber(DecoderStatus status) {
    return static_cast<int32_t>(status);
}

}  // namespace kiv::media
