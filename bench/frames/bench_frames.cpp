// Frame access speed of libKIVVideoFrames on 1080p30 H.264 clips of 60 s with B-frames, one with
// 2 s groups of pictures and one with 10 s groups (a screen recording's shape): forward playback
// (every frame in order), 200 random times (each the first picture after a jump), and a backward
// scrub of 3 s in 1/30 s steps; as frames a second and p50/p95 latency. The same three patterns run
// through FFmpegSource (accurate seeking, BGRA output; its indexing timed apart), and forward
// playback is also compared with a plain loop that feeds every sample to the decoder. Before all
// that, each in a process of its own: peak memory of the random pass against the forward pass, and
// 16 and 64 decoders of the first clip asked for a picture at once: peak memory, peak threads and
// the time until all answered.
//
// Usage: bench_frames [--memory] [--random] [clip...]   (without clips, both are generated in
// bench-frames/ of the working folder on first use; --memory stops after memory and threads;
// --random compares only the random times, without the memory figures)
#include <ffms.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/video_core/hardware_video_decoder.hpp"
#include "kiv_video_frames.h"

namespace {
namespace fs = std::filesystem;
using kiv::bench::Clock;
using kiv::bench::secondsSince;

constexpr double kRate = 30;
constexpr int kSeconds = 60;
constexpr int kFrames = int(kRate) * kSeconds;
constexpr int kRounds = 2;

struct Figures {
    int frames = 0;
    double seconds = 0;
    double p50 = 0, p95 = 0;  // milliseconds
    double fps() const { return seconds > 0 ? frames / seconds : 0; }
};

// Runs one request per frame number and collects the figures; a failed request ends the run.
Figures measure(const std::vector<int>& frames, const std::function<bool(int)>& request) {
    std::vector<double> latencies;
    latencies.reserve(frames.size());
    const auto start = Clock::now();
    for (int n : frames) {
        const auto before = Clock::now();
        if (!request(n)) {
            std::fprintf(stderr, "request for frame %d failed\n", n);
            std::exit(1);
        }
        latencies.push_back(secondsSince(before) * 1000);
    }
    Figures f;
    f.seconds = secondsSince(start);
    f.frames = int(frames.size());
    std::sort(latencies.begin(), latencies.end());
    f.p50 = latencies[latencies.size() / 2];
    f.p95 = latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];
    return f;
}

fs::path ensureClip(int group) {
    const fs::path clip = fs::path("bench-frames") / ("clip-1080p30-60s-g" + std::to_string(group) + ".mp4");
    if (fs::exists(clip)) return clip;
    fs::create_directories(clip.parent_path());
    std::printf("generating %s ...\n", clip.c_str());
    std::fflush(stdout);
    auto run = kiv::foundation::runProcess(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=1920x1080:rate=30:duration=" + std::to_string(kSeconds), "-c:v", "libx264", "-preset",
         "veryfast", "-bf", "3", "-g", std::to_string(group), "-keyint_min", std::to_string(group),
         "-sc_threshold", "0", "-pix_fmt", "yuv420p", clip.string()});
    if (!run.ok() || !run->status.success()) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        std::exit(1);
    }
    return clip;
}

// The process's peak resident memory since the last reset, in MiB (pixel surfaces are shared
// memory and count in it); and the reset.
double peakResidentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    return 0;
}
void resetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The bench's own threads carry names starting with this; every other thread but the main one
// belongs to the library (or to the libraries it uses).
constexpr const char* kBenchThreadPrefix = "bench-";

void nameBenchThread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

int libraryThreadCount() {
    int count = 0;
    const auto self = std::to_string(getpid());
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
        if (task.path().filename() == self) continue;  // the main thread
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name)) continue;  // gone meanwhile
        if (name.rfind(kBenchThreadPrefix, 0) != 0) ++count;
    }
    return count;
}

