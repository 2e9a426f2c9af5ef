// Records 10 s of the whole display at 30 frames a second while a full-screen window of another
// process repaints every frame: through the screen recorder and the X11 capture stream twice (the
// screen copied as shown, and composed from the windows' own contents without this process's
// windows, as a take records it), then through the ffmpeg program's x11grab with libx264 at the
// same preset and key frame interval (2 s, the movie writer's). Prints, for each, the frames
// written against the frames expected, the frames dropped and the CPU seconds per frame, its own
// and, given --server-pid, the X server's. ffmpeg keeps the frames it grabbed as they came (no
// duplicates to fill a constant rate), as the screen recorder does.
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
#include <sstream>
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

// Starts a copy of itself as the painter, so the screen never stands still, then makes the
// recordings one after another and lets ffprobe count the frames that reached each movie. The CPU
// figures are differences between running totals read before and after each recording: this
// process's own total for the in-process recorder, the total of its finished children for ffmpeg,
// and the clock ticks in /proc for the X server. The in-process recordings are driven by the Qt
// event loop, so main pumps events instead of blocking while it waits for them to start, run and
// stop.
constexpr int kRate = 30;
constexpr double kSeconds = 10;
constexpr const char* kPreset = "veryfast";

// The painter: a full-screen window whose blocks move by one every frame.
[[noreturn]] void paint() {
    // Has the kernel kill the painter when its parent dies, so the endless loop below does not
    // outlive the benchmark, whichever way main ends.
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
    // Four bytes a pixel: the fill loop writes each pixel as one 32-bit word, so a 1920 pixel row
    // takes 7680 bytes.
    std::vector<char> pixels(size_t(width) * size_t(height) * 4);
    // The image refers to the vector's memory instead of copying it, so rewriting the words is
    // enough to change what the next XPutImage sends. The 0 for bytes per line lets Xlib work out
    // the row length from the width and the 32-bit padding.
    XImage* image =
        XCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)),
                     ZPixmap, 0, pixels.data(), unsigned(width), unsigned(height), 32, 0);
    auto next = std::chrono::steady_clock::now();
    for (unsigned shift = 0;; ++shift) {
        auto* words = reinterpret_cast<uint32_t*>(pixels.data());
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // Blocks are 32 pixels wide, and adding the shift to the column number moves the
                // pattern a block to the left each frame. In the top left block at shift 1, bx is
                // 1 and by is 0, which gives the bytes 37, 1 and 200, the word 0x2501C8.
                const unsigned bx = unsigned(x) / 32 + shift;
                const unsigned by = unsigned(y) / 32;
                words[size_t(y) * size_t(width) + size_t(x)] = ((bx * 37u) & 255u) << 16 |
                                                               ((by * 53u + shift) & 255u) << 8 |
                                                               (((bx + by) & 1u) ? 200u : 40u);
            }
        }
        XPutImage(display, window, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
        // Waits until the server has handled the picture; otherwise requests could pile up in the
        // connection and the painter would run ahead of what is shown.
        XSync(display, False);
        // The target advances from the previous target, not from the present time, so one late
        // frame does not delay all later ones. At 30 frames a second the step is 33333
        // microseconds.
        next += std::chrono::microseconds(1'000'000 / kRate);
        std::this_thread::sleep_until(next);
    }
}

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    // User and system time together: 3 s and 1 s with 400000 and 250000 microseconds make 4.65 s.
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Has ffprobe read through the video stream and count its frames, instead of relying on a count
// stored in the file. The result is -1 when ffprobe cannot run or fails, and report then prints 0
// for the time per frame.
int framesIn(const std::filesystem::path& movie) {
    auto run =
        foundation::runProcess({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", movie.string()});
    if (!run || !run->status.success()) return -1;
    return std::atoi(run->standardOutput.c_str());
}

// The CPU seconds the X server has used; 0 when it is not known.
double serverSeconds(pid_t server) {
    if (server <= 0) return 0;
    std::ifstream file("/proc/" + std::to_string(server) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last closing one. A file that could not be read gives an empty text and
    // ends in the 0 below.
    const size_t end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    // After the name: state is the 3rd field, utime and stime the 14th and 15th.
    double ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) ticks += std::atof(field.c_str());
    }
    // With 100 ticks a second, 250 user and 50 system ticks are 3 s.
    return ticks / double(sysconf(_SC_CLK_TCK));
}

void report(const char* who, int frames, double cpu, double server) {
    // 10 s at 30 frames a second are 300 frames. A movie with 290 frames has 10 dropped, and 2.9 s
    // of CPU is then 10 ms a frame; more than 300 frames count as none dropped.
    const int expected = int(kSeconds * kRate);
    std::printf(
        "%-22s frames %4d of %4d, dropped %4d, CPU %5.2f s, %6.2f ms a frame; X server %5.2f s, %6.2f ms a "
        "frame\n",
        who, frames, expected, std::max(0, expected - frames), cpu, frames > 0 ? cpu / frames * 1000 : 0.0,
        server, frames > 0 ? server / frames * 1000 : 0.0);
}

// Turns the end of a coroutine into a value that the event loop's predicates can poll: empty while
// the task runs, then "ok" or the error's message. The outcome is held by reference, so it has to
// stay alive until the task has ended.
kiv::ui::Task<> keep(kiv::ui::Task<foundation::Status> task, std::optional<std::string>& outcome) {
    auto status = co_await std::move(task);
    outcome = status ? "ok" : status.error().message;
}

}  // namespace

