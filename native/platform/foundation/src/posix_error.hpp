#pragma once
// Internal: errno values as the end of an error sentence.
#include <cstring>
#include <string>

namespace kiv::foundation::detail {

// GNU strerror_r: thread-safe, and returns the text (not always in the buffer).
inline std::string errnoText(int error) {
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace kiv::foundation::detail
