#include "kiv/foundation/held_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "folder_entries.hpp"

namespace fs = std::filesystem;

namespace kiv::foundation {

namespace {

// The names a folder open at `fd` holds, but "." and "..".
std::vector<std::string> namesIn(int fd) {
    return detail::entryNamesAt(fd, ".");
}

void removeEntriesOf(int fd) {
    for (const std::string& name : namesIn(fd)) {
        struct stat info {};
        if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            const UniqueFd inner(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (inner) removeEntriesOf(inner.get());
            ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(fd, name.c_str(), 0);
        }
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
    if (!namesIn(held.fd_.get()).empty()) return refuse(EEXIST);
    // The path through the descriptor must reach this folder, or writers given it would write
    // elsewhere (a system without /proc).
    struct stat reached {};
    if (::stat(held.inside().c_str(), &reached) != 0 || !held.is(reached)) return refuse(ENOTSUP);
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
    if (atItsName()) ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
}

}  // namespace kiv::foundation
