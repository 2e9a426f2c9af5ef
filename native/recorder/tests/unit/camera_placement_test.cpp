// The camera segments' slots on the take's timeline and the camera offset written to the manifest.
#include "kiv/recorder/audio/camera_placement.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kiv::recorder {
namespace {

using foundation::MediaTime;

MediaTime at(double seconds) {
    return MediaTime::fromSeconds(seconds, CameraPlacement::kTimescale);
}

struct SlotSeconds {
    double lead;
    double length;
};

struct Case {
    std::string name;
    size_t cameras;
    std::vector<double> leads;
    std::vector<double> screenLengths;
    std::optional<std::vector<SlotSeconds>> expected;  // none: joined end to end
    int64_t offsetMilliseconds = 0;
};

TEST(CameraPlacement, SlotsFollowTheScreenSegments) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases{
        // A camera that began after the screen starts that much into the take; its first slot ends
        // with the first screen segment.
        {"camera later", 1, {0.25}, {6}, std::vector<SlotSeconds>{{0, 5.75}}, 250},
        // A camera that began first loses its head and fills the whole first segment.
        {"camera first", 1, {-0.4}, {6}, std::vector<SlotSeconds>{{-0.4, 6}}, 0},
        {"together", 1, {0}, {3}, std::vector<SlotSeconds>{{0, 3}}, 0},
        // Later segments span their screen segment whatever the sign of their lead.
        {"later segments keep their leads",
         3,
         {0.2, -0.1, 0.15},
         {6, 4, 2.5},
         std::vector<SlotSeconds>{{0, 5.8}, {-0.1, 4}, {0.15, 2.5}},
         200},
        // Milliseconds round halves away from zero.
        {"half a millisecond", 1, {0.0625}, {1}, std::vector<SlotSeconds>{{0, 0.9375}}, 63},
        {"no cameras", 0, {}, {}, std::nullopt},
        {"a lead missing", 2, {0.1}, {6, 4}, std::nullopt},
        {"a screen length missing", 2, {0.1, 0.2}, {6}, std::nullopt},
        {"more screens than cameras", 1, {0.1}, {6, 4}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<MediaTime> lengths;
        for (double seconds : c.screenLengths) lengths.push_back(at(seconds));
        const auto placed = CameraPlacement::place(c.cameras, c.leads, lengths);
        ASSERT_EQ(placed.has_value(), c.expected.has_value());
        if (!placed) continue;
        EXPECT_EQ(placed->offsetMilliseconds, c.offsetMilliseconds);
        ASSERT_EQ(placed->segmentSlots.size(), c.expected->size());
        for (size_t i = 0; i < c.expected->size(); ++i) {
            EXPECT_EQ(placed->segmentSlots[i].lead, at((*c.expected)[i].lead)) << i;
            EXPECT_EQ(placed->segmentSlots[i].length, at((*c.expected)[i].length)) << i;
        }
    }
    // A first lead that is not a number writes no offset.
    const auto placed = CameraPlacement::place(1, {kNaN}, {at(6)});
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(placed->offsetMilliseconds, 0);
}

}  // namespace
}  // namespace kiv::recorder
