#include "kiv/foundation/held_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "folder_entries.hpp"

namespace fs = std::filesystem;

namespace kiv::foundation {

namespace {

// How long, at most, a file system through FUSE is given to take in the closes of files removed
// while open: rounds of a wait each.
constexpr int kFuseCloseRounds = 200;
constexpr long kFuseCloseWait = 10'000'000;  // nanoseconds

// The prefix of the names under which a file system through FUSE keeps a file removed while it is
// still open, until its last descriptor is closed; it then removes the file itself.
constexpr std::string_view kFuseHidden = ".fuse_hidden";

bool isFuseHidden(const char* name) {
    return std::string_view(name).substr(0, kFuseHidden.size()) == kFuseHidden;
}

// Whether the folder open at `fd` holds nothing, or could not be read.
bool isEmpty(int fd) {
    bool any = false;
    return detail::forEachEntryAt(fd, ".", [&](const char*) { any = true; }) && !any;
}

// Whether the folder open at `fd` holds nothing but what FUSE keeps of removed files.
bool holdsOnlyFuseHidden(int fd) {
    bool any = false, others = false;
    const bool listed = detail::forEachEntryAt(fd, ".", [&](const char* name) {
        any = true;
        others = others || !isFuseHidden(name);
    });
    return listed && any && !others;
}

// Takes nothing from the heap (it runs where memory has run out, and from destructors): the listing
// is read again after a pass that removed anything, as removals while it is read may hide entries
// from it. What FUSE keeps of a file still open is renamed, not removed, by each removal: it counts
// as nothing removed, or the passes would never end.
void removeEntriesOf(int fd) {
    for (bool removed = true; removed;) {
        removed = false;
        detail::forEachEntryAt(fd, ".", [&](const char* name) {
            struct stat info {};
            if (::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
            if (S_ISDIR(info.st_mode)) {
                const UniqueFd inner(::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (inner) removeEntriesOf(inner.get());
                removed = ::unlinkat(fd, name, AT_REMOVEDIR) == 0 || removed;
            } else {
                removed = (::unlinkat(fd, name, 0) == 0 && !isFuseHidden(name)) || removed;
            }
        });
    }
}

}  // namespace

Expected<HeldFolder, int> HeldFolder::make(const fs::path& path, mode_t mode) {
    return hold(path, mode, false);
}

Expected<HeldFolder, int> HeldFolder::makeOrTakeEmpty(const fs::path& path, mode_t mode) {
    return hold(path, mode, true);
}

Expected<HeldFolder, int> HeldFolder::hold(const fs::path& path, mode_t mode, bool takeEmpty) {
    HeldFolder held;
    held.path_ = path;
    held.name_ = path.filename().string();
    const fs::path parent = path.parent_path();
    held.parent_.reset(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!held.parent_) return errno;
    const int parentFd = held.parent_.get();
    const bool madeHere = ::mkdirat(parentFd, held.name_.c_str(), mode) == 0;
    if (!madeHere && (errno != EEXIST || !takeEmpty)) return errno;
    // From here on the name may hold anything another process put there: only what is opened here,
    // without following a link, and then checked, is written into. The folder is known by what its
    // file system keeps of it (device and inode), never by its owner: on a disk whose new entries
    // belong to another user (a shared partition, a share mounted with a fixed owner) the folder made
    // here is that user's. What was there before, and a folder that holds anything, is only not taken
    // (EEXIST); another entry that took the place of the folder made here fails the writer (ESTALE).
    // Where the folder made here went away and nothing took its name, that is said (ENOENT).
    const auto replaced = [&](int error) { return !madeHere ? EEXIST : error == ENOENT ? ENOENT : ESTALE; };
    // A folder made here and refused is taken away where it is still at its name and empty.
    const auto refuse = [&](int error) {
        if (madeHere && held.atItsName()) ::unlinkat(parentFd, held.name_.c_str(), AT_REMOVEDIR);
        return error;
    };
    held.fd_.reset(::openat(parentFd, held.name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!held.fd_) return errno == ENOTDIR || errno == ELOOP || errno == ENOENT ? replaced(errno) : errno;
    struct stat made {};
    if (::fstat(held.fd_.get(), &made) != 0) return errno;
    held.device_ = made.st_dev;
    held.inode_ = made.st_ino;
    struct stat named {};
    if (::fstatat(parentFd, held.name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return replaced(errno);
    if (!held.is(named)) return replaced(EEXIST);
    if (!isEmpty(held.fd_.get())) return refuse(EEXIST);
    // The path through the descriptor must reach this folder, or writers given it would write
    // elsewhere (a system without /proc). Out of memory here, the folder made goes again.
    struct stat reached {};
    try {
        if (::stat(held.inside().c_str(), &reached) != 0 || !held.is(reached)) return refuse(ENOTSUP);
    } catch (const std::bad_alloc&) {
        refuse(0);
        throw;
    }
    return held;
}

fs::path HeldFolder::inside() const {
    return "/proc/self/fd/" + std::to_string(fd_.get());
}

std::string HeldFolder::shown(std::string text) const {
    const std::string through = inside().string();
    const std::string name = path_.string();
    for (size_t at = text.find(through); at != std::string::npos; at = text.find(through, at)) {
        const size_t end = at + through.size();
        // "/proc/self/fd/1" is not the start of "/proc/self/fd/12".
        if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            at = end;
            continue;
        }
        text.replace(at, through.size(), name);
        at += name.size();
    }
    return text;
}

fs::path HeldFolder::shown(const fs::path& insidePath) const {
    return shown(insidePath.string());
}

bool HeldFolder::is(const struct stat& st) const {
    return fd_ && st.st_dev == device_ && st.st_ino == inode_;
}

bool HeldFolder::atItsName() const {
    struct stat named {};
    return parent_ && ::fstatat(parent_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && is(named);
}

Expected<UniqueFd, int> HeldFolder::createFile(const fs::path& name, mode_t mode) const {
    UniqueFd file(::openat(fd_.get(), name.c_str(),
                           O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
    if (!file) return errno;
    return file;
}

void HeldFolder::removeWithContents() const {
    if (!fd_) return;
    removeEntriesOf(fd_.get());
    // Only the folder held: whatever took its name meanwhile stays. A folder put there between the
    // look and the removal is removed only where it is empty.
    if (!atItsName() || ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR) == 0 || errno != ENOTEMPTY)
        return;
    // A file system through FUSE (ntfs-3g, exfat-fuse, sshfs, bindfs) keeps a file removed while a
    // descriptor of it was open as ".fuse_hidden…", and removes that itself once it has heard of the
    // last close; that news travels apart from the removal (a close is answered before the file
    // system has taken it in), so it may come after. What is left is removed again (a name whose
    // close has been taken in goes for good) until the folder can go, or until FUSE keeps something
    // for longer than a close takes to reach it: a descriptor another process holds.
    for (int round = 0; round < kFuseCloseRounds && holdsOnlyFuseHidden(fd_.get()); ++round) {
        const timespec pause{0, kFuseCloseWait};
        ::nanosleep(&pause, nullptr);
        removeEntriesOf(fd_.get());
        if (!atItsName() || ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR) == 0 || errno != ENOTEMPTY)
            return;
    }
}

void HeldFolder::closeFilesInside() const {
    if (!fd_) return;
    std::vector<std::pair<dev_t, ino_t>> files;
    detail::forEachEntryAt(fd_.get(), ".", [&](const char* name) {
        struct stat info {};
        if (::fstatat(fd_.get(), name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            files.emplace_back(info.st_dev, info.st_ino);
    });
    if (files.empty()) return;
    // Each descriptor is given /dev/null in its place rather than closed, so that its number is never
    // free for another open while its owner still uses it; where even that cannot be opened (no
    // descriptor free), it is closed.
    const UniqueFd nothing(::open("/dev/null", O_RDWR | O_CLOEXEC));
    for (const std::string& entry : detail::entryNamesAt(AT_FDCWD, "/proc/self/fd")) {
        const int fd = std::atoi(entry.c_str());
        struct stat info {};
        if (fd == nothing.get() || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
            std::find(files.begin(), files.end(), std::pair{info.st_dev, info.st_ino}) == files.end())
            continue;
        if (!nothing || ::dup3(nothing.get(), fd, O_CLOEXEC) < 0) ::close(fd);
    }
}

}  // namespace kiv::foundation
