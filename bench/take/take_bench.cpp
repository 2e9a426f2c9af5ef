// The take benchmark, on the virtual display run.sh starts (pinned to the cores it is given), while
// a full-screen window of another process repaints every frame. One section a measure.
//
// Frames delivered and CPU per picture, 10 s at 30 frames a second:
// - screen only: the screen recorder and the X11 capture stream (the screen copied as shown, and
//   composed from the windows' own contents without this process's windows, as a take records it),
//   against the ffmpeg program's x11grab with libx264 at the same preset and key frame interval
//   (2 s, the movie writer's);
// - camera + microphone: the pattern camera with the tone microphone through the camera session at
//   the display's size, against the ffmpeg program encoding the same pattern camera's pictures, fed
//   live on its standard input, with a sine tone;
// - screen + camera + microphone: the same composed screen with the tone microphone, beside the
//   pattern camera (no sound in its movie, as in a take), against one ffmpeg program grabbing the
//   screen with x11grab and a sine tone into one movie and encoding the fed camera pictures into
//   another. Both sides thus encode the same pictures at the same settings, and both drop camera
//   pictures while behind; the last line compares the two at the peer's cost of each kind of picture
//   (see the README for why).
// Prints, for each, the frames written against the frames expected, the frames dropped and the CPU
// seconds per frame written, its own and, given --server-pid, the X server's. ffmpeg keeps the frames
// it grabbed as they came (no duplicates to fill a constant rate), as the screen recorder does.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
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

#include "bench_support.hpp"
#include "kiv/capture/linux_camera_session.hpp"
#include "kiv/capture/x11_shareable_content.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/recorder/capture/screen_recorder.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/qt_main_loop.hpp"
#include "kiv/ui/qt_scheduler.hpp"
#include "pause_resume.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#undef Status

namespace {

using namespace std::chrono_literals;
using namespace kiv;

constexpr int kRate = 30;
constexpr double kSeconds = 10;
const char* const kPreset = capture::kLiveEncoderPreset;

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
    XImage* image =
        XCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)),
                     ZPixmap, 0, pixels.data(), unsigned(width), unsigned(height), 32, 0);
    auto next = std::chrono::steady_clock::now();
    for (unsigned shift = 0;; ++shift) {
        auto* words = reinterpret_cast<uint32_t*>(pixels.data());
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const unsigned bx = unsigned(x) / 32 + shift;
                const unsigned by = unsigned(y) / 32;
                words[size_t(y) * size_t(width) + size_t(x)] = ((bx * 37u) & 255u) << 16 |
                                                               ((by * 53u + shift) & 255u) << 8 |
                                                               (((bx + by) & 1u) ? 200u : 40u);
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

// The CPU seconds the X server has used; 0 when it is not known.
double serverSeconds(pid_t server) {
    if (server <= 0) return 0;
    std::ifstream file("/proc/" + std::to_string(server) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    // After the name: state is the 3rd field, utime and stime the 14th and 15th.
    double ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) ticks += std::atof(field.c_str());
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// The movie's length in seconds (0 when it cannot be read).
double secondsOf(const std::filesystem::path& movie) {
    auto run = foundation::runProcess(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", movie.string()});
    if (!run || !run->status.success()) return 0;
    return std::atof(run->standardOutput.c_str());
}

// The longest time between two pictures of the movie, in seconds: drops spread evenly keep it
// short; a stalled capture or encoder shows as a long one.
double largestGap(const std::filesystem::path& movie) {
    auto run = foundation::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "packet=pts_time", "-of", "csv=p=0", movie.string()});
    if (!run || !run->status.success()) return 0;
    std::vector<double> times;
    std::istringstream lines(run->standardOutput);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) times.push_back(std::atof(line.c_str()));
    }
    std::sort(times.begin(), times.end());
    double gap = 0;
    for (size_t index = 1; index < times.size(); ++index)
        gap = std::max(gap, times[index] - times[index - 1]);
    return gap;
}

