// The drag preview through the X display: a drag source of our own owns "XdndSelection" and serves
// its files as a uri-list, the way a file manager does while a drag is under way.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kiv/mediahelper/finder_drag.hpp"
#include "kiv/mediahelper/finder_preview.hpp"
#include "kiv/testsupport/testsupport.hpp"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kiv::mediahelper {
namespace {

using namespace std::chrono_literals;

// Checks the reading of a drag against a live X selection, with a source in the same process on an
// X connection of its own. DragSource claims the selection in its constructor, then its thread
// answers requests while the test thread calls FinderDrag or X11DragPasteboard and compares what
// comes back. Apart from the descriptor that stops the thread, only the request counter is touched
// by both threads while they run. A source gives the selection up when it is destroyed, so each
// one lives in a scope of its own and the next starts without an owner.
struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// A drag source on its own connection and thread. It answers conversions of "XdndSelection" to
// "text/uri-list" as told: with the list, in small chunks (INCR), with a refusal, or not at all.
class DragSource {
  public:
    enum class Answer { serve, incremental, refuse, silent };

    // Without a display the constructor returns early: no thread starts and owning() stays false,
    // which is why the tests assert it before they read the drag.
    DragSource(std::string uriList, Answer answer) : data_(std::move(uriList)), answer_(answer) {
        display_.reset(XOpenDisplay(nullptr));
        if (!display_) return;
        Display* d = display_.get();
        window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        selection_ = XInternAtom(d, "XdndSelection", False);
        uriListType_ = XInternAtom(d, "text/uri-list", False);
        incrType_ = XInternAtom(d, "INCR", False);
        XSetSelectionOwner(d, selection_, window_, CurrentTime);
        // The round trip makes the server handle the claim, so ownership is settled before a test
        // asks for the files.
        XSync(d, False);
        owning_ = XGetSelectionOwner(d, selection_) == window_;
        // Started last: from here until the join the connection belongs to the thread alone.
        thread_ = std::thread([this] { serve(); });
    }
    // Stops the thread before touching the connection, as the two must not use it at once. The
    // descriptor exists even when no display was opened, so it is closed in either case.
    ~DragSource() {
        const uint64_t one = 1;
        if (thread_.joinable()) {
            [[maybe_unused]] const auto written = write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (display_) {
            XSetSelectionOwner(display_.get(), selection_, None, CurrentTime);
            XDestroyWindow(display_.get(), window_);
        }
        close(stop_);
    }
    DragSource(const DragSource&) = delete;
    DragSource& operator=(const DragSource&) = delete;

    bool owning() const { return owning_; }
    int conversionsAsked() const { return asked_; }

  private:
    void serve() {
        Display* d = display_.get();
        for (;;) {
            // Xlib may already have read events into its own queue, where poll() on the socket
            // cannot see them; the queue is therefore emptied before each wait.
            while (XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                if (event.type == SelectionRequest) answer(event.xselectionrequest);
                if (event.type == PropertyNotify) continueIncrement(event.xproperty);
            }
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {stop_, POLLIN, 0}};
            poll(fds, 2, 1000);
            if (fds[1].revents & POLLIN) return;
        }
    }

    void answer(const XSelectionRequestEvent& request) {
        // Counted before the answer is chosen, so silent and refused requests count too, whatever
        // their target.
        ++asked_;
        XSelectionEvent notify{};
        notify.type = SelectionNotify;
        notify.display = request.display;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.time = request.time;
        // A notification without a property tells the requestor that the conversion was refused.
        // It stays so for a target other than the uri-list; only the branch below replaces it.
        notify.property = None;
        if (answer_ == Answer::silent) return;
        if (answer_ != Answer::refuse && request.target == uriListType_) {
            if (answer_ == Answer::serve) {
                XChangeProperty(display_.get(), request.requestor, request.property, uriListType_, 8,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(data_.data()),
                                static_cast<int>(data_.size()));
            } else {
                // The requestor deletes this property to ask for each next chunk.
                XSelectInput(display_.get(), request.requestor, PropertyChangeMask);
                // Xlib takes 32-bit property data as an array of long, even where long has 64
                // bits.
                const long size = static_cast<long>(data_.size());
                XChangeProperty(display_.get(), request.requestor, request.property, incrType_, 32,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(&size), 1);
                requestor_ = request.requestor;
                property_ = request.property;
                sent_ = 0;
            }
            notify.property = request.property;
        }
        XSendEvent(display_.get(), request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
        XFlush(display_.get());
    }

    // Sends the next chunk once the requestor has deleted the last one. The state check skips the
    // events that this source's own property writes cause. With 250 bytes the chunks are 100, 100,
    // 50 and 0 long.
    void continueIncrement(const XPropertyEvent& event) {
        if (event.window != requestor_ || event.atom != property_ || event.state != PropertyDelete) return;
        constexpr size_t kChunk = 100;
        // The inner minimum keeps the unsigned subtraction from wrapping below zero.
        const size_t length = std::min(kChunk, data_.size() - std::min(sent_, data_.size()));
        XChangeProperty(display_.get(), requestor_, property_, uriListType_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data_.data() + sent_),
                        static_cast<int>(length));
        XFlush(display_.get());
        // Otherwise the deletion of the empty chunk would bring out yet another one.
        if (length == 0) requestor_ = None;  // the empty chunk ended the transfer
        sent_ += length;
    }