// Samples the library's thread count on a thread of its own until stopped; thread counts change
// between requests, so a count taken only at the end would miss the peak.
class ThreadWatcher {
  public:
    ThreadWatcher()
        : thread_([this] {
              nameBenchThread("bench-watcher");
              while (watching_) {
                  peak_ = std::max(peak_.load(), libraryThreadCount());
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    ~ThreadWatcher() { stop(); }
    int stop() {
        if (thread_.joinable()) {
            watching_ = false;
            thread_.join();
            peak_ = std::max(peak_.load(), libraryThreadCount());
        }
        return peak_;
    }

  private:
    std::atomic<bool> watching_{true};
    std::atomic<int> peak_{0};
    std::thread thread_;
};

// Runs `phase` in a child process forked while the bench is still small and single-threaded, so
// that its peak memory and threads are its own and not what earlier phases (or FFmpegSource) left
// behind in the heap. The child prints its own line; its figure comes back through a pipe.
double inFreshProcess(const std::function<double()>& phase) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (child == 0) {
        close(pipeFds[0]);
        const double figure = phase();
        std::fflush(stdout);
        const bool written = write(pipeFds[1], &figure, sizeof figure) == ssize_t(sizeof figure);
        _exit(written ? 0 : 1);
    }
    close(pipeFds[1]);
    double figure = 0;
    const bool read = ::read(pipeFds[0], &figure, sizeof figure) == ssize_t(sizeof figure);
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "a measuring process failed\n");
        std::exit(1);
    }
    return figure;
}

// Every sample to the decoder in decode order, every picture delivered in BGRA.
Figures plainDecodeLoop(const fs::path& clip) {
    auto movie = kiv::media::MovieReader::open(clip);
    if (!movie) {
        std::fprintf(stderr, "%s\n", movie.error().message.c_str());
        std::exit(1);
    }
    const auto track = movie->tracks(kiv::media::MediaType::video).front();
    auto decoder = kiv::video_core::HardwareVideoDecoder::create(
        track.formatDescriptions().front(), kiv::video_core::DecodedPixelFormat::alphaBGRA);
    if (!decoder) {
        std::fprintf(stderr, "%s\n", decoder.error().errorDescription().c_str());
        std::exit(1);
    }
    kiv::media::SampleIterator samples(track);
    Figures f;
    const auto start = Clock::now();
    while (true) {
        auto sample = samples.next();
        if (!sample.ok() || !*sample) break;
        auto frames = (*decoder)->decode(**sample, true, true);
        if (!frames) break;
        f.frames += int(frames->size());
    }
    auto rest = (*decoder)->finish();
    if (rest) f.frames += int(rest->size());
    f.seconds = secondsSince(start);
    return f;
}

// What a restart costs the reader beyond decoding: closing a hardware session and opening another.
double sessionRestartMilliseconds(const fs::path& clip) {
    auto movie = kiv::media::MovieReader::open(clip);
    if (!movie) return 0;
    const auto format = movie->tracks(kiv::media::MediaType::video).front().formatDescriptions().front();
    constexpr int kRestarts = 20;
    const auto start = Clock::now();
    for (int i = 0; i < kRestarts; ++i) {
        auto decoder = kiv::video_core::HardwareVideoDecoder::create(
            format, kiv::video_core::DecodedPixelFormat::alphaBGRA);
        if (!decoder) return 0;
    }
    return secondsSince(start) * 1000 / kRestarts;
}

struct Patterns {
    std::vector<int> forward, random, backward;
};

Patterns makePatterns() {
    Patterns p;
    for (int n = 0; n < kFrames; ++n) p.forward.push_back(n);
    std::mt19937 generator(20261214);
    std::uniform_int_distribution<int> pick(0, kFrames - 1);
    for (int i = 0; i < 200; ++i) p.random.push_back(pick(generator));
    // 3 s back from 31 s, one frame at a time.
    for (int n = 31 * int(kRate); n >= 28 * int(kRate); --n) p.backward.push_back(n);
    return p;
}

struct Library {
    kiv_video_handle video = nullptr;
    explicit Library(const fs::path& clip) {
        char* error = nullptr;
        video = kiv_video_open(clip.c_str(), &error);
        if (!video) {
            std::fprintf(stderr, "%s\n", error);
            std::exit(1);
        }
    }
    ~Library() { kiv_video_close(video); }
    bool frame(int n) {
        kiv_surface_ref surface;
        kiv_video_lease lease;
        int32_t width, height;
        double timestamp;
        if (kiv_video_frame(video, n / kRate, &surface, &lease, &width, &height, &timestamp, nullptr) != 0)
            return false;
        kiv_video_release_frame(lease);
        return true;
    }
};

struct IndexDeleter {
    void operator()(FFMS_Index* index) const { FFMS_DestroyIndex(index); }
};
struct SourceDeleter {
    void operator()(FFMS_VideoSource* source) const { FFMS_DestroyVideoSource(source); }
};

