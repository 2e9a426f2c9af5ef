// bench_export: frames per second of KIVNativeExporter encoding raw RGBA frames from its descriptor 3,
// against the ffmpeg program encoding the same frames from its standard input (-f rawvideo
// -pix_fmt rgba) with the encoder settings the exporter's writer uses. One run per codec.
//
// usage: bench_export [--frames N] [--codecs h264,hevc,prores422] [--exporter PATH] [--keep FOLDER]
//
// The exporter is timed from its encode.start request to the answer of encode.finish, the ffmpeg
// program from its start to its exit (its start-up costs some tens of milliseconds).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kiv/foundation/process.hpp"
#include "kiv/foundation/unique_fd.hpp"

// Encodes the same generated RGBA frames twice per codec, once through a spawned exporter process
// and once through ffmpeg, and prints both rates and their ratio. The exporter takes JSON requests
// one per line on its standard input and answers on its standard output, while the pixels travel
// through a separate pipe. Since that pipe holds far less than a frame, a second thread feeds it
// while the first waits for the answer. ffmpeg gets its frames on standard input and ends its file
// when that is closed. SIGPIPE has to be ignored before either run, so that a dead child shows up
// as a failed write.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kiv::foundation::UniqueFd;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRate = 30;
// 1920 * 1080 * 4 = 8,294,400 bytes. The raw stream has no headers, so both encoders find frame
// boundaries from the size they are told; it must match this number exactly.
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 4;
// About 133 MB of pictures are held in memory. Longer runs repeat them in order, so frame 16 is
// frame 0 again.
constexpr int kDistinctFrames = 16;

// One row of the comparison. The name goes into the exporter's request, into both output file
// names and is what --codecs matches; the arguments go to ffmpeg alone.
struct Codec {
    const char* name;  // the request's codec
    int64_t bitrate;   // 0: none (ProRes)
    std::vector<std::string> ffmpegArguments;
};

// What the writer asks of each encoder in software: profile, bit rate, key frames every 2 s, video
// range BT.709 with the same scaler flags.
std::vector<Codec> codecs() {
    // Bits per pixel times pixels per second: 0.12 * 30 * 1920 * 1080 is about 7.46 Mbit/s, and
    // the 0.08 for HEVC gives about 4.98 Mbit/s. The same number reaches the exporter's request
    // and ffmpeg's -b:v, which keeps the two runs comparable.
    const int64_t h264Rate = int64_t(0.12 * kRate * kWidth * kHeight);
    const int64_t hevcRate = int64_t(0.08 * kRate * kWidth * kHeight);
    const std::vector<std::string> common = {"-color_primaries", "bt709",
                                             "-color_trc",       "bt709",
                                             "-colorspace",      "bt709",
                                             "-color_range",     "tv",
                                             "-sws_flags",       "bicubic+accurate_rnd+full_chroma_inp"};
    // Takes its list by value, so the shared colour and scaler options are appended to a private
    // copy for each codec.
    auto with = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), common.begin(), common.end());
        return arguments;
    };
    return {
        {"h264", h264Rate,
         with({"-c:v", "libx264", "-profile:v", "high", "-coder", "cabac", "-b:v", std::to_string(h264Rate),
               "-g", std::to_string(2 * kRate), "-pix_fmt", "yuv420p", "-x264-params", "log=0"})},
        {"hevc", hevcRate,
         with({"-c:v", "libx265", "-profile:v", "main", "-b:v", std::to_string(hevcRate), "-g",
               std::to_string(2 * kRate), "-pix_fmt", "yuv420p", "-tag:v", "hvc1", "-x265-params",
               "log-level=error"})},
        {"prores422", 0, with({"-c:v", "prores_ks", "-profile:v", "standard", "-pix_fmt", "yuv422p10le"})},
    };
}

// A moving picture with detail, so the encoders have real work: gradients, a sliding grid and
// grain that changes from frame to frame.
std::vector<std::string> makeFrames() {
    std::vector<std::string> frames(kDistinctFrames, std::string(kFrameBytes, '\0'));
    // The fixed seed makes the pictures identical from run to run, so timings from different runs
    // can be compared.
    uint32_t seed = 12345;
    for (int f = 0; f < kDistinctFrames; ++f) {
        auto* p = reinterpret_cast<uint8_t*>(frames[f].data());
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                seed = seed * 1664525u + 1013904223u;
                // The top four bits, 0 to 15, are used because the low bits of such a generator
                // repeat after short periods. Adding grain can pass 255 and wrap: at x = 1919 the
                // red gradient is 254, and with grain 15 the sum 269 is stored as 13.
                const int grain = int(seed >> 28);
                // A checkerboard of 64-pixel squares that slides 12 pixels a frame. At x = 60, y =
                // 0 frame 0 gives 60 / 64 = 0, a bright square; frame 1 gives 72 / 64 = 1, a dark
                // one.
                const bool grid = ((x + f * 12) / 64 + y / 64) % 2 == 0;
                *p++ = uint8_t((x * 255 / kWidth + grain) & 0xFF);
                *p++ = uint8_t((y * 255 / kHeight + (grid ? 40 : 0)) & 0xFF);
                *p++ = uint8_t((f * 16 + grain * 2) & 0xFF);
                *p++ = 0xFF;
            }
        }
    }
    return frames;
}

