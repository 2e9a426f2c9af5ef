#pragma once
// Windows of another process painting known pictures on the X display, for tests that record the
// screen. The test program starts itself again with "--pattern-window"; that copy only paints until
// it is killed (it never reaches the tests).
//
// The "pattern" picture is the same wherever it is seen: each pixel takes the colour patternColour()
// gives its position on the screen at the time the window was made, so recordings of any part of it
// can be checked. The "halves" picture is red on its left half and blue on its right; "moving" is the
// pattern shifted by one block more at every frame, 30 times a second; "solid" is kSolidColour all over,
// and so is "desk", a desktop's background window that a window manager keeps beneath all others.
#include <optional>
#include <string>

#include "kiv/foundation/process.hpp"

namespace kiv::recorder::testing_support {

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
};

// Flat blocks of 64 × 64 pixels, so scaled or compressed pictures still show them at their centres.
inline Rgb patternColour(int x, int y) {
    const int bx = x / 64;
    const int by = y / 64;
    return {(bx * 37 + 20) & 255, (by * 53 + 30) & 255, ((bx + by) & 1) ? 200 : 40};
}

// A green no window of the recorder's paints.
inline constexpr Rgb kSolidColour{40, 170, 90};

class PatternWindow {
  public:
    PatternWindow(int x, int y, int width, int height, const std::string& kind, const std::string& title);
    bool running() const { return child_.pid() > 0; }

  private:
    foundation::ChildProcess child_;
};

// The colour of one pixel of the root window now.
std::optional<Rgb> screenPixel(int x, int y);

}  // namespace kiv::recorder::testing_support
