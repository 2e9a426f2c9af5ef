/*
 * Checks how a recording area is fitted to a display and how it is stored as JSON in the settings.
 * The fitting test runs a table of rectangles through fitted(). The storage tests share a fixture
 * with a settings store in a temporary folder: they either save an area and read it back, or plant
 * raw values under the area's key to see what read() makes of input that save() does not write.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kiv/recorder/Panel/recording_area.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder {
namespace {

using foundation::Rect;
using foundation::SettingBytes;
using foundation::SettingValue;

TEST(RecordingArea, FittingRoundsGrowsToSixtyFourAndMovesInsideTheDisplay) {
    struct Case {
        Rect rect;
        foundation::Size display;
        Rect expected;
    };
    // The first case shows each rule at once: x 10.4 rounds to 10, y -3 moves up to 0, width 20
    // grows to 64, and height 900 already fills the display. In the third, 1400 + 100 passes 1440,
    // so the origin moves back to 1340 and the size is kept.
    const Case cases[] = {
        {Rect::make(10.4, -3, 20, 900), {1440, 900}, Rect::make(10, 0, 64, 900)},
        {Rect::make(100, 100, 2000, 300), {1440, 900}, Rect::make(0, 100, 1440, 300)},
        {Rect::make(1400, 100, 100, 300), {1440, 900}, Rect::make(1340, 100, 100, 300)},
        {Rect::make(10.5, 20.5, 100.5, 63.5),
         {1440, 900},
         Rect::make(11, 21, 101, 64)},  // halves away from zero
        {Rect::make(300, 400, -100, -50), {1440, 900}, Rect::make(200, 350, 100, 64)},  // standardised first
        {Rect::make(-500, 890, 64.4, 64.6), {1440, 900}, Rect::make(0, 835, 64, 65)},
        {Rect::make(5, 5, 10, 10), {50, 40}, Rect::make(0, 0, 50, 40)},  // smaller than 64 points
    };
    for (const auto& c : cases) {
        const RecordingArea fitted = RecordingArea{7, c.rect}.fitted(c.display);
        EXPECT_EQ(fitted, (RecordingArea{7, c.expected})) << c.rect.origin.x << "," << c.rect.origin.y << ","
                                                          << c.rect.size.width << "," << c.rect.size.height;
    }
}

class StoredArea : public ::testing::Test {
  protected:
    // Declared before the store, whose initialiser asks it for a path; the store is then also
    // destroyed before the folder.
    testsupport::TempDir folder_;
    foundation::SettingsStore defaults_{folder_.file("recorder.json")};

    void store(const std::string& json) {
        ASSERT_TRUE(defaults_.set(kRecordingAreaKey, {SettingBytes(json.begin(), json.end())}).ok());
    }
};

TEST_F(StoredArea, SavesJsonDataThatReadsBackEqual) {
    EXPECT_EQ(RecordingArea::read(defaults_), std::nullopt);
    const RecordingArea area{3, Rect::make(10.5, 20, 640, 360)};
    area.save(defaults_);
    const auto data = defaults_.bytesValue(kRecordingAreaKey);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(std::string(data->begin(), data->end()), R"({"displayID":3,"rect":[[10.5,20],[640,360]]})");
    EXPECT_EQ(RecordingArea::read(defaults_), area);

    // Key order is not significant.
    store(R"({"rect":[[1,2],[300,200]],"displayID":4294967295})");
    // 4294967295 is the largest 32-bit unsigned value and is still accepted; one more is among the
    // invalid values of the next test.
    EXPECT_EQ(RecordingArea::read(defaults_), (RecordingArea{4294967295u, Rect::make(1, 2, 300, 200)}));
}

TEST_F(StoredArea, ReadsNothingFromValuesThatAreNotAnArea) {
    const char* invalid[] = {
        "not json",
        R"([3, [[0, 0], [10, 10]]])",
        R"({"displayID": 3})",
        R"({"rect": [[0, 0], [10, 10]]})",
        R"({"displayID": "3", "rect": [[0, 0], [10, 10]]})",
        R"({"displayID": -1, "rect": [[0, 0], [10, 10]]})",
        R"({"displayID": 4294967296, "rect": [[0, 0], [10, 10]]})",
        R"({"displayID": 3, "rect": {"x": 0, "y": 0, "width": 10, "height": 10}})",
        R"({"displayID": 3, "rect": [[0, 0]]})",
        R"({"displayID": 3, "rect": [[0, "0"], [10, 10]]})",
        R"({"displayID": 3, "rect": [[0, 0], [10, null]]})",
    };
    for (const char* json : invalid) {
        store(json);
        EXPECT_EQ(RecordingArea::read(defaults_), std::nullopt) << json;
        // Reading leaves the stored value as it was.
        EXPECT_EQ(defaults_.bytesValue(kRecordingAreaKey),
                  SettingBytes(json, json + std::char_traits<char>::length(json)));
    }
    // The same JSON would be valid as bytes; only the kind of the setting value differs here.
    ASSERT_TRUE(
        defaults_.set(kRecordingAreaKey, {std::string(R"({"displayID":3,"rect":[[0,0],[10,10]]})")}).ok());
    EXPECT_EQ(RecordingArea::read(defaults_), std::nullopt) << "text is not data";
}

TEST_F(StoredArea, KeepsThePreviousValueWhenTheAreaCannotBeEncoded) {
    const RecordingArea kept{1, Rect::make(0, 0, 100, 100)};
    kept.save(defaults_);
    // JSON has no NaN, so this save must write nothing and leave display 1's area in place.
    RecordingArea{2, Rect::make(NAN, 0, 100, 100)}.save(defaults_);
    EXPECT_EQ(RecordingArea::read(defaults_), kept);
}

}  // namespace
}  // namespace kiv::recorder