// A pipe may accept only part of a buffer, so this advances by what was taken until nothing is
// left. An interrupted call is repeated; another error, such as a reader that has gone, ends it
// with false.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= size_t(written);
    }
    return true;
}

// Stops at the first failed write, so a child that has closed its end does not cost the remaining
// frames.
bool writeFrames(int fd, const std::vector<std::string>& frames, int count) {
    for (int i = 0; i < count; ++i) {
        const auto& frame = frames[size_t(i) % frames.size()];
        if (!writeAll(fd, frame.data(), frame.size())) return false;
    }
    return true;
}

// The exporter with pipes on 0, 1 and 3 (standard error shared with ours).
class Exporter {
  public:
    explicit Exporter(const std::string& program) {
        int in[2], out[2], frames[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(frames, O_CLOEXEC) != 0)
            return;
        // Above 9, so that no end is copied onto its own number (which would keep close-on-exec).
        UniqueFd childIn(::fcntl(in[0], F_DUPFD_CLOEXEC, 10)), childOut(::fcntl(out[1], F_DUPFD_CLOEXEC, 10)),
            childFrames(::fcntl(frames[0], F_DUPFD_CLOEXEC, 10));
        ::close(in[0]);
        ::close(out[1]);
        ::close(frames[0]);
        // The parent keeps the opposite ends: it writes requests and frames and reads answers.
        // They stay close-on-exec, so the child does not inherit a write end of its own inputs,
        // which would keep it from ever seeing their end.
        input_.reset(in[1]);
        output_.reset(out[0]);
        frames_.reset(frames[1]);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, childIn.get(), 0);
        ::posix_spawn_file_actions_adddup2(&actions, childOut.get(), 1);
        ::posix_spawn_file_actions_adddup2(&actions, childFrames.get(), 3);
        std::string path = program, serve = "--serve";
        char* argv[] = {path.data(), serve.data(), nullptr};
        // posix_spawn takes the path as given, without searching PATH. It may leave the pid
        // unspecified on failure, so -1 is stored for running() and the destructor to test.
        if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
    }

    ~Exporter() {
        // Both write ends are closed before the wait. In the other order a child still reading its
        // requests or frames would never see them end, and waitpid would block.
        input_.reset();
        frames_.reset();
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    // Tells whether the spawn succeeded, not whether the process is still alive.
    bool running() const { return pid_ > 0; }
    int framesFd() const { return frames_.get(); }

    // The added newline ends the request and accounts for the + 1. The temporary string lives
    // until the call returns, so the pointer into it stays valid.
    void send(const std::string& line) { writeAll(input_.get(), (line + "\n").data(), line.size() + 1); }

    // The next line that is not an event.
    std::optional<nlohmann::json> nextResponse() {
        for (;;) {
            auto line = nextLine();
            if (!line) return std::nullopt;
            // With exceptions turned off, text that is not JSON parses to a discarded value, which
            // is no object, so such a line is skipped like an event.
            auto message = nlohmann::json::parse(*line, nullptr, false);
            if (message.is_object() && !message.contains("event")) return message;
        }
    }

    // A read can end in the middle of a line or bring several at once, so bytes gather in buffer_
    // and one line is cut off per call. The rest waits for the next call. At end of output an
    // unfinished line is dropped and nothing is returned.
    std::optional<std::string> nextLine() {
        for (;;) {
            if (auto feed = buffer_.find('\n'); feed != std::string::npos) {
                std::string line = buffer_.substr(0, feed);
                buffer_.erase(0, feed + 1);
                return line;
            }
            char chunk[4096];
            const ssize_t got = ::read(output_.get(), chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, size_t(got));
        }
    }

  private:
    pid_t pid_ = -1;
    UniqueFd input_, output_, frames_;
    std::string buffer_;
};

std::optional<double> exporterSeconds(const std::string& program, const Codec& codec,
                                      const std::vector<std::string>& frames, int count,
                                      const fs::path& output) {
    Exporter exporter(program);
    if (!exporter.running()) return std::nullopt;
    // The first line is awaited before the clock starts, which keeps the exporter's start-up out
    // of its time.
    auto ready = exporter.nextLine();
    if (!ready) return std::nullopt;
    nlohmann::json video = {{"codec", codec.name},
                            {"width", kWidth},
                            {"height", kHeight},
                            {"frameRateNumerator", kRate},
                            {"frameRateDenominator", 1}};
    if (codec.bitrate > 0) video["bitrate"] = codec.bitrate;
    const auto start = Clock::now();
    exporter.send(nlohmann::json{
        {"id", "s"},
        {"command", "encode.start"},
        {"output", output.string()},
        {"container", "mov"},
        {"video",
         video}}.dump());
    auto started = exporter.nextResponse();
    if (!started || !started->value("ok", false)) {
        std::fprintf(stderr, "encode.start failed: %s\n", started ? started->dump().c_str() : "no answer");
        return std::nullopt;
    }
    // Has to run beside this thread: 600 frames are about 5 GB, so writing blocks until the
    // exporter reads, while this thread sends encode.finish and waits for the answer.
    std::thread writer([&] { writeFrames(exporter.framesFd(), frames, count); });
    exporter.send(nlohmann::json{{"id", "f"}, {"command", "encode.finish"}, {"frames", count}}.dump());
    auto finished = exporter.nextResponse();
    const auto end = Clock::now();
    // The thread refers to this function's locals, and destroying an unjoined std::thread ends the
    // program, so the join comes before the returns below. The end time is already taken.
    writer.join();
    exporter.send(R"({"id":"q","command":"quit"})");
    if (!finished || !finished->value("ok", false)) {
        std::fprintf(stderr, "encode.finish failed: %s\n", finished ? finished->dump().c_str() : "no answer");
        return std::nullopt;
    }
    return std::chrono::duration<double>(end - start).count();
}

