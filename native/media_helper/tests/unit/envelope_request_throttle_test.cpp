/*
 * Feeds lists of progress fractions through a ProgressThrottle and compares what it lets out.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kiv/media_helper/envelope_request.hpp"

namespace kiv::media_helper {
namespace {

// The throttle remembers what it last sent, so each list gets a fresh one.
std::vector<double> admitted(const std::vector<double>& reports) {
    ProgressThrottle throttle;
    std::vector<double> sent;
    for (const double fraction : reports)
        if (throttle.admit(fraction)) sent.push_back(fraction);
    return sent;
}

TEST(EnvelopeRequestThrottle, SendsStepsOfTwoHundredthsAndTheFirstCompletion) {
    struct Case {
        std::vector<double> reports;
        std::vector<double> sent;
    };
    const Case cases[] = {
        {{0.005, 0.015, 0.021, 0.03, 0.06, 0.07, 1.0}, {0.005, 0.03, 0.06, 1.0}},
        {{0.99, 1.0, 1.0}, {0.99, 1.0}},
        {{0.5, 0.3, 0.51, 0.52}, {0.5, 0.52}},  // late, smaller fractions are dropped
        {{0}, {0}},                             // the first report always goes out
        {{0.995, 1.0}, {0.995, 1.0}},
    };
    for (const Case& c : cases) EXPECT_EQ(admitted(c.reports), c.sent);
}

}  // namespace
}  // namespace kiv::media_helper
