// KIVCutout run as the host runs it: a child process with arguments, its two output streams read
// whole, its exit status checked. Subject lifting uses the deterministic segmenter.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kiv/foundation/base64.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/testsupport/fuse_folder.hpp"
#include "kiv/testsupport/iso_boxes.hpp"
#include "kiv/testsupport/ntfs_disk.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "synthetic_bundles.hpp"

namespace kiv::cutout {
namespace {

namespace fs = std::filesystem;
namespace ts = kiv::testsupport;
using Environment = std::vector<std::pair<std::string, std::string>>;

const Environment kDeterministic{{"KIV_TEST_SEGMENTER", "deterministic"}};
const std::string kUsage =
    "Usage: KIVCutout bake INPUT OUTPUT_DIR | estimate INPUT | capabilities INPUT | validate INPUT | render "
    "INPUT OUTPUT";

using ts::ProgramRun;

ProgramRun runProgram(const std::string& program, std::vector<std::string> arguments,
                      Environment environment = {}, std::optional<fs::path> folder = std::nullopt) {
    arguments.insert(arguments.begin(), program);
    return ts::runProgram(arguments, std::move(environment), std::move(folder));
}

ProgramRun cutout(std::vector<std::string> arguments, Environment environment = kDeterministic) {
    return runProgram(KIV_CUTOUT_PROGRAM, std::move(arguments), std::move(environment));
}

struct Clip {
    ts::TempDir dir;
    fs::path movie;
};

const Clip& clip() {
    static const std::unique_ptr<Clip> kMade = [] {
        auto c = std::make_unique<Clip>();
        c->movie = ts::makeClip(c->dir.file("in.mov"), ts::quickClip(96, 64, 0.4));
        return c;
    }();
    return *kMade;
}

// The keys of the top level of a pretty-printed object, in printed order.
std::vector<std::string> topLevelKeys(const std::string& text) {
    std::vector<std::string> keys;
    size_t at = 0;
    while ((at = text.find("\n  \"", at)) != std::string::npos) {
        at += 4;
        keys.push_back(text.substr(at, text.find('"', at) - at));
    }
    return keys;
}

TEST(CutoutProgram, RefusalsEndInOneErrorLine) {
    struct Case {
        std::vector<std::string> arguments;
        Environment environment;
        std::string out;
        std::string err;
    };
    const std::string in = clip().movie.string();
    const std::vector<Case> cases{
        {{}, {}, "", "KIVCutout: " + kUsage + "\n"},
        {{"bake", "x.mov", "Out", "--bogus", "1"},
         {},
         "{\"type\":\"error\",\"message\":\"Unknown option: --bogus\"}\n",
         "KIVCutout: Unknown option: --bogus\n"},
        {{"render", "x.mov", "out.mov", "--bogus", "1"}, {}, "", "KIVCutout: Unknown option: --bogus\n"},
        {{"bake"},
         {},
         "{\"type\":\"error\",\"message\":\"An input movie is required.\"}\n",
         "KIVCutout: An input movie is required.\n"},
        {{"validate", "missing.mov"},
         {{"KIV_TEST_NO_COMPUTE_DEVICE", "1"}},
         "",
         "KIVCutout: Metal is unavailable.\n"},
        {{"render", in, "never.mov", "--model", "rvm"},
         kDeterministic,
         "",
         "KIVCutout: KIVCutout does not include the rvm masker.\n"},
        {{"capabilities", in},
         {{"KIV_TEST_SEGMENTER", "deterministic"}, {"KIV_TEST_ALPHA_ENCODER", "refuse"}},
         "",
         "KIVCutout: Hardware HEVC-with-alpha encoder creation failed with OSStatus -12902.\n"},
        {{"capabilities", in},
         {{"KIV_TEST_SEGMENTER", "deterministic"}, {"KIV_TEST_ALPHA_ENCODER", "no-hardware"}},
         "",
         "KIVCutout: The HEVC-with-alpha encoder did not report hardware acceleration.\n"},
        {{"capabilities", in},
         {{"KIV_TEST_SEGMENTER", "deterministic"}, {"KIV_TEST_NO_COMPUTE_DEVICE", "1"}},
         "",
         "KIVCutout: Metal is unavailable.\n"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = cutout(c.arguments, c.environment);
        SCOPED_TRACE(c.arguments.empty() ? "(no arguments)" : c.arguments.front());
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

// Outputs are never replaced: a FIFO where the movie or the folder should go is refused and stays.
TEST(CutoutProgram, AnOutputThatIsAFifoIsRefusedAndLeftAsItIs) {
    ts::TempDir dir;
    const fs::path movie = dir.file("out.mov");
    const fs::path folder = dir.file("Out");
    for (const fs::path& fifo : {movie, folder}) ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const ProgramRun render = cutout({"render", clip().movie.string(), movie.string()});
    EXPECT_EQ(render.code, 1);
    EXPECT_EQ(render.out, "");
    EXPECT_EQ(render.err, "KIVCutout: Refusing to replace existing output: " + movie.string() + "\n");
    const ProgramRun bake = cutout({"bake", clip().movie.string(), folder.string()});
    const std::string refusal = "Refusing to replace existing output directory: " + folder.string();
    EXPECT_EQ(bake.code, 1);
    ASSERT_EQ(std::count(bake.out.begin(), bake.out.end(), '\n'), 1) << bake.out;
    EXPECT_EQ(nlohmann::json::parse(bake.out), nlohmann::json({{"type", "error"}, {"message", refusal}}));
    EXPECT_EQ(bake.err, "KIVCutout: " + refusal + "\n");
    for (const fs::path& fifo : {movie, folder}) EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo))) << fifo;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// A movie whose name its folder would not take is refused for that, before any frame, and nothing is
// left; it is not said to exist.
TEST(CutoutProgram, AMovieNameLongerThanItsFolderTakesIsRefusedBeforeAnyFrame) {
    ts::TempDir dir;
    const fs::path movie = dir.file(std::string(252, 'O') + ".mov");
    const ProgramRun render = cutout({"render", clip().movie.string(), movie.string()});
    EXPECT_EQ(render.code, 1);
    EXPECT_EQ(render.out, "");
    EXPECT_EQ(render.err, "KIVCutout: The output file \"" + movie.string() +
                              "\" has a name longer than its folder allows (255 bytes).\n");
    EXPECT_EQ(fs::directory_iterator(dir.path()), fs::directory_iterator());
}

// On a file system without renameat2's flags and hard links (network shares and cloud folders
// mounted through FUSE) a render and a bake reach their names, and what is already there is still
// refused and left as it was, even an empty folder where the bake's folder would go.
TEST(CutoutProgram, OutputsReachAFileSystemWithoutRenameFlagsOrLinks) {
    ts::TempDir dir;
    Environment environment = ts::withoutRenameFlagsOrLinks();
    environment.insert(environment.end(), kDeterministic.begin(), kDeterministic.end());
    const ProgramRun render =
        cutout({"render", clip().movie.string(), dir.file("out.mov").string()}, environment);
    ASSERT_EQ(render.code, 0) << render.err;
    EXPECT_EQ(nlohmann::json::parse(render.out)["frames"], 12);
    const ProgramRun bake = cutout({"bake", clip().movie.string(), dir.file("Out").string()}, environment);
    ASSERT_EQ(bake.code, 0) << bake.err;
    EXPECT_NE(bake.out.find("{\"type\":\"done\""), std::string::npos) << bake.out;
    EXPECT_EQ(ts::videoFramesIn(dir.file("Out") / "in.cutout.mov"), 12);
    EXPECT_EQ(nlohmann::json::parse(std::ifstream(dir.file("Out") / "in.bgremove.json"))["output"]["frames"],
              12);

    ASSERT_EQ(::mkfifo(dir.file("fifo.mov").c_str(), 0600), 0);
    fs::create_directory(dir.file("Empty"));
    const ProgramRun refusedRender =
        cutout({"render", clip().movie.string(), dir.file("fifo.mov").string()}, environment);
    EXPECT_EQ(refusedRender.err,
              "KIVCutout: Refusing to replace existing output: " + dir.file("fifo.mov").string() + "\n");
    const ProgramRun refusedBake =
        cutout({"bake", clip().movie.string(), dir.file("Empty").string()}, environment);
    EXPECT_EQ(refusedBake.err, "KIVCutout: Refusing to replace existing output directory: " +
                                   dir.file("Empty").string() + "\n");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir.file("fifo.mov"))));
    EXPECT_TRUE(fs::is_empty(dir.file("Empty")));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Empty", "Out", "fifo.mov", "out.mov"}));
}

