#pragma once
// The mouse pointer: where it is, whether its left button is held, and a global monitor of button
// presses, releases and drags made anywhere on the screen (also over other programs' windows).
//
// Positions are in the global display space: points with the origin at the top-left corner of the
// screen and y pointing down (the X root window's coordinates). Times are on the host clock
// (CLOCK_MONOTONIC), in seconds.
#include <functional>
#include <memory>
#include <optional>

namespace kiv::capture {

struct PointerLocation {
    double x = 0;
    double y = 0;
    bool operator==(const PointerLocation&) const = default;
};

struct PointerState {
    PointerLocation location;
    bool leftPressed = false;
    bool operator==(const PointerState&) const = default;
};

enum class PointerEventKind { down, up, drag };

// Button numbers: 0 the left button, 1 the right one, 2 the middle one, 3 and up the extra buttons
// (back, forward, ...). The wheel is not a button and gives no events.
struct PointerEvent {
    PointerEventKind kind = PointerEventKind::down;
    int button = 0;
    double hostSeconds = 0;
    // None when the monitor could not tell where the pointer was (it was on a screen this display
    // space does not cover).
    std::optional<PointerLocation> location;
    bool operator==(const PointerEvent&) const = default;
};

// A running monitor. Destroying it stops it: no event is delivered once the destructor returns.
class PointerMonitor {
  public:
    virtual ~PointerMonitor() = default;
};

class PointerSource {
  public:
    virtual ~PointerSource() = default;

    // The pointer now; none when it cannot be read.
    virtual std::optional<PointerState> current() = 0;

    // Starts a global monitor that calls `deliver` for each event, on a thread of the monitor's own
    // (never on the caller's), one event at a time in the order they happened. None when the
    // platform offers no monitoring.
    virtual std::unique_ptr<PointerMonitor> monitor(std::function<void(const PointerEvent&)> deliver) = 0;
};

// The X server's pointer. current() reads it with XQueryPointer on a connection of its own, opened
// at the first call and kept; the monitor reads XInput2 raw button and motion events of the root
// window on its own connection and thread. Raw events carry no position, so the monitor reads the
// pointer as it takes each event, and dates the event by the server's time when that agrees with
// the host clock to within a second, else by the moment it read the event. A motion while a button
// is held is a drag of that button (the left one first, then the right one, then the lowest other
// one); a motion with no button held is no event.
class X11PointerSource final : public PointerSource {
  public:
    // `displayName` as XOpenDisplay takes it; empty means $DISPLAY.
    explicit X11PointerSource(std::string displayName = {});
    ~X11PointerSource() override;
    X11PointerSource(const X11PointerSource&) = delete;
    X11PointerSource& operator=(const X11PointerSource&) = delete;

    std::optional<PointerState> current() override;
    std::unique_ptr<PointerMonitor> monitor(std::function<void(const PointerEvent&)> deliver) override;

    // Our button number of an X button; none for the wheel (4 to 7) and for numbers below 1.
    static std::optional<int> buttonNumber(unsigned xButton);
    // The host-clock seconds of an event that the server stamped `serverMs` (its 32-bit millisecond
    // clock) and that was read at `readSeconds` on the host clock.
    static double eventSeconds(unsigned long serverMs, double readSeconds);

    struct Connection;

  private:
    std::string displayName_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace kiv::capture