    std::string data_;
    Answer answer_;
    std::unique_ptr<Display, DisplayCloser> display_;
    Window window_ = None;
    Atom selection_ = None, uriListType_ = None, incrType_ = None;
    bool owning_ = false;
    std::atomic<int> asked_{0};
    Window requestor_ = None;
    Atom property_ = None;
    size_t sent_ = 0;
    int stop_ = eventfd(0, EFD_CLOEXEC);
    std::thread thread_;
};

// Percent-encodes byte by byte: a space becomes %20, and the two UTF-8 bytes of "ö" become %C3%B6.
// The bytes are unsigned because a negative char would be invalid for isalnum and as an index into
// the digits.
std::string fileUrl(const std::string& path) {
    std::string url = "file://";
    for (const unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
            url.push_back(static_cast<char>(c));
        } else {
            static const char* hex = "0123456789ABCDEF";
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

std::string uriList(const std::vector<std::string>& paths) {
    std::string list;
    for (const auto& path : paths) list += fileUrl(path) + "\r\n";
    return list;
}

// Thumbnails are compared by presence only, not by content. The size assertion leaves this helper
// before the loop could index past the shorter list.
void expectSameItems(const FinderDragResult& a, const FinderDragResult& b) {
    ASSERT_EQ(a.items.size(), b.items.size());
    for (size_t i = 0; i < a.items.size(); ++i) {
        EXPECT_EQ(a.items[i].name, b.items[i].name);
        EXPECT_EQ(a.items[i].kind, b.items[i].kind);
        EXPECT_EQ(a.items[i].durationTicks, b.items[i].durationTicks);
        EXPECT_EQ(a.items[i].thumbnail.has_value(), b.items[i].thumbnail.has_value());
    }
}

TEST(FinderPreviewX11, ADragOfTwentyFilesAnswersAsTheScriptedDragDoes) {
    testsupport::TempDir dir;
    testsupport::ClipOptions withSound;
    withSound.audio = true;
    const auto movie = testsupport::makeClip(dir.file("my clip.mp4"), withSound);
    const auto tone = testsupport::makeTone(dir.file("tone.wav"), 0.2);
    std::ofstream(dir.file("notes.txt")) << "text";
    std::vector<std::string> paths = {movie.string(), dir.file("notes.txt").string(), tone.string()};
    // The size at each turn gives the copies distinct names, 3 to 19. Their space and non-ASCII
    // letter make the reader decode escapes.
    while (paths.size() < 20) {
        const auto copy = dir.file("t\xC3\xB6ne " + std::to_string(paths.size()) + ".wav");
        std::filesystem::copy_file(tone, copy);
        paths.push_back(copy.string());
    }

    ScriptedDragPasteboard scripted(paths);
    const auto expected = FinderDrag::preview(FinderDrag::paths(scripted));
    ASSERT_EQ(expected.items.size(), 15u);  // 16 looked at, the text file left out

    for (const auto answer : {DragSource::Answer::serve, DragSource::Answer::incremental}) {
        DragSource source(uriList(paths), answer);
        ASSERT_TRUE(source.owning());
        const auto dragged = FinderDrag::paths();
        EXPECT_EQ(dragged, std::vector<std::string>(paths.begin(), paths.begin() + 16));
        expectSameItems(FinderDrag::preview(dragged), expected);
        EXPECT_EQ(expected.items.front().kind, "video");
        EXPECT_TRUE(expected.items.front().thumbnail.has_value());
    }
}

TEST(FinderPreviewX11, DragsThatCannotBeReadGiveNoFiles) {
    // No drag under way: nothing owns the selection.
    EXPECT_TRUE(FinderDrag::paths().empty());

    const std::string list = "file:///tmp/a.mov\r\n";
    {
        DragSource source(list, DragSource::Answer::refuse);
        ASSERT_TRUE(source.owning());
        EXPECT_TRUE(FinderDrag::paths().empty());
        EXPECT_EQ(source.conversionsAsked(), 1);
    }
    {
        // Built directly to set a short timeout; the 2 s bound below leaves room for a slow
        // machine. The count of one shows that the source was asked and the wait ran out.
        DragSource source(list, DragSource::Answer::silent);
        X11DragPasteboard pasteboard({}, 200ms);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(pasteboard.filePaths().empty());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_EQ(source.conversionsAsked(), 1);
    }
    {
        // One line that is no URL voids the whole list, including the valid entry before it.
        DragSource source("file:///tmp/a.mov\r\nnot a url\r\n", DragSource::Answer::serve);
        EXPECT_TRUE(FinderDrag::paths().empty());
    }
}

}  // namespace
}  // namespace kiv::mediahelper