int main(int argc, char** argv) {
    // The painter's branch comes before any Qt set-up and never returns.
    if (argc == 2 && std::string(argv[1]) == "--paint") paint();
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr,
                     "kiv_screen_capture_bench needs a display (bench/screen-capture/run.sh starts one).\n");
        return 1;
    }
    pid_t server = 0;
    // Without this option the pid stays 0, and the X server's columns print as 0.
    if (argc == 3 && std::string(argv[1]) == "--server-pid") server = pid_t(std::atoi(argv[2]));
    QCoreApplication app(argc, argv);
    foundation::SpawnOptions paintOptions;
    // Names the running program itself, so the painter is found whatever path or working directory
    // the benchmark was started from.
    paintOptions.argv = {"/proc/self/exe", "--paint"};
    auto painter = foundation::spawnProcess(paintOptions);
    if (!painter) return 1;
    // Gives the painter time to open its window and begin repainting before the first measurement.
    std::this_thread::sleep_for(1s);

    capture::X11ShareableContentProvider provider;
    auto content = provider.content({});
    if (!content || content->displays.empty()) return 1;
    const auto display = content->displays.front();
    const foundation::Size size{display.width(), display.height()};
    std::printf("display %.0f x %.0f, %d fps, %.0f s, libx264 %s, load %s", size.width, size.height, kRate,
                kSeconds, kPreset, [] {
                    std::ifstream load("/proc/loadavg");
                    // Static, so the pointer the lambda returns is still valid when printf reads
                    // it.
                    static std::string text;
                    std::getline(load, text);
                    text += "\n";
                    return text.c_str();
                }());

    const auto folder =
        std::filesystem::temp_directory_path() / ("kiv-screen-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);

    // Ours: the screen as shown, then composed without this process's windows.
    struct Way {
        const char* name;
        bool composed;
    };
    for (const Way& way : {Way{"screen recorder, copy", false}, Way{"screen recorder, composed", true}}) {
        capture::X11CaptureOptions options;
        options.encoderPreset = kPreset;
        // Encoding on a graphics device would take work off the CPU, and the CPU seconds could no
        // longer be compared with the libx264 run of ffmpeg.
        options.writer.allowHardwareEncoder = false;
        options.composeWindows = way.composed;
        ui::QtScheduler scheduler;
        recorder::ScreenRecorder screenRecorder(capture::makeX11CaptureStreams(options), scheduler);
        const auto movie = folder / "ours.mov";
        std::filesystem::remove(movie);
        // Both totals are read before the start, so setting up the capture counts in the figure,
        // just as ffmpeg's own start-up does.
        const double before = cpuSeconds(RUSAGE_SELF);
        const double serverBefore = serverSeconds(server);
        std::optional<std::string> started;
        const capture::ShareableApplication self{int32_t(getpid()), "kiv_screen_capture_bench"};
        keep(screenRecorder.start(recorder::CaptureSource::display(display, self), movie, kRate, size,
                                  std::nullopt, false, std::make_shared<recorder::RecordingFrameObserver>()),
             started);
        ui::processEventsUntil([&] { return started.has_value(); }, 20s);
        // An empty optional is unequal to "ok", so a start that gave no answer within 20 s ends
        // here as well as one that reported an error.
        if (started != "ok") {
            std::fprintf(stderr, "The screen recorder did not start: %s\n",
                         started.value_or("no answer").c_str());
            return 1;
        }
        // Pumps events for the length of the recording; a plain sleep would hold up whatever the
        // recorder has scheduled on this thread.
        ui::processEventsFor(std::chrono::milliseconds(int(kSeconds * 1000)));
        std::optional<std::string> stopped;
        keep(screenRecorder.stop(), stopped);
        // The wait comes before the CPU reading, so the work of finishing the movie is part of the
        // cost.
        ui::processEventsUntil([&] { return stopped.has_value(); }, 60s);
        const double cpu = cpuSeconds(RUSAGE_SELF) - before;
        report(way.name, framesIn(movie), cpu, serverSeconds(server) - serverBefore);
    }

    // The ffmpeg program.
    {
        const auto movie = folder / "ffmpeg.mov";
        char sizeText[32];
        std::snprintf(sizeText, sizeof sizeText, "%.0fx%.0f", size.width, size.height);
        // This total covers children that have ended and been waited for. The earlier ffprobe runs
        // are already in it and cancel out, and the painter, still running, is not in it.
        const double before = cpuSeconds(RUSAGE_CHILDREN);
        const double serverBefore = serverSeconds(server);
        auto run = foundation::runProcess({"ffmpeg",      "-hide_banner",
                                           "-loglevel",   "error",
                                           "-nostdin",    "-y",
                                           "-f",          "x11grab",
                                           "-draw_mouse", "0",
                                           "-framerate",  std::to_string(kRate),
                                           "-video_size", sizeText,
                                           "-i",          std::getenv("DISPLAY"),
                                           "-t",          std::to_string(int(kSeconds)),
                                           "-c:v",        "libx264",
                                           "-preset",     kPreset,
                                           "-g",          std::to_string(2 * kRate),
                                           "-pix_fmt",    "yuv420p",
                                           "-fps_mode",   "passthrough",
                                           movie.string()});
        // Read before framesIn starts another ffprobe, whose CPU time would be added to the same
        // total.
        const double cpu = cpuSeconds(RUSAGE_CHILDREN) - before;
        const double serverCpu = serverSeconds(server) - serverBefore;
        if (!run || !run->status.success()) {
            std::fprintf(stderr, "ffmpeg failed: %s\n",
                         run ? run->standardError.c_str() : run.error().message.c_str());
        } else {
            report("ffmpeg x11grab", framesIn(movie), cpu, serverCpu);
        }
    }
    std::filesystem::remove_all(folder);
    return 0;
}
