#include "kiv/testsupport/ntfs_disk.hpp"

#include <unistd.h>

#include <fstream>
#include <utility>

#include "kiv/foundation/process.hpp"

namespace kiv::testsupport {

namespace fs = std::filesystem;

namespace {

// 16 MiB: the smallest image mkntfs makes comfortably, sparse until written.
constexpr uintmax_t kImageBytes = 16u << 20;

// Run by `sh -c` with the image, the mount folder, ntfs-3g's options (none where empty) and the
// program's words. The image's lock, held
// by every process of the namespace (the FUSE daemon included), keeps a second mount waiting until
// the first has ended. A watcher lets the disk go (lazily: the program may still hold it) once the
// program, which takes the shell's process, has gone. Neither the daemon nor the watcher keeps the
// program's output streams, whose end its caller waits for before it waits for the program.
constexpr const char* kMountAndRun =
    "exec 9<\"$1\" && flock 9 && ntfs-3g ${3:+-o \"$3\"} \"$1\" \"$2\" </dev/null >/dev/null 2>&1 || exit "
    "125\n"
    "disk=$2\n"
    "shift 3\n"
    "(while kill -0 $$; do sleep 0.1; done; umount -l \"$disk\") </dev/null >/dev/null 2>&1 &\n"
    "exec \"$@\"\n";

bool succeeds(const std::vector<std::string>& argv) {
    auto run = foundation::runProcess(argv);
    return run.ok() && run->status.success();
}

}  // namespace

std::string cjkName(size_t characters) {
    std::string name;
    for (size_t i = 0; i < characters; ++i) name += "\xE6\xBC\xA2";  // U+6F22
    return name;
}

std::vector<std::string> asAnotherUser() {
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

NtfsDisk::NtfsDisk(std::string options)
    : image_(dir_.file("disk.ntfs")), folder_(dir_.file("disk")), options_(std::move(options)) {
    if (::geteuid() != 0 || !succeeds({"unshare", "-m", "true"})) {
        unavailable_ = "an NTFS disk of the test's own needs mount namespaces (root)";
        return;
    }
    if (!fs::exists("/dev/fuse") || !succeeds({"sh", "-c", "command -v mkntfs && command -v ntfs-3g"})) {
        unavailable_ = "an NTFS disk of the test's own needs FUSE (/dev/fuse) and ntfs-3g";
        return;
    }
    fs::create_directory(folder_);
    std::ofstream(image_).close();
    fs::resize_file(image_, kImageBytes);
    if (!succeeds({"mkntfs", "-F", "-q", "-f", image_.string()}) ||
        run({"findmnt", "-n", "-o", "FSTYPE", "-M", folder_.string()}).code != 0)
        unavailable_ = "the NTFS image could not be made and mounted";
}

std::vector<std::string> NtfsDisk::launcher() const {
    return {"unshare", "-m", "sh", "-c", kMountAndRun, "sh", image_.string(), folder_.string(), options_};
}

ProgramRun NtfsDisk::run(const std::vector<std::string>& argv) const {
    std::vector<std::string> words = launcher();
    words.insert(words.end(), argv.begin(), argv.end());
    return runProgram(words);
}

}  // namespace kiv::testsupport
