#pragma once
// Where a separately written copy of a segment's sound begins inside the segment file: by matching
// the two sounds' envelopes, else by where their sound begins, else by the caller's capture clock.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "kiv/foundation/result.hpp"

namespace kiv::recorder {

struct CopyPlacement {
    CopyPlacement() = delete;

    // How a position was found, in order of preference.
    enum class Method {
        matchingSound,  // the copy's sound envelope correlates with the file's
        soundBegins,    // the first audible samples of both, checked against the clock
        streamClock,    // the caller's capture clock
        firstPicture,   // derived from the first picture's time (by callers only)
    };
    // The method's words in log lines, e.g. "matching its sound".
    static std::string_view label(Method method);

    struct Position {
        double seconds = 0;  // time in the file of the copy's first sample; negative before the file
        Method method = Method::streamClock;
        bool operator==(const Position&) const = default;
    };

    // The four readings a placement rests on, taken in this order.
    class Measurements {
      public:
        virtual ~Measurements() = default;
        virtual foundation::Result<std::vector<float>> fileEnvelope() = 0;       // first 17 s
        virtual foundation::Result<std::vector<float>> copyEnvelope() = 0;       // first 15 s
        virtual foundation::Result<std::optional<double>> fileFirstSound() = 0;  // within 10 s
        virtual foundation::Result<std::optional<double>> copyFirstSound() = 0;  // within 10 s
    };

    // The time in `file` at which `copy`'s first sample plays, or none when no method tells. A read
    // that fails only moves the decision on to the next method. Blocks while it reads; never fails.
    static std::optional<Position> copyPosition(const std::filesystem::path& copy,
                                                const std::filesystem::path& file,
                                                std::optional<double> byClock);
    static std::optional<Position> copyPosition(Measurements& measurements, std::optional<double> byClock);
};

}  // namespace kiv::recorder
