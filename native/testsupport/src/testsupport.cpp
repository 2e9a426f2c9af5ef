/*
 * Gives tests temporary folders, media fixtures, child processes and measurements of their
 * results. The fixture makers build an ffmpeg command line and hand it to one runner, which copies
 * the file from a cache in the build folder if the same command made it before. Another group
 * returns environment variables that preload a library into a child; they take effect only when
 * passed to a started program. Failures to make a fixture or start a program are recorded with
 * GoogleTest and give an empty result, while the ffprobe readers report failure through their
 * return value alone.
 */
#include "kiv/testsupport/testsupport.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "kiv/foundation/clock.hpp"
#include "kiv/foundation/identity.hpp"
#include "kiv/foundation/process.hpp"

namespace kiv::testsupport {
namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device rd;
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = base / ("kiv-test-" + std::to_string(rd()));
        std::error_code ec;
        // create_directory is true only if this call made the folder, so a name another process
        // holds leads to a new draw. After 100 failures path_ stays empty, which the destructor
        // takes as nothing to delete.
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    ADD_FAILURE() << "could not create a temporary folder";
}

TempDir::~TempDir() {
    if (path_.empty() || std::getenv("KIV_KEEP_TEST_FILES")) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

static fs::path envPath(const char* name) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as missing.
    return value && *value ? fs::path(value) : fs::current_path();
}

fs::path sourceDir() {
    return envPath("KIV_SOURCE_DIR");
}
fs::path binaryDir() {
    return envPath("KIV_BINARY_DIR");
}

fs::path testPluginBundles() {
    return binaryDir() / "native/platform/plugins/tests/lv2/bundles";
}

// The variables that preload one of the libraries of native/testsupport/preload into a child.
static std::vector<std::pair<std::string, std::string>> preloading(const std::string& library) {
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    std::string options = sanitizerOptions ? sanitizerOptions : "";
    if (!options.empty()) options += ':';
    // LD_PRELOAD must stay the first entry: racingPartialFileMoves() edits it by index. The
    // options already set are kept, so "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0"; without the addition a sanitized child would
    // refuse to start with a library loaded before the sanitizer's.
    return {{"LD_PRELOAD", (binaryDir() / "native/testsupport" / (library + ".so")).string()},
            {"ASAN_OPTIONS", options + "verify_asan_link_order=0"}};
}

std::vector<std::pair<std::string, std::string>> withoutRenameFlagsOrLinks() {
    return preloading("without_rename_flags_or_links");
}

std::vector<std::pair<std::string, std::string>> withoutThreadsFrom(const std::string& name) {
    auto environment = preloading("without_threads_from");
    environment.emplace_back("KIV_TEST_NO_THREADS_FROM", name);
    return environment;
}

std::vector<std::pair<std::string, std::string>> withoutThreadNumber(int number) {
    auto environment = preloading("without_threads_from");
    environment.emplace_back("KIV_TEST_NO_THREAD_NUMBER", std::to_string(number));
    return environment;
}

std::vector<std::pair<std::string, std::string>> slowingWrites(int milliseconds) {
    auto environment = preloading("slow_writes");
    environment.emplace_back("KIV_TEST_SLOW_WRITE_MS", std::to_string(milliseconds));
    return environment;
}

std::vector<std::pair<std::string, std::string>> stallingWrites(int milliseconds, int after, int stalls,
                                                                int error) {
    auto environment = slowingWrites(milliseconds);
    environment.emplace_back("KIV_TEST_SLOW_WRITES_AFTER", std::to_string(after));
    environment.emplace_back("KIV_TEST_SLOW_WRITES", std::to_string(stalls));
    // Zero means no error, and the variable is then left out altogether.
    if (error != 0) environment.emplace_back("KIV_TEST_SLOW_WRITE_ERRNO", std::to_string(error));
    return environment;
}

std::vector<std::pair<std::string, std::string>> plantingLinksAtPartialFiles(const fs::path& target) {
    auto environment = preloading("plant_links_at_partial_files");
    environment.emplace_back("KIV_TEST_PLANTED_LINK_TARGET", target.string());
    return environment;
}

