// The bake of KIVCutout with the installed segmentation model beside a plain peer that runs the same
// graph frame by frame with onnxruntime's CPU provider (npm onnxruntime-node, installed here on
// first use), on the same generated 1080p clip of a walking figure and the same processors
// (taskset), in turns. Each run prints frames per second, CPU-seconds per frame, CPU use of the
// allowed processors and the most threads seen; then one render of the first frames gives the
// bake's stage times per frame.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "kiv/cutout/frame_masker.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/ml/model_bundle.hpp"

namespace {
namespace fs = std::filesystem;
using kiv::bench::Clock;
using kiv::bench::secondsSince;

struct Options {
    int frames = 90;
    int rounds = 2;
    int profileFrames = 10;
    std::string cores;  // a taskset list; the last four allowed processors when empty
    fs::path folder;
};

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The processors that `list` ("4-7", "0,2,4-5") names.
int processorsIn(const std::string& list) {
    int count = 0;
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const std::string part = list.substr(at, end - at);
        const size_t dash = part.find('-');
        count += dash == std::string::npos ? 1 : std::stoi(part.substr(dash + 1)) - std::stoi(part) + 1;
        at = end + 1;
    }
    return count;
}

std::string lastAllowedProcessors(int wanted) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof(allowed), &allowed);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    if (int(cpus.size()) > wanted) cpus.erase(cpus.begin(), cpus.end() - wanted);
    std::string list;
    for (int cpu : cpus) list += (list.empty() ? "" : ",") + std::to_string(cpu);
    return list;
}

// A figure walking across a lit wall: head, body, two arms and two legs that swing in turn, all
// boxes of the lavfi sources; the wall has a soft gradient and a floor, so that the subject is the
// only thing that moves.
bool makeClip(const fs::path& clip, int frames) {
    const std::string seconds = std::to_string(frames / 30.0 + 0.1);
    const std::string walk = "(W/6+t*W/12)";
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
    int threads = 0;  // the most seen at once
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

// Runs the program pinned to `cores`, its CPU time counted by the kernel for the waited-for child
// (its own waited-for children included), its threads counted four times a second.
Measured runPinned(const std::string& cores, std::vector<std::string> argv, bool keepOutput) {
    argv.insert(argv.begin(), {"taskset", "-c", cores});
    kiv::foundation::SpawnOptions options;
    options.argv = std::move(argv);
    options.stdinMode = kiv::foundation::StdioMode::null;
    options.stdoutMode = keepOutput ? kiv::foundation::StdioMode::pipe : kiv::foundation::StdioMode::null;
    Measured measured;
    const double cpuBefore = cpuOfChildren();
    const auto start = Clock::now();
    auto child = kiv::foundation::spawnProcess(options);
    if (!child) {
        std::fprintf(stderr, "%s\n", child.error().message.c_str());
        return measured;
    }
    if (keepOutput) ::fcntl(child->stdoutPipe().get(), F_SETFL, O_NONBLOCK);
    std::optional<kiv::foundation::ExitStatus> status;
    while (!(status = child->waitFor(std::chrono::milliseconds(250)))) {
        measured.threads = std::max(measured.threads, threadsOf(child->pid()));
        if (keepOutput) {
            // Drained as it comes, so that a long report never fills the pipe.
            char buffer[4096];
            ssize_t got;
            while ((got = ::read(child->stdoutPipe().get(), buffer, sizeof buffer)) > 0)
                measured.output.append(buffer, size_t(got));
        }
    }
    measured.seconds = secondsSince(start);
    measured.cpuSeconds = cpuOfChildren() - cpuBefore;
    if (keepOutput) {
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(child->stdoutPipe().get(), buffer, sizeof buffer)) > 0)
            measured.output.append(buffer, size_t(got));
    }
    measured.ok = status->success();
    if (!measured.ok) std::fprintf(stderr, "%s did not succeed\n", options.argv[3].c_str());
    return measured;
}

