#pragma once
// Test helpers: a temporary folder per test and short media files generated at test time with the
// ffmpeg program (Debian's), never committed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiv::testsupport {

// A fresh folder under the system's temporary folder, removed with everything in it when the object
// goes (kept when KIV_KEEP_TEST_FILES is set, for a look after a failure).
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path file(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Sets an environment variable (or removes it, for none) for the life of the object, then puts the
// old value back.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const std::optional<std::string>& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// What a program left when it ran to its end.
struct ProgramRun {
    int code = -1;  // its exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Runs a program (argv[0]) to its end with standard input from /dev/null, the variables added to
// its environment and, when given, in the folder; the test fails when it cannot be started.
ProgramRun runProgram(const std::vector<std::string>& argv,
                      std::vector<std::pair<std::string, std::string>> environment = {},
                      std::optional<std::filesystem::path> folder = std::nullopt);

// The variables that start a program on a file system without renameat2's flags and without hard
// links, as network shares and cloud folders mounted through FUSE are: a library preloaded into it
// answers EINVAL to renameat2 with a flag and EPERM to link and linkat. Only for a child's
// environment: the sanitizers' runtime, which the program loads itself, is told not to insist on
// coming first.
std::vector<std::pair<std::string, std::string>> withoutRenameFlagsOrLinks();

// The variables that start a program in which the threads named `name` can start no thread: the
// system refuses them one (EAGAIN), as it does when there is no room for another thread. The same
// terms as withoutRenameFlagsOrLinks().
std::vector<std::pair<std::string, std::string>> withoutThreadsFrom(const std::string& name);

// The same for a program whose `number`th thread (counted from 1, whichever thread starts it) is
// refused, and no other.
std::vector<std::pair<std::string, std::string>> withoutThreadNumber(int number);

// The variables that start a program whose every write to a regular file takes `milliseconds`
// longer, as on a slow disk (a network share, a USB stick); the same terms as above.
std::vector<std::pair<std::string, std::string>> slowingWrites(int milliseconds);

// The same for a program whose writes to regular files after the first `after` stall, `stalls` of
// them, for `milliseconds` each, as on a disk waking up or a share that stops answering for a while;
// then each is written, or fails with `error` where that is not 0.
std::vector<std::pair<std::string, std::string>> stallingWrites(int milliseconds, int after, int stalls,
                                                                int error = 0);

// The variables that start a program beside another process that watches its folders: a library
// preloaded into it puts a symbolic link to `target` at a hidden partial file's name the moment the
// program removes the file there (once a name), as in a folder shared with another user. Only for a
// child's environment, as above.
std::vector<std::pair<std::string, std::string>> plantingLinksAtPartialFiles(
    const std::filesystem::path& target);

// The variables that start a program beside another process that watches the folders it writes in: a
// library preloaded into it puts a link to `target` (a hard link where `hard`, else a symbolic one) at
// the name of each file whose name matches `pattern` (fnmatch) the moment before the program makes it
// (once a name). Only for a child's environment, as above.
std::vector<std::pair<std::string, std::string>> plantingLinksAtNewFiles(const std::string& pattern,
                                                                         const std::filesystem::path& target,
                                                                         bool hard);

// The variables that start a program beside another process that acts at a hidden partial file just
// before the program moves it into place, after its last look: `swap` gives the partial file's name
// to a symbolic link to `target` (and takes a file the program moves aside under a hidden
// ".<tag>.replaced" name away to "<that name>.taken", a link to `target` in its place); `kill` kills
// the program there; `plant` puts a file of another's (holding "another's") at the name a partial file
// is about to take by a plain rename, in a folder under `target` as the program names it, and keeps a
// second name of it, "<name>.planted", to show that it came. With `withoutRenameFlagsOrLinks`, on a
// file system as withoutRenameFlagsOrLinks() gives. Only for a child's environment, as above.
enum class PartialFileRace { swap, kill, plant };
std::vector<std::pair<std::string, std::string>> racingPartialFileMoves(
    PartialFileRace race, const std::filesystem::path& target = {}, bool withoutRenameFlagsOrLinks = false);

// The variables that start a program beside another process that watches the folder it makes its
// folders in: a library preloaded into it moves each folder whose name matches `pattern` (fnmatch)
// aside to "<name>-aside" the moment it is made and puts a symbolic link to `target` at its name
// (once a name). Only for a child's environment, as above.
std::vector<std::pair<std::string, std::string>> swappingMadeFolders(const std::string& pattern,
                                                                     const std::filesystem::path& target);

// Host-clock readings (seconds) taken just before and just after a command.
struct HostTimeBracket {
    double before = 0;
    double after = 0;
};

// Runs xdotool with the arguments on the display of $DISPLAY (the test fails when it fails) and
// returns host-clock readings taken around it.
HostTimeBracket runXdotool(std::vector<std::string> arguments);

// The repository's source folder and the build folder (set by CTest; the current folder otherwise).
std::filesystem::path sourceDir();
std::filesystem::path binaryDir();

// The LV2 test bundles the plugins module builds (for LV2_PATH).
std::filesystem::path testPluginBundles();

// Width and height of a JPEG from its first start-of-frame marker; {0, 0} when it is none or has none.
std::pair<int, int> jpegSize(const std::vector<uint8_t>& jpeg);

// Runs `ffmpeg -hide_banner -loglevel error -nostdin -y <args...> <output>`; the test fails (and this
// returns an empty path) when ffmpeg does.
std::filesystem::path runFfmpeg(const std::vector<std::string>& args, const std::filesystem::path& output);

struct ClipOptions {
    int width = 64;
    int height = 48;
    std::string rate = "30";  // an ffmpeg rate text: "30", "30000/1001"
    double seconds = 1.0;
    std::string videoCodec = "libx264";     // "libx264", "libx265", "prores_ks", "mpeg4", ...
    std::vector<std::string> videoOptions;  // extra output options, e.g. {"-bf", "2", "-g", "30"}
    bool audio = false;                     // adds a 440 Hz sine track
    std::string audioCodec = "aac";
    std::string source = "testsrc2";  // lavfi video source name
};

// Options for a quick H.264 clip (the encoder's fastest preset) with extra output options.
ClipOptions quickClip(int width, int height, double seconds, std::string rate = "30",
                      std::vector<std::string> extra = {});

// A short test-pattern clip; the container follows the file's extension.
std::filesystem::path makeClip(const std::filesystem::path& output, const ClipOptions& options = {});

// A sine tone (mono or stereo) in the format the extension names (.wav, .flac, .m4a, ...).
std::filesystem::path makeTone(const std::filesystem::path& output, double seconds = 1.0,
                               int sampleRate = 48000, int channels = 2, double frequency = 440.0,
                               const std::vector<std::string>& extraOptions = {});

// The pictures ffprobe reads from the movie's first video track; -1 when it cannot read them.
int videoFramesIn(const std::filesystem::path& movie);

// Where ffprobe says a file starts on its streams' clock and how long it lasts from there, in seconds
// (its format's start_time and duration); nothing when it cannot tell.
struct ProbedSpan {
    double start = 0;
    double duration = 0;
};
std::optional<ProbedSpan> probedSpan(const std::filesystem::path& file);
// When the first packet of a file's stream ("v:0", "a:0") is shown, on its streams' clock, in seconds
// as ffprobe reads it; nothing when it cannot tell.
std::optional<double> firstPacketTime(const std::filesystem::path& file, const std::string& stream);

// The processors this process may run on (its affinity mask), in increasing order.
std::vector<int> allowedProcessors();

// The threads this process has, as the kernel lists them.
size_t threadsOfThisProcess();

// Expects `body` to return true in a process of its own (a death test of the "threadsafe" style,
// which starts the test program again), pinned to the first `processors` of the allowed processors
// before `body` runs, so that whatever sizes itself by them on first use does so there. What `body`
// writes on standard error shows when it fails. Nothing is run where fewer processors are allowed.
void expectTrueOnProcessors(size_t processors, const std::function<bool()>& body);

// The most heap memory held at once while `work` runs, on any thread, over what was held when it
// began, in bytes; nothing when `work` returns false. For work that streams: the sanitizers keep
// freed blocks resident a while (AddressSanitizer's quarantine), so the resident peak grows with
// the bytes that pass through, however few are held at once. Under AddressSanitizer every block
// allocated and freed is counted through the allocator's hooks (blocks in its quarantine count as
// freed); elsewhere the bytes the C library's allocator has handed out are read every millisecond,
// which misses no block held for longer.
std::optional<size_t> peakHeapGrowth(const std::function<bool()>& work);

// The bytes of every heap block allocated while `work` runs, on any thread, freed or not: what a
// reader copies and copies again shows here however little it holds at once. Nothing when `work`
// returns false, and nothing where the allocator does not tell (only AddressSanitizer's does, so
// `work` does not run then).
std::optional<size_t> heapAllocatedDuring(const std::function<bool()>& work);

}  // namespace kiv::testsupport
