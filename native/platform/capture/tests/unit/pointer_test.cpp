/*
 * Checks two static helpers of X11PointerSource against tables: one maps X button numbers to
 * recorded ones, the other picks between the server's time stamp and the time of reading.
 */
#include <gtest/gtest.h>

#include <optional>

#include "kiv/capture/pointer.hpp"

namespace kiv::capture {
namespace {

TEST(Pointer, XButtonsAreNumberedLeftRightMiddleThenExtras) {
    const std::pair<unsigned, std::optional<int>> cases[] = {
        {0, std::nullopt}, {1, 0}, {2, 2}, {3, 1}, {4, std::nullopt}, {5, std::nullopt}, {6, std::nullopt},
        {7, std::nullopt}, {8, 3}, {9, 4},
    };
    for (const auto& [xButton, expected] : cases)
        EXPECT_EQ(X11PointerSource::buttonNumber(xButton), expected) << xButton;
}

TEST(Pointer, ServerTimesAreUsedWhenTheyAgreeWithTheHostClock) {
    struct Case {
        const char* name;
        unsigned long serverMs;
        double readSeconds;
        double expected;
    };
    // A server time counts up to 1 s away: 122'500 ms against 123.5 s is taken, 122'499 ms is not.
    // Server times wrap at 4'294'967'296 ms, so 0 read at 4'294'967.3 s means 4'294'967.296 s.
    const Case cases[] = {
        {"a little earlier", 123'450, 123.5, 123.45},
        {"a second earlier", 122'500, 123.5, 122.5},
        {"more than a second earlier", 122'499, 123.5, 123.5},
        {"a little later", 123'510, 123.5, 123.51},
        {"across the wrap of 32 bits", 4'294'967'290UL, 4'294'967.3, 4'294'967.29},
        {"the host clock past the wrap", 0, 4'294'967.3, 4'294'967.296},
        {"another clock", 5'000, 123.5, 123.5},
    };
    for (const Case& c : cases) {
        // Near 4.3 million seconds, neighbouring doubles lie about 9.3e-10 apart, so the tolerance
        // is hardly more than one step.
        EXPECT_NEAR(X11PointerSource::eventSeconds(c.serverMs, c.readSeconds), c.expected, 1e-9) << c.name;
    }
}

}  // namespace
}  // namespace kiv::capture
