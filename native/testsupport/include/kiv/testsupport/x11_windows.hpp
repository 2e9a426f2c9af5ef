#pragma once
// The other side of an X11 exchange for x11 tests: a drag source and a window manager's close
// button, on connections of their own to the display in DISPLAY. Xlib stays inside, so a test
// reaches the display without including its headers.
#include <cstdint>
#include <memory>
#include <string>

namespace kiv::testsupport {

// A drag source on its own connection and thread. It answers conversions of "XdndSelection" to
// "text/uri-list" as told: with the list, in small chunks (INCR), with a refusal, or not at all.
class X11DragSource {
  public:
    enum class Answer { serve, incremental, refuse, silent };

    X11DragSource(std::string uriList, Answer answer);
    ~X11DragSource();
    X11DragSource(const X11DragSource&) = delete;
    X11DragSource& operator=(const X11DragSource&) = delete;

    // Whether it took the selection (false without a display).
    bool owning() const;
    int conversionsAsked() const;

  private:
    class Source;
    std::unique_ptr<Source> source_;
};

// Sends what a window manager sends when the user presses the close button of the X window
// `window`; false when there is no display.
bool pressCloseButton(uint64_t window);

}  // namespace kiv::testsupport