// NTFS through ntfs-3g, which has neither renameat2's flags nor hard links: a bake whose OUTPUT_DIR
// has a long name (240 characters: ntfs-3g's own name for a folder it moves aside to rename another
// over it would be cut short) and a render over nothing leave only their outputs on the disk, a disk
// of the test's own that only the program's mount namespace sees.
TEST(CutoutProgram, ABakeWithALongNameOnNtfsLeavesOnlyItsFolder) {
    const ts::NtfsDisk disk;
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    const std::string name(240, 'O');
    std::vector<std::string> words = disk.launcher();
    words.insert(words.end(),
                 {KIV_CUTOUT_PROGRAM, "bake", clip().movie.string(), (disk.folder() / name).string()});
    const ProgramRun bake = ts::runProgram(words, kDeterministic);
    ASSERT_EQ(bake.code, 0) << bake.err;
    const ProgramRun listed = disk.run({"ls", "-A", disk.folder().string(), (disk.folder() / name).string()});
    EXPECT_EQ(listed.out, disk.folder().string() + ":\n" + name + "\n\n" + (disk.folder() / name).string() +
                              ":\nin.bgremove.json\nin.cutout.mov\n")
        << listed.err;
}

// An NTFS partition from the mount table, mounted by root with ntfs-3g's defaults: every entry made
// there is root's (mode 0777), the staging folder too. Another user bakes onto it as onto a disk of
// its own, and so does one bake in a mount namespace without a usable /proc/self/fd: there the staging
// folder cannot be written through its descriptor, and is refused and removed again.
TEST(CutoutProgram, ABakeOntoAnNtfsDiskOfRootsByAnotherUserLeavesOnlyItsFolder) {
    const ts::NtfsDisk disk;
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    const fs::path out = disk.folder() / "B";
    std::vector<std::string> words = disk.launcher();
    const std::vector<std::string> another = ts::asAnotherUser();
    words.insert(words.end(), another.begin(), another.end());
    words.insert(words.end(), {KIV_CUTOUT_PROGRAM, "bake", clip().movie.string(), out.string()});
    const ProgramRun bake = ts::runProgram(words, kDeterministic);
    ASSERT_EQ(bake.code, 0) << bake.err;
    EXPECT_NE(bake.out.find("{\"type\":\"done\""), std::string::npos) << bake.out;
    const ProgramRun listed = disk.run({"ls", "-A", disk.folder().string(), out.string()});
    EXPECT_EQ(listed.out,
              disk.folder().string() + ":\nB\n\n" + out.string() + ":\nin.bgremove.json\nin.cutout.mov\n")
        << listed.err;

    // The program's own descriptors hidden under an empty folder: its shell's process id is the
    // program's.
    words = disk.launcher();
    words.insert(words.end(),
                 {"sh", "-c", "mount -t tmpfs kiv-test /proc/$$/fd && exec \"$@\"", "sh", KIV_CUTOUT_PROGRAM,
                  "bake", clip().movie.string(), (disk.folder() / "C").string()});
    const ProgramRun refused = ts::runProgram(words, kDeterministic);
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_EQ(refused.err, "KIVCutout: The folder \"" + (disk.folder() / "C").string() +
                               "\" could not be created: Operation not supported.\n");
    EXPECT_EQ(disk.run({"ls", "-A", disk.folder().string()}).out, "B\n");
}

