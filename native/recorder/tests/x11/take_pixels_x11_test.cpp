// What a take's screen movie shows: KIVRecorder on a display of the test's own (bare, or with a
// window manager and compositing manager) over a desk window of another process that paints one
// colour all over. The recorder's windows (its panel, the count-in, the camera preview) stand over
// it while the take records, the count-in over the panel, and the desk shows at the panel's rounded
// corners; the movie must show the colour in every picture and every place, as if they were not
// there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/hosted_recorder.hpp"
#include "desktop_windows.hpp"
#include "kiv/recorder/panel/recorder_view.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "pattern_window.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using testing::HostedRecorder;
using testing::RecorderFolders;
using testing::TestDisplay;
using testing_support::DesktopWindows;
using testing_support::kSolidColour;
using testing_support::PatternWindow;
using testing_support::Rgb;
using testing_support::ShownWindow;

// The movie's pictures, each scaled to a quarter on both sides: a window of the recorder still
// covers hundreds of their pixels.
constexpr int kWidth = TestDisplay::kWidth / 4;
constexpr int kHeight = TestDisplay::kHeight / 4;

std::vector<std::vector<uint8_t>> pictures(const std::filesystem::path& movie,
                                           const testsupport::TempDir& dir) {
    const auto raw = testsupport::runFfmpeg(
        {"-i", movie.string(), "-vf", "scale=" + std::to_string(kWidth) + ":" + std::to_string(kHeight),
         "-pix_fmt", "rgb24", "-f", "rawvideo"},
        dir.file("pictures.rgb"));
    std::ifstream file(raw, std::ios::binary);
    const std::vector<uint8_t> all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t size = size_t(kWidth) * kHeight * 3;
    std::vector<std::vector<uint8_t>> result;
    for (size_t start = 0; start + size <= all.size(); start += size)
        result.emplace_back(all.begin() + std::ptrdiff_t(start), all.begin() + std::ptrdiff_t(start + size));
    return result;
}

// Pixels of the picture that are not the colour, up to compression's wobble.
int strayPixels(const std::vector<uint8_t>& picture, const Rgb& colour) {
    int stray = 0;
    for (size_t i = 0; i + 2 < picture.size(); i += 3) {
        if (std::abs(picture[i] - colour.r) > 24 || std::abs(picture[i + 1] - colour.g) > 24 ||
            std::abs(picture[i + 2] - colour.b) > 24)
            ++stray;
    }
    return stray;
}

// The recorder's windows, on the desktops users run it on, while the screen is recorded whole.
class TakePixelsX11 : public testing_support::DesktopTest {};

TEST_P(TakePixelsX11, TheScreenMovieShowsTheDesktopNotTheRecordersWindows) {
    TestDisplay& display = *display_;
    RecorderFolders folders;
    HostedRecorder recorder(display, folders);
    const auto ready = recorder.nextEvent(30s);
    ASSERT_TRUE(ready && (*ready)["type"] == "ready");
    DesktopWindows desktop(display.name());
    ASSERT_TRUE(desktop.ok());
    const pid_t ours = recorder.process().child().pid();
    // The recorder's window of that title once it is shown with the width asked and has kept its
    // place and size for a moment (the panel sizes itself to its face as it comes up), if it comes.
    const auto shown = [&](const std::string& title, int width = 0) -> std::optional<ShownWindow> {
        const auto find = [&]() -> std::optional<ShownWindow> {
            for (const auto& window : desktop.stacked())
                if (window.process == ours && window.title == title && (!width || window.width == width))
                    return window;
            return std::nullopt;
        };
        const auto same = [](const std::optional<ShownWindow>& a, const std::optional<ShownWindow>& b) {
            return a && b && a->x == b->x && a->y == b->y && a->width == b->width && a->height == b->height;
        };
        const auto end = std::chrono::steady_clock::now() + 20s;
        std::optional<ShownWindow> before;
        do {
            const auto now = find();
            if (same(before, now)) return now;
            before = now;
            std::this_thread::sleep_for(300ms);
        } while (std::chrono::steady_clock::now() < end);
        return std::nullopt;
    };
    // Each face of the panel lets the desk show at its rounded corners.
    const auto setup = shown("Screen Recorder");
    ASSERT_TRUE(setup.has_value()) << "the panel is not shown";
    EXPECT_EQ(desktop.cornersNotShowing(*setup, kSolidColour), "") << "the setup panel's corners";

    ASSERT_TRUE(recorder.pressRecord());
    // The count-in over the panel, without the focus.
    const auto countIn = shown("Count-in");
    ASSERT_TRUE(countIn.has_value()) << "the count-in is not shown";
    const auto stacked = desktop.stacked();
    const auto place = [&](const std::optional<ShownWindow>& window) {
        const auto at = std::find_if(stacked.begin(), stacked.end(), [&](const ShownWindow& each) {
            return window && each.id == window->id;
        });
        return at - stacked.begin();
    };
    EXPECT_LT(place(setup), place(countIn)) << "the count-in is under the panel";
    EXPECT_NE(desktop.activeWindow(), countIn->id);

    std::vector<int64_t> ticks;
    ASSERT_TRUE(recorder.recordUntil(0, ticks));
    const auto controls = shown("Screen Recorder", int(RecorderView::kControlsWidth));
    ASSERT_TRUE(controls.has_value()) << "the recording controls are not shown";
    EXPECT_EQ(desktop.cornersNotShowing(*controls, kSolidColour), "") << "the recording controls' corners";
    ASSERT_TRUE(recorder.recordUntil(2000, ticks));
    recorder.command("stop");
    const auto finished = recorder.nextEventAfterTicks(120s, ticks);
    ASSERT_TRUE(finished.has_value());
    ASSERT_EQ((*finished)["type"], "finished") << finished->dump();
    ASSERT_TRUE(recorder.process().waitFor(30s).has_value());

    const auto takes = recorder.takeFolders();
    ASSERT_EQ(takes.size(), 1u);
    EXPECT_EQ(testing::probedVideoSize(takes.front() / "screen.mov"), "1920x1080");
    EXPECT_EQ(testing::probedVideoSize(takes.front() / "camera.mov"), "1920x1080");
    const auto seen = pictures(takes.front() / "screen.mov", folders.folder);
    ASSERT_GE(seen.size(), 10u);
    std::string stray;
    // From the first: the count-in stands over the desk when the take begins.
    for (size_t index = 0; index < seen.size(); ++index) {
        if (const int count = strayPixels(seen[index], kSolidColour))
            stray += " " + std::to_string(index) + ":" + std::to_string(count);
    }
    EXPECT_EQ(stray, "") << "pictures (index:pixels) of " << seen.size() << " that show something else";
}

INSTANTIATE_TEST_SUITE_P(Desktops, TakePixelsX11, ::testing::ValuesIn(testing_support::kDesktops),
                         testing_support::desktopCaseName);

}  // namespace
}  // namespace kiv::recorder
