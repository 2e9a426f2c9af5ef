// The whole player on a display, driven as the host drives it: with the real FFmpeg on a generated
// clip, and with the fake FFmpeg for every way a stream can end.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../player_process.hpp"
#include "kiv/testsupport/iso_boxes.hpp"
#include "kiv/testsupport/testsupport.hpp"

// Xlib's macros (Status, None, Bool) would break the headers above, so it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kiv::player {
namespace {

using testing::PlayerProcess;

// A top-level window by its title, on the display the test runs on.
class X11Windows {
  public:
    // A window may go between listing it and reading its name; that error is no fault of the test.
    X11Windows() : display_(XOpenDisplay(nullptr), &XCloseDisplay) {
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }

    Window find(const std::string& title) {
        if (!display_) return 0;
        for (int attempt = 0; attempt < 500; ++attempt) {
            if (Window found = search(DefaultRootWindow(display_.get()), title)) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }

    std::pair<int, int> size(Window window) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_.get(), window, &attributes);
        return {attributes.width, attributes.height};
    }

    // What a window manager sends when the user clicks the close button.
    void requestClose(Window window) {
        Display* display = display_.get();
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

    // Waits until the window is destroyed; false when it still exists after `limit`.
    bool waitUntilGone(Window window, std::chrono::milliseconds limit) {
        Display* display = display_.get();
        // Asking after a destroyed window is an error, which is the answer here, not a fault.
        const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        const auto end = std::chrono::steady_clock::now() + limit;
        bool gone = false;
        while (!gone && std::chrono::steady_clock::now() < end) {
            XWindowAttributes attributes{};
            gone = XGetWindowAttributes(display, window, &attributes) == 0;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        XSetErrorHandler(previous);
        return gone;
    }

  private:
    Window search(Window parent, const std::string& title) {
        Window root = 0, parentOut = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_.get(), parent, &root, &parentOut, &children, &count)) return 0;
        const std::unique_ptr<Window, int (*)(void*)> owned(children, &XFree);
        for (unsigned i = 0; i < count; ++i) {
            char* name = nullptr;
            if (XFetchName(display_.get(), children[i], &name) && name) {
                const bool match = title == name;
                XFree(name);
                if (match) return children[i];
            }
            if (Window found = search(children[i], title)) return found;
        }
        return 0;
    }

    std::unique_ptr<Display, int (*)(Display*)> display_;
};

// The process of `parent`'s children whose program is `name`, once there is one; 0 when none comes
// within `limit`.
pid_t waitForChild(pid_t parent, const std::string& name, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            // "pid (name) state ppid ...", where the name may hold spaces and parentheses.
            const size_t close = line.rfind(')');
            const size_t open = line.find('(');
            if (close == std::string::npos || open == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 1));
            char state = 0;
            pid_t ppid = 0;
            rest >> state >> ppid;
            if (ppid == parent && line.substr(open + 1, close - open - 1) == name) return std::stoi(line);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return 0;
}

// While it lives, orphans among this process's descendants come to it instead of to the system's
// first process: a child that outlives the player can then be told from one the player reaped.
class OrphanReaper {
  public:
    OrphanReaper() {
        ::prctl(PR_GET_CHILD_SUBREAPER, &previous_);
        active_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    }
    ~OrphanReaper() { ::prctl(PR_SET_CHILD_SUBREAPER, previous_); }
    OrphanReaper(const OrphanReaper&) = delete;
    OrphanReaper& operator=(const OrphanReaper&) = delete;
    bool active() const { return active_; }

  private:
    int previous_ = 0;
    bool active_ = false;
};

// A frame the software GPU of a busy machine did not finish in time is said as the player says it
// anywhere, when it draws the frame or when the next one waits for it; the lines a test looks for
// are the others.
std::string withoutSlowGpuLines(const std::string& said) {
    const std::string head = "{\"type\":\"error\",\"message\":\"The GPU did not finish ";
    const std::string tail = " within 100 milliseconds\"}";
    std::string kept;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
        const bool slow = line.starts_with(head) && line.ends_with(tail);
        if (!slow) kept += line + (lines.eof() ? "" : "\n");
    }
    return kept;
}

class PlayerX11Test : public ::testing::Test {
  protected:
    static constexpr uint32_t kWidth = 16, kHeight = 8;

    PlayerX11Test() { std::ofstream(input_) << "video"; }

    std::vector<std::string> options(const std::string& ffmpeg, const std::string& fps,
                                     uint32_t width = kWidth, uint32_t height = kHeight) const {
        return {"--input",  input_.string(),
                "--ffmpeg", ffmpeg,
                "--title",  title_,
                "--width",  std::to_string(width),
                "--height", std::to_string(height),
                "--fps",    fps};
    }

    static std::vector<std::pair<std::string, std::string>> fake(const std::string& mode,
                                                                 uint32_t width = kWidth,
                                                                 uint32_t height = kHeight) {
        return {{"FAKE_FFMPEG_MODE", mode}, {"FAKE_FFMPEG_FRAME_BYTES", std::to_string(width * height * 4)}};
    }