// vfat through fusefat loses what a folder holds when the folder is renamed: a bake there is never
// "done" over an empty OUTPUT_DIR; it fails naming OUTPUT_DIR and leaves nothing on the disk.
TEST(CutoutProgram, ABakeWhoseFolderLosesItsFilesInTheMoveFailsNamingOutputDir) {
    const ts::FuseFolder disk(ts::FuseFolder::Kind::fusefat);
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    const fs::path out = disk.folder() / "B";
    std::vector<std::string> words = disk.launcher();
    words.insert(words.end(), {KIV_CUTOUT_PROGRAM, "bake", clip().movie.string(), out.string()});
    const ProgramRun bake = ts::runProgram(words, kDeterministic);
    EXPECT_EQ(bake.code, 1) << bake.out;
    EXPECT_EQ(bake.out.find("\"done\""), std::string::npos) << bake.out;
    EXPECT_EQ(bake.err,
              "KIVCutout: The folder \"" + out.string() +
                  "\" could not be created: its file system lost \"in.bgremove.json\" when the folder "
                  "was moved into place.\n");
    const ProgramRun listed = disk.run({"ls", "-A", disk.folder().string()});
    EXPECT_EQ(listed.out, "") << listed.err;
}

// A bake whose disk fills as it writes its manifest names the manifest in OUTPUT_DIR, where the host
// would look for it, not in the hidden staging folder it was being written in. The bake runs in a
// mount namespace of its own with a disk that holds the movie and nothing more: the movie's size
// comes from the same bake on a roomy disk.
TEST(CutoutProgram, ADiskThatFillsAtTheManifestIsToldOfTheManifestInOutputDir) {
    if (::geteuid() != 0 || runProgram("unshare", {"-m", "true"}).code != 0)
        GTEST_SKIP() << "this test needs to mount a disk of its own (as root)";
    ts::TempDir dir;
    const ProgramRun roomy = cutout({"bake", clip().movie.string(), dir.file("Roomy").string()});
    ASSERT_EQ(roomy.code, 0) << roomy.err;
    const uintmax_t movieBytes = fs::file_size(dir.file("Roomy") / "in.cutout.mov");
    const fs::path disk = dir.file("disk"), out = disk / "Out";
    fs::create_directory(disk);
    const std::string pages = std::to_string((movieBytes + 4095) / 4096 * 4) + "k";
    const ProgramRun full = runProgram(
        "unshare",
        {"-m", "sh", "-c", "mount -t tmpfs -o size=" + pages + " kiv-test \"$1\" && shift && exec \"$@\"",
         "sh", disk.string(), KIV_CUTOUT_PROGRAM, "bake", clip().movie.string(), out.string()},
        kDeterministic);
    const std::string failure = "The file \"" + (out / "in.bgremove.json").string() +
                                "\" could not be written: No space left on device.";
    EXPECT_EQ(full.code, 1);
    EXPECT_EQ(full.err, "KIVCutout: " + failure + "\n");
    ASSERT_TRUE(full.out.ends_with("\n")) << full.out;
    const size_t last = full.out.rfind('\n', full.out.size() - 2);
    EXPECT_EQ(nlohmann::json::parse(full.out.substr(last == std::string::npos ? 0 : last + 1)),
              nlohmann::json({{"type", "error"}, {"message", failure}}))
        << full.out;
}

