// The X11 provider on a virtual display. Other tests may share the display and put windows of
// their own on it, so these tests look only for the windows they made. The case with a window
// manager publishes a client list on the root window, which would mislead anyone else on the
// shared display, so it runs on a private virtual display of its own.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "kiv/capture/x11_shareable_content.hpp"
#include "kiv/foundation/process.hpp"
#include "private_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kiv::capture {
namespace {

using x11test::DisplayHandle;
using x11test::PrivateDisplay;

// Describes a window for makeWindow to create. Empty strings and a zero `pid` leave the matching
// property off the window altogether, so a default spec gives a mapped 200 × 120 window with no
// name, class or process.
struct WindowSpec {
    int x = 0, y = 0;
    unsigned width = 200, height = 120;
    std::string title;       // set as _NET_WM_NAME unless empty
    std::string latin1Name;  // set as WM_NAME unless empty
    std::string wmClass;     // the class; the instance is its lower-case form
    long pid = 0;            // _NET_WM_PID unless 0
    bool mapped = true;

    // The comma operator runs the assignments first and then yields `*this`, so calls chain on a
    // temporary `WindowSpec()`. The reference is good until the end of the full expression, which
    // covers a call to makeWindow; it must not be kept longer.
    WindowSpec& at(int left, int top) { return x = left, y = top, *this; }
    WindowSpec& sized(unsigned w, unsigned h) { return width = w, height = h, *this; }
    WindowSpec& titled(std::string text) { return title = std::move(text), *this; }
    WindowSpec& namedInLatin1(std::string text) { return latin1Name = std::move(text), *this; }
    WindowSpec& ofClass(std::string name) { return wmClass = std::move(name), *this; }
    // The number is only written into a property, so it need not belong to the client that creates
    // the window: the tests use it to make windows that claim to be another process's.
    WindowSpec& ofProcess(long id) { return pid = id, *this; }
    WindowSpec& unmapped() { return mapped = false, *this; }
};

// Creates the window directly under the root and sets its properties before mapping it, so it
// never appears half described. The caller destroys it, or it goes when the connection closes.
Window makeWindow(Display* display, const WindowSpec& spec) {
    const Window root = DefaultRootWindow(display);
    const Window window =
        XCreateSimpleWindow(display, root, spec.x, spec.y, spec.width, spec.height, 0, 0, 0);
    if (!spec.title.empty()) {
        // With format 8 the count is in bytes, not characters, so `size()` is right even for a
        // title whose dash takes three bytes in UTF-8.
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                        XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(spec.title.data()),
                        static_cast<int>(spec.title.size()));
    }
    if (!spec.latin1Name.empty()) {
        // XA_STRING means Latin-1, where é is the single byte 0xE9.
        XChangeProperty(display, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(spec.latin1Name.data()),
                        static_cast<int>(spec.latin1Name.size()));
    }
    if (!spec.wmClass.empty()) {
        // XClassHint wants writable pointers, hence the copy: "Notebook" gives the instance
        // "notebook" and the class "Notebook". Both strings need to live only through the call.
        std::string instance = spec.wmClass;
        std::transform(instance.begin(), instance.end(), instance.begin(), ::tolower);
        XClassHint hint{instance.data(), const_cast<char*>(spec.wmClass.c_str())};
        XSetClassHint(display, window, &hint);
    }
    if (spec.pid != 0) {
        // For format 32 Xlib reads an array of `long`, even where that has 64 bits. This is why
        // `pid` is a `long`; the address of a narrower integer would make Xlib read past it.
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&spec.pid), 1);
    }
    if (spec.mapped) XMapWindow(display, window);
    // Waits until the server has handled the requests, so a query made over another connection
    // afterwards finds the window.
    XSync(display, False);
    return window;
}

