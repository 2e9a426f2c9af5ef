#pragma once
// The one place where a C++ exception thrown by library code becomes an ordinary error value, so
// that no exception crosses a thread or program boundary.
#include <functional>
#include <string>
#include <string_view>

#include "kiv/foundation/result.hpp"

namespace kiv::exporter {

struct BarrierError {
    static constexpr std::string_view kDomain = "works.kiv.video.native-exporter.exception";
    static constexpr int kCode = 1;
    // The exception's reason (its what() text) or, when it gives none, its name (its type).
    std::string description;
};

class KIVExceptionBarrier {
  public:
    KIVExceptionBarrier() = delete;

    // Runs the block. Returns true when it ran to its end (the error is not touched). When it
    // throws, stores the error through `error` unless that is null and returns false. Running out of
    // memory (std::bad_alloc) is thrown on, for the request to fail as such.
    static bool performBlock(const std::function<void()>& block, BarrierError* error);

    // The same, as a status whose error text is the description.
    static foundation::Status perform(const std::function<void()>& block);
};

}  // namespace kiv::exporter
