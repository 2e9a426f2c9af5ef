// KIVRecorder under the display, driven over pipes as the host drives it: the ready event first, the
// single-instance lock, and the window closed as a window manager closes it.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/recorder_process.hpp"
#include "kiv/recorder/session/single_instance_lock.hpp"

// Last: Xlib defines macros (Status, None) that the headers above use as names.
#include <X11/Xlib.h>

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using testing::RecorderFolders;
using testing::RecorderProcess;

// The recorder runs on the display, not on the test program's offscreen platform.
const std::vector<std::pair<std::string, std::string>> kOnTheDisplay = {{"QT_QPA_PLATFORM", "xcb"}};

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

std::optional<Window> findTitled(Display* display, Window window, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        const bool found = title == name;
        XFree(name);
        if (found) return window;
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) found = findTitled(display, children[i], title);
    if (children) XFree(children);
    return found;
}

// Asks the window to close with WM_DELETE_WINDOW, as a window manager's close button does.
void sendDelete(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// The descriptor flags of the process's descriptor open on `file`; none when it has none.
std::optional<long> descriptorFlags(pid_t pid, const std::filesystem::path& file) {
    const std::filesystem::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(descriptors)) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) != file) continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string());
        for (std::string key; info >> key;) {
            std::string value;
            info >> value;
            if (key == "flags:") return std::stol(value, nullptr, 8);
        }
    }
    return std::nullopt;
}

TEST(RecorderProgramX11, SaysReadyHoldsTheLockAndEndsWhenItsIdleWindowIsClosed) {
    RecorderFolders folders;
    RecorderProcess recorder(folders, {"--output-directory", "takes"}, kOnTheDisplay);
    EXPECT_EQ(recorder.output.nextLine(30s), R"({"type":"ready"})");

    // The host may close our input: the recorder goes on.
    recorder.closeInput();
    EXPECT_EQ(recorder.waitFor(500ms), std::nullopt);

    const auto lockFile = folders.runtime / SingleInstanceLock::kFileName;
    struct stat facts {};
    ASSERT_EQ(::stat(lockFile.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
    const auto flags = descriptorFlags(recorder.child().pid(), lockFile);
    ASSERT_TRUE(flags.has_value()) << "the lock file is not held open";
    EXPECT_NE(*flags & O_CLOEXEC, 0) << "the lock would outlive the recorder in its children";

    // A second recorder of the same user turns away at once and without a word.
    RecorderProcess second(folders, {}, kOnTheDisplay);
    const auto secondStatus = second.waitFor(20s);
    ASSERT_TRUE(secondStatus.has_value());
    EXPECT_TRUE(secondStatus->success());
    second.output.join();
    second.errors.join();
    EXPECT_EQ(second.output.text(), "");
    EXPECT_EQ(second.errors.text(), "");
    EXPECT_EQ(recorder.waitFor(0ms), std::nullopt);

    DisplayHandle display(XOpenDisplay(nullptr));
    ASSERT_TRUE(display);
    std::optional<Window> window;
    for (int attempt = 0; attempt < 100 && !window; ++attempt) {
        window = findTitled(display.get(), DefaultRootWindow(display.get()), "Screen Recorder");
        if (!window) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(window.has_value()) << "no window titled \"Screen Recorder\"";
    sendDelete(display.get(), *window);
    const auto status = recorder.waitFor(20s);
    ASSERT_TRUE(status.has_value()) << "closing the idle window did not end the recorder";
    EXPECT_TRUE(status->success());
    recorder.output.join();
    EXPECT_EQ(recorder.output.remaining(), "");
}

// Only a lock held by another recorder turns a recorder away without a word: a link planted at the
// lock path (not followed), or a lock the system cannot take (every flock() failing with ENOLCK, as
// on a file system that keeps no locks), gives the lock error line.
TEST(RecorderProgramX11, ALockThatCannotBeOpenedOrTakenGivesTheErrorLineAndNoReady) {
    const char* failingLock = std::getenv("KIV_FAILING_LOCK");
    ASSERT_NE(failingLock, nullptr);
    struct Case {
        bool plantLink;
        std::vector<std::string> launcher;
        std::string failure;
    };
    const Case cases[] = {
        {true, {}, "could not be opened: Too many levels of symbolic links"},
        {false, {failingLock}, "could not be locked: No locks available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        RecorderFolders folders;
        const auto lockFile = folders.runtime / SingleInstanceLock::kFileName;
        const auto planted = folders.folder.file("planted");
        if (c.plantLink) std::filesystem::create_symlink(planted, lockFile);
        RecorderProcess recorder(folders, {}, kOnTheDisplay, c.launcher);
        const auto status = recorder.waitFor(20s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->success());
        recorder.output.join();
        recorder.errors.join();
        EXPECT_EQ(recorder.output.text(), "");
        EXPECT_EQ(recorder.errors.text(),
                  "Recorder error: The single-instance lock " + lockFile.string() + " " + c.failure + ".\n");
        EXPECT_FALSE(std::filesystem::exists(planted));
    }
}

}  // namespace
}  // namespace kiv::recorder
