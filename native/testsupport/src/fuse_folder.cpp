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
    "elif [ \"$kind\" = bindfs ]; then\n"
    "  bindfs \"$source\" \"$disk\" </dev/null >/dev/null 2>&1 || exit 125\n"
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

namespace {

struct KindNeeds {
    const char* name;
    std::string check;  // run by `sh -c`: succeeds where what the kind needs is there
    const char* what;
};

KindNeeds needsOf(FuseFolder::Kind kind) {
    switch (kind) {
        case FuseFolder::Kind::sshfs:
            return {"sshfs", "command -v sshfs && test -x " + std::string(kSftpServer),
                    "sshfs with sftp-server"};
        case FuseFolder::Kind::bindfs:
            return {"bindfs", "command -v bindfs", "bindfs"};
        case FuseFolder::Kind::fusefat:
            break;
    }
    return {"fusefat", "command -v fusefat && command -v mkfs.vfat", "fusefat with mkfs.vfat"};
}

}  // namespace

FuseFolder::FuseFolder(Kind kind) : kind_(kind), folder_(dir_.file("mounted")) {
    const KindNeeds needs = needsOf(kind);
    const std::string name = needs.name;
    if (::geteuid() != 0 || !succeeded({"unshare", "-m", "true"})) {
        unavailable_ = "a " + name + " folder of the test's own needs mount namespaces (root)";
        return;
    }
    if (!fs::exists("/dev/fuse") || !succeeded({"sh", "-c", needs.check})) {
        unavailable_ = "a " + name + " folder of the test's own needs FUSE (/dev/fuse) and " + needs.what;
        return;
    }
    fs::create_directory(folder_);
    if (kind != Kind::fusefat) {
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
    const fs::path mounted = kind_ == Kind::fusefat ? dir_.file("disk.fat") : source_;
    return {"unshare",          "-m", "sh", "-c", kMountFuseAndRun, "sh", mounted.string(), folder_.string(),
            needsOf(kind_).name};
}

ProgramRun FuseFolder::run(const std::vector<std::string>& argv) const {
    std::vector<std::string> words = launcher();
    words.insert(words.end(), argv.begin(), argv.end());
    return runProgram(words);
}

}  // namespace kiv::testsupport
