// Records 10 s of the whole display at 30 frames a second while a full-screen window of another
// process repaints every frame: once through the screen recorder and the X11 capture stream, once
// through the ffmpeg program's x11grab with libx264 at the same preset and key frame interval (2 s,
// the movie writer's). Prints, for both, the frames written against the frames expected, the
// frames dropped and the CPU seconds per frame. ffmpeg keeps the frames it grabbed as they came
// (no duplicates to fill a constant rate), as the screen recorder does.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/capture/x11_shareable_content.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/recorder/Capture/screen_recorder.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/qt_scheduler.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#undef Status

namespace {

using namespace std::chrono_literals;
using namespace kiv;

constexpr int kRate = 30;
constexpr double kSeconds = 10;
constexpr const char* kPreset = "veryfast";

// The painter: a full-screen window whose blocks move by one every frame.
[[noreturn]] void paint() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    Display* display = XOpenDisplay(nullptr);
    if (!display) _exit(1);
    const int screen = DefaultScreen(display);
    const int width = DisplayWidth(display, screen);
    const int height = DisplayHeight(display, screen);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, unsigned(width),
                                              unsigned(height), 0, 0, 0);
    XMapWindow(display, window);
    const GC gc = XCreateGC(display, window, 0, nullptr);
    std::vector<char> pixels(size_t(width) * size_t(height) * 4);
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)),
                                 ZPixmap, 0, pixels.data(), unsigned(width), unsigned(height), 32, 0);
    auto next = std::chrono::steady_clock::now();
    for (unsigned shift = 0;; ++shift) {
        auto* words = reinterpret_cast<uint32_t*>(pixels.data());
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const unsigned bx = unsigned(x) / 32 + shift;
                const unsigned by = unsigned(y) / 32;
                words[size_t(y) * size_t(width) + size_t(x)] =
                    ((bx * 37u) & 255u) << 16 | ((by * 53u + shift) & 255u) << 8 | (((bx + by) & 1u) ? 200u : 40u);
            }
        }
        XPutImage(display, window, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
        XSync(display, False);
        next += std::chrono::microseconds(1'000'000 / kRate);
        std::this_thread::sleep_until(next);
    }
}

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int framesIn(const std::filesystem::path& movie) {
    auto run = foundation::runProcess({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                       "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", movie.string()});
    if (!run || !run->status.success()) return -1;
    return std::atoi(run->standardOutput.c_str());
}

void report(const char* who, int frames, double cpu) {
    const int expected = int(kSeconds * kRate);
    std::printf("%-16s frames %4d of %4d, dropped %4d, CPU %.2f s, %.2f ms a frame\n", who, frames, expected,
                std::max(0, expected - frames), cpu, frames > 0 ? cpu / frames * 1000 : 0.0);
}

kiv::ui::Task<> keep(kiv::ui::Task<foundation::Status> task, std::optional<std::string>& outcome) {
    auto status = co_await std::move(task);
    outcome = status ? "ok" : status.error().message;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--paint") paint();
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "kiv_screen_capture_bench needs a display (bench/screen-capture/run.sh starts one).\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    foundation::SpawnOptions paintOptions;
    paintOptions.argv = {"/proc/self/exe", "--paint"};
    auto painter = foundation::spawnProcess(paintOptions);
    if (!painter) return 1;
    std::this_thread::sleep_for(1s);

    capture::X11ShareableContentProvider provider;
    auto content = provider.content({});
    if (!content || content->displays.empty()) return 1;
    const auto display = content->displays.front();
    const foundation::Size size{display.width(), display.height()};
    std::printf("display %.0f x %.0f, %d fps, %.0f s, libx264 %s, load %s", size.width, size.height, kRate, kSeconds,
                kPreset, [] {
                    std::ifstream load("/proc/loadavg");
                    static std::string text;
                    std::getline(load, text);
                    text += "\n";
                    return text.c_str();
                }());

    const auto folder = std::filesystem::temp_directory_path() / ("kiv-screen-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);

    // Ours.
    {
        capture::X11CaptureOptions options;
        options.encoderPreset = kPreset;
        options.writer.allowHardwareEncoder = false;
        ui::QtScheduler scheduler;
        recorder::ScreenRecorder screenRecorder(capture::makeX11CaptureStreams(options), scheduler);
        const auto movie = folder / "ours.mov";
        const double before = cpuSeconds(RUSAGE_SELF);
        std::optional<std::string> started;
        keep(screenRecorder.start(recorder::CaptureSource::display(display), movie, kRate, size, std::nullopt, false,
                                  std::make_shared<recorder::RecordingFrameObserver>()),
             started);
        ui::processEventsUntil([&] { return started.has_value(); }, 20s);
        if (started != "ok") {
            std::fprintf(stderr, "The screen recorder did not start: %s\n", started.value_or("no answer").c_str());
            return 1;
        }
        ui::processEventsFor(std::chrono::milliseconds(int(kSeconds * 1000)));
        std::optional<std::string> stopped;
        keep(screenRecorder.stop(), stopped);
        ui::processEventsUntil([&] { return stopped.has_value(); }, 60s);
        const double cpu = cpuSeconds(RUSAGE_SELF) - before;
        report("screen recorder", framesIn(movie), cpu);
    }

    // The ffmpeg program.
    {
        const auto movie = folder / "ffmpeg.mov";
        char sizeText[32];
        std::snprintf(sizeText, sizeof sizeText, "%.0fx%.0f", size.width, size.height);
        const double before = cpuSeconds(RUSAGE_CHILDREN);
        auto run = foundation::runProcess({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f",
                                           "x11grab", "-draw_mouse", "0", "-framerate", std::to_string(kRate),
                                           "-video_size", sizeText, "-i", std::getenv("DISPLAY"), "-t",
                                           std::to_string(int(kSeconds)), "-c:v", "libx264", "-preset", kPreset, "-g", std::to_string(2 * kRate),
                                           "-pix_fmt", "yuv420p", "-fps_mode", "passthrough", movie.string()});
        const double cpu = cpuSeconds(RUSAGE_CHILDREN) - before;
        if (!run || !run->status.success()) {
            std::fprintf(stderr, "ffmpeg failed: %s\n", run ? run->standardError.c_str() : run.error().message.c_str());
        } else {
            report("ffmpeg x11grab", framesIn(movie), cpu);
        }
    }
    std::filesystem::remove_all(folder);
    return 0;
}
