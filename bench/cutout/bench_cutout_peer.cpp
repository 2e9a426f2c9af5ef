// The bake of KIVCutout with the installed segmentation model beside a plain peer that runs the same
// graph frame by frame with onnxruntime's CPU provider (npm onnxruntime-node, installed here on
// first use), on the same generated 1080p clip of a walking figure and the same processors
// (taskset), in turns, in two cases: the pinned processors free of other work of ours ("free"), and
// two busy loops pinned to two of them ("busy"), the same for both sides. Each run prints frames per
// second of the whole process, CPU-seconds per frame, the time to the first frame, peak memory and
// the most threads seen; each case ends with the medians of its rounds and a render of the first
// frames whose report gives the time each stage spends on a frame. Last, a bake of a longer clip
// (10 s by default) in the free case.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "kiv/cutout/frame_masker.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/ml/model_bundle.hpp"

namespace {
namespace fs = std::filesystem;
using kiv::bench::Clock;
using kiv::bench::loadAverage;
using kiv::bench::median;
using kiv::bench::secondsSince;

struct Options {
    int frames = 30;
    int rounds = 3;
    int profileFrames = 10;
    int longSeconds = 10;
    std::string cores;      // a taskset list; the last four allowed processors when empty
    std::string busyCores;  // where the busy case's loops run; the last two of `cores` when empty
    std::vector<std::string> cases{"free", "busy"};
    fs::path folder;
};

// The processors that `list` ("4-7", "0,2,4-5") names, in order.
std::vector<int> processorsIn(const std::string& list) {
    std::vector<int> cpus;
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const std::string part = list.substr(at, end - at);
        const size_t dash = part.find('-');
        const int first = std::stoi(part);
        const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
        for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
        at = end + 1;
    }
    return cpus;
}

std::string listOf(const std::vector<int>& cpus) {
    std::string list;
    for (int cpu : cpus) list += (list.empty() ? "" : ",") + std::to_string(cpu);
    return list;
}

std::vector<int> allowedProcessors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof(allowed), &allowed);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    return cpus;
}

std::vector<int> lastOf(std::vector<int> cpus, size_t wanted) {
    if (cpus.size() > wanted) cpus.erase(cpus.begin(), cpus.end() - std::ptrdiff_t(wanted));
    return cpus;
}

