#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "kiv/foundation/progress_throttle.hpp"

namespace kiv::foundation {
namespace {

TEST(ProgressThrottle, AtMostOnePerIntervalFromTheFirstLineOrTheStart) {
    struct Call {
        double at;
        bool force;
        bool expected;
    };
    struct Case {
        double interval;
        std::optional<double> startingAt;
        std::vector<Call> calls;
    };
    const std::vector<Case> cases{
        {0.25,
         std::nullopt,
         {{0, false, true}, {0.1, false, false}, {0.25, false, true}, {0.3, false, false}}},
        // A no does not move the reference instant; continuous-clock readings start anywhere.
        {0.1,
         std::nullopt,
         {{1000.0, false, true},
          {1000.05, false, false},
          {1000.09, false, false},
          {1000.1, false, true},
          {1000.35, false, true}}},
        // Counted from the start: nothing before the first interval has passed, unless forced; a
        // forced line moves the reference.
        {0.25, 0.0, {{0.1, false, false}, {0.2, true, true}, {0.3, false, false}, {0.45, false, true}}},
    };
    for (const auto& c : cases) {
        ProgressThrottle throttle(c.interval, c.startingAt);
        for (const auto& call : c.calls)
            EXPECT_EQ(throttle.shouldSend(call.at, call.force), call.expected) << "at " << call.at;
    }
}

}  // namespace
}  // namespace kiv::foundation