// A disk with room for the staging folder and no further entry fails the bake as it makes its movie:
// the failure names the movie in OUTPUT_DIR, not in the hidden staging folder.
TEST(CutoutProgram, ADiskWithoutRoomForTheMovieIsToldOfTheMovieInOutputDir) {
    if (::geteuid() != 0 || runProgram("unshare", {"-m", "true"}).code != 0)
        GTEST_SKIP() << "this test needs to mount a disk of its own (as root)";
    ts::TempDir dir;
    const fs::path disk = dir.file("disk"), out = disk / "Out";
    fs::create_directory(disk);
    // Two entries: the disk's own folder and the staging folder.
    const ProgramRun full = runProgram(
        "unshare",
        {"-m", "sh", "-c", "mount -t tmpfs -o size=1m,nr_inodes=2 kiv-test \"$1\" && shift && exec \"$@\"",
         "sh", disk.string(), KIV_CUTOUT_PROGRAM, "bake", clip().movie.string(), out.string()},
        kDeterministic);
    EXPECT_EQ(full.code, 1);
    EXPECT_EQ(full.err, "KIVCutout: Could not create " + (out / "in.cutout.mov").string() +
                            ": No space left on device.\n");
}

TEST(CutoutProgram, RenderPrintsOneSortedReportAndTheMovieValidates) {
    ts::TempDir dir;
    const fs::path output = dir.file("out.mov");
    const ProgramRun run = cutout({"render", clip().movie.string(), output.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(run.out.starts_with("{\n") && run.out.ends_with("\n}\n")) << run.out;
    const auto report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["frames"], 12);
    EXPECT_EQ(report["output"], output.string());
    // Every "/" of a path is escaped in the printed text.
    EXPECT_NE(run.out.find("\"output\" : \"" + std::string("\\/")), std::string::npos);
    EXPECT_EQ(run.out.find(output.string()), std::string::npos);
    const std::vector<std::string> keys = topLevelKeys(run.out);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.size(), report.size());

    const ProgramRun validated = cutout({"validate", output.string()});
    ASSERT_EQ(validated.code, 0) << validated.err;
    const auto validation = nlohmann::json::parse(validated.out);
    EXPECT_EQ(validation["codec"], "ap4h");
    EXPECT_EQ(validation["containsAlpha"], true);
    EXPECT_EQ(validation["decodedFrameCount"], 12);
    EXPECT_EQ(validated.err, "");
}