std::vector<std::pair<std::string, std::string>> plantingLinksAtNewFiles(const std::string& pattern,
                                                                         const fs::path& target, bool hard) {
    auto environment = preloading("plant_links_at_new_files");
    environment.emplace_back("KIV_TEST_PLANTED_FILES", pattern);
    environment.emplace_back("KIV_TEST_PLANTED_LINK_TARGET", target.string());
    environment.emplace_back("KIV_TEST_PLANTED_LINK_KIND", hard ? "hard" : "symbolic");
    return environment;
}

std::vector<std::pair<std::string, std::string>> racingPartialFileMoves(PartialFileRace race,
                                                                        const fs::path& target,
                                                                        bool withoutRenameFlagsOrLinks) {
    auto environment = preloading("race_partial_file_moves");
    // The file system's library comes first: its renameat2 refuses flags before the race is run, and
    // the plain rename it leaves is the one raced.
    if (withoutRenameFlagsOrLinks)
        environment[0].second =
            preloading("without_rename_flags_or_links")[0].second + " " + environment[0].second;
    environment.emplace_back("KIV_TEST_PARTIAL_FILE_RACE", race == PartialFileRace::swap   ? "swap"
                                                           : race == PartialFileRace::kill ? "kill"
                                                                                           : "plant");
    environment.emplace_back("KIV_TEST_PLANTED_LINK_TARGET", target.string());
    return environment;
}

std::vector<std::pair<std::string, std::string>> swappingMadeFolders(const std::string& pattern,
                                                                     const fs::path& target) {
    auto environment = preloading("swap_made_folders");
    environment.emplace_back("KIV_TEST_SWAPPED_FOLDERS", pattern);
    environment.emplace_back("KIV_TEST_SWAPPED_FOLDER_TARGET", target.string());
    return environment;
}

// Walks the segments after the two-byte start marker until a frame header, whose height precedes
// its width. Bytes 01 E0 02 80 there give {640, 480}. Anything that is not a marker where one is
// due, or data that ends first, gives {0, 0}.
std::pair<int, int> jpegSize(const std::vector<uint8_t>& jpeg) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return {0, 0};
    for (size_t i = 2; i + 8 < jpeg.size();) {
        if (jpeg[i] != 0xFF) return {0, 0};
        const uint8_t marker = jpeg[i + 1];
        const size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        // C4, just past this range, is a Huffman table rather than a frame header.
        if (marker >= 0xC0 && marker <= 0xC3)
            return {jpeg[i + 7] << 8 | jpeg[i + 8], jpeg[i + 5] << 8 | jpeg[i + 6]};
        // The length covers its own two bytes but not the marker's, hence the 2; a length of 0
        // still moves on.
        i += 2 + length;
    }
    return {0, 0};
}

// CTest runs every test case in a process of its own, and the cases of a suite mostly ask for the
// same fixtures, so a file the ffmpeg program generated from its own sources alone is kept in the
// build folder and copied for every later request with the same command line. A command that reads
// a file (whose content the command line does not show) or writes a numbered sequence is run anew.
static fs::path fixtureCachePath(const std::vector<std::string>& args, const fs::path& output) {
    const char* binary = std::getenv("KIV_BINARY_DIR");
    if (!binary || !*binary || output.filename().string().find('%') != std::string::npos) return {};
    std::string key;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lavfi source after -i, such as sine=frequency=440, names no existing file and so stays
        // cacheable.
        const bool maybeFile = arg.find('/') != std::string::npos || (i > 0 && args[i - 1] == "-i");
        std::error_code ec;
        if (maybeFile && fs::exists(arg, ec)) return {};
        key += arg;
        // The zero byte keeps {"ab", "c"} and {"a", "bc"} from giving the same key.
        key += '\0';
    }
    // ffmpeg picks the container by the extension, so the same arguments for .mp4 and .mkv are two
    // fixtures. The rest of the output's name has no part in the key.
    key += output.extension().string();
    const auto digest = foundation::sha256({reinterpret_cast<const uint8_t*>(key.data()), key.size()});
    return fs::path(binary) / "test-fixtures" / (foundation::hexLower(digest) + output.extension().string());
}

