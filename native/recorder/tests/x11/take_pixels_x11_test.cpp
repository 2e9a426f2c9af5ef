// What a take's screen movie shows: KIVRecorder on a display of the test's own over a window of
// another process that paints one colour all over. The recorder's windows (its panel, the count-in,
// the camera preview, the microphone hint) stand over it while the take records; the movie must
// show the colour in every picture and every place, as if they were not there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/hosted_recorder.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "pattern_window.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using testing::HostedRecorder;
using testing::RecorderFolders;
using testing::TestDisplay;
using testing_support::kSolidColour;
using testing_support::PatternWindow;
using testing_support::Rgb;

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

TEST(TakePixelsX11, TheScreenMovieShowsTheDesktopNotTheRecordersWindows) {
    TestDisplay display;
    ASSERT_TRUE(display.ok());
    std::optional<PatternWindow> desk;
    {
        testsupport::ScopedEnvironment onDisplay("DISPLAY", display.name());
        desk.emplace(0, 0, TestDisplay::kWidth, TestDisplay::kHeight, "solid", "Desk");
        ASSERT_FALSE(display.findWindow("Desk").empty());
    }
    RecorderFolders folders;
    HostedRecorder recorder(display, folders);
    std::vector<int64_t> ticks;
    // The count-in (three seconds by default) stands over the display until the take's first second.
    ASSERT_TRUE(recorder.startTake(ticks));
    ASSERT_FALSE(display.findWindow("Screen Recorder").empty());
    ASSERT_TRUE(recorder.recordUntil(2000, ticks));
    recorder.command("stop");
    const auto finished = recorder.nextEventAfterTicks(120s, ticks);
    ASSERT_TRUE(finished.has_value());
    ASSERT_EQ((*finished)["type"], "finished") << finished->dump();
    ASSERT_TRUE(recorder.process().waitFor(30s).has_value());

    const auto takes = recorder.takeFolders();
    ASSERT_EQ(takes.size(), 1u);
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

}  // namespace
}  // namespace kiv::recorder