// Threads of this process that spin, each pinned to one processor, as long as the object lives:
// other work that a user's machine runs beside the bake. Their time is not the children's.
class BusyLoops {
  public:
    explicit BusyLoops(const std::vector<int>& cpus) {
        for (int cpu : cpus) {
            threads_.emplace_back([this, cpu] {
                cpu_set_t only;
                CPU_ZERO(&only);
                CPU_SET(cpu, &only);
                sched_setaffinity(0, sizeof(only), &only);
                uint64_t turns = 0;
                while (!stop_.load(std::memory_order_relaxed)) ++turns;
                sink_.fetch_add(turns, std::memory_order_relaxed);
            });
        }
    }
    ~BusyLoops() {
        stop_ = true;
        for (auto& thread : threads_) thread.join();
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sink_{0};
    std::vector<std::thread> threads_;
};

// A figure walking across a lit wall: head, body, two arms and two legs that swing in turn, all
// boxes of the lavfi sources; the wall has a soft gradient and a floor, so that the subject is the
// only thing that moves. It turns back every 6 s, so that a long clip never loses its subject.
bool makeClip(const fs::path& clip, int frames) {
    const std::string seconds = std::to_string(frames / 30.0 + 0.1);
    const std::string walk = "(W/6+(6-abs(mod(t,12)-6))*W/12)";
    const std::string swing = "sin(t*5)";
    const std::string graph =
        "gradients=s=1920x1080:r=30:c0=0x8FA6B8:c1=0xD8D0C0:x0=0:y0=0:x1=1920:y1=1080:d=" + seconds +
        ",drawbox=x=0:y=860:w=1920:h=220:c=0x5A4A3A:t=fill[wall];"
        "color=c=0x2B3A67:s=180x300:r=30:d=" +
        seconds +
        "[body];"
        "color=c=0xE0B090:s=110x130:r=30:d=" +
        seconds +
        "[head];"
        "color=c=0x1E1E28:s=70x300:r=30:d=" +
        seconds +
        "[legA];"
        "color=c=0x1E1E28:s=70x300:r=30:d=" +
        seconds +
        "[legB];"
        "color=c=0x2B3A67:s=50x250:r=30:d=" +
        seconds +
        "[armA];"
        "color=c=0x2B3A67:s=50x250:r=30:d=" +
        seconds +
        "[armB];"
        "[wall][legA]overlay=x='" +
        walk + "+20+40*" + swing +
        "':y=560[a];"
        "[a][legB]overlay=x='" +
        walk + "+90-40*" + swing +
        "':y=560[b];"
        "[b][body]overlay=x='" +
        walk +
        "':y=270[c];"
        "[c][armA]overlay=x='" +
        walk + "-45-30*" + swing +
        "':y=285[d];"
        "[d][armB]overlay=x='" +
        walk + "+175+30*" + swing +
        "':y=285[e];"
        "[e][head]overlay=x='" +
        walk + "+35':y=130[out0]";
    return kiv::bench::runOrReport(
        {"ffmpeg", "-hide_banner", "-loglevel", "error",    "-nostdin",   "-y",
         "-f",     "lavfi",        "-i",        graph,      "-frames:v",  std::to_string(frames),
         "-c:v",   "libx264",      "-preset",   "veryfast", "-bf",        "2",
         "-g",     "30",           "-pix_fmt",  "yuv420p",  clip.string()});
}

// The peer's onnxruntime, from npm without its install script (which fetches GPU providers from
// outside the registry; the CPU library ships inside the package), into the peer's own folder.
bool installPeer(const fs::path& peer) {
    if (fs::exists(peer / "node_modules" / "onnxruntime-node" / "package.json")) return true;
    std::printf("installing the peer's onnxruntime-node (npm, --ignore-scripts)...\n");
    kiv::foundation::SpawnOptions options;
    options.argv = {"npm", "install", "--ignore-scripts", "--no-audit", "--no-fund", "--no-package-lock"};
    options.workingDirectory = peer;
    options.stdinMode = kiv::foundation::StdioMode::null;
    auto run = kiv::foundation::runProcess(options);
    if (!run || !run->status.success()) {
        std::fprintf(stderr, "npm install failed:\n%s\n", run ? run->standardError.c_str() : "");
        return false;
    }
    return true;
}

struct Measured {
    bool ok = false;
    double seconds = 0;
    double cpuSeconds = 0;
    std::optional<double> firstFrame;  // seconds from the start to the first frame's line
    double peakMegabytes = 0;          // the most resident memory the program had
    int threads = 0;                   // the most seen at once
    std::string output;
};

double cpuOfChildren() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int threadsOf(pid_t pid) {
    std::error_code ignored;
    int count = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ignored), end; it != end;
         it.increment(ignored))
        ++count;
    return count;
}

// The process's high-water mark of resident memory (VmHWM), in megabytes; 0 once it has gone.
double peakMegabytesOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024;
    return 0;
}

// Runs the program pinned to `cores`, its CPU time counted by the kernel for the waited-for child
// (its own waited-for children included). Its output is read as it comes: the first line that
// names a frame (the bake's progress lines, the peer's frame lines) marks the first frame. Threads
// and peak memory are looked at every 100 ms (taskset becomes the program, so its pid is the
// program's).
Measured runPinned(const std::string& cores, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"taskset", "-c", cores});
    kiv::foundation::SpawnOptions options;
    options.argv = std::move(argv);
    options.stdinMode = kiv::foundation::StdioMode::null;
    options.stdoutMode = kiv::foundation::StdioMode::pipe;
    Measured measured;
    const double cpuBefore = cpuOfChildren();
    const auto start = Clock::now();
    auto child = kiv::foundation::spawnProcess(options);
    if (!child) {
        std::fprintf(stderr, "%s\n", child.error().message.c_str());
        return measured;
    }
    ::fcntl(child->stdoutPipe().get(), F_SETFL, O_NONBLOCK);
    const auto drain = [&] {
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(child->stdoutPipe().get(), buffer, sizeof buffer)) > 0) {
            const size_t before = measured.output.size();
            measured.output.append(buffer, size_t(got));
            if (!measured.firstFrame &&
                measured.output.find("\"frame\"", before > 8 ? before - 8 : 0) != std::string::npos)
                measured.firstFrame = secondsSince(start);
        }
    };
    std::optional<kiv::foundation::ExitStatus> status;
    while (!(status = child->waitFor(std::chrono::milliseconds(100)))) {
        measured.threads = std::max(measured.threads, threadsOf(child->pid()));
        measured.peakMegabytes = std::max(measured.peakMegabytes, peakMegabytesOf(child->pid()));
        drain();
    }
    measured.seconds = secondsSince(start);
    measured.cpuSeconds = cpuOfChildren() - cpuBefore;
    drain();
    measured.ok = status->success();
    if (!measured.ok) std::fprintf(stderr, "%s did not succeed\n", options.argv[3].c_str());
    return measured;
}