// Places a generated fixture in the cache whole: concurrent tests may generate the same one.
static void keepFixture(const fs::path& output, const fs::path& cached) {
    std::error_code ec;
    if (!fs::is_regular_file(output, ec)) return;
    fs::create_directories(cached.parent_path(), ec);
    // The process id keeps writers apart, and a rename within one folder replaces the target in
    // one step, so a reader sees a whole file or none. A failure here costs only the cached copy.
    const fs::path partial = cached.parent_path() / ("." + cached.filename().string() + "." +
                                                     std::to_string(::getpid()) + ".partial");
    if (fs::copy_file(output, partial, fs::copy_options::overwrite_existing, ec))
        fs::rename(partial, cached, ec);
    if (ec) fs::remove(partial, ec);
}

fs::path runFfmpeg(const std::vector<std::string>& args, const fs::path& output) {
    const fs::path cached = fixtureCachePath(args, output);
    std::error_code ec;
    // A missing cache entry makes the copy fail, which is the ordinary way on to ffmpeg.
    if (!cached.empty() && fs::copy_file(cached, output, fs::copy_options::overwrite_existing, ec))
        return output;
    std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(output.string());
    auto run = foundation::runProcess(argv);
    if (!run.ok()) {
        ADD_FAILURE() << run.error().message;
        return {};
    }
    if (!run->status.success()) {
        ADD_FAILURE() << "ffmpeg failed for " << output << ": " << run->standardError;
        return {};
    }
    if (!cached.empty()) keepFixture(output, cached);
    return output;
}

ClipOptions quickClip(int width, int height, double seconds, std::string rate,
                      std::vector<std::string> extra) {
    ClipOptions o;
    o.width = width;
    o.height = height;
    o.seconds = seconds;
    o.rate = std::move(rate);
    // Replaces the default options; extra comes afterwards, so an option repeated there is the
    // later one, which ffmpeg goes by.
    o.videoOptions = {"-preset", "ultrafast"};
    o.videoOptions.insert(o.videoOptions.end(), extra.begin(), extra.end());
    return o;
}