// `expected` is the frames of the take's length (of the movie's own for a camera, which runs from
// before the screen's start to after its stop); `allFrames` what the CPU is shared by.
void report(const char* who, const std::filesystem::path& movie, double cpu, double server,
            int allFrames = -1, int expected = -1) {
    if (expected < 0) expected = int(kSeconds * kRate);
    const int frames = testsupport::videoFramesIn(movie);
    if (allFrames < 0) allFrames = frames;
    std::printf(
        "%-30s frames %4d of %4d, dropped %4d, largest gap %4.2f s, CPU %5.2f s, %6.2f ms a frame; X server "
        "%5.2f s, %6.2f ms a frame\n",
        who, frames, expected, std::max(0, expected - frames), largestGap(movie), cpu,
        allFrames > 0 ? cpu / allFrames * 1000 : 0.0, server,
        allFrames > 0 ? server / allFrames * 1000 : 0.0);
    std::fflush(stdout);
}

// What a take cost: CPU seconds (this process's for ours, the program's for ffmpeg) and the
// pictures in each of its movies.
struct Take {
    double cpu = 0;
    int screen = 0;
    int camera = 0;
};

kiv::ui::Task<> keep(kiv::ui::Task<foundation::Status> task, std::optional<std::string>& outcome) {
    auto status = co_await std::move(task);
    outcome = status ? "ok" : status.error().message;
}

// The directory of the recorder's test devices: the pattern camera and the tone microphone.
std::shared_ptr<capture::CaptureDeviceDirectory> patternCameraDirectory() {
    return capture::makeCameraListDirectory(
        std::shared_ptr<capture::CameraList>(capture::ScriptedCameraList::synthetic("pattern")));
}

// The pattern camera as an input of `session`, set to `size` at the take's rate; none when it is absent.
std::shared_ptr<capture::CaptureInput> patternCameraInput(capture::CaptureDeviceDirectory& directory,
                                                          capture::CaptureSession& session,
                                                          const foundation::Size& size) {
    auto camera = directory.camera("kiv-test-camera-1-pattern");
    if (!camera) return nullptr;
    (void)camera->acquireLock();
    camera->selectFormat({foundation::fourCharCode("420v"), int(size.width), int(size.height), {{1, kRate}}});
    camera->setFrameDurations(foundation::MediaTime::make(1, kRate), foundation::MediaTime::make(1, kRate));
    camera->releaseLock();
    auto input = session.makeInput(camera);
    return input ? *input : nullptr;
}

struct CameraDone final : capture::MovieRecordingObserver {
    void recordingStarted(const std::filesystem::path&, const foundation::MediaTime&) override {}
    void recordingFinished(const std::filesystem::path&, const std::optional<foundation::Error>&,
                           bool) override {
        done = true;
    }
    std::atomic<bool> done = false;
};

// The pattern camera recorded through the camera session at `size`, with the tone microphone when
// `withMicrophone`: a take records the microphone with the camera only when there is no screen
// movie to carry it.
struct CameraTake {
    std::shared_ptr<capture::CaptureSession> session;
    std::shared_ptr<capture::MovieFileOutput> output;
    std::shared_ptr<CameraDone> done = std::make_shared<CameraDone>();

    bool start(const foundation::Size& size, const std::filesystem::path& movie, bool withMicrophone) {
        const auto directory = patternCameraDirectory();
        session = capture::makeLinuxCaptureSession();
        auto input = patternCameraInput(*directory, *session, size);
        if (!input) return false;
        output = session->makeMovieFileOutput();
        session->beginChanges();
        session->addInput(input);
        if (withMicrophone) {
            auto microphone = session->makeInput(directory->microphone("synthetic-microphone-1"));
            if (!microphone) return false;
            session->addInput(*microphone);
        }
        session->addOutput(output);
        session->commitChanges();
        output->setVideoSettings({foundation::fourCharCode("avc1"), int(size.width), int(size.height)},
                                 *output->connection(capture::CaptureConnection::Media::video));
        output->setFragmentInterval(foundation::MediaTime::make(600, 600));
        session->start();
        output->startRecording(movie, done);
        return true;
    }
    void stop() {
        output->stopRecording();
        while (!done->done) std::this_thread::sleep_for(10ms);
        session->stop();
    }
};