// A process of its own that shows one titled window until it is told to go.
class OtherProcessWindow {
  public:
    // Two pipes join the processes: `ready` brings the window's id to the parent, and `release`
    // carries no data, its closing being the signal to leave. If the fork fails, the parent's code
    // still runs, reads end of file and leaves `windowID_` at 0.
    OtherProcessWindow() {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // The child must drop its own copy of the write end, or its read below would never
            // reach end of file.
            close(release[1]);
            // The child opens a connection of its own, because two processes writing to one
            // inherited X socket would garble the protocol.
            Display* display = XOpenDisplay(nullptr);
            Window window = None;
            if (display) {
                window = makeWindow(display, WindowSpec()
                                                 .at(40, 60)
                                                 .sized(320, 240)
                                                 .titled("Quarterly report — draft")
                                                 .ofClass("Notebook")
                                                 .ofProcess(getpid()));
            }
            // Sent even when the display did not open: the id is then 0, and the parent learns of
            // the failure without waiting for its timeout.
            const uint32_t id = static_cast<uint32_t>(window);
            (void)!write(ready[1], &id, sizeof id);
            char byte;
            (void)!read(release[0], &byte, 1);  // returns at end of file: the test is done
            // Leaves without running the exit handlers or flushing the buffers copied from the
            // parent, and keeps the child from going on into the test. The server removes the
            // window when the connection closes.
            _exit(0);
        }
        // With this copy closed, a child that dies early shows as end of file rather than as a ten
        // second wait.
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        uint32_t id = 0;
        pollfd waiting{ready[0], POLLIN, 0};
        if (poll(&waiting, 1, 10000) == 1 && read(ready[0], &id, sizeof id) == sizeof id) windowID_ = id;
        close(ready[0]);
    }
    // The pipe has to be closed before the wait: the child leaves only at end of file, so the
    // other order would hang.
    ~OtherProcessWindow() {
        if (release_ >= 0) close(release_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    uint32_t windowID() const { return windowID_; }

  private:
    pid_t pid_ = -1;
    // The write end of the `release` pipe; the child lives as long as this stays open.
    int release_ = -1;
    // Stays 0 when no window was shown, which the test checks before it relies on the id.
    uint32_t windowID_ = 0;
};

// The result points into `content.windows`, so it is valid only while that content lives
// unchanged; null when the id is not listed.
const ShareableWindow* findWindow(const ShareableContent& content, uint32_t id) {
    for (const auto& window : content.windows) {
        if (window.windowID == id) return &window;
    }
    return nullptr;
}

// False both for a window that is withheld and for one that is not listed at all, so a test that
// means the first also checks findWindow.
bool offers(const ShareableContent& content, int32_t ownProcessID, uint32_t id) {
    const auto offered = offeredWindows(content, ownProcessID);
    return std::any_of(offered.begin(), offered.end(),
                       [&](const auto& window) { return window.windowID == id; });
}

class SharedDisplay : public ::testing::Test {
  protected:
    // A skip in SetUp keeps the test body from running, so the bodies can use `display_` without
    // checking it.
    void SetUp() override {
        display_.reset(XOpenDisplay(nullptr));
        if (!display_) GTEST_SKIP() << "no X display";
    }
    DisplayHandle display_;
};

TEST_F(SharedDisplay, ListsTheDisplayFirstThenOtherProcessesWindowsWithoutAWindowManager) {
    Display* display = display_.get();
    OtherProcessWindow other;
    ASSERT_NE(other.windowID(), 0u) << "the other process did not show its window";
    const long otherPid = other.pid();
    const long ownPid = getpid();
    const Window ours = makeWindow(
        display, WindowSpec().sized(400, 300).titled("Recorder").ofClass("KIVRecorder").ofProcess(ownPid));
    // 79 and 80 stand on either side of the minimum width: this one is refused in spite of its
    // height of 500, while the 80 × 80 one is offered.
    const Window narrow =
        makeWindow(display, WindowSpec().sized(79, 500).titled("narrow").ofProcess(otherPid));
    const Window smallest =
        makeWindow(display, WindowSpec().sized(80, 80).titled("smallest").ofProcess(otherPid));
    const Window hidden = makeWindow(display, WindowSpec().titled("hidden").ofProcess(otherPid).unmapped());
    const Window latin1 = makeWindow(display, WindowSpec().namedInLatin1("Caf\xe9").ofClass("Bistro"));
    const Window bare = makeWindow(display, WindowSpec());

    X11ShareableContentProvider provider;
    ASSERT_EQ(provider.ownProcessID(), getpid());
    const auto content = provider.content({});
    ASSERT_TRUE(content.ok()) << content.error().message;

    ASSERT_FALSE(content->displays.empty());
    const ShareableDisplay& main = content->displays.front();
    EXPECT_EQ(main.frame, foundation::Rect::make(0, 0, DisplayWidth(display, DefaultScreen(display)),
                                                 DisplayHeight(display, DefaultScreen(display))));
    EXPECT_EQ(main.pointPixelScale, 1);
    const auto screens = provider.screens();
    ASSERT_EQ(screens.size(), content->displays.size());
    EXPECT_EQ(screens.front().displayID, main.displayID);
    EXPECT_FALSE(screens.front().localizedName.empty());

    const ShareableWindow* shown = findWindow(*content, other.windowID());
    ASSERT_NE(shown, nullptr);
    // Without a window manager nothing moves or frames the window, so its frame is exactly what
    // the child asked for.
    EXPECT_EQ(shown->frame, foundation::Rect::make(40, 60, 320, 240));
    EXPECT_EQ(shown->title, "Quarterly report — draft");
    ASSERT_TRUE(shown->owningApplication.has_value());
    EXPECT_EQ(*shown->owningApplication, (ShareableApplication{other.pid(), "Notebook"}));
    EXPECT_TRUE(shown->isOnScreen);
    EXPECT_TRUE(offers(*content, provider.ownProcessID(), other.windowID()));

    // Listed, but never offered: our own window and one under the minimum width.
    ASSERT_NE(findWindow(*content, ours), nullptr);
    EXPECT_FALSE(offers(*content, provider.ownProcessID(), ours));
    EXPECT_FALSE(offers(*content, provider.ownProcessID(), narrow));
    EXPECT_TRUE(offers(*content, provider.ownProcessID(), smallest));
    EXPECT_EQ(findWindow(*content, hidden), nullptr);
    EXPECT_EQ(findWindow(*content, latin1)->title, "Café");
    // A class without a process id still gives an owning application, with process 0; a window
    // with neither has no owner, yet is offered.
    EXPECT_EQ(findWindow(*content, latin1)->owningApplication, (ShareableApplication{0, "Bistro"}));
    EXPECT_EQ(findWindow(*content, bare)->title, std::nullopt);
    EXPECT_EQ(findWindow(*content, bare)->owningApplication, std::nullopt);
    EXPECT_TRUE(offers(*content, provider.ownProcessID(), bare));
    EXPECT_TRUE(applicationWithProcessID(*content, getpid()).has_value());

    // The unmapped window was missing above because of the default options; here it is listed, but
    // marked as not on screen.
    const auto everything = provider.content({.onScreenWindowsOnly = false});
    ASSERT_TRUE(everything.ok());
    ASSERT_NE(findWindow(*everything, hidden), nullptr);
    EXPECT_FALSE(findWindow(*everything, hidden)->isOnScreen);

    for (Window window : {ours, narrow, smallest, hidden, latin1, bare}) XDestroyWindow(display, window);
    XSync(display, False);
}

TEST(X11ShareableContent, FailsWithASentenceWhenTheDisplayCannotBeOpened) {
    X11ShareableContentProvider provider(":65000");
    const auto content = provider.content({});
    ASSERT_FALSE(content.ok());
    // The whole sentence is compared, display name included, so a change to the provider's wording
    // has to be made here too.
    EXPECT_EQ(content.error().message,
              "The screen cannot be read because the X display \":65000\" cannot be opened.");
    EXPECT_TRUE(provider.screens().empty());
}

void setWindowList(Display* display, Window on, const char* property, const std::vector<Window>& windows) {
    // Format 32 needs `long` elements again, hence the copy. Each call replaces the whole property
    // rather than adding to it.
    std::vector<long> values(windows.begin(), windows.end());
    XChangeProperty(display, on, XInternAtom(display, property, False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
    XSync(display, False);
}

// Keeps the order of the content, so comparing two results checks the order as well as which
// windows are there.
std::vector<uint32_t> windowIDs(const ShareableContent& content) {
    std::vector<uint32_t> ids;
    for (const auto& window : content.windows) ids.push_back(window.windowID);
    return ids;
}

TEST_F(PrivateDisplay, TakesTheWindowManagersClientListOnlyWhileTheManagerIsAlive) {
    Display* display = display_.get();
    const Window root = DefaultRootWindow(display);
    const Window first = makeWindow(display, WindowSpec().titled("first"));
    const Window second = makeWindow(display, WindowSpec().titled("second"));
    const Window managed = makeWindow(display, WindowSpec().titled("managed"));
    X11ShareableContentProvider provider(name_);

    // No manager has announced itself yet, so this is the walk's result, in order of creation. The
    // full list can be compared because no other client puts windows on this display.
    const auto walked = provider.content({});
    ASSERT_TRUE(walked.ok()) << walked.error().message;
    EXPECT_EQ(windowIDs(*walked),
              (std::vector<uint32_t>{static_cast<uint32_t>(first), static_cast<uint32_t>(second),
                                     static_cast<uint32_t>(managed)}));

    // A manager announces itself with a check window that names itself.
    const Window check = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
    setWindowList(display, check, "_NET_SUPPORTING_WM_CHECK", {check});
    setWindowList(display, root, "_NET_SUPPORTING_WM_CHECK", {check});
    // Leaves out `second` and puts `managed` before `first`, against the order of creation, so the
    // result expected below can come only from this list and not from the walk.
    setWindowList(display, root, "_NET_CLIENT_LIST", {managed, first});
    const auto listed = provider.content({});
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(windowIDs(*listed),
              (std::vector<uint32_t>{static_cast<uint32_t>(managed), static_cast<uint32_t>(first)}));

    // The manager is gone and left its list behind: the list is stale, the walk takes over.
    XDestroyWindow(display, check);
    XSync(display, False);
    const auto stale = provider.content({});
    ASSERT_TRUE(stale.ok());
    EXPECT_EQ(windowIDs(*stale), windowIDs(*walked));
}

}  // namespace
}  // namespace kiv::capture