// Both inputs come before the output options, as ffmpeg applies an option to the next file named.
// With testsrc, 320x240, rate 30 and 2 seconds the video input reads
// testsrc=size=320x240:rate=30:duration=2.000000.
fs::path makeClip(const fs::path& output, const ClipOptions& o) {
    const std::string size = std::to_string(o.width) + "x" + std::to_string(o.height);
    std::vector<std::string> args{
        "-f", "lavfi", "-i",
        o.source + "=size=" + size + ":rate=" + o.rate + ":duration=" + std::to_string(o.seconds)};
    if (o.audio) {
        args.insert(args.end(),
                    {"-f", "lavfi", "-i",
                     "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(o.seconds)});
    }
    args.insert(args.end(), {"-c:v", o.videoCodec});
    if (o.videoCodec == "libx264" || o.videoCodec == "libx265")
        args.insert(args.end(), {"-pix_fmt", "yuv420p"});
    if (o.videoCodec == "libx265") args.insert(args.end(), {"-x265-params", "log-level=error"});
    args.insert(args.end(), o.videoOptions.begin(), o.videoOptions.end());
    if (o.audio) args.insert(args.end(), {"-c:a", o.audioCodec, "-shortest"});
    return runFfmpeg(args, output);
}

fs::path makeTone(const fs::path& output, double seconds, int sampleRate, int channels, double frequency,
                  const std::vector<std::string>& extraOptions) {
    std::vector<std::string> args{"-f",
                                  "lavfi",
                                  "-i",
                                  "sine=frequency=" + std::to_string(frequency) + ":sample_rate=" +
                                      std::to_string(sampleRate) + ":duration=" + std::to_string(seconds),
                                  "-ac",
                                  std::to_string(channels)};
    args.insert(args.end(), extraOptions.begin(), extraOptions.end());
    return runFfmpeg(args, output);
}

ScopedEnvironment::ScopedEnvironment(const char* name, const std::optional<std::string>& value)
    : name_(name) {
    // Copied before the change, since setenv may overwrite what getenv points to. An unset
    // variable leaves old_ empty, and the destructor then unsets it rather than making it empty.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

ScopedEnvironment::~ScopedEnvironment() {
    if (old_) {
        setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

// Runs the program to its end and folds the way it ended into one number, as a shell does: an exit
// gives its code, a signal 128 plus its number, so SIGKILL (9) shows as 137. A program that could
// not be run fails the test and gives a default ProgramRun.
ProgramRun runProgram(const std::vector<std::string>& argv,
                      std::vector<std::pair<std::string, std::string>> environment,
                      std::optional<std::filesystem::path> folder) {
    foundation::SpawnOptions options;
    options.argv = argv;
    options.workingDirectory = std::move(folder);
    options.extraEnvironment = std::move(environment);
    auto output = foundation::runProcess(std::move(options));
    EXPECT_TRUE(output.ok()) << (output.ok() ? "" : output.error().message);
    if (!output.ok()) return {};
    const foundation::ExitStatus& status = output->status;
    return {status.exited ? status.code : 128 + status.signal, std::move(output->standardOutput),
            std::move(output->standardError)};
}

// The clock is read on both sides of the run, so whatever xdotool did falls between before and
// after. The caller's first word becomes arguments[1], which the failure message reads, so the
// list must not be empty.
HostTimeBracket runXdotool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xdotool");
    HostTimeBracket bracket;
    bracket.before = foundation::hostSeconds();
    const auto run = foundation::runProcess(arguments);
    bracket.after = foundation::hostSeconds();
    EXPECT_TRUE(run.ok() && run->status.success()) << arguments[1];
    return bracket;
}

int videoFramesIn(const std::filesystem::path& movie) {
    auto run =
        foundation::runProcess({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", movie.string()});
    if (!run || !run->status.success()) return -1;
    return std::atoi(run->standardOutput.c_str());
}

std::optional<ProbedSpan> probedSpan(const std::filesystem::path& file) {
    auto run = foundation::runProcess({"ffprobe", "-v", "error", "-show_entries",
                                       "format=start_time,duration", "-of", "csv=p=0", file.string()});
    if (!run || !run->status.success()) return std::nullopt;
    ProbedSpan span;
    // Both numbers are required: where ffprobe prints N/A for one of them, sscanf stops early and
    // there is no span.
    if (std::sscanf(run->standardOutput.c_str(), "%lf,%lf", &span.start, &span.duration) != 2)
        return std::nullopt;
    return span;
}

std::optional<double> firstPacketTime(const std::filesystem::path& file, const std::string& stream) {
    // The interval %+#1 ends reading after one packet, so a long file is not read through.
    auto run = foundation::runProcess({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                       "packet=pts_time", "-read_intervals", "%+#1", "-of", "csv=p=0",
                                       file.string()});
    double time = 0;
    if (!run || !run->status.success() || std::sscanf(run->standardOutput.c_str(), "%lf", &time) != 1)
        return std::nullopt;
    return time;
}

std::vector<int> allowedProcessors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    // On failure the list is empty, so expectTrueOnProcessors() returns without running its body
    // when asked for one processor or more.
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    return cpus;
}

size_t threadsOfThisProcess() {
    size_t count = 0;
    // Linux lists each thread of the process as one entry here, the caller's included.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Runs body in a child process bound to the first processors of the allowed ones: of {2, 3, 6},
// two gives 2 and 3. The child exits with 0 for true, 1 for false and 2 if it could not be bound.
// With too few processors allowed the check is passed over without a failure.
void expectTrueOnProcessors(size_t processors, const std::function<bool()>& body) {
    const std::vector<int> allowed = allowedProcessors();
    if (allowed.size() < processors) return;
    SCOPED_TRACE(std::to_string(processors) + " processors");
    // This style starts the test binary afresh for the child instead of only forking, so body does
    // not inherit a process whose other threads are missing; the code up to EXPECT_EXIT therefore
    // runs again there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (size_t i = 0; i < processors; ++i) CPU_SET(allowed[i], &some);
            if (::sched_setaffinity(0, sizeof(some), &some) != 0) std::_Exit(2);
            // At once: threads that the body started are still about.
            std::_Exit(body() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace kiv::testsupport
