// The photo picker's real window on the display: it opens over the Pictures folder, a second pick
// while it shows gets nothing, its close button ends the pick with no files, and files chosen in it
// are copied.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "kiv/media_helper/photo_picker.hpp"
#include "kiv/testsupport/qt_application.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/test_support.hpp"

#include "../support/photo_picking.hpp"

namespace kiv::media_helper {
namespace {

using namespace std::chrono_literals;
using picker_tests::Files;
using picker_tests::RunningPick;

// Registered during static initialization, so it is in place before the tests run. GoogleTest
// takes ownership of the environment; the pointer exists just to give the call somewhere to
// happen.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new testsupport::QtApplicationEnvironment(ui::TestApplication::Kind::windows, "photo_picker_x11_tests"));

// Looks the window up afresh on each call and is empty while none is shown, which lets it serve as
// the condition of a wait.
std::optional<ui::ShownWindow> shownPicker() {
    return ui::ShownWindow::withTitle(kPhotoPickerTitle);
}

// Gives each test its own Pictures folder with one image and one clip, plus a separate, empty
// destination, so whatever turns up there came from a pick.
class PhotoPickerX11 : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1"},
                               pictures_.file("beach.png"));
        testsupport::makeClip(pictures_.file("surf.mp4"));
        // The variable belongs to the whole process. It has to be set before a pick opens its
        // window, and TearDown removes it so that it does not outlast the folder it names.
        setenv("KIV_TEST_PICTURES_DIR", pictures_.path().c_str(), 1);
    }
    void TearDown() override { unsetenv("KIV_TEST_PICTURES_DIR"); }

    testsupport::TempDir pictures_;
    testsupport::TempDir destination_;
};

TEST_F(PhotoPickerX11, TheWindowOpensASecondPickGetsNothingAndClosingItGivesNoFiles) {
    PhotoPicker picker(&makeQtPickerWindow);
    RunningPick first(picker, destination_.path());
    // Waiting has to run the event loop, as the window is created and drawn through it. The
    // assertion also guards the dereference of the optional below.
    ASSERT_TRUE(ui::processEventsUntil([] { return shownPicker().has_value(); }, 5s));
    const ui::ShownWindow window = *shownPicker();
    EXPECT_EQ(window.size(), (foundation::Size{880, 640}));
    EXPECT_EQ(window.minimumSize(), (foundation::Size{640, 480}));
    EXPECT_EQ(window.chooserFolder(), pictures_.path());

    // Let it be drawn, then keep a picture of the screen beside the build for a look.
    ui::processEventsFor(300ms);
    const auto shots = testsupport::binaryDir() / "test-screenshots";
    std::filesystem::create_directories(shots);
    EXPECT_TRUE(ui::saveScreenPicture(shots / "photo_picker_window.png"));
    EXPECT_TRUE(window.isDrawn()) << "the window is not drawn";

    // Uses the same picker while the first window is still up. The second pick ends as a success
    // with an empty list, not as an error, and leaves the first one unanswered.
    RunningPick second(picker, destination_.path());
    ASSERT_TRUE(second.finish());
    ASSERT_TRUE(second.files().ok());
    EXPECT_TRUE(second.files()->empty());
    EXPECT_FALSE(first.answered());

    // Closing the window counts as choosing nothing: the answer is again a success without files.
    window.pressCloseButton();
    ASSERT_TRUE(first.finish());
    ASSERT_TRUE(first.files().ok());
    EXPECT_TRUE(first.files()->empty());
    // The answer can arrive before the window has gone, so pending events get a moment to run
    // before the check.
    ui::processEventsFor(50ms);
    EXPECT_FALSE(ui::ShownWindow::anyShown());
    // Both picks were given this folder, so this covers the turned-away one as well.
    EXPECT_TRUE(std::filesystem::is_empty(destination_.path()));
}

TEST_F(PhotoPickerX11, FilesChosenInTheWindowAreCopied) {
    PhotoPicker picker(&makeQtPickerWindow);
    RunningPick pick(picker, destination_.path());
    ASSERT_TRUE(ui::processEventsUntil([] { return shownPicker().has_value(); }, 5s));
    // The names are relative to the folder the window shows, and the results below are expected in
    // this same order.
    ASSERT_TRUE(shownPicker()->chooseFiles({"beach.png", "surf.mp4"}));
    ASSERT_TRUE(pick.finish());
    ASSERT_TRUE(pick.files().ok()) << pick.files().error().message;
    ASSERT_EQ(pick.files()->size(), 2u);
    EXPECT_EQ((*pick.files())[0].filename, "beach.png");
    EXPECT_EQ((*pick.files())[1].filename, "surf.mp4");
    for (const auto& file : *pick.files()) {
        // Compares each copy in the destination with its source, found again by file name, so an
        // empty or cut-off copy fails.
        EXPECT_EQ(std::filesystem::file_size(file.path),
                  std::filesystem::file_size(pictures_.file(file.filename)));
    }
    ui::processEventsFor(50ms);
    EXPECT_FALSE(ui::ShownWindow::anyShown());
}

}  // namespace
}  // namespace kiv::media_helper