struct FfmsSource {
    std::unique_ptr<FFMS_VideoSource, SourceDeleter> source;
    FfmsSource(const fs::path& clip, FFMS_Index* index, int track) {
        char text[1024];
        FFMS_ErrorInfo error{FFMS_ERROR_SUCCESS, FFMS_ERROR_SUCCESS, sizeof text, text};
        source.reset(FFMS_CreateVideoSource(clip.c_str(), track, index, 0, FFMS_SEEK_NORMAL, &error));
        if (!source) {
            std::fprintf(stderr, "FFmpegSource: %s\n", text);
            std::exit(1);
        }
        const int formats[] = {FFMS_GetPixFmt("bgra"), -1};
        const FFMS_Frame* first = FFMS_GetFrame(source.get(), 0, &error);
        if (!first || FFMS_SetOutputFormatV2(source.get(), formats, first->EncodedWidth, first->EncodedHeight,
                                             FFMS_RESIZER_BICUBIC, &error) != 0) {
            std::fprintf(stderr, "FFmpegSource: %s\n", text);
            std::exit(1);
        }
    }
    bool frame(int n) {
        char text[1024];
        FFMS_ErrorInfo error{FFMS_ERROR_SUCCESS, FFMS_ERROR_SUCCESS, sizeof text, text};
        return FFMS_GetFrame(source.get(), n, &error) != nullptr;
    }
};

void print(const char* name, const Figures& f) {
    std::printf("  %-28s %6d frames %8.1f fps   p50 %7.2f ms   p95 %7.2f ms\n", name, f.frames, f.fps(),
                f.p50, f.p95);
}

struct Clip {
    fs::path path;
    std::unique_ptr<FFMS_Index, IndexDeleter> index;
    int track = 0;
    double indexing = 0;
};

Clip indexed(const fs::path& path) {
    Clip clip{path, nullptr, 0, 0};
    char text[1024];
    FFMS_ErrorInfo error{FFMS_ERROR_SUCCESS, FFMS_ERROR_SUCCESS, sizeof text, text};
    const auto start = Clock::now();
    FFMS_Indexer* indexer = FFMS_CreateIndexer(path.c_str(), &error);
    clip.index.reset(indexer ? FFMS_DoIndexing2(indexer, FFMS_IEH_ABORT, &error) : nullptr);
    if (!clip.index) {
        std::fprintf(stderr, "FFmpegSource: %s\n", text);
        std::exit(1);
    }
    clip.indexing = secondsSince(start);
    clip.track = FFMS_GetFirstTrackOfType(clip.index.get(), FFMS_TYPE_VIDEO, &error);
    return clip;
}

void compare(const Clip& clip, const Patterns& patterns, bool randomOnly) {
    std::printf("clip: %s (1080p30, 60 s, B-frames)\n\n", clip.path.c_str());
    // The two sides take turns, each pattern on a freshly opened video, and each keeps its best
    // round, so that a busy moment of the machine does not decide a ratio.
    const std::vector<int>* lists[3] = {&patterns.forward, &patterns.random, &patterns.backward};
    const char* names[3] = {"forward playback", "200 random times", "backward scrub 3 s"};
    auto best = [](const Figures& a, const Figures& b) {
        return a.seconds > 0 && a.seconds <= b.seconds ? a : b;
    };
    Figures plain, ours[3], theirs[3];
    for (int round = 0; round < kRounds; ++round) {
        if (!randomOnly)
            plain = round == 0 ? plainDecodeLoop(clip.path) : best(plain, plainDecodeLoop(clip.path));
        for (int i = 0; i < 3; ++i) {
            if (randomOnly && i != 1) continue;
            Figures mine, reference;
            {
                Library library(clip.path);
                mine = measure(*lists[i], [&](int n) { return library.frame(n); });
            }
            {
                FfmsSource source(clip.path, clip.index.get(), clip.track);
                reference = measure(*lists[i], [&](int n) { return source.frame(n); });
            }
            ours[i] = round == 0 ? mine : best(ours[i], mine);
            theirs[i] = round == 0 ? reference : best(theirs[i], reference);
        }
    }

    // Patterns left out (--random) print nothing.
    auto measured = [](const Figures& f) { return f.frames > 0; };
    std::printf("libKIVVideoFrames (best of %d rounds)\n", kRounds);
    if (measured(plain)) print("plain decode loop", plain);
    std::printf("  %-28s %8.2f ms\n", "session close and reopen", sessionRestartMilliseconds(clip.path));
    for (int i = 0; i < 3; ++i)
        if (measured(ours[i])) print(names[i], ours[i]);
    std::printf("  %-28s p50 %7.2f ms   p95 %7.2f ms\n", "first picture after a jump", ours[1].p50, ours[1].p95);
    std::printf("\nFFmpegSource %d.%d.%d (accurate seeking, BGRA; best of %d rounds)\n",
                FFMS_GetVersion() >> 24, (FFMS_GetVersion() >> 16) & 0xFF, (FFMS_GetVersion() >> 8) & 0xFF,
                kRounds);
    std::printf("  %-28s %8.3f s\n", "indexing", clip.indexing);
    for (int i = 0; i < 3; ++i)
        if (measured(theirs[i])) print(names[i], theirs[i]);
    std::printf("  %-28s p50 %7.2f ms   p95 %7.2f ms\n", "first picture after a jump", theirs[1].p50,
                theirs[1].p95);

    std::printf("\nratios (goal)\n");
    if (measured(ours[0])) {
        std::printf("  forward / plain decode loop     %5.2fx  (>= 1)\n", ours[0].fps() / plain.fps());
        std::printf("  forward / FFmpegSource          %5.2fx\n", ours[0].fps() / theirs[0].fps());
    }
    std::printf("  random / FFmpegSource           %5.2fx  (>= 2)\n", ours[1].fps() / theirs[1].fps());
    if (measured(ours[2]))
        std::printf("  backward / FFmpegSource         %5.2fx  (>= 3)\n", ours[2].fps() / theirs[2].fps());
    std::printf("\n");
}