// The screen (composed, as a take records it) through the screen recorder, with the tone
// microphone and the camera beside it when `withCamera`.
std::optional<Take> recordOurs(const capture::ShareableDisplay& display, const foundation::Size& size,
                               bool composed, bool withCamera, const std::filesystem::path& folder,
                               pid_t server, const char* name) {
    capture::X11CaptureOptions options;
    options.encoderPreset = kPreset;
    options.writer.allowHardwareEncoder = false;
    options.composeWindows = composed;
    ui::QtScheduler scheduler;
    recorder::ScreenRecorder screenRecorder(capture::makeX11CaptureStreams(options), scheduler);
    const auto movie = folder / "ours.mov";
    const auto cameraMovie = folder / "ours-camera.mov";
    std::filesystem::remove(movie);
    std::filesystem::remove(cameraMovie);
    std::optional<capture::Microphone> microphone;
    if (withCamera) microphone = capture::Microphone{"synthetic-microphone-1", "Tone"};
    const double before = cpuSeconds(RUSAGE_SELF);
    const double serverBefore = serverSeconds(server);
    CameraTake camera;
    if (withCamera && !camera.start(size, cameraMovie, false)) {
        std::fprintf(stderr, "The camera did not start.\n");
        return std::nullopt;
    }
    std::optional<std::string> started;
    const capture::ShareableApplication self{int32_t(getpid()), "kiv_take_bench"};
    keep(screenRecorder.start(recorder::CaptureSource::display(display, self), movie, kRate, size, microphone,
                              false, std::make_shared<recorder::RecordingFrameObserver>()),
         started);
    ui::processEventsUntil([&] { return started.has_value(); }, 20s);
    if (started != "ok") {
        std::fprintf(stderr, "The screen recorder did not start: %s\n",
                     started.value_or("no answer").c_str());
        return std::nullopt;
    }
    ui::processEventsFor(std::chrono::milliseconds(int(kSeconds * 1000)));
    std::optional<std::string> stopped;
    keep(screenRecorder.stop(), stopped);
    ui::processEventsUntil([&] { return stopped.has_value(); }, 60s);
    if (withCamera) camera.stop();
    const double cpu = cpuSeconds(RUSAGE_SELF) - before;
    const double serverCpu = serverSeconds(server) - serverBefore;
    const int screenFrames = testsupport::videoFramesIn(movie);
    if (!withCamera) {
        report(name, movie, cpu, serverCpu);
        return Take{cpu, std::max(0, screenFrames), 0};
    }
    const int cameraFrames = testsupport::videoFramesIn(cameraMovie);
    const int all = std::max(0, screenFrames) + std::max(0, cameraFrames);
    report((std::string(name) + ": screen").c_str(), movie, cpu, serverCpu, all);
    report((std::string(name) + ": camera").c_str(), cameraMovie, cpu, serverCpu, all,
           int(std::lround(secondsOf(cameraMovie) * kRate)));
    return Take{cpu, std::max(0, screenFrames), std::max(0, cameraFrames)};
}

// The pattern camera with the tone microphone alone, through the camera session.
std::optional<Take> recordOurCamera(const foundation::Size& size, const std::filesystem::path& folder,
                                    pid_t server, const char* name) {
    const auto movie = folder / "ours-camera.mov";
    std::filesystem::remove(movie);
    const double before = cpuSeconds(RUSAGE_SELF);
    const double serverBefore = serverSeconds(server);
    CameraTake camera;
    if (!camera.start(size, movie, true)) {
        std::fprintf(stderr, "The camera did not start.\n");
        return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(int(kSeconds * 1000)));
    camera.stop();
    const double cpu = cpuSeconds(RUSAGE_SELF) - before;
    report(name, movie, cpu, serverSeconds(server) - serverBefore, -1,
           int(std::lround(secondsOf(movie) * kRate)));
    return Take{cpu, 0, std::max(0, testsupport::videoFramesIn(movie))};
}

// The pattern camera of the recorder's takes, fed live to the ffmpeg program as raw 4:2:0 pictures
// on its standard input: the same pictures at the same rate, made by the same code. While the pipe is
// full they wait, up to the camera's pool of pictures, and beyond it are not made (dropped), as the
// recorder's camera drops them while its encoder is behind. Its CPU (making the pictures and writing
// them) is counted as the ffmpeg program's.
struct CameraFeed {
    std::shared_ptr<capture::CaptureSession> session;
    std::shared_ptr<capture::FrameOutput> output;
    foundation::UniqueFd pipe;
    std::atomic<bool> closed = false;
    std::atomic<int> written = 0;
    foundation::SerialQueue queue{"kiv-take-bench-feed"};

