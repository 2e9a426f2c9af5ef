#include <gtest/gtest.h>

#include <cmath>

#include "kiv/capture/capture_clock.hpp"
#include "kiv/capture/screen_frame.hpp"

namespace kiv::capture {
namespace {

using foundation::MediaTime;

TEST(CaptureClock, ConvertsBetweenHostAndStreamClocks) {
    const auto host = CaptureClock::host();
    const auto stream = CaptureClock::stream(-12.25);
    const auto other = CaptureClock::stream(3.5);

    struct Case {
        MediaTime time;
        const CaptureClock* from;
        const CaptureClock* to;
        double expected;
    };
    const Case cases[] = {
        {MediaTime::make(100, 1), host.get(), stream.get(), 87.75},
        {MediaTime::make(8775, 100), stream.get(), host.get(), 100.0},
        {MediaTime::make(600, 600), stream.get(), other.get(), 1 + 12.25 + 3.5},
        {MediaTime::make(42, 1), host.get(), host.get(), 42.0},
    };
    for (const auto& c : cases) {
        const MediaTime converted = convertTime(c.time, *c.from, *c.to);
        ASSERT_TRUE(converted.isNumeric());
        EXPECT_DOUBLE_EQ(converted.seconds(), c.expected);
    }
    // There and back gives the same instant: exactly on the clocks' nanosecond scale, within a
    // nanosecond from a scale that does not share it.
    const MediaTime exact = MediaTime::make(123'456'789'012, 1'000'000'000);
    EXPECT_EQ(convertTime(convertTime(exact, *host, *stream), *stream, *host), exact);
    const MediaTime t = MediaTime::make(1001, 30000);
    EXPECT_NEAR(convertTime(convertTime(t, *host, *stream), *stream, *host).seconds(), t.seconds(), 1e-9);
}

TEST(CaptureClock, TimesThatAreNotNumbersDoNotConvert) {
    const auto stream = CaptureClock::stream(5);
    for (const MediaTime t : {MediaTime::invalid(), MediaTime::indefinite(), MediaTime::positiveInfinity(),
                              MediaTime::negativeInfinity()}) {
        EXPECT_FALSE(convertTime(t, *CaptureClock::host(), *stream).isValid());
    }
}

TEST(CaptureClock, ReadsTheHostClockWithItsOffset) {
    foundation::VirtualClock hostClock(1000);
    const auto stream = CaptureClock::stream(-0.5, hostClock);
    EXPECT_DOUBLE_EQ(stream->now().seconds(), 999.5);
    hostClock.advance(2);
    EXPECT_DOUBLE_EQ(stream->now().seconds(), 1001.5);
    // A reading converted back is the host reading.
    EXPECT_DOUBLE_EQ(convertTime(stream->now(), *stream, *CaptureClock::host()).seconds(), 1002);

    // The real host clock and CLOCK_MONOTONIC agree within the time of two reads.
    const double before = foundation::hostSeconds();
    const double read = CaptureClock::host()->now().seconds();
    EXPECT_GE(read, before - 1e-6);
    EXPECT_LT(read - before, 1.0);
}

TEST(FrameStatus, OnlyCompleteAndStartedCarryANewPicture) {
    EXPECT_TRUE(carriesNewPicture(FrameStatus::complete));
    EXPECT_TRUE(carriesNewPicture(FrameStatus::started));
    for (const auto status :
         {FrameStatus::idle, FrameStatus::blank, FrameStatus::suspended, FrameStatus::stopped,
          static_cast<FrameStatus>(6), static_cast<FrameStatus>(12), static_cast<FrameStatus>(-4)}) {
        EXPECT_FALSE(carriesNewPicture(status)) << static_cast<int64_t>(status);
    }
}

}  // namespace
}  // namespace kiv::capture