// Peak resident memory and threads of one pass of the library over the frames, in a fresh
// process; returns the peak in MiB.
double passPeak(const char* name, const fs::path& clip, const std::vector<int>& frames) {
    return inFreshProcess([&] {
        resetPeakResident();
        ThreadWatcher watcher;
        {
            Library library(clip);
            for (int n : frames) library.frame(n);
        }
        const int threads = watcher.stop();
        const double peak = peakResidentMiB();
        std::printf("  %-28s peak RSS %7.1f MiB, peak library threads %4d\n", name, peak, threads);
        return peak;
    });
}

// `count` videos of the clip, each asked for a picture at the same moment from its own thread, in
// a fresh process.
void manyDecoders(const fs::path& clip, int count) {
    inFreshProcess([&] {
        std::vector<std::unique_ptr<Library>> videos;
        for (int i = 0; i < count; ++i) videos.push_back(std::make_unique<Library>(clip));
        resetPeakResident();
        const double opened = peakResidentMiB();
        std::atomic<int> failed{0};
        std::atomic<int> unnamed{count};
        std::atomic<bool> go{false};
        std::vector<std::thread> askers;
        for (int i = 0; i < count; ++i) {
            askers.emplace_back([&, i] {
                nameBenchThread("bench-asker");
                unnamed.fetch_sub(1);
                while (!go.load()) std::this_thread::yield();  // all ask at once
                failed += !videos[size_t(i)]->frame(900 + 7 * i);
            });
        }
        // Counting starts once every asker wears its name.
        while (unnamed.load() > 0) std::this_thread::yield();
        ThreadWatcher watcher;
        const auto start = Clock::now();
        go = true;
        for (auto& asker : askers) asker.join();
        const double seconds = secondsSince(start);
        const int threads = watcher.stop();
        std::printf("  %2d decoders at once: all answered in %7.1f ms, peak RSS %7.1f MiB (%.1f MiB once "
                    "opened), peak library threads %4d%s\n",
                    count, seconds * 1000, peakResidentMiB(), opened, threads, failed ? " (some failed)" : "");
        return 0.0;
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> paths;
    bool memoryOnly = false;
    bool randomOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--memory") {
            memoryOnly = true;
        } else if (std::string(argv[i]) == "--random") {
            randomOnly = true;
        } else {
            paths.emplace_back(argv[i]);
        }
    }
    if (paths.empty()) paths = {ensureClip(60), ensureClip(300)};
    const Patterns patterns = makePatterns();
    if (randomOnly) {
        FFMS_Init(0, 0);
        for (const fs::path& path : paths) compare(indexed(path), patterns, true);
        return 0;
    }

    // Memory first, while the bench is small: every measurement forks from here.
    std::printf("memory and threads, each in a fresh process (%u cores; goals: random peak <= 1.5x forward, "
                "threads <= %u, 64 decoders <= 1536 MiB)\n",
                std::thread::hardware_concurrency(), 4 * std::thread::hardware_concurrency());
    const double forward = passPeak("forward pass", paths.front(), patterns.forward);
    const double random = passPeak("200 random times", paths.front(), patterns.random);
    std::printf("  random / forward peak RSS %5.2fx\n", random / forward);
    for (int count : {16, 64}) manyDecoders(paths.front(), count);
    std::printf("\n");
    if (memoryOnly) return 0;

    FFMS_Init(0, 0);
    for (const fs::path& path : paths) compare(indexed(path), patterns, false);
    return 0;
}