    bool start(const foundation::Size& size, foundation::UniqueFd into) {
        pipe = std::move(into);
        // A whole picture takes fewer wake-ups through a larger pipe.
        (void)fcntl(pipe.get(), F_SETPIPE_SZ, 1 << 20);
        const auto directory = patternCameraDirectory();
        session = capture::makeLinuxCaptureSession();
        auto input = patternCameraInput(*directory, *session, size);
        if (!input) return false;
        const int width = int(size.width);
        output = session->makeFrameOutput();
        output->setPixelFormat(foundation::fourCharCode("420v"));
        output->setDropsLateFrames(false);
        output->setFrameHandler([this, width](const capture::VideoFrameView& frame) { write(frame, width); },
                                &queue);
        session->beginChanges();
        session->addInput(input);
        session->addOutput(output);
        session->commitChanges();
        session->start();
        return true;
    }
    // Luma rows then the interleaved chroma rows, `width` bytes each (a plane at once when its rows
    // lie end to end); stops for good once the program stopped reading.
    void write(const capture::VideoFrameView& frame, int width) {
        for (const capture::FramePlane& plane : frame.planes) {
            if (plane.bytesPerRow == size_t(width)) {
                if (!writeAll(plane.base, size_t(width) * size_t(plane.height))) return;
                continue;
            }
            for (int32_t row = 0; row < plane.height; ++row) {
                if (!writeAll(plane.base + size_t(row) * plane.bytesPerRow, size_t(width))) return;
            }
        }
        ++written;
    }
    bool writeAll(const uint8_t* bytes, size_t left) {
        while (left > 0 && !closed) {
            const ssize_t done = ::write(pipe.get(), bytes, left);
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) {
                closed = true;
                break;
            }
            bytes += done;
            left -= size_t(done);
        }
        return !closed;
    }
    void stop() {
        closed = true;
        if (session) session->stop();
        if (output) output->setFrameHandler({}, nullptr);
        queue.sync([] {});
        pipe = {};
    }
};

