#pragma once
// What a desktop shows of its top-level windows, read as a window manager's pager reads it: the
// client windows bottom to top (the window manager's stacking list where one runs, else the root's
// children), their places, the properties a window manager reads, and the pixels of the screen.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../e2e/hosted_recorder.hpp"
#include "kiv/testsupport/private_servers.hpp"
#include "pattern_window.hpp"

struct _XDisplay;

namespace kiv::recorder::testing_support {

// The desktops the recorder's windows are checked on: the bare display, openbox without and with
// picom, xfwm4 with its compositor off and on.
inline constexpr testsupport::WindowManager kDesktops[] = {
    testsupport::WindowManager::none, testsupport::WindowManager::openbox,
    testsupport::WindowManager::openboxWithCompositor, testsupport::WindowManager::xfwm4,
    testsupport::WindowManager::xfwm4WithCompositor};

// A case on one of the desktops: its own display with the desktop's programs running and a desk
// window of another process painting kSolidColour beneath every window. Skipped where the desktop's
// programs are not installed; failed instead where the checks run for real (CI=true), which must
// have every desktop.
class DesktopTest : public ::testing::TestWithParam<testsupport::WindowManager> {
  protected:
    void SetUp() override;

    std::optional<testing::TestDisplay> display_;
    std::optional<PatternWindow> desk_;
};

// Names the cases by their desktops.
std::string desktopCaseName(const ::testing::TestParamInfo<testsupport::WindowManager>& info);

struct ShownWindow {
    unsigned long id = 0;
    std::string title;
    // Where the window's inside lies on the screen.
    int x = 0, y = 0, width = 0, height = 0;
    pid_t process = 0;
};

// Whether a pixel has the colour, within `tolerance` on each channel.
bool nearColour(const std::optional<Rgb>& seen, const Rgb& expected, int tolerance = 8);
// "r,g,b", or "(none)".
std::string describe(const std::optional<Rgb>& colour);

class DesktopWindows {
  public:
    explicit DesktopWindows(const std::string& display);
    ~DesktopWindows();
    DesktopWindows(const DesktopWindows&) = delete;
    DesktopWindows& operator=(const DesktopWindows&) = delete;

    bool ok() const { return display_ != nullptr; }
    _XDisplay* display() const { return display_; }

    // The client windows the screen shows, bottom to top.
    std::vector<ShownWindow> stacked() const;
    // The window with the keyboard focus as the window manager says (_NET_ACTIVE_WINDOW); none
    // without a window manager or without an active window.
    std::optional<unsigned long> activeWindow() const;

    // What a window manager reads of a window before it decides how to show it.
    struct Hints {
        std::optional<std::string> className;  // WM_CLASS's class
        std::optional<unsigned long> transientFor;
        std::optional<unsigned long> clientLeader;
        // _NET_FRAME_EXTENTS: left, right, top, bottom, as the window manager set them.
        std::vector<long> frameExtents;
    };
    Hints hints(unsigned long window) const;
    // Whether the window is mapped and all its ancestors are.
    bool viewable(unsigned long window) const;

    // The colour of a pixel of the screen as shown now.
    std::optional<Rgb> pixel(int x, int y) const;
    // The pixels at the window's four corners, and two pixels in from each along the diagonal,
    // that do not show `beneath` (what lies under a window whose rounded corners let it through),
    // described; empty once all do, within `wait` (a compositing manager paints a moment later).
    std::string cornersNotShowing(const ShownWindow& window, const Rgb& beneath,
                                  std::chrono::milliseconds wait = std::chrono::seconds(5)) const;

  private:
    std::string missedCorners(const ShownWindow& window, const Rgb& beneath) const;
    _XDisplay* display_ = nullptr;
};

// The requests to restack windows that clients send the window manager (EWMH's
// _NET_RESTACK_WINDOW, or the configure request ICCCM has them send to the root), seen from the
// watcher's making on.
class RestackRequests {
  public:
    explicit RestackRequests(const std::string& display);
    ~RestackRequests();
    RestackRequests(const RestackRequests&) = delete;
    RestackRequests& operator=(const RestackRequests&) = delete;

    bool ok() const { return display_ != nullptr; }
    // How many were sent so far, waiting up to `wait` for one more than `seen`.
    int seenAfter(int seen, std::chrono::milliseconds wait);

  private:
    _XDisplay* display_ = nullptr;
    unsigned long restackAtom_ = 0;
    int seen_ = 0;
};

}  // namespace kiv::recorder::testing_support