void print(const std::string& what, const Measured& m, int frames, size_t cores,
           const std::string& loadBefore) {
    std::printf(
        "%-17s %d frames in %.1f s: %.3f fps, %.2f CPU-s per frame (%.0f%% of the %zu processors), first "
        "frame at %.1f s, peak %.0f MB, at most %d threads; load %s -> %s\n",
        what.c_str(), frames, m.seconds, frames / m.seconds, m.cpuSeconds / frames,
        100 * m.cpuSeconds / m.seconds / double(cores), cores, m.firstFrame.value_or(0), m.peakMegabytes,
        m.threads, loadBefore.c_str(), loadAverage().c_str());
    std::fflush(stdout);
}

struct CaseFigures {
    std::vector<double> fps, cpuPerFrame, firstFrame, peakMegabytes;
    void add(const Measured& m, int frames) {
        fps.push_back(frames / m.seconds);
        cpuPerFrame.push_back(m.cpuSeconds / frames);
        firstFrame.push_back(m.firstFrame.value_or(0));
        peakMegabytes.push_back(m.peakMegabytes);
    }
};

// The time each stage of the render spent on a frame, from the render command's report (the stages
// run on threads of their own, so the sum may exceed the frame's share of the whole).
void printStages(const Measured& render) {
    auto report = nlohmann::json::parse(render.output, nullptr, false);
    if (!render.ok || !report.is_object() || !report.contains("timings")) {
        std::printf("  the render's report could not be read\n");
        return;
    }
    const double n = report.value("frames", 1.0);
    std::printf("  render of %.0f frames: %.3f fps, %.2f CPU-s per frame; ms per frame:", n,
                n / render.seconds, render.cpuSeconds / n);
    const std::pair<const char*, const char*> stages[] = {
        {"decode", "decodeMilliseconds"}, {"masker", "maskerMilliseconds"},
        {"colour", "colorMilliseconds"},  {"corrections", "correctionMilliseconds"},
        {"matte", "metalMilliseconds"},   {"writer", "writerMilliseconds"}};
    for (const auto& [name, key] : stages)
        if (report["timings"].contains(key))
            std::printf(" %s %.1f", name, report["timings"][key].get<double>() / n);
    std::printf("\n");
    std::fflush(stdout);
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const bool valued = i + 1 < argc;
        if (word == "--frames" && valued)
            options.frames = std::atoi(argv[++i]);
        else if (word == "--rounds" && valued)
            options.rounds = std::atoi(argv[++i]);
        else if (word == "--profile-frames" && valued)
            options.profileFrames = std::atoi(argv[++i]);
        else if (word == "--long-seconds" && valued)
            options.longSeconds = std::atoi(argv[++i]);
        else if (word == "--cores" && valued)
            options.cores = argv[++i];
        else if (word == "--busy-cores" && valued)
            options.busyCores = argv[++i];
        else if (word == "--cases" && valued) {
            options.cases.clear();
            std::string list = argv[++i];
            for (size_t at = 0; at <= list.size();) {
                size_t end = list.find(',', at);
                if (end == std::string::npos) end = list.size();
                options.cases.push_back(list.substr(at, end - at));
                at = end + 1;
            }
        } else if (!word.starts_with("--") && options.folder.empty())
            options.folder = word;
        else
            return std::nullopt;
    }
    if (options.frames < 1 || options.rounds < 1 || options.profileFrames < 0 || options.longSeconds < 0)
        return std::nullopt;
    for (const auto& name : options.cases)
        if (name != "free" && name != "busy") return std::nullopt;
    if (options.cores.empty()) options.cores = listOf(lastOf(allowedProcessors(), 4));
    if (options.busyCores.empty()) options.busyCores = listOf(lastOf(processorsIn(options.cores), 2));
    if (options.folder.empty()) options.folder = fs::temp_directory_path() / "kiv-bench-cutout-peer";
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parse(argc, argv);
    if (!parsed) {
        std::fprintf(stderr,
                     "usage: bench_cutout_peer [--frames N] [--rounds R] [--cores LIST] [--busy-cores LIST] "
                     "[--cases free,busy] [--profile-frames K] [--long-seconds S] [scratch folder]\n");
        return 2;
    }
    const Options& options = *parsed;
    const fs::path model = kiv::cutout::subjectModelFolder() / kiv::ml::kModelFileName;
    if (!fs::exists(model)) {
        std::fprintf(stderr, "The segmentation model is not installed: run scripts/install-subject-model.\n");
        return 1;
    }
    const fs::path peer = KIV_CUTOUT_PEER_DIR;
    if (!installPeer(peer)) return 1;

    fs::remove_all(options.folder);
    fs::create_directories(options.folder);
    const fs::path clip = options.folder / "walk.mov";
    if (!makeClip(clip, options.frames)) return 1;
    const size_t cores = processorsIn(options.cores).size();
    std::printf(
        "%d frames of 1920 x 1080, processors %s, busy loops on %s in the busy case, %d rounds in turns; "
        "load %s\n",
        options.frames, options.cores.c_str(), options.busyCores.c_str(), options.rounds,
        loadAverage().c_str());

    const auto bake = [&](const fs::path& source, const std::string& name) {
        const fs::path baked = options.folder / name;
        Measured run =
            runPinned(options.cores, {KIV_CUTOUT_PROGRAM, "bake", source.string(), baked.string()});
        fs::remove_all(baked);
        return run;
    };
    const auto peerRun = [&](const fs::path& source, int frames) {
        return runPinned(options.cores, {"node", (peer / "peer.js").string(), model.string(), source.string(),
                                         std::to_string(frames), std::to_string(cores)});
    };

    for (const std::string& name : options.cases) {
        std::optional<BusyLoops> loops;
        if (name == "busy") loops.emplace(processorsIn(options.busyCores));
        std::printf("-- %s: %s\n", name.c_str(),
                    loops ? ("two busy loops on processors " + options.busyCores).c_str()
                          : "no other work of ours on the pinned processors");
        CaseFigures ours, theirs;
        const std::string loadBefore = loadAverage();
        for (int round = 1; round <= options.rounds; ++round) {
            std::string load = loadAverage();
            Measured run = bake(clip, "baked");
            if (!run.ok) return 1;
            print(name + " bake  round " + std::to_string(round), run, options.frames, cores, load);
            ours.add(run, options.frames);

            load = loadAverage();
            run = peerRun(clip, options.frames);
            if (!run.ok) return 1;
            print(name + " peer  round " + std::to_string(round), run, options.frames, cores, load);
            theirs.add(run, options.frames);
        }
        std::printf(
            "%s, medians of %d rounds: bake %.3f fps, peer %.3f fps, bake / peer %.2f; CPU-s per frame %.2f "
            "against %.2f, %.2f; first frame at %.1f s against %.1f s; peak %.0f MB against %.0f MB; load %s "
            "-> %s\n",
            name.c_str(), options.rounds, median(ours.fps), median(theirs.fps),
            median(ours.fps) / median(theirs.fps), median(ours.cpuPerFrame), median(theirs.cpuPerFrame),
            median(ours.cpuPerFrame) / median(theirs.cpuPerFrame), median(ours.firstFrame),
            median(theirs.firstFrame), median(ours.peakMegabytes), median(theirs.peakMegabytes),
            loadBefore.c_str(), loadAverage().c_str());
        std::fflush(stdout);

        if (options.profileFrames > 0) {
            const fs::path rendered = options.folder / "profile.mov";
            fs::remove(rendered);
            printStages(runPinned(options.cores,
                                  {KIV_CUTOUT_PROGRAM, "render", clip.string(), rendered.string(), "--frames",
                                   std::to_string(std::min(options.profileFrames, options.frames))}));
        }
    }

    if (options.longSeconds > 0) {
        const int frames = options.longSeconds * 30;
        const fs::path longClip = options.folder / "walk-long.mov";
        if (!makeClip(longClip, frames)) return 1;
        const std::string load = loadAverage();
        Measured run = bake(longClip, "baked-long");
        if (!run.ok) return 1;
        print("free bake, " + std::to_string(options.longSeconds) + " s", run, frames, cores, load);
    }
    std::printf("load after: %s\n", loadAverage().c_str());
    fs::remove_all(options.folder);
    return 0;
}
