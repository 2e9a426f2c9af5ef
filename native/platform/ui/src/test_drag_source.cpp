/*
 * Plays the source side of an X11 drag for tests: it owns the XdndSelection selection and answers
 * conversion requests from a thread with its own display connection. The chosen answer decides
 * whether a request gets the data at once, in increments, a refusal or nothing. The constructor
 * does all its Xlib work before the thread starts, and the destructor stops the thread before
 * touching the display again. Callers see only whether ownership was gained and how many requests
 * came in.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "kiv/foundation/dispatch.hpp"
#include "kiv/ui/test_support.hpp"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>

#include "kiv/x11/x11_display.hpp"

namespace kiv::ui {

class TestDragSource::State {
  public:
    State(std::string uriList, Answer answer) : data_(std::move(uriList)), answer_(answer) {
        display_.reset(XOpenDisplay(nullptr));
        // Without a display no thread starts, owning() stays false and no request is ever counted.
        if (!display_) return;
        Display* d = display_.get();
        window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        selection_ = XInternAtom(d, "XdndSelection", False);
        uriListType_ = XInternAtom(d, "text/uri-list", False);
        incrType_ = XInternAtom(d, "INCR", False);
        XSetSelectionOwner(d, selection_, window_, CurrentTime);
        XSync(d, False);
        // Asking the server back shows whether the claim took hold. This is written before the
        // thread starts, so owning() can read it without a lock.
        owning_ = XGetSelectionOwner(d, selection_) == window_;
        thread_ = foundation::Worker("kiv-test-drag", [this] { serve(); });
    }
    // Stopping goes in a fixed order: wake the thread through the eventfd, join it, then use the
    // display, which the thread had to itself until then. The eventfd is closed last because the
    // thread polls it.
    ~State() {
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
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    bool owning() const { return owning_; }
    int conversionsAsked() const { return asked_; }

  private:
    void serve() {
        Display* d = display_.get();
        for (;;) {
            // Xlib may already have read events into its own queue, where poll cannot see them, so
            // the queue is emptied before each wait.
            while (XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                if (event.type == SelectionRequest) answer(event.xselectionrequest);
                if (event.type == PropertyNotify) continueIncrement(event.xproperty);
            }
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {stop_, POLLIN, 0}};
            // The wait ends on X traffic, on the stop signal or after one second, when the queue
            // is looked at again.
            poll(fds, 2, 1000);
            if (fds[1].revents & POLLIN) return;
        }
    }

    void answer(const XSelectionRequestEvent& request) {
        ++asked_;
        XSelectionEvent notify{};
        notify.type = SelectionNotify;
        notify.display = request.display;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.time = request.time;
        // A reply whose property is None tells the requestor that the conversion was refused. It
        // stays so for a refusal and for any target other than text/uri-list.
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
                // Xlib takes items of format 32 as longs, whatever the width of a long.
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

    // Sends the next chunk each time the requestor deletes the property. With 250 bytes the chunks
    // are 100, 100, 50 and 0 long. Writing a chunk also raises a PropertyNotify, but with another
    // state, so the check for PropertyDelete keeps it from triggering the next one.
    void continueIncrement(const XPropertyEvent& event) {
        if (event.window != requestor_ || event.atom != property_ || event.state != PropertyDelete) return;
        constexpr size_t kChunk = 100;
        const size_t length = std::min(kChunk, data_.size() - std::min(sent_, data_.size()));
        XChangeProperty(display_.get(), requestor_, property_, uriListType_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data_.data() + sent_),
                        static_cast<int>(length));
        XFlush(display_.get());
        if (length == 0) requestor_ = None;  // the empty chunk ended the transfer
        sent_ += length;
    }

    std::string data_;
    Answer answer_;
    x11::DisplayHandle display_;
    Window window_ = None;
    Atom selection_ = None, uriListType_ = None, incrType_ = None;
    bool owning_ = false;
    // Atomic because the serving thread counts while another thread may be reading.
    std::atomic<int> asked_{0};
    Window requestor_ = None;
    Atom property_ = None;
    size_t sent_ = 0;
    int stop_ = eventfd(0, EFD_CLOEXEC);
    foundation::Worker thread_;
};

TestDragSource::TestDragSource(std::string uriList, Answer answer)
    : state_(std::make_unique<State>(std::move(uriList), answer)) {}

TestDragSource::~TestDragSource() = default;

bool TestDragSource::owning() const {
    return state_->owning();
}

int TestDragSource::conversionsAsked() const {
    return state_->conversionsAsked();
}

}  // namespace kiv::ui