// The ffmpeg program: x11grab alone; the pattern camera's pictures (see CameraFeed) alone with a sine
// tone; or both, the sine tone in the screen's movie.
std::optional<Take> recordPeer(const foundation::Size& size, bool withScreen, bool withCamera,
                               const std::filesystem::path& folder, pid_t server, const char* name) {
    const auto movie = folder / "ffmpeg.mov";
    const auto cameraMovie = folder / "ffmpeg-camera.mov";
    std::filesystem::remove(movie);
    std::filesystem::remove(cameraMovie);
    char sizeText[32];
    std::snprintf(sizeText, sizeof sizeText, "%.0fx%.0f", size.width, size.height);
    const std::string seconds = std::to_string(int(kSeconds));
    const std::string rate = std::to_string(kRate);
    // The recorder writes its movies in fragments, with the encoder tuned for low latency (no
    // look-ahead, no reordering, threads within a picture): the program encodes the same way.
    const std::vector<std::string> encode{"-c:v",     "libx264",     "-preset",   kPreset,
                                          "-tune",    "zerolatency", "-g",        std::to_string(2 * kRate),
                                          "-pix_fmt", "yuv420p",     "-fps_mode", "passthrough"};
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    int inputs = 0;
    int screenInput = -1, cameraInput = -1, toneInput = -1;
    if (withScreen) {
        argv.insert(argv.end(), {"-f", "x11grab", "-draw_mouse", "0", "-framerate", rate, "-video_size",
                                 sizeText, "-i", std::getenv("DISPLAY")});
        screenInput = inputs++;
    }
    if (withCamera) {
        // The camera's pictures are stamped as they arrive, as x11grab stamps the screen's.
        argv.insert(argv.end(), {"-use_wallclock_as_timestamps", "1", "-f", "rawvideo", "-pix_fmt", "nv12",
                                 "-video_size", sizeText, "-framerate", rate, "-i", "pipe:0"});
        cameraInput = inputs++;
        argv.insert(argv.end(), {"-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
        toneInput = inputs++;
    }
    const auto output = [&](int video, int sound, const std::filesystem::path& file) {
        argv.insert(argv.end(), {"-map", std::to_string(video) + ":v"});
        if (sound >= 0) argv.insert(argv.end(), {"-map", std::to_string(sound) + ":a"});
        argv.insert(argv.end(), {"-t", seconds});
        argv.insert(argv.end(), encode.begin(), encode.end());
        if (sound >= 0) argv.insert(argv.end(), {"-c:a", "aac", "-ac", "2"});
        argv.push_back(file.string());
    };
    if (withScreen) output(screenInput, toneInput, movie);
    if (withCamera) output(cameraInput, withScreen ? -1 : toneInput, cameraMovie);

    // The feed's CPU is this process's own (the bench is otherwise idle while the program runs).
    const auto used = [&] {
        return cpuSeconds(RUSAGE_CHILDREN) + (withCamera ? cpuSeconds(RUSAGE_SELF) : 0);
    };
    const double before = used();
    const double serverBefore = serverSeconds(server);
    bool ran = false;
    std::string failure;
    int fed = 0;
    if (withCamera) {
        foundation::SpawnOptions options;
        options.argv = argv;
        options.stdinMode = foundation::StdioMode::pipe;
        options.stdoutMode = foundation::StdioMode::null;
        auto child = foundation::spawnProcess(options);
        if (!child) {
            failure = child.error().message;
        } else {
            CameraFeed feed;
            if (!feed.start(size, std::move(child->stdinPipe())))
                failure = "The pattern camera did not start.";
            const auto status = child->wait();
            feed.stop();
            fed = feed.written;
            ran = failure.empty() && status.success();
            if (failure.empty() && !ran) failure = "its messages are above";
        }
    } else {
        auto run = foundation::runProcess(argv);
        ran = run && run->status.success();
        if (!ran) failure = run ? run->standardError : run.error().message;
    }
    const double cpu = used() - before;
    const double serverCpu = serverSeconds(server) - serverBefore;
    if (!ran) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", failure.c_str());
        return std::nullopt;
    }
    const int screenFrames = withScreen ? std::max(0, testsupport::videoFramesIn(movie)) : 0;
    const int cameraFrames = withCamera ? std::max(0, testsupport::videoFramesIn(cameraMovie)) : 0;
    if (!withCamera) {
        report(name, movie, cpu, serverCpu);
    } else if (!withScreen) {
        report(name, cameraMovie, cpu, serverCpu);
    } else {
        report((std::string(name) + ": screen").c_str(), movie, cpu, serverCpu, screenFrames + cameraFrames);
        report((std::string(name) + ": camera").c_str(), cameraMovie, cpu, serverCpu,
               screenFrames + cameraFrames);
    }
    if (withCamera) std::printf("%-30s %d camera pictures handed to ffmpeg\n", "", fed);
    return Take{cpu, screenFrames, cameraFrames};
}

// The screen + camera takes compared for the same work: a screen picture and a camera picture cost
// differently, and each side drops its own mix of them, so the CPU a picture of a mixed take favours
// the side that kept more of the cheaper kind. Each side's pictures are weighed here at what the
// peer spends on one of that kind alone (its screen-only and camera-only takes); the ratio is the
// recorder's CPU for that work against the peer's.
void compareAtPeerCosts(const Take& ours, const Take& peer, const Take& peerScreen, const Take& peerCamera) {
    if (peerScreen.screen <= 0 || peerCamera.camera <= 0) return;
    const double screenCost = peerScreen.cpu / peerScreen.screen;
    const double cameraCost = peerCamera.cpu / peerCamera.camera;
    const auto work = [&](const Take& take) { return take.screen * screenCost + take.camera * cameraCost; };
    if (work(ours) <= 0 || work(peer) <= 0) return;
    std::printf(
        "at the peer's costs (screen %.2f ms, camera %.2f ms a picture): recorder %.2f s of CPU for %.2f s "
        "of "
        "work, ffmpeg %.2f s for %.2f s: %.2fx\n",
        screenCost * 1000, cameraCost * 1000, ours.cpu, work(ours), peer.cpu, work(peer),
        (ours.cpu / work(ours)) / (peer.cpu / work(peer)));
    std::fflush(stdout);
}

// The screen-only takes again and again in turn, ours copied and composed and the peer's: the machine's
// own drift (on a quiet machine the peer's CPU a picture moves by some 8 % from one run to the next)
// then falls on both sides alike. Prints each side's median CPU a picture and their ratios.
bool screenTurns(int turns, const capture::ShareableDisplay& display, const foundation::Size& size,
                 const std::filesystem::path& folder, pid_t server) {
    std::vector<double> copied, composed, peer;
    const auto perPicture = [](const std::optional<Take>& take, std::vector<double>& into) {
        if (!take || take->screen <= 0) return false;
        into.push_back(take->cpu / take->screen * 1000);
        return true;
    };
    for (int turn = 0; turn < turns; ++turn) {
        if (!perPicture(recordOurs(display, size, false, false, folder, server, "screen recorder, copy"),
                        copied) ||
            !perPicture(recordOurs(display, size, true, false, folder, server, "screen recorder, composed"),
                        composed) ||
            !perPicture(recordPeer(size, true, false, folder, server, "ffmpeg x11grab"), peer))
            return false;
    }
    using kiv::bench::median;
    std::printf(
        "medians of %d turns, CPU a picture: copy %.2f ms, composed %.2f ms, ffmpeg %.2f ms: %.2fx, %.2fx\n",
        turns, median(copied), median(composed), median(peer), median(copied) / median(peer),
        median(composed) / median(peer));
    return true;
}

std::string loadAverage() {
    std::ifstream load("/proc/loadavg");
    std::string text;
    std::getline(load, text);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--paint") paint();
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "kiv_take_bench needs a display (bench/take/run.sh starts one).\n");
        return 1;
    }
    // Pause and resume through the recorder program: --pause-resume <recorder> [pauses].
    if (argc >= 3 && std::string(argv[1]) == "--pause-resume") {
        const int pauses = argc >= 4 ? std::max(1, std::atoi(argv[3])) : 20;
        std::printf("-- pause and resume: %d pauses, %u cores to run on, load %s\n", pauses,
                    std::thread::hardware_concurrency(), loadAverage().c_str());
        return kiv::bench::measurePauseResume(argv[2], pauses) ? 0 : 1;
    }
    pid_t server = 0;
    if (argc == 3 && std::string(argv[1]) == "--server-pid") server = pid_t(std::atoi(argv[2]));
    // The camera feed writes to a program that stops reading at its end.
    foundation::ignoreSigpipe();
    // The tone microphone, for our takes.
    setenv("KIV_TEST_MICROPHONE", "tone", 1);
    QCoreApplication app(argc, argv);
    // Work handed to the main thread (the recorder's tasks, its timers) runs on this application's loop.
    ui::installQtMainLoop();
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
    std::printf("display %.0f x %.0f, %d fps, %.0f s, libx264 %s, %u cores to run on, load %s\n", size.width,
                size.height, kRate, kSeconds, kPreset, std::thread::hardware_concurrency(),
                loadAverage().c_str());

    const auto folder =
        std::filesystem::temp_directory_path() / ("kiv-take-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);

    if (const char* turns = std::getenv("KIV_TAKE_BENCH_TURNS")) {
        std::printf("-- CPU per picture, screen only, taken in turns\n");
        const bool done = screenTurns(std::max(1, std::atoi(turns)), display, size, folder, server);
        std::filesystem::remove_all(folder);
        return done ? 0 : 1;
    }
    std::printf("-- frames delivered and CPU per picture: screen only\n");
    if (!recordOurs(display, size, false, false, folder, server, "screen recorder, copy")) return 1;
    if (!recordOurs(display, size, true, false, folder, server, "screen recorder, composed")) return 1;
    const auto peerScreen = recordPeer(size, true, false, folder, server, "ffmpeg x11grab");

    std::printf("-- frames delivered and CPU per picture: camera + microphone\n");
    if (!recordOurCamera(size, folder, server, "camera session")) return 1;
    const auto peerCamera = recordPeer(size, false, true, folder, server, "ffmpeg camera feed");

    std::printf("-- frames delivered and CPU per picture: screen + camera + microphone (load %s)\n",
                loadAverage().c_str());
    const auto ours = recordOurs(display, size, true, true, folder, server, "recorder + camera");
    if (!ours) return 1;
    const auto peer = recordPeer(size, true, true, folder, server, "ffmpeg x11grab + camera");
    if (peer && peerScreen && peerCamera) compareAtPeerCosts(*ours, *peer, *peerScreen, *peerCamera);

    std::filesystem::remove_all(folder);
    return 0;
}