TEST(CutoutProgram, CapabilitiesReportTheProbedHardware) {
    const ProgramRun run = cutout({"capabilities", clip().movie.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto evidence = nlohmann::json::parse(run.out);
    EXPECT_EQ(evidence["sourceCodec"], "avc1");
    EXPECT_EQ(evidence["decoderCapability"], true);
    EXPECT_EQ(evidence["decoderSessionUsingHardware"], true);
    EXPECT_EQ(evidence["alphaEncoderSessionUsingHardware"], true);
    EXPECT_EQ(evidence["metalDevice"], "CPU compute device");
    EXPECT_EQ(evidence["maskerComputeDevices"], nlohmann::json({{"segmentation", "CPU compute device"}}));
}

// Strokes whose payload is at least 200 KiB: more than one argument of a started program may hold.
std::string largeCorrections() {
    nlohmann::json strokes = nlohmann::json::array();
    std::string payload;
    while (payload.size() < 200 * 1024) {
        nlohmann::json points = nlohmann::json::array();
        for (int i = 0; i < 4000; ++i) points.push_back({{"x", 0.25 + i * 1e-5}, {"y", 0.75}});
        strokes.push_back({{"mode", "restore"}, {"radius", 0.05}, {"softness", 0.5}, {"points", points}});
        payload = foundation::base64Encode(strokes.dump(), foundation::Base64Alphabet::url, false);
    }
    return payload;
}

TEST(CutoutProgram, LargeCorrectionsTravelInAFile) {
    ts::TempDir dir;
    const std::string payload = largeCorrections();
    std::ofstream(dir.file("strokes.txt")) << payload;
    const ProgramRun run = cutout({"bake", clip().movie.string(), dir.file("Out").string(), "--corrections",
                                   "@" + dir.file("strokes.txt").string()});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("{\"type\":\"done\""), std::string::npos) << run.out;

    auto inline_ = foundation::spawnProcess({.argv = {KIV_CUTOUT_PROGRAM, "bake", clip().movie.string(),
                                                      dir.file("Inline").string(), "--corrections", payload},
                                             .stdoutMode = foundation::StdioMode::null,
                                             .stderrMode = foundation::StdioMode::null,
                                             .workingDirectory = std::nullopt,
                                             .extraEnvironment = {}});
    EXPECT_FALSE(inline_.ok());
}

// Another process that moves the bake's staging folder aside the moment it is made and puts a link to a
// folder of its own at its name: the bake fails naming its output, writes nothing into the other
// folder, and leaves no output, least of all the link.
TEST(CutoutProgram, ABakeWhoseStagingFolderIsSwappedForALinkWritesNothingThroughIt) {
    ts::TempDir dir;
    fs::create_directories(dir.file("victim"));
    std::ofstream(dir.file("victim") / "keep.txt") << "the victim's";
    fs::create_directories(dir.file("out"));
    Environment environment = ts::swappingMadeFolders(".*.staging", dir.file("victim"));
    environment.insert(environment.end(), kDeterministic.begin(), kDeterministic.end());
    const fs::path output = dir.file("out") / "B";
    const ProgramRun bake = cutout({"bake", clip().movie.string(), output.string()}, environment);
    EXPECT_EQ(bake.code, 1) << bake.out;
    EXPECT_EQ(bake.err, "KIVCutout: The folder \"" + output.string() +
                            "\" could not be created: another process replaced its staging folder.\n");
    EXPECT_EQ(bake.out.find("\"done\""), std::string::npos) << bake.out;
    EXPECT_FALSE(fs::exists(fs::symlink_status(output)));
    std::vector<std::string> victims;
    for (const auto& entry : fs::directory_iterator(dir.file("victim")))
        victims.push_back(entry.path().filename().string());
    EXPECT_EQ(victims, std::vector<std::string>{"keep.txt"});
    std::ifstream kept(dir.file("victim") / "keep.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the victim's");
}

TEST(CutoutProgram, ABakeWhoseReaderLeavesFailsAndLeavesNoStagingFolder) {
    ts::TempDir dir;
    const fs::path movie = ts::makeClip(dir.file("long.mov"), ts::quickClip(640, 360, 4.0));
    auto child = foundation::spawnProcess(
        {.argv = {KIV_CUTOUT_PROGRAM, "bake", movie.string(), dir.file("Out").string()},
         .stdinMode = foundation::StdioMode::null,
         .stdoutMode = foundation::StdioMode::pipe,
         .stderrMode = foundation::StdioMode::pipe,
         .workingDirectory = std::nullopt,
         .extraEnvironment = kDeterministic});
    ASSERT_TRUE(child.ok());
    std::string first;
    char c = 0;
    while (::read(child->stdoutPipe().get(), &c, 1) == 1 && c != '\n') first += c;
    EXPECT_TRUE(first.starts_with("{\"type\":\"start\"")) << first;
    child->stdoutPipe().reset();
    std::string err;
    char chunk[4096];
    for (ssize_t n; (n = ::read(child->stderrPipe().get(), chunk, sizeof chunk)) > 0;)
        err.append(chunk, size_t(n));
    const foundation::ExitStatus status = child->wait();
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 1);
    EXPECT_TRUE(err.starts_with("KIVCutout: The progress line could not be written: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "long.mov") << "left behind: " << entry.path();
}

// The same movie whose sample description claims 65535 x 65535 pictures.
fs::path oversizedCopy(const fs::path& movie, const fs::path& output) {
    std::ifstream in(movie, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t entry = bytes.find("avc1");
    bytes.replace(entry + 28, 4, "\xff\xff\xff\xff");
    std::ofstream(output, std::ios::binary) << bytes;
    return output;
}

TEST(CutoutProgram, DamagedPicturesLeaveStandardErrorToTheProgram) {
    ts::TempDir dir;
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        int code;
        std::string err;
    };
    // Damage near the end of the first picture, which the decoder conceals, and damage to its
    // slice header, which leaves nothing to decode.
    const fs::path larger = ts::makeClip(dir.file("larger.mov"), ts::quickClip(320, 240, 0.4));
    const fs::path concealed = ts::damagedPictureCopy(larger, dir.file("concealed.mov"), -300, 4);
    const fs::path broken = ts::damagedPictureCopy(clip().movie, dir.file("broken.mov"), 1, 4);
    const fs::path huge = oversizedCopy(clip().movie, dir.file("huge.mov"));
    const std::vector<Case> cases{
        {"concealed damage",
         {"render", concealed.string(), dir.file("concealed.cutout.mov").string()},
         0,
         ""},
        {"broken picture",
         {"render", broken.string(), dir.file("broken.cutout.mov").string()},
         1,
         "KIVCutout: Hardware video decode failed with OSStatus -12909.\n"},
        {"impossible size",
         {"capabilities", huge.string()},
         1,
         "KIVCutout: Hardware decoder creation failed with OSStatus -12911.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = cutout(c.arguments);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.err, c.err);
    }
}

// A source whose time table is damaged (every sample lasting 2^32 - 1 ticks, as a crafted or broken
// file claims) is refused as a source without timed samples before anything is written, rather
// than blamed on the movie writer.
TEST(CutoutProgram, ASourceWithDamagedTimingIsRefusedAsSuch) {
    ts::TempDir dir;
    std::vector<uint8_t> bytes = ts::readFileBytes(clip().movie);
    const auto stts = ts::findBoxPayload(bytes, {"moov", "trak", "mdia", "minf", "stbl", "stts"});
    ASSERT_TRUE(stts);
    for (uint32_t entry = 0; entry < ts::getU32(bytes, *stts + 4); ++entry)
        ts::putU32(bytes, *stts + 8 + 8 * entry + 4, 0xFFFFFFFF);
    const fs::path damaged = dir.file("damaged.mov");
    ts::writeFileBytes(damaged, bytes);
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    // The bake reads the source's metadata first, as the estimate does.
    const std::string noFrames = "KIVCutout: The input contains no timed video frames.\n";
    const std::vector<Case> cases{
        {{"render", damaged.string(), dir.file("out.mov").string()},
         "KIVCutout: The input contains no timed video samples.\n"},
        {{"bake", damaged.string(), dir.file("Out").string()}, noFrames},
        {{"estimate", damaged.string()}, noFrames},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const ProgramRun run = cutout(c.arguments);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err, c.err);
    }
    // Nothing was begun: no movie, no staging folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A source whose time table is damaged part-way (its fifth sample lasting 2^32 - 1 ticks, which puts
// every frame after it out of reach) is cut out only up to the damage: a command that would run on
// past it is refused, naming the time up to which the source can be cut out, and makes nothing.
TEST(CutoutProgram, ACommandThatRunsOnPastDamagedTimingIsRefusedNamingTheDamage) {
    ts::TempDir dir;
    std::vector<uint8_t> bytes = ts::readFileBytes(clip().movie);
    const std::vector<std::string> sttsPath{"moov", "trak", "mdia", "minf", "stbl", "stts"};
    const auto stts = ts::findBoxPayload(bytes, sttsPath);
    ASSERT_TRUE(stts);
    ASSERT_EQ(ts::getU32(bytes, *stts + 4), 1u) << "one entry: every sample lasts as long";
    const uint32_t count = ts::getU32(bytes, *stts + 8), delta = ts::getU32(bytes, *stts + 12);
    ASSERT_EQ(count, 12u);
    std::vector<uint8_t> entries;
    ts::appendU32(entries, 0);  // version and flags
    ts::appendU32(entries, 3);
    for (const auto& [samples, duration] : {std::pair{4u, delta}, {1u, 0xFFFFFFFFu}, {count - 5, delta}}) {
        ts::appendU32(entries, samples);
        ts::appendU32(entries, duration);
    }
    ts::replaceBoxPayload(bytes, sttsPath, entries);
    const fs::path damaged = dir.file("damaged.mov");
    ts::writeFileBytes(damaged, bytes);

    // Four frames of 1/30 s come before the damage.
    const std::string refusal =
        "KIVCutout: The input's time table is damaged after 0.133 seconds: the video from there on cannot "
        "be cut out.\n";
    struct Case {
        std::vector<std::string> arguments;
        std::optional<int64_t> frames;  // the answer's; none: refused
    };
    const std::vector<Case> cases{
        {{"estimate", damaged.string()}, {}},
        {{"estimate", damaged.string(), "--from", "0.05", "--to", "0.2"}, {}},
        {{"estimate", damaged.string(), "--to", "0.133"}, 4},
        {{"render", damaged.string(), dir.file("all.mov").string()}, {}},
        {{"render", damaged.string(), dir.file("four.mov").string(), "--frames", "4"}, 4},
        {{"bake", damaged.string(), dir.file("Out").string()}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front() + " " + std::to_string(c.arguments.size()));
        const ProgramRun run = cutout(c.arguments);
        if (!c.frames) {
            EXPECT_EQ(run.code, 1);
            EXPECT_EQ(run.err, refusal);
            continue;
        }
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(nlohmann::json::parse(run.out)["frames"], *c.frames);
    }
    // Only the movie of the four frames was made: no other movie, no staging folder.
    std::vector<std::string> entriesLeft;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        entriesLeft.push_back(entry.path().filename());
    std::sort(entriesLeft.begin(), entriesLeft.end());
    EXPECT_EQ(entriesLeft, (std::vector<std::string>{"damaged.mov", "four.mov"}));
}

TEST(CutoutProgram, CorrectionsComeOnlyFromARegularFileWithinTheLimit) {
    ts::TempDir dir;
    const fs::path fifo = dir.file("strokes.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path large = dir.file("large.txt");
    std::ofstream(large) << std::string(16 * 1024 * 1024 + 1, 'A');
    struct Case {
        std::string file;
        std::string message;
    };
    const std::vector<Case> cases{
        // Nothing ever writes into the pipe, and the device never ends.
        {fifo.string(), "The corrections file is not a regular file: " + fifo.string() + "."},
        {"/dev/zero", "The corrections file is not a regular file: /dev/zero."},
        {large.string(), "The corrections file is larger than 16 MiB: " + large.string() + "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A command that waits or reads for ever is cut off, and fails the case.
        const ProgramRun run =
            runProgram("timeout",
                       {"-s", "KILL", "120", KIV_CUTOUT_PROGRAM, "bake", clip().movie.string(),
                        dir.file("Out").string(), "--corrections", "@" + c.file},
                       kDeterministic);
        EXPECT_EQ(run.code, 1);
        std::string escaped = c.message;  // as the progress line writes it, "/" as "\/"
        for (size_t at = 0; (at = escaped.find('/', at)) != std::string::npos; at += 2)
            escaped.insert(at, "\\");
        EXPECT_EQ(run.out, "{\"type\":\"error\",\"message\":\"" + escaped + "\"}\n");
        EXPECT_EQ(run.err, "KIVCutout: " + c.message + "\n");
    }
    EXPECT_FALSE(fs::exists(dir.file("Out")));
}

// Reads one line of the child's standard output; empty at its end.
std::string readLine(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// A bake ended by a signal while its movie is open leaves nothing of itself: no staging folder, and
// on a disk through FUSE (ntfs-3g, sshfs, bindfs), which keeps a file removed while open under a
// hidden name of its own, nothing hidden either. Each disk is listed once the program has ended.
TEST(CutoutProgram, ASignalEndsABakeWithoutItsStagingFolder) {
    ts::TempDir dir;
    const fs::path movie = ts::makeClip(dir.file("long.mov"), ts::quickClip(640, 360, 10.0));
    const ts::NtfsDisk ntfs;
    const ts::FuseFolder sshfs(ts::FuseFolder::Kind::sshfs);
    const ts::FuseFolder bindfs(ts::FuseFolder::Kind::bindfs);
    struct Disk {
        std::string name;
        std::string unavailable;
        std::vector<std::string> launcher;  // the words before the program's
        fs::path folder;                    // as the program sees it
        std::function<std::string()> left;  // what is left there, one name a line
    };
    const auto listed = [](const fs::path& folder) {
        std::string names;
        for (const auto& entry : fs::directory_iterator(folder))
            names += entry.path().filename().string() + "\n";
        return names;
    };
    fs::create_directory(dir.file("local"));
    const std::vector<Disk> disks{
        {"local", "", {}, dir.file("local"), [&] { return listed(dir.file("local")); }},
        {"ntfs-3g", ntfs.unavailable(), ntfs.launcher(), ntfs.folder(),
         [&] {
             return ntfs.run({"ls", "-A", ntfs.folder().string()}).out;
         }},
        {"sshfs", sshfs.unavailable(), sshfs.launcher(), sshfs.folder(),
         [&] { return listed(sshfs.source()); }},
        {"bindfs", bindfs.unavailable(), bindfs.launcher(), bindfs.folder(),
         [&] { return listed(bindfs.source()); }},
    };
    std::string missing;
    for (const Disk& disk : disks) {
        if (!disk.unavailable.empty()) {
            missing += (missing.empty() ? "" : "; ") + disk.unavailable;
            continue;
        }
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            SCOPED_TRACE(disk.name + ", " + ::strsignal(signal));
            std::vector<std::string> argv = disk.launcher;
            argv.insert(argv.end(),
                        {KIV_CUTOUT_PROGRAM, "bake", movie.string(), (disk.folder / "Out").string()});
            auto child = foundation::spawnProcess({.argv = argv,
                                                   .stdinMode = foundation::StdioMode::null,
                                                   .stdoutMode = foundation::StdioMode::pipe,
                                                   .stderrMode = foundation::StdioMode::null,
                                                   .workingDirectory = std::nullopt,
                                                   .extraEnvironment = kDeterministic});
            ASSERT_TRUE(child.ok());
            // The first progress line: the staging folder holds a movie that has begun, open.
            std::string line;
            do {
                line = readLine(child->stdoutPipe().get());
            } while (!line.empty() && !line.starts_with("{\"type\":\"progress\""));
            ASSERT_FALSE(line.empty()) << "the bake ended before its first frame";
            // The launcher's shell has become the program: the signal reaches the bake itself.
            child->kill(signal);
            const foundation::ExitStatus status = child->wait();
            EXPECT_FALSE(status.exited);
            EXPECT_EQ(status.signal, signal);
            EXPECT_EQ(disk.left(), "");
        }
    }
    if (!missing.empty()) GTEST_SKIP() << "not run on every disk: " << missing;
}

// The presentation times of a movie's video frames as ffprobe reads them, in order.
std::vector<std::string> frameTimes(const fs::path& movie) {
    const ProgramRun run = ts::runProgram({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                           "frame=pts_time", "-of", "default=nw=1:nk=1", movie.string()});
    std::vector<std::string> times;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) times.push_back(line);
    return times;
}

TEST(CutoutProgram, AClipCutByCopyingSamplesBakesWithItsOwnTimes) {
    ts::TempDir dir;
    // Copying the samples of the first second drops the pictures that the last kept one refers
    // back to, so the last picture comes after a gap.
    const fs::path whole =
        ts::makeClip(dir.file("whole.mov"), ts::quickClip(96, 64, 2.0, "30", {"-bf", "2"}));
    const fs::path cut = ts::runFfmpeg({"-i", whole.string(), "-t", "1", "-c", "copy"}, dir.file("cut.mov"));
    const std::vector<std::string> times = frameTimes(cut);
    ASSERT_GE(times.size(), 2u);
    ASSERT_GT(std::stod(times.back()) - std::stod(times[times.size() - 2]), 1.5 / 30) << "no gap to test";

    const ProgramRun run = cutout({"bake", cut.string(), dir.file("Out").string()});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(frameTimes(dir.file("Out") / "cut.cutout.mov"), times);
}

TEST(CutoutProgram, ALinkToTheProgramFindsTheModelsBesideTheLink) {
    ts::TempDir dir;
    fs::create_directories(dir.file("bin") / "models");
    fs::create_symlink(fs::canonical(KIV_CUTOUT_PROGRAM), dir.file("bin") / "KIVCutout");
    fs::copy(ml::testing::syntheticBundles() / "models" / "birefnet-lite.mlmodelc",
             dir.file("bin") / "models" / "birefnet-lite.mlmodelc", fs::copy_options::recursive);
    const ProgramRun run = runProgram((dir.file("bin") / "KIVCutout").string(),
                                      {"render", clip().movie.string(), dir.file("out.mov").string(),
                                       "--model", "birefnet-lite", "--frames", "2"},
                                      {}, dir.path());
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out)["frames"], 2);
}

}  // namespace
}  // namespace kiv::cutout
