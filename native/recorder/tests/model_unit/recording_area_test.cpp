/*
 * Checks the rectangle on a display that a recording covers: how it is fitted, labelled in pixels,
 * grabbed, resized and stored. Fitting and resizing return a new area with the same display
 * number, and share the limits of 64 points at the least and the display at the most. Resizing
 * takes a handle of the kind the hit test returns, whose two signs name the side or corner that
 * moves. The storage tests write JSON as bytes to a settings store and expect anything malformed
 * to read as no area.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <unordered_set>

#include "kiv/recorder/capture/recording_area.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder {
namespace {

using foundation::Rect;
using foundation::SettingBytes;
using foundation::SettingValue;

// The order of the steps shows in the results. In the sixth row the height 64.6 rounds to 65
// first, and only then is the top moved up to 900 - 65 = 835. In the fifth, a negative size is
// turned round to 200, 350, 100, 50 before the height grows to 64. Where the display is smaller
// than 64 points, the display wins.
TEST(RecordingArea, FittingRoundsGrowsToSixtyFourAndMovesInsideTheDisplay) {
    struct Case {
        Rect rect;
        foundation::Size display;
        Rect expected;
    };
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

// Scaling comes before rounding: 100.25 points at scale 2 are 200.5 pixels and give 201, whereas
// rounding first would give 200.
TEST(RecordingArea, PixelLabelRoundsAtTheBackingScale) {
    EXPECT_EQ((RecordingArea{1, Rect::make(0, 0, 640, 360)}.pixelLabel(2)), "1280 \u00D7 720");
    EXPECT_EQ((RecordingArea{1, Rect::make(0, 0, 100.25, 64)}.pixelLabel(1)), "100 \u00D7 64");
    EXPECT_EQ((RecordingArea{1, Rect::make(0, 0, 100.25, 64.25)}.pixelLabel(2)), "201 \u00D7 129");
}

TEST(RecordingArea, HandlesComeInTheirFixedOrder) {
    using H = RecordingArea::Handle;
    // The horizontal sign changes slowest and the vertical one fastest, both from -1 to 1. The
    // pair 0, 0 is left out, since it would move nothing.
    const std::array<H, 8> expected{H{-1, -1}, H{-1, 0}, H{-1, 1}, H{0, -1},
                                    H{0, 1},   H{1, -1}, H{1, 0},  H{1, 1}};
    EXPECT_EQ(H::all(), expected);
    // The two calls must give iterators into the same array, so all() has to return a reference
    // and not a copy.
    std::unordered_set<H> distinct(H::all().begin(), H::all().end());
    EXPECT_EQ(distinct.size(), 8u);
}

// The area spans 100 to 300 across and 100 to 200 down, and -1 means left or top. An edge is
// grabbed within 8 points on either side, and a corner takes over where the point is also within
// 20 points of the neighbouring edge. So 102, 115 is the top-left corner, being 15 below the top,
// and 102, 150 is the plain left edge. The distance of 8 is included: 308 grabs and 309 does not.
TEST(RecordingArea, HandleHitTestGrabsEdgesAndCorners) {
    using H = RecordingArea::Handle;
    const RecordingArea area{1, Rect::make(100, 100, 200, 100)};
    const struct {
        foundation::Point at;
        std::optional<H> expected;
    } cases[] = {
        {{102, 150}, H{-1, 0}},     {{102, 115}, H{-1, -1}},    {{150, 96}, H{0, -1}},
        {{150, 150}, std::nullopt}, {{95, 95}, H{-1, -1}},      {{80, 150}, std::nullopt},
        {{298, 198}, H{1, 1}},      {{285, 205}, H{1, 1}},      {{200, 100}, H{0, -1}},
        {{308, 150}, H{1, 0}},      {{309, 150}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(area.handle(c.at, 8, 20), c.expected) << c.at.x << "," << c.at.y;
    }
}

// The side opposite the handle stays put, and a side handle ignores the pointer's other
// coordinate. Dragging the left edge to 280 would leave 20 points, so it stops at 300 - 64 = 236.
// Dragging the corner to 2000.4, 1200.6 is held at 1440, 900, which leaves 1340 by 800.
TEST(RecordingArea, ResizingFollowsThePointerWithinTheDisplay) {
    using H = RecordingArea::Handle;
    const RecordingArea area{5, Rect::make(100, 100, 200, 100)};
    const foundation::Size display{1440, 900};
    const struct {
        const char* what;
        H handle;
        foundation::Point to;
        Rect expected;
    } cases[] = {
        {"left edge stops 64 points from the right", {-1, 0}, {280, 20}, Rect::make(236, 100, 64, 100)},
        {"right edge, rounded", {1, 0}, {400.5, 20}, Rect::make(100, 100, 301, 100)},
        {"top edge", {0, -1}, {0, 50}, Rect::make(100, 50, 200, 150)},
        {"bottom-right past the display's corner", {1, 1}, {2000.4, 1200.6}, Rect::make(100, 100, 1340, 800)},
        {"top-left past the origin", {-1, -1}, {-30, -30}, Rect::make(0, 0, 300, 200)},
    };
    for (const auto& c : cases) {
        const RecordingArea resized = area.resized(c.handle, c.to, display, false);
        EXPECT_EQ(resized, (RecordingArea{5, c.expected})) << c.what;
    }
}

TEST(RecordingArea, ResizingKeepingTheShapeGrowsAboutTheCentreLineUntilTheDisplayRunsOut) {
    const RecordingArea area{2, Rect::make(100, 100, 320, 180)};
    const RecordingArea::Handle right{1, 0};
    // Dragging the right edge to 740 doubles the width to 640, so the height doubles to 360. The
    // centre line stays at 190, which puts the top at 10.
    EXPECT_EQ(area.resized(right, {740, 0}, {1440, 900}, true).fitted({1440, 900}),
              (RecordingArea{2, Rect::make(100, 10, 640, 360)}));
    // A width of 1200 would need a height of 675 on a display of 500. The height stops at 500 and
    // the width at 888.9, which fitted rounds to 889. Centred on 190 the top would be at -60, so
    // it is moved to 0.
    EXPECT_EQ(area.resized(right, {1300, 0}, {1440, 500}, true).fitted({1440, 500}),
              (RecordingArea{2, Rect::make(100, 0, 889, 500)}));
    // A corner takes the larger of the two wishes; the opposite corner stays.
    const RecordingArea corner = area.resized({-1, -1}, {80, 90}, {1440, 900}, true);
    // The pointer asks for a width of 340 and a height of 190. The width is the larger growth,
    // 1.0625 against about 1.056, so it sets the scale.
    EXPECT_EQ(corner.rect.maxX(), 420);
    EXPECT_EQ(corner.rect.maxY(), 280);
    // The ratio holds only before fitting, as rounding to whole points would disturb it.
    EXPECT_DOUBLE_EQ(corner.rect.width() / corner.rect.height(), 320.0 / 180.0);
    // Shrinking stops at 64 points on the shorter side.
    const RecordingArea smallest = area.resized({1, 0}, {0, 0}, {1440, 900}, true);
    EXPECT_DOUBLE_EQ(smallest.rect.height(), 64);
    // An empty starting area has no ratio to keep.
    const RecordingArea empty{2, Rect::make(100, 100, 0, 100)};
    // Without a ratio, the request to keep the shape gives the same result as a free resize.
    EXPECT_EQ(empty.resized(right, {300, 0}, {1440, 900}, true),
              empty.resized(right, {300, 0}, {1440, 900}, false));
}

class StoredArea : public ::testing::Test {
  protected:
    // The folder must stay declared before the store: the store's path is made from it, and
    // members are destroyed in reverse order.
    testsupport::TempDir folder_;
    foundation::SettingsStore defaults_{folder_.file("recorder.json")};

    // Stores the text as bytes, the type that save writes. A plain string would be a different
    // kind of value, which read refuses.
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
    // The exact text is checked, because areas already stored must stay readable: the origin pair
    // comes first, then the size pair, and whole numbers carry no fraction.
    EXPECT_EQ(std::string(data->begin(), data->end()), R"({"displayID":3,"rect":[[10.5,20],[640,360]]})");
    EXPECT_EQ(RecordingArea::read(defaults_), area);

    // Key order is not significant.
    store(R"({"rect":[[1,2],[300,200]],"displayID":4294967295})");
    // 4294967295 is the largest value of 32 unsigned bits, and it must survive without turning
    // negative or losing digits.
    EXPECT_EQ(RecordingArea::read(defaults_), (RecordingArea{4294967295u, Rect::make(1, 2, 300, 200)}));
    // A whole display number written with a fraction still names it; what follows a pair is not read.
    store(R"({"displayID":7.0,"rect":[[1,2,"z"],[300,200,0],null],"other":1})");
    EXPECT_EQ(RecordingArea::read(defaults_), (RecordingArea{7, Rect::make(1, 2, 300, 200)}));
}

TEST_F(StoredArea, ReadsNothingFromValuesThatAreNotAnArea) {
    // The rows cover broken JSON, a missing key, a wrong type and numbers out of range. 4294967296
    // is one more than 32 bits hold, 2.5 names no display, and 1e400 is too large for a double.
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
        R"({"displayID": 2.5, "rect": [[0, 0], [10, 10]]})",
        R"({"displayID": 3, "rect": [[1e400, 0], [10, 10]]})",
        R"({"displayID": 3, "rect": [[0, 0], [NaN, 10]]})",
        R"({"displayID": 3, "rect": [[0, 0], [10, -1e999]]})",
    };
    for (const char* json : invalid) {
        store(json);
        EXPECT_EQ(RecordingArea::read(defaults_), std::nullopt) << json;
        // Reading leaves the stored value as it was.
        EXPECT_EQ(defaults_.bytesValue(kRecordingAreaKey),
                  SettingBytes(json, json + std::char_traits<char>::length(json)));
    }
    // The JSON has both keys in the right form, but is stored as a string instead of bytes.
    ASSERT_TRUE(
        defaults_.set(kRecordingAreaKey, {std::string(R"({"displayID":3,"rect":[[0,0],[10,10]]})")}).ok());
    EXPECT_EQ(RecordingArea::read(defaults_), std::nullopt) << "text is not data";
}

TEST_F(StoredArea, KeepsThePreviousValueWhenTheAreaCannotBeEncoded) {
    const RecordingArea kept{1, Rect::make(0, 0, 100, 100)};
    kept.save(defaults_);
    // JSON has no way to write NaN, so this save must leave the stored area alone rather than
    // replace it with something unreadable.
    RecordingArea{2, Rect::make(NAN, 0, 100, 100)}.save(defaults_);
    EXPECT_EQ(RecordingArea::read(defaults_), kept);
}

}  // namespace
}  // namespace kiv::recorder