    testsupport::TempDir dir_;
    std::filesystem::path input_ = dir_.file("clip.mp4");
    std::string title_ = "kiv player test " + std::to_string(::getpid());
};

TEST_F(PlayerX11Test, PlaysARealClipPacedToTheEnd) {
    testsupport::ClipOptions clip;
    clip.width = 320;
    clip.height = 240;
    clip.seconds = 5;  // 150 frames
    testsupport::makeClip(input_, clip);
    auto which = foundation::runProcess({"sh", "-c", "command -v ffmpeg"});
    ASSERT_TRUE(which.ok() && which->status.success());
    const std::string ffmpeg = which->standardOutput.substr(0, which->standardOutput.find('\n'));
    PlayerProcess player(options(ffmpeg, "60", 320, 240));
    player.finish();
    EXPECT_EQ(withoutSlowGpuLines(player.output()),
              "{\"type\":\"ready\",\"backend\":\"opengl\"}\n"
              "{\"type\":\"stats\",\"displayed\":120,\"dropped\":0}\n"
              "{\"type\":\"ended\"}\n")
        << player.errorOutput();
    EXPECT_TRUE(player.status().exited);
    EXPECT_EQ(player.status().code, 0);
    // Frame 149 is due 149/60 s after the start: pacing never shows a frame early.
    EXPECT_GE(player.seconds(), 149.0 / 60.0);
}

// What FFmpeg says about a damaged picture reaches the host, if at all, in a status line: the
// player's standard error stays empty, and the stream still ends as usual.
TEST_F(PlayerX11Test, DamagedPicturesLeaveStandardErrorToThePlayer) {
    const auto clip = testsupport::makeClip(dir_.file("whole.mp4"), testsupport::quickClip(320, 240, 0.4));
    auto which = foundation::runProcess({"sh", "-c", "command -v ffmpeg"});
    ASSERT_TRUE(which.ok() && which->status.success());
    const std::string ffmpeg = which->standardOutput.substr(0, which->standardOutput.find('\n'));
    struct Case {
        std::string name;
        long at;
    };
    for (const Case& c : std::vector<Case>{{"concealed damage", -300}, {"broken picture", 1}}) {
        SCOPED_TRACE(c.name);
        testsupport::damagedPictureCopy(clip, input_, c.at, 4);
        PlayerProcess player(options(ffmpeg, "240", 320, 240));
        player.finish();
        EXPECT_EQ(player.errorOutput(), "");
        EXPECT_EQ(player.readLine(), "{\"type\":\"ready\",\"backend\":\"opengl\"}");
        EXPECT_TRUE(player.status().exited);
        EXPECT_EQ(player.status().code, 0);
    }
}

TEST_F(PlayerX11Test, EachEndOfTheStreamGivesItsStatusLines) {
    const std::string ready = "{\"type\":\"ready\",\"backend\":\"opengl\"}\n";
    const std::string stats120 = "{\"type\":\"stats\",\"displayed\":120,\"dropped\":0}\n";
    const std::string ended = "{\"type\":\"ended\"}\n";
    const auto error = [](const std::string& message) {
        return "{\"type\":\"error\",\"message\":\"" + message + "\"}\n";
    };
    const std::string notExecutable = dir_.file("not-executable").string();
    std::ofstream(notExecutable) << "#!/bin/sh\n";

    struct Case {
        std::string mode;
        std::string gpuHooks;
        std::string ffmpeg;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"frames:130", "", KIV_PLAYER_FAKE_FFMPEG, ready + stats120 + ended},
        {"partial:3", "", KIV_PLAYER_FAKE_FFMPEG, ready + ended},
        {"error-text:2", "", KIV_PLAYER_FAKE_FFMPEG, ready + error("Invalid data found")},
        {"warning-text:2", "", KIV_PLAYER_FAKE_FFMPEG, ready + ended},
        {"invalid-utf8:0", "", KIV_PLAYER_FAKE_FFMPEG, ready + ended},
        {"exit:1", "", KIV_PLAYER_FAKE_FFMPEG, ready + error("FFmpeg exited with status 1")},
        {"signal", "", KIV_PLAYER_FAKE_FFMPEG, ready + error("FFmpeg was ended by signal 9 (Killed)")},
        {"frames:1", "", notExecutable, ready + error("Could not launch FFmpeg")},
        // A failed upload is reported, not counted, and leaves the next frame presentable: the 121st
        // frame brings the first stats line, and no redraw fails.
        {"frames:130", "view:2", KIV_PLAYER_FAKE_FFMPEG,
         ready + error("The mapped GPU upload buffer could not be written") + stats120 + ended},
        {"frames:5", "surface-lost:3", KIV_PLAYER_FAKE_FFMPEG,
         ready + error("The native preview GPU surface was lost") + ended},
        {"frames:5", "no-adapter", KIV_PLAYER_FAKE_FFMPEG, error("No compatible GPU adapter was found")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + " " + c.gpuHooks);
        auto environment = fake(c.mode);
        environment.emplace_back("KIV_TEST_PLAYER_GPU", c.gpuHooks);
        if (c.gpuHooks == "no-adapter") {
            // The window goes before any context is made, and with it the software GL driver, which
            // leaves an allocation it made once unseen (see lsan.supp): its suppression needs the
            // driver's frames, which only the slow unwinding finds. The player ends at once here.
            const char* leakOptions = std::getenv("LSAN_OPTIONS");
            environment.emplace_back(
                "LSAN_OPTIONS", std::string(leakOptions ? leakOptions : "") + ":fast_unwind_on_malloc=0");
        }
        PlayerProcess player(options(c.ffmpeg, "240"), environment);
        player.finish();
        EXPECT_EQ(withoutSlowGpuLines(player.output()), c.expected) << player.errorOutput();
        EXPECT_TRUE(player.status().exited);
        EXPECT_EQ(player.status().code, 0) << player.errorOutput();
    }
}