void print(const char* name, int round, const Measured& m, int frames, int cores) {
    std::printf(
        "%-5s round %d: %d frames in %.1f s: %.3f fps, %.2f CPU-s per frame, CPU %.0f%% of %d00%% (%.0f%% of "
        "the allowed), at most %d threads\n",
        name, round, frames, m.seconds, frames / m.seconds, m.cpuSeconds / frames,
        100 * m.cpuSeconds / m.seconds, cores, 100 * m.cpuSeconds / m.seconds / cores, m.threads);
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
        else if (word == "--cores" && valued)
            options.cores = argv[++i];
        else if (!word.starts_with("--") && options.folder.empty())
            options.folder = word;
        else
            return std::nullopt;
    }
    if (options.frames < 1 || options.rounds < 1 || options.profileFrames < 0) return std::nullopt;
    if (options.cores.empty()) options.cores = lastAllowedProcessors(4);
    if (options.folder.empty()) options.folder = fs::temp_directory_path() / "kiv-bench-cutout-peer";
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parse(argc, argv);
    if (!parsed) {
        std::fprintf(stderr,
                     "usage: bench_cutout_peer [--frames N] [--rounds R] [--profile-frames K] [--cores LIST] "
                     "[scratch folder]\n");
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
    const int cores = processorsIn(options.cores);
    std::printf("%d frames of 1920 x 1080, processors %s (%d), load before: %s\n", options.frames,
                options.cores.c_str(), cores, loadAverage().c_str());

    std::vector<double> bakeFps, peerFps;
    for (int round = 1; round <= options.rounds; ++round) {
        const fs::path baked = options.folder / ("baked-" + std::to_string(round));
        Measured bake =
            runPinned(options.cores, {KIV_CUTOUT_PROGRAM, "bake", clip.string(), baked.string()}, false);
        if (!bake.ok) return 1;
        print("bake", round, bake, options.frames, cores);
        bakeFps.push_back(options.frames / bake.seconds);
        fs::remove_all(baked);

        Measured run = runPinned(options.cores,
                                 {"node", (peer / "peer.js").string(), model.string(), clip.string(),
                                  std::to_string(options.frames), std::to_string(cores)},
                                 true);
        if (!run.ok) return 1;
        print("peer", round, run, options.frames, cores);
        peerFps.push_back(options.frames / run.seconds);
        std::printf("       load: %s\n", loadAverage().c_str());
        std::fflush(stdout);
    }
    std::sort(bakeFps.begin(), bakeFps.end());
    std::sort(peerFps.begin(), peerFps.end());
    std::printf("bake %.3f to %.3f fps, peer %.3f to %.3f fps; bake / peer, best to best: %.2f\n",
                bakeFps.front(), bakeFps.back(), peerFps.front(), peerFps.back(),
                bakeFps.back() / peerFps.back());

    if (options.profileFrames > 0) {
        // The stage times of the render that the bake runs, from the render command's report.
        const fs::path rendered = options.folder / "profile.mov";
        const int frames = std::min(options.profileFrames, options.frames);
        Measured render = runPinned(options.cores,
                                    {KIV_CUTOUT_PROGRAM, "render", clip.string(), rendered.string(),
                                     "--frames", std::to_string(frames)},
                                    true);
        auto report = nlohmann::json::parse(render.output, nullptr, false);
        if (render.ok && report.is_object() && report.contains("timings")) {
            const double n = report.value("frames", 1.0);
            std::printf("render of %.0f frames: %.3f fps, %.2f CPU-s per frame; per frame (ms):", n,
                        n / render.seconds, render.cpuSeconds / n);
            for (const auto& [key, value] : report["timings"].items())
                if (value.is_number()) std::printf(" %s %.1f", key.c_str(), value.get<double>() / n);
            std::printf("\n");
        }
    }
    std::printf("load after: %s\n", loadAverage().c_str());
    fs::remove_all(options.folder);
    return 0;
}
