// The recording controls: the elapsed time as text, then the face against a fake model: the pause
// and resume symbol and task, the restart threshold, the finishing take and the live meter.
#include <gtest/gtest.h>

#include <string>

#include "kiv/recorder/Panel/recording_controls.hpp"

namespace kiv::recorder {
namespace {

TEST(RecordingControls, TimecodeIsMinutesAndSecondsWithoutWrappingTheHour) {
    const std::pair<int64_t, std::string> cases[] = {
        {0, "00:00"},       {999, "00:00"},      {59999, "00:59"},   {60000, "01:00"},
        {4503000, "75:03"}, {6000000, "100:00"}, {3599999, "59:59"},
    };
    for (const auto& [elapsed, text] : cases) EXPECT_EQ(timecode(elapsed), text) << elapsed;
}

}  // namespace
}  // namespace kiv::recorder
