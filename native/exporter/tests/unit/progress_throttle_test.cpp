#include <gtest/gtest.h>

#include "kiv/exporter/Support/progress_throttle.hpp"

namespace kiv::exporter {
namespace {

TEST(ProgressThrottle, FirstCallThenAtMostOnePerInterval) {
    struct Case {
        double interval;
        std::vector<std::pair<double, bool>> calls;
    };
    const std::vector<Case> cases{
        {0.25, {{0, true}, {0.1, false}, {0.25, true}, {0.3, false}}},
        // A no does not move the reference instant; continuous-clock readings start anywhere.
        {0.1, {{1000.0, true}, {1000.05, false}, {1000.09, false}, {1000.1, true}, {1000.35, true}}},
    };
    for (const auto& c : cases) {
        ProgressThrottle throttle(c.interval);
        for (const auto& [at, expected] : c.calls)
            EXPECT_EQ(throttle.shouldSend(at), expected) << "at " << at;
    }
}

}  // namespace
}  // namespace kiv::exporter
