/*
 * Checks how a thing to be recorded (a display, a window or an area of a display) is identified,
 * named and turned into a capture filter, and how the recorder's own application is kept out of
 * the picture. Small helpers build displays and windows from a few numbers, and the results are
 * compared with written-out ids, names and filters. The id string ties the parts together:
 * equality and hashing of sources follow it. The last group works against a fake content provider,
 * whose lists have to be set before a source asks it for content.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "kiv/capture/fake_shareable_content.hpp"
#include "kiv/recorder/capture/capture_source.hpp"

namespace kiv::recorder {
namespace {

using capture::ShareableApplication;
using capture::ShareableDisplay;
using capture::ShareableWindow;
using foundation::Rect;

const ShareableApplication kOwn{4242, "KIVRecorder"};
const ShareableApplication kMail{310, "Mail"};

// The rectangle is the same whatever the id, so a difference between two displays in these tests
// comes from the number or the scale.
ShareableDisplay display(uint32_t id, double scale = 1) {
    return {id, Rect::make(0, 0, 1512, 982), scale};
}

// The default frame is well above the smallest size the source list accepts, so a window is
// dropped for its size just where a test passes a frame.
ShareableWindow window(uint32_t id, std::optional<ShareableApplication> owner,
                       std::optional<std::string> title, Rect frame = Rect::make(100, 100, 800, 600)) {
    ShareableWindow w;
    w.windowID = id;
    w.frame = frame;
    w.title = std::move(title);
    w.owningApplication = std::move(owner);
    w.isOnScreen = true;
    return w;
}

CaptureSource area(uint32_t displayID, Rect rect, double scale = 1) {
    return CaptureSource::area(display(displayID, scale), {displayID, rect});
}

TEST(CaptureSource, IdentifiesEachKindByItsNumbers) {
    EXPECT_EQ(CaptureSource::display(display(1)).id(), "display:1");
    // The largest 32-bit number has to come out unsigned.
    EXPECT_EQ(CaptureSource::display(display(4294967295u)).id(), "display:4294967295");
    EXPECT_EQ(CaptureSource::window(window(8123, kMail, "Inbox")).id(), "window:8123");
    // Fractions are cut off, not rounded: 10.9 becomes 10 and 101.7 becomes 101.
    EXPECT_EQ(area(3, Rect::make(10.9, 20.5, 101.7, 50.2)).id(), "area:3:10,20,101,50");
    // A negative size runs back from its origin: 111.9 − 101.7 = 10.2 and 70.5 − 50.2 = 20.3,
    // which gives the same id as the line before.
    EXPECT_EQ(area(3, Rect::make(111.9, 70.5, -101.7, -50.2)).id(), "area:3:10,20,101,50");  // standardised
    EXPECT_EQ(area(2, Rect::make(-10.7, -0.5, 64, 64)).id(), "area:2:-10,0,64,64");          // toward zero
}

TEST(CaptureSource, IsEqualExactlyWhenTheIdsAre) {
    const auto plain = CaptureSource::display(display(5));
    const auto excluding = CaptureSource::display(display(5), kOwn);
    // The excluded application takes no part in the id, so it must not be relied on to tell two
    // sources apart.
    EXPECT_EQ(plain, excluding);
    EXPECT_NE(plain, CaptureSource::window(window(5, kMail, "Inbox")));
    EXPECT_EQ(area(1, Rect::make(10.2, 0, 100, 100)), area(1, Rect::make(10.9, 0, 100.6, 100)));
    EXPECT_NE(area(1, Rect::make(10, 0, 100, 100)), area(2, Rect::make(10, 0, 100, 100)));

    const std::unordered_set<CaptureSource> set{plain, excluding, area(1, Rect::make(10.2, 0, 100, 100)),
                                                area(1, Rect::make(10.9, 0, 100, 100))};
    // Four go in and two stay, which needs the hash to agree with equality: the display with and
    // without an exclusion, and the areas at 10.2 and 10.9, have equal ids.
    EXPECT_EQ(set.size(), 2u);
}

TEST(CaptureSource, NamesItselfForTheSourceMenu) {
    // The first screen has no display number and must not match. Two screens share number 1, and
    // the earlier one gives the name.
    const std::vector<capture::ScreenInfo> screens = {
        {std::nullopt, "Projector", Rect::make(0, 0, 800, 600), 1},
        {1, "Built-in Display", Rect::make(0, 0, 1512, 982), 2},
        {1, "Second screen with the same number", Rect::make(0, 0, 1512, 982), 2},
        {2, "DELL U2720Q", Rect::make(1512, 0, 1920, 1080), 1},
    };
    struct Case {
        CaptureSource source;
        std::string expected;
    };
    // An area is named by its size in pixels, cut down to even numbers with 2 as the least: 640.5
    // × 2 = 1281 becomes 1280, and 1.2 by 0.4 becomes 2 by 2. The scale is that of the area's own
    // display, not of the screen list, where screen 1 has scale 2 in all three area cases.
    const Case cases[] = {
        {CaptureSource::display(display(1)), "Built-in Display"},
        {CaptureSource::display(display(2), kOwn), "DELL U2720Q"},
        {CaptureSource::display(display(9)), "Display"},  // no longer a screen
        {CaptureSource::window(window(1, kMail, "Inbox")), "Mail \u2014 Inbox"},
        {CaptureSource::window(window(2, kMail, "")), "Mail"},
        {CaptureSource::window(window(3, kMail, std::nullopt)), "Mail"},
        {CaptureSource::window(window(4, std::nullopt, "")), "Window"},
        {CaptureSource::window(window(5, std::nullopt, std::nullopt)), "Window"},
        {CaptureSource::window(window(6, std::nullopt, "xterm")), "Window \u2014 xterm"},
        {CaptureSource::window(window(7, ShareableApplication{77, ""}, "Untitled")),
         "Window \u2014 Untitled"},
        {area(1, Rect::make(0, 0, 640.5, 360), 2), "Area 1280 \u00d7 720"},
        {area(1, Rect::make(0, 0, 640.5, 360.7), 1), "Area 640 \u00d7 360"},
        {area(1, Rect::make(0, 0, 1.2, 0.4), 1), "Area 2 \u00d7 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.source.name(screens), c.expected) << c.source.id();
    EXPECT_EQ(CaptureSource::display(display(1)).name({}), "Display");
}

TEST(CaptureSource, FiltersAWindowAloneAndADisplayOrAreaWhole) {
    const auto w = window(8, kMail, "Inbox");
    EXPECT_EQ(CaptureSource::window(w).filter(), capture::ContentFilter::window(w));
    EXPECT_EQ(CaptureSource::display(display(1, 2), kOwn).filter(),
              capture::ContentFilter::display(display(1, 2), {kOwn}));
    EXPECT_EQ(CaptureSource::display(display(1)).filter(), capture::ContentFilter::display(display(1), {}));
    // The filter covers the whole display and says nothing of the rectangle, so whoever uses it
    // has to take the area from the source.
    const auto areaFilter =
        CaptureSource::area(display(2, 2), {2, Rect::make(10, 10, 100, 100)}, kOwn).filter();
    EXPECT_EQ(areaFilter, capture::ContentFilter::display(display(2, 2), {kOwn}));
    EXPECT_EQ(areaFilter.pointPixelScale(), 2);
}

class OwnApplication : public ::testing::Test {
  protected:
    // The provider's process number is that of kOwn and kOwn is among the applications, so our
    // application can be found. Tests that need it missing replace the list.
    void SetUp() override {
        provider_.processID = kOwn.processID;
        provider_.shown.displays = {display(1, 2), display(2)};
        provider_.shown.applications = {kMail, kOwn};
    }
    capture::FakeShareableContentProvider provider_;
};

TEST_F(OwnApplication, IsLeftOutOfDisplaysAndAreasButWindowsAreNotAsked) {
    const auto source = CaptureSource::window(window(8, kMail, "Inbox"));
    const auto windowResult = source.excludingOwnApplication(provider_);
    // A window is captured alone, so there is nothing to leave out and the cost of a content query
    // is spared.
    EXPECT_EQ(provider_.queryCount(), 0);
    EXPECT_EQ(windowResult.filter(), source.filter());

    const auto displayResult = CaptureSource::display(display(1, 2)).excludingOwnApplication(provider_);
    ASSERT_NE(displayResult.asDisplay(), nullptr);
    EXPECT_EQ(displayResult.asDisplay()->excluding, kOwn);
    EXPECT_EQ(displayResult.asDisplay()->display, display(1, 2));
    // Desktop and off-screen windows count, so a hidden panel still finds our application.
    EXPECT_FALSE(provider_.lastQuery()->onScreenWindowsOnly);

    const RecordingArea chosen{2, Rect::make(10, 20, 300, 200)};
    const auto areaResult = CaptureSource::area(display(2), chosen).excludingOwnApplication(provider_);
    ASSERT_NE(areaResult.asArea(), nullptr);
    EXPECT_EQ(areaResult.asArea()->area, chosen);
    EXPECT_EQ(areaResult.asArea()->excluding, kOwn);
}

TEST_F(OwnApplication, LeavesTheSourceAsItIsWhenTheContentCannotTellIt) {
    // Mail is excluded beforehand, so a failed lookup that cleared or overwrote the exclusion
    // would be noticed.
    const auto excludingMail = CaptureSource::display(display(1), kMail);

    provider_.failure = foundation::Error{"The screen cannot be read."};
    EXPECT_EQ(excludingMail.excludingOwnApplication(provider_).asDisplay()->excluding, kMail);

    provider_.failure.reset();
    provider_.shown.applications = {kMail};
    EXPECT_EQ(excludingMail.excludingOwnApplication(provider_).asDisplay()->excluding, kMail);
    EXPECT_EQ(CaptureSource::display(display(1)).excludingOwnApplication(provider_).asDisplay()->excluding,
              std::nullopt);
}

TEST_F(OwnApplication, OffersDisplaysFirstThenOtherApplicationsWindowsLargeEnough) {
    // Window 21 is our own and is dropped, and 22 is one point too narrow at 79. Window 23 passes
    // at exactly 80 × 80, though it has neither an owner nor a title.
    provider_.shown.windows = {
        window(20, kMail, "Inbox"),
        window(21, kOwn, "Screen Recorder"),
        window(22, kMail, "narrow", Rect::make(0, 0, 79, 500)),
        window(23, std::nullopt, "", Rect::make(0, 0, 80, 80)),
    };
    const auto content = provider_.content({});
    ASSERT_TRUE(content.ok());
    const auto sources = shareableSources(*content, provider_.ownProcessID());

    std::vector<std::string> ids;
    for (const auto& source : sources) ids.push_back(source.id());
    EXPECT_EQ(ids, (std::vector<std::string>{"display:1", "display:2", "window:20", "window:23"}));
    EXPECT_EQ(sources[0].asDisplay()->excluding, kOwn);
    EXPECT_EQ(sources[0].filter().pointPixelScale(), 2);
    EXPECT_EQ(sources[1].filter().pointPixelScale(), 1);
    const std::vector<capture::ScreenInfo> screens = {
        {1, "Built-in Display", Rect::make(0, 0, 1512, 982), 2}};
    // Display 2 is missing from this screen list, so it falls back to the plain word.
    EXPECT_EQ(sources[1].name(screens), "Display");
    EXPECT_EQ(sources[2].name(screens), "Mail \u2014 Inbox");
    EXPECT_EQ(sources[3].name(screens), "Window");

    // Without our application in the content, displays exclude nothing.
    provider_.shown.applications = {kMail};
    EXPECT_EQ(shareableSources(*provider_.content({}), provider_.ownProcessID())[0].asDisplay()->excluding,
              std::nullopt);
}

}  // namespace
}  // namespace kiv::recorder