TEST_F(PlayerX11Test, ClosingTheWindowEndsWithinAFrameIntervalWithoutAStatusLine) {
    // FFmpeg never ends and keeps the queue full, so frames are always waiting ahead of the close.
    for (const int fps : {30, 1}) {
        SCOPED_TRACE(fps);
        // 2000 x 500 opens a window of 1280 x 500.
        PlayerProcess player(options(KIV_PLAYER_FAKE_FFMPEG, std::to_string(fps), 2000, 500),
                             fake("endless", 2000, 500));
        ASSERT_EQ(player.readLine(), "{\"type\":\"ready\",\"backend\":\"opengl\"}");
        X11Windows windows;
        const Window window = windows.find(title_);
        ASSERT_NE(window, 0u) << "no window titled " << title_;
        EXPECT_EQ(windows.size(window), std::make_pair(1280, 500));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto closed = std::chrono::steady_clock::now();
        windows.requestClose(window);
        // The close is heard within a frame interval, and its window goes then; what follows (FFmpeg
        // stopped and reaped, the process's own end under the sanitizers) takes what the machine
        // gives it, and a hang there is the fault the test's time limit ends.
        ASSERT_TRUE(windows.waitUntilGone(window, std::chrono::seconds(30)));
        const auto took = std::chrono::steady_clock::now() - closed;
        player.finish();
        EXPECT_LT(took, std::chrono::milliseconds(1000 / fps + 300))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        // No status line for the close.
        EXPECT_EQ(withoutSlowGpuLines(player.remainingOutput()), "");
        EXPECT_TRUE(player.status().exited);
        EXPECT_EQ(player.status().code, 0);
    }
}

// The host ends the player with a signal, also while FFmpeg is still busy before its first frame (a
// hundred thousand edits keep it so for minutes). The player stops and reaps its FFmpeg, then ends by
// that signal without a further status line; killed outright, it leaves the kernel to end FFmpeg.
TEST_F(PlayerX11Test, NoFfmpegOutlivesThePlayerEndedByASignal) {
    testsupport::makeManyEditsMovie(input_, 100000);
    auto which = foundation::runProcess({"sh", "-c", "command -v ffmpeg"});
    ASSERT_TRUE(which.ok() && which->status.success());
    const std::string ffmpeg = which->standardOutput.substr(0, which->standardOutput.find('\n'));

    const OrphanReaper reaper;
    ASSERT_TRUE(reaper.active());
    // SIGQUIT's default action writes a core file, which nobody wants here.
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    const rlimit noCore{0, core.rlim_max};
    ::setrlimit(RLIMIT_CORE, &noCore);

    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGKILL}) {
        SCOPED_TRACE(::strsignal(signal));
        PlayerProcess player(options(ffmpeg, "30", 160, 120));
        ASSERT_EQ(player.readLine(), "{\"type\":\"ready\",\"backend\":\"opengl\"}");
        const pid_t decoder = waitForChild(player.pid(), "ffmpeg", std::chrono::seconds(30));
        ASSERT_NE(decoder, 0) << "no FFmpeg started";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well into the edit list
        player.signal(signal);
        player.finish();
        EXPECT_FALSE(player.status().exited);
        EXPECT_EQ(player.status().signal, signal);
        EXPECT_EQ(player.remainingOutput(), "");

        // An FFmpeg that the player reaped is no one's child any more; one that outlived the player
        // has come to this process.
        int raw = 0;
        pid_t reaped = ::waitpid(decoder, &raw, WNOHANG);
        if (signal == SIGKILL) {
            for (int wait = 0; reaped == 0 && wait < 1000; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                reaped = ::waitpid(decoder, &raw, WNOHANG);
            }
            EXPECT_EQ(reaped, decoder) << "FFmpeg is still running";
            if (reaped == decoder) {
                EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL);
            }
        } else {
            EXPECT_EQ(reaped, -1) << "FFmpeg outlived the player";
        }
        if (reaped == 0) {
            ::kill(decoder, SIGKILL);
            ::waitpid(decoder, nullptr, 0);
        }
    }
    ::setrlimit(RLIMIT_CORE, &core);
}

}  // namespace
}  // namespace kiv::player
