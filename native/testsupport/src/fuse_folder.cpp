#include "kiv/testsupport/fuse_folder.hpp"

#include <unistd.h>

#include <fstream>

namespace kiv::testsupport {

namespace fs = std::filesystem;

namespace {

bool succeeded(const std::vector<std::string>& argv) {
    return runProgram(argv).code == 0;
}

constexpr uintmax_t kFatImageBytes = 16u << 20;
constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

// Run by `sh -c` with what is mounted, the mount folder, the kind and the program's words. sshfs
// speaks to sftp-server over a pipe pair (its passive mode) and stays in the background; fusefat
// goes there itself, holding the image's lock, which keeps a second mount of it waiting. The mount is
// awaited, and let go (lazily: the program may still hold it) once the program, which takes the
// shell's process, has gone. No daemon keeps the program's output streams.
constexpr const char* kMountFuseAndRun =
    "source=$1 disk=$2 kind=$3\n"
    "shift 3\n"
    "if [ \"$kind\" = sshfs ]; then\n"
    "  pipe=$(mktemp -u) && mkfifo \"$pipe\" || exit 125\n"
    "  (/usr/lib/openssh/sftp-server <\"$pipe\" | sshfs -f -o passive \"localhost:$source\" \"$disk\" "
    ">\"$pipe\") </dev/null >/dev/null 2>&1 &\n"
    "else\n"
    "  exec 9<\"$source\" && flock 9 && fusefat -o rw+ \"$source\" \"$disk\" </dev/null >/dev/null 2>&1 || "
    "exit 125\n"
    "fi\n"
    "tries=0\n"
    "until findmnt -M \"$disk\" >/dev/null; do\n"
    "  tries=$((tries + 1)); [ $tries -gt 600 ] && exit 125\n"
    "  sleep 0.05\n"
    "done\n"
    "[ -n \"$pipe\" ] && rm -f \"$pipe\"\n"
    "(while kill -0 $$; do sleep 0.1; done; umount -l \"$disk\") </dev/null >/dev/null 2>&1 &\n"
    "exec \"$@\"\n";

}  // namespace

FuseFolder::FuseFolder(Kind kind) : kind_(kind), folder_(dir_.file("mounted")) {
    const std::string name = kind == Kind::sshfs ? "sshfs" : "fusefat";
    if (::geteuid() != 0 || !succeeded({"unshare", "-m", "true"})) {
        unavailable_ = "a " + name + " folder of the test's own needs mount namespaces (root)";
        return;
    }
    const std::string needed = kind == Kind::sshfs ? "command -v sshfs && test -x " + std::string(kSftpServer)
                                                   : "command -v fusefat && command -v mkfs.vfat";
    if (!fs::exists("/dev/fuse") || !succeeded({"sh", "-c", needed})) {
        unavailable_ = "a " + name + " folder of the test's own needs FUSE (/dev/fuse) and " +
                       (kind == Kind::sshfs ? "sshfs with sftp-server" : "fusefat with mkfs.vfat");
        return;
    }
    fs::create_directory(folder_);
    if (kind == Kind::sshfs) {
        source_ = dir_.file("source");
        fs::create_directory(source_);
    } else {
        const fs::path image = dir_.file("disk.fat");
        std::ofstream(image).close();
        fs::resize_file(image, kFatImageBytes);
        if (!succeeded({"mkfs.vfat", image.string()})) {
            unavailable_ = "the FAT image could not be made";
            return;
        }
    }
    if (run({"findmnt", "-n", "-o", "FSTYPE", "-M", folder_.string()}).code != 0)
        unavailable_ = "the " + name + " folder could not be mounted";
}

std::vector<std::string> FuseFolder::launcher() const {
    const fs::path mounted = kind_ == Kind::sshfs ? source_ : dir_.file("disk.fat");
    return {"unshare",
            "-m",
            "sh",
            "-c",
            kMountFuseAndRun,
            "sh",
            mounted.string(),
            folder_.string(),
            kind_ == Kind::sshfs ? "sshfs" : "fusefat"};
}

ProgramRun FuseFolder::run(const std::vector<std::string>& argv) const {
    std::vector<std::string> words = launcher();
    words.insert(words.end(), argv.begin(), argv.end());
    return runProgram(words);
}

}  // namespace kiv::testsupport