std::optional<double> ffmpegSeconds(const Codec& codec, const std::vector<std::string>& frames, int count,
                                    const fs::path& output) {
    kiv::foundation::SpawnOptions options;
    options.argv = {"ffmpeg",    "-hide_banner",
                    "-loglevel", "error",
                    "-nostdin",  "-y",
                    "-f",        "rawvideo",
                    "-pix_fmt",  "rgba",
                    "-s",        std::to_string(kWidth) + "x" + std::to_string(kHeight),
                    "-r",        std::to_string(kRate),
                    "-i",        "pipe:0"};
    // ffmpeg applies options to the file that follows them, so the encoder settings must stand
    // after the input and before the output path.
    options.argv.insert(options.argv.end(), codec.ffmpegArguments.begin(), codec.ffmpegArguments.end());
    options.argv.push_back(output.string());
    options.stdinMode = kiv::foundation::StdioMode::pipe;
    const auto start = Clock::now();
    auto child = kiv::foundation::spawnProcess(options);
    if (!child) {
        std::fprintf(stderr, "%s\n", child.error().message.c_str());
        return std::nullopt;
    }
    // -nostdin only stops ffmpeg reading keys; pipe:0 is still its input.
    writeFrames(child->stdinPipe().get(), frames, count);
    // Closing the pipe is what tells ffmpeg that the video is over. Waiting first would leave both
    // processes waiting for each other.
    child->stdinPipe().reset();
    const auto status = child->wait();
    const auto end = Clock::now();
    if (!status.success()) return std::nullopt;
    return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int count = 600;
    std::string exporter = KIV_NATIVE_EXPORTER_PATH;
    std::optional<fs::path> keep;
    std::string only;
    // Arguments are read in pairs; an unknown flag is passed over with its value, and a last flag
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--frames") {
            count = std::atoi(argv[i + 1]);
        } else if (flag == "--exporter") {
            exporter = argv[i + 1];
        } else if (flag == "--keep") {
            keep = argv[i + 1];
        } else if (flag == "--codecs") {
            // Commas on both sides let a plain search match whole names: ",h264,hevc," contains
            // ",hevc," but not ",264,".
            only = "," + std::string(argv[i + 1]) + ",";
        }
    }
    kiv::foundation::ignoreSigpipe();
    const fs::path folder =
        keep ? *keep : fs::temp_directory_path() / ("kiv-bench-export-" + std::to_string(::getpid()));
    fs::create_directories(folder);

    std::printf("generating %d distinct %dx%d RGBA frames…\n", kDistinctFrames, kWidth, kHeight);
    const auto frames = makeFrames();
    std::printf("%d frames a run, %d fps, mov\n\n", count, kRate);
    std::printf("%-10s %14s %14s %8s\n", "codec", "exporter fps", "ffmpeg fps", "ratio");
    int status = 0;
    for (const auto& codec : codecs()) {
        if (!only.empty() && only.find("," + std::string(codec.name) + ",") == std::string::npos) continue;
        const auto ours = exporterSeconds(exporter, codec, frames, count,
                                          folder / (std::string(codec.name) + "-exporter.mov"));
        const auto theirs =
            ffmpegSeconds(codec, frames, count, folder / (std::string(codec.name) + "-ffmpeg.mov"));
        // Both programs have run by now, so the row shows which one failed. The other codecs still
        // get their turn, and the exit code becomes 1.
        if (!ours || !theirs) {
            std::printf("%-10s %14s %14s %8s\n", codec.name, ours ? "ok" : "failed", theirs ? "ok" : "failed",
                        "-");
            status = 1;
            continue;
        }
        // Above 1 the ratio favours the exporter: 600 frames in 4 s against 5 s are 150 and 120
        // fps, printed as 1.250x.
        const double ourFps = count / *ours, theirFps = count / *theirs;
        std::printf("%-10s %14.1f %14.1f %7.3fx\n", codec.name, ourFps, theirFps, ourFps / theirFps);
        std::fflush(stdout);
    }
    // A folder given with --keep belongs to the user and is left with its movies; only the
    // temporary one is deleted.
    if (!keep) fs::remove_all(folder);
    return status;
}
