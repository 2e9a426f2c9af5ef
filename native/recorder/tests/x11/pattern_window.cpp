#include "pattern_window.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kiv::recorder::testing_support {
namespace {

void fill(XImage* image, int x0, int y0, int width, int height, const std::string& kind, int shift) {
    // Pixels go straight into the image where it holds them as 32-bit words in this machine's order:
    // a pixel at a time through Xlib, a whole screen takes seconds on a busy machine before the
    // window first shows.
    const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
    for (int row = 0; row < height; ++row) {
        auto* line = reinterpret_cast<uint32_t*>(image->data + size_t(row) * size_t(image->bytes_per_line));
        for (int column = 0; column < width; ++column) {
            Rgb colour;
            if (kind == "solid" || kind == "desk") {
                colour = kSolidColour;
            } else if (kind == "halves") {
                colour = column < width / 2 ? Rgb{255, 0, 0} : Rgb{0, 0, 255};
            } else {
                colour = patternColour(x0 + column + shift * 64, y0 + row);
            }
            const auto pixel = uint32_t((colour.r << 16) | (colour.g << 8) | colour.b);
            if (direct) {
                line[column] = pixel;
            } else {
                XPutPixel(image, column, row, pixel);
            }
        }
    }
}

[[noreturn]] void paint(int x, int y, int width, int height, const std::string& kind,
                        const std::string& title) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A busy machine may start the painter before its display takes clients.
    Display* display = XOpenDisplay(nullptr);
    for (int tries = 0; !display && tries < 100; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        display = XOpenDisplay(nullptr);
    }
    if (!display) _exit(1);
    const int screen = DefaultScreen(display);
    // The atom is asked for first: asking is a round trip that sends what is queued, and a window
    // seen with its title but not yet its process would be taken for one no program owns.
    const Atom processAtom = XInternAtom(display, "_NET_WM_PID", False);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = BlackPixel(display, screen);
    const Window window =
        XCreateWindow(display, RootWindow(display, screen), x, y, unsigned(width), unsigned(height), 0,
                      CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attributes);
    XStoreName(display, window, title.c_str());
    // Where a window manager runs: placed where asked, and the desk beneath every window,
    // undecorated, as a desktop's background window is.
    XSizeHints placed{};
    placed.flags = USPosition | PPosition;
    placed.x = x;
    placed.y = y;
    XSetWMNormalHints(display, window, &placed);
    if (kind == "desk") {
        const Atom desktop = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&desktop), 1);
    }
    const long pid = getpid();
    XChangeProperty(display, window, processAtom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(display, window);
    const GC gc = XCreateGC(display, window, 0, nullptr);
    std::vector<char> pixels(size_t(width) * size_t(height) * 4);
    XImage* image =
        XCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)),
                     ZPixmap, 0, pixels.data(), unsigned(width), unsigned(height), 32, 0);
    fill(image, x, y, width, height, kind, 0);
    const bool moving = kind == "moving";
    int shift = 0;
    auto next = std::chrono::steady_clock::now();
    while (true) {
        if (moving) fill(image, x, y, width, height, kind, ++shift);
        XPutImage(display, window, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
        XSync(display, False);
        next += std::chrono::microseconds(moving ? 33333 : 100000);
        std::this_thread::sleep_until(next);
    }
}

// Paints when this process was started as a painter; returns otherwise.
bool serveIfAsked() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (args.size() != 8 || args[1] != "--pattern-window") return false;
    paint(std::stoi(args[2]), std::stoi(args[3]), std::stoi(args[4]), std::stoi(args[5]), args[6], args[7]);
}

[[maybe_unused]] const bool kServed = serveIfAsked();

}  // namespace

PatternWindow::PatternWindow(int x, int y, int width, int height, const std::string& kind,
                             const std::string& title) {
    foundation::SpawnOptions options;
    options.argv = {"/proc/self/exe",
                    "--pattern-window",
                    std::to_string(x),
                    std::to_string(y),
                    std::to_string(width),
                    std::to_string(height),
                    kind,
                    title};
    options.stdinMode = foundation::StdioMode::null;
    if (auto spawned = foundation::spawnProcess(options)) child_ = std::move(*spawned);
}

std::optional<Rgb> screenPixel(int x, int y) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::nullopt;
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    std::optional<Rgb> colour;
    if (image) {
        const unsigned long pixel = XGetPixel(image, 0, 0);
        colour = Rgb{int((pixel >> 16) & 255), int((pixel >> 8) & 255), int(pixel & 255)};
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return colour;
}

}  // namespace kiv::recorder::testing_support
