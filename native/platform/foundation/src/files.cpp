#include "kiv/foundation/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "folder_entries.hpp"
#include "kiv/foundation/identity.hpp"
#include "posix_error.hpp"

namespace fs = std::filesystem;

namespace kiv::foundation {

namespace {

using detail::errnoText;

std::mutex hookMutex;
AtomicWriteHook beforeRenameHook;
FileMoveTestHooks moveHooks;
NameLimitTestHooks nameHooks;
std::function<bool(const fs::path&)> leavesCopiesHook;

FileMoveTestHooks currentMoveHooks() {
    std::lock_guard lock(hookMutex);
    return moveHooks;
}

NameLimitTestHooks currentNameHooks() {
    std::lock_guard lock(hookMutex);
    return nameHooks;
}

Error fileError(const fs::path& path, const char* what, int error) {
    return Error{"The file \"" + path.string() + "\" could not be " + what + ": " + errnoText(error) + "."};
}

Error moveError(const fs::path& target, int error) {
    return Error{"Could not move the finished file to " + target.string() + ": " + errnoText(error)};
}

Error notRegularError(const fs::path& target, std::string_view description, mode_t mode) {
    const std::string named = "The " + std::string(description) + " \"" + target.string() + "\"";
    if (S_ISLNK(mode)) return Error{named + " is a symbolic link, not a regular file."};
    return Error{named + " is not a regular file."};
}

// Where a writer's entries are: the folder a descriptor holds, names in it being plain names; or,
// with AT_FDCWD, paths as given, whatever folder their names lead to at each call. `shown` is the
// held folder's path in messages and test hooks.
struct Place {
    int fd = AT_FDCWD;
    fs::path shown;

    fs::path show(const fs::path& name) const { return fd == AT_FDCWD ? name : shown / name; }
    // The folder itself, for a call that opens it.
    fs::path folderOf(const fs::path& name) const {
        if (fd != AT_FDCWD) return ".";
        return name.has_parent_path() ? name.parent_path() : fs::path(".");
    }
};

// 0, or the errno of the failed call.
int renameWithFlags(const Place& place, const fs::path& from, const fs::path& to, unsigned flags) {
    if (const auto hooks = currentMoveHooks(); hooks.renameWithFlag) {
        if (const int error = hooks.renameWithFlag()) return error;
    }
    if (::renameat2(place.fd, from.c_str(), place.fd, to.c_str(), flags) == 0) return 0;
    return errno;
}

// Where the tests change the folder between the last look at a target and the move.
void lookedAt(const fs::path& target) {
    if (const auto hooks = currentMoveHooks(); hooks.afterLastLook) hooks.afterLastLook(target);
}

// 0, or the errno of the failed call.
int linkEntry(const Place& place, const fs::path& from, const fs::path& to) {
    if (const auto hooks = currentMoveHooks(); hooks.link) {
        if (const int error = hooks.link(place.show(to))) return error;
    }
    return ::linkat(place.fd, from.c_str(), place.fd, to.c_str(), 0) == 0 ? 0 : errno;
}

// What a file system answers that has not got renameat2's flags.
bool lacksRenameFlags(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// What a file system answers that has no hard links (and any file system for a folder).
bool lacksLinks(int error) {
    return error == EPERM || error == EMLINK || error == EXDEV || error == EINVAL || error == ENOSYS ||
           error == EOPNOTSUPP;
}

// What a move answers when the entry it moved into place was not the file the writer made: another
// process took the partial file's name just before the move. Shown as the partial file being gone.
constexpr int kNotTheMadeFile = -1;

int shownErrno(int error) {
    return error == kNotTheMadeFile ? ENOENT : error;
}

// Whether the entry at `name` is the regular file `made` describes, itself and not a link to it.
bool holds(const Place& place, const fs::path& name, const struct stat& made) {
    struct stat info {};
    return ::fstatat(place.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
           info.st_dev == made.st_dev && info.st_ino == made.st_ino;
}

// Whether the entry at `name` is a regular file with the size and modification time of `made`: a
// second name of that file, as a file system that numbers each name apart shows it (sshfs shows no
// count of names either).
bool sameFileSeen(const Place& place, const fs::path& name, const struct stat& made) {
    struct stat info {};
    return ::fstatat(place.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
           info.st_size == made.st_size && info.st_mtim.tv_sec == made.st_mtim.tv_sec &&
           info.st_mtim.tv_nsec == made.st_mtim.tv_nsec;
}

// Removes the entry at `name` where it is a symbolic link: one another process put in the way, never
// one the writer made.
void removeLink(const Place& place, const fs::path& name) {
    struct stat info {};
    if (::fstatat(place.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        ::unlinkat(place.fd, name.c_str(), 0);
}

int moveWhereNothingIs(const Place& place, const fs::path& from, const fs::path& to,
                       const struct stat* made = nullptr);

// Moves the folder `from` to `to`, where nothing was at the last look, on a file system without the
// rename that refuses an entry: `to` is made, which refuses any entry, even an empty folder that
// appeared since the look (a rename would replace it), and what `from` holds is moved into it, each
// entry whole and where nothing is (moveWhereNothingIs). No folder is renamed over the one made:
// some file systems (ntfs-3g) do that by moving the folder there aside under its own name made
// longer, which they cut short for a long name and leave behind. On failure what was moved goes back
// and `to` goes again. 0, or the errno.
int moveFolderInto(const fs::path& from, const fs::path& to, mode_t mode) {
    if (::mkdir(to.c_str(), 0700) != 0) return errno;
    std::vector<fs::path> names;
    std::error_code listed;
    for (fs::directory_iterator it(from, listed), end; !listed && it != end; it.increment(listed))
        names.push_back(it->path().filename());
    int error = listed.value();
    size_t moved = 0;
    while (error == 0 && moved < names.size()) {
        error = moveWhereNothingIs(Place{}, from / names[moved], to / names[moved]);
        if (error == 0) ++moved;
    }
    if (error != 0) {
        // Back into the mover's own hidden folder, at the names they left there.
        for (size_t i = 0; i < moved; ++i) (void)::rename((to / names[i]).c_str(), (from / names[i]).c_str());
        ::rmdir(to.c_str());
        return error;
    }
    (void)::chmod(to.c_str(), mode & 07777);
    ::rmdir(from.c_str());
    return 0;
}

// Moves `from` to `to` where nothing is: 0, EEXIST when an entry is there, or the errno of the failed
// call. A file system without the flag that refuses an existing entry is given a hard link, which
// refuses one too; one without links either (network shares and cloud folders mounted through FUSE;
// and a folder is never linked) a plain rename once a fresh look finds nothing there, which is as
// close to the rename as such a file system lets the look come. An entry that appears after the look
// and refuses the rename (a folder refuses a file: EISDIR) is there as if it had been at the look.
// With `made`, the entry that took the name must be that file: no look at `from` is one step with
// the move, so another process may have put a link there in between. Such an entry goes back to
// `from` where it can, else a link is removed, and the move answers kNotTheMadeFile. Some file
// systems number a new link apart from its source (sshfs and other FUSE mounts that number their
// entries by path): where the link is not known as the file made but `from` still is, and the link
// shows that file's size and times, the link is the move, and `from` goes; a link that shows
// otherwise goes again, and the file is moved as where there are no links.
int moveWhereNothingIs(const Place& place, const fs::path& from, const fs::path& to,
                       const struct stat* made) {
    const auto checked = [&](bool renamed) {
        if (!made || holds(place, to, *made)) return 0;
        if (!renamed || renameWithFlags(place, to, from, RENAME_NOREPLACE) != 0) {
            if (renamed)
                removeLink(place, to);
            else if (struct stat info{}; ::fstatat(place.fd, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                                         !S_ISDIR(info.st_mode))
                ::unlinkat(place.fd, to.c_str(), 0);  // a second name of another's entry, or of ours
        }
        return kNotTheMadeFile;
    };
    int error = renameWithFlags(place, from, to, RENAME_NOREPLACE);
    if (error == 0) return checked(true);
    if (!lacksRenameFlags(error)) return error;
    error = linkEntry(place, from, to);
    if (error == 0) {
        // A link numbered apart from its source is kept where the source is still the file made and
        // the link shows that file's size and times: no look-then-rename window is opened for it.
        if (made && !holds(place, to, *made) && holds(place, from, *made) && sameFileSeen(place, to, *made)) {
            ::unlinkat(place.fd, from.c_str(), 0);
            return 0;
        }
        if (checked(false) == 0) {
            ::unlinkat(place.fd, from.c_str(), 0);
            return 0;
        }
        // A link that shows something else while the source is still the file made (attributes
        // the file system has not brought up to date) is gone again: moved as where there are none.
        if (!holds(place, from, *made)) return kNotTheMadeFile;
        error = ENOTSUP;
    }
    if (!lacksLinks(error)) return error;
    struct stat info {};
    if (::fstatat(place.fd, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    lookedAt(place.show(to));
    if (::fstatat(place.fd, from.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
        return moveFolderInto(place.show(from), place.show(to), info.st_mode);
    if (::renameat(place.fd, from.c_str(), place.fd, to.c_str()) == 0) {
        if (!made || holds(place, to, *made)) return 0;
        removeLink(place, to);
        return kNotTheMadeFile;
    }
    error = errno;
    return ::fstatat(place.fd, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? EEXIST : error;
}

Status writeAll(int fd, const uint8_t* data, size_t size, const fs::path& path) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return fileError(path, "written", errno);
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return {};
}

// Makes the rename itself durable; a folder that refuses fsync (some network file systems) is no error.
void syncFolder(const Place& place, const fs::path& name) {
    UniqueFd fd(::openat(place.fd, place.folderOf(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

// Writes the bytes to a new file, syncs and closes it; failures name `shown`.
Status writeWhole(UniqueFd fd, std::span<const uint8_t> bytes, const fs::path& shown) {
    if (auto written = writeAll(fd.get(), bytes.data(), bytes.size(), shown); !written.ok()) return written;
    // Without fsync before the rename a crash may leave the new name on empty contents.
    if (::fsync(fd.get()) != 0) return fileError(shown, "synced", errno);
    if (::close(fd.release()) != 0) return fileError(shown, "closed", errno);
    return {};
}

// The name limit where a folder states none: the one of the file systems we write to.
constexpr size_t kCommonNameLimit = 255;
constexpr std::string_view kPartialKind = ".partial";
constexpr std::string_view kStagingKind = ".staging";
constexpr const char* kStagingReplaced = "another process replaced its staging folder.";

// The folder, or where it is not made yet, the nearest folder above it that is: the one a new folder
// would be made on.
fs::path nearestExistingFolder(fs::path folder) {
    for (;;) {
        const fs::path shown = folder.empty() ? fs::path(".") : folder;
        struct stat info {};
        if (::stat(shown.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR) ||
            !folder.has_relative_path())
            return shown;
        folder = folder.parent_path();
    }
}

// The longest name, in bytes, that the folder's file system states it takes. Some take more (NTFS
// and exFAT count UTF-16 units), and some through FUSE take less.
// `held`, where not AT_FDCWD, is the folder's descriptor.
size_t statedNameLimit(const fs::path& folder, int held = AT_FDCWD) {
    if (const auto hooks = currentNameHooks(); hooks.statedLimit) return hooks.statedLimit(folder);
    const long limit = held == AT_FDCWD ? ::pathconf(nearestExistingFolder(folder).c_str(), _PC_NAME_MAX)
                                        : ::fpathconf(held, _PC_NAME_MAX);
    return limit > 0 ? size_t(limit) : kCommonNameLimit;
}

// The test hooks' refusal where their folder takes no name as long as the path's, else 0.
int refusedByTestLimit(const fs::path& path) {
    const auto hooks = currentNameHooks();
    if (!hooks.takenLimit) return 0;
    return path.filename().native().size() > hooks.takenLimit(path.parent_path()) ? hooks.refusal : 0;
}

// The calls by which the folder is asked about a name: 0, or the errno of the failed call.
int lookUp(const fs::path& path) {
    if (const int refused = refusedByTestLimit(path)) return refused;
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? 0 : errno;
}

// Makes a new file, open for reading and writing: writers may read back what they wrote. `path` is
// as shown, its last component the name made in a held folder.
int createFile(const fs::path& path, UniqueFd& fd, const Place& place = {}) {
    if (const int refused = refusedByTestLimit(path)) return refused;
    const fs::path name = place.fd == AT_FDCWD ? path : path.filename();
    fd.reset(::openat(place.fd, name.c_str(), O_CREAT | O_EXCL | O_CLOEXEC | O_RDWR | O_NOCTTY | O_NOFOLLOW,
                      0644));
    return fd ? 0 : errno;
}

// A hidden folder made to ask its file system about names without making anything at a name that
// may be watched or held: "<folder>/.<tag>.namecheck", removed again with what was made in it. A
// folder where nothing can be made (no permission, a read-only disk) gives none.
class NameProbe {
  public:
    explicit NameProbe(const fs::path& folder) {
        // A name another process holds already is drawn again.
        for (int attempt = 0; attempt < 16; ++attempt) {
            const fs::path path = folder / ("." + makeUuid().substr(0, 8) + ".namecheck");
            if (::mkdir(path.c_str(), 0700) != 0) {
                if (errno == EEXIST) continue;
                return;
            }
            inside_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (inside_)
                path_ = path;
            else
                ::rmdir(path.c_str());
            return;
        }
    }
    ~NameProbe() {
        if (!path_.empty()) ::rmdir(path_.c_str());
    }
    NameProbe(const NameProbe&) = delete;
    NameProbe& operator=(const NameProbe&) = delete;

    bool made() const { return inside_.valid(); }

    // 0 where the folder takes a file named as `asked`'s last component, else the errno of its
    // refusal. The file is made in the probe and removed at once.
    int tryName(const fs::path& asked) const {
        if (const int refused = refusedByTestLimit(asked)) return refused;
        const std::string name = asked.filename().native();
        UniqueFd file(::openat(inside_.get(), name.c_str(),
                               O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) return errno;
        file.reset();
        ::unlinkat(inside_.get(), name.c_str(), 0);
        return 0;
    }

  private:
    fs::path path_;
    UniqueFd inside_;
};

// The longest name of single-byte characters that the probe's folder takes, below `refused` bytes:
// what a folder that takes less than its file system states takes in fact.
size_t longestNameTaken(const NameProbe& probe, const fs::path& folder, size_t refused) {
    size_t taken = 0;
    while (refused - taken > 1) {
        const size_t length = taken + (refused - taken) / 2;
        const int error = probe.tryName(folder / std::string(length, 'n'));
        if (error == 0)
            taken = length;
        else if (error == ENAMETOOLONG)
            refused = length;
        else
            return 0;
    }
    return taken;
}

// What the target's folder answers for its name: 0 where it takes it, else the errno of its refusal
// and, for a name refused as too long, the longest it takes in bytes. The name is tried in a probe
// beside the target (or in the nearest folder that exists, where the target's is not made yet), and
// counts as refused where a short plain name is taken there; where no probe can be made there, the
// name is looked up instead, and refused only as too long.
struct NameAnswer {
    int refusal = 0;
    size_t limit = 0;
};

NameAnswer askFolderAbout(const fs::path& target) {
    const fs::path name = target.filename();
    if (name.empty() || name == "." || name == "..") return {};
    const fs::path folder = target.parent_path();
    const size_t stated = statedNameLimit(folder);
    const fs::path existing = nearestExistingFolder(folder);
    const NameProbe probe(existing);
    if (!probe.made()) {
        if (lookUp(existing / name) != ENAMETOOLONG) return {};
        return {ENAMETOOLONG, stated};
    }
    const int refusal = probe.tryName(target);
    if (refusal == 0) return {};
    // What a short plain name meets too is the disk's (no room left, no inode), not the name's: the
    // writer meets it in turn and says so.
    if (probe.tryName(folder / "n") != 0) return {};
    if (refusal != ENAMETOOLONG) return {refusal, stated};
    // A name within the stated limit refused as too long: the folder takes less than it states.
    const size_t length = name.native().size();
    const size_t taken = length <= stated ? longestNameTaken(probe, folder, length) : 0;
    return {refusal, taken > 0 ? taken : stated};
}

// The one form of every hidden entry beside a target: "." + base + "." + tag + kind + extension.
struct HiddenName {
    std::string base;
    std::string tag;
    std::string_view kind;
    std::string extension;

    size_t fixedLength() const { return 2 + tag.size() + kind.size(); }

    // The name within `limit` bytes, or its fixed parts alone where they take more: the base is
    // shortened at a character boundary, so the name stays UTF-8, and takes in the extension where
    // both cannot be kept. Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // "." + std::string.
    std::string within(size_t limit) const {
        std::string stem = base, ending = extension;
        const size_t fixed = fixedLength();
        if (fixed + ending.size() >= limit) {
            stem += ending;
            ending.clear();
        }
        const size_t room = limit > fixed + ending.size() ? limit - fixed - ending.size() : 0;
        if (stem.size() > room) {
            size_t cut = room;
            while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
            stem.resize(cut);
        }
        std::string name(1, '.');
        name.append(stem).append(1, '.').append(tag).append(kind).append(ending);
        return name;
    }
};

// The limits a hidden name is made within, in the order tried: the one the folder states, then, for
// a file system that takes less than it states, each a quarter shorter than the name before, down to
// the fixed parts alone.
std::vector<size_t> limitsToTry(const HiddenName& form, size_t stated) {
    std::vector<size_t> limits{stated};
    for (size_t length = form.within(stated).size(); length > form.fixedLength();) {
        limits.push_back(length * 3 / 4);
        length = form.within(limits.back()).size();
    }
    return limits;
}

// Makes a hidden entry in `folder` with `make` (0, or the errno of its call) under the longest of the
// names limitsToTry gives that the folder does not refuse as too long. The last name tried, with 0 or
// the errno of making it.
std::pair<fs::path, int> makeHidden(const fs::path& folder, const HiddenName& form,
                                    const std::function<int(const fs::path&)>& make, int held = AT_FDCWD) {
    fs::path path;
    int error = 0;
    for (const size_t limit : limitsToTry(form, statedNameLimit(folder, held))) {
        path = folder / form.within(limit);
        error = make(path);
        if (error != ENAMETOOLONG) break;
    }
    return {std::move(path), error};
}

// A partial file's name: the target's stem and its last extension, which stays last (a name ending
// in a bare full stop has none).
HiddenName partialName(const fs::path& target, std::string tag) {
    std::string extension = target.extension().string();
    std::string stem = target.stem().string();
    if (extension == ".") {
        stem += extension;
        extension.clear();
    }
    return {std::move(stem), std::move(tag), kPartialKind, std::move(extension)};
}

// A hidden partial file made beside a target, open for writing; or, with `error` set, the last name
// tried.
struct MadePartialFile {
    fs::path path;
    UniqueFd fd;
    int error = 0;
};

// `target` is as shown; in a held folder, the file is made there under the last component of the
// path given.
MadePartialFile makePartialFile(const fs::path& target, const Place& place = {}) {
    MadePartialFile made;
    // A name another writer holds already is drawn again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // The tag tells one writer's partial file from another's.
        const HiddenName form = partialName(target, makeUuid().substr(0, 8));
        auto [path, error] = makeHidden(
            target.parent_path(), form,
            [&](const fs::path& name) { return createFile(name, made.fd, place); }, place.fd);
        made.path = std::move(path);
        made.error = error;
        if (error != EEXIST) break;
    }
    return made;
}

// Removes the regular files and links of `folder` (opened relative to `held`) whose names `matches`
// picks; anything else that shares the name (a folder, a FIFO, a device) was never a writer's and
// stays.
template <class Matches>
void removeFilesNamed(const fs::path& folder, Matches matches, int held = AT_FDCWD) {
    const UniqueFd opened(
        ::openat(held, folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) return;
    for (const std::string& name : detail::entryNamesAt(opened.get(), ".")) {
        if (!matches(name)) continue;
        struct stat info {};
        if (::fstatat(opened.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) ::unlinkat(opened.get(), name.c_str(), 0);
    }
}

// renameat2 within one folder with `flags`, as renameWithFlags: 0, or the errno of the failed call.
int renameInFolder(int folder, const std::string& from, const std::string& to, unsigned flags) {
    if (const auto hooks = currentMoveHooks(); hooks.renameWithFlag) {
        if (const int error = hooks.renameWithFlag()) return error;
    }
    return ::renameat2(folder, from.c_str(), folder, to.c_str(), flags) == 0 ? 0 : errno;
}

// Moves the folder `held` to `to`, beside it in the folder it was made in, where nothing is, and
// checks that what took the name is the folder held: 0; EEXIST where an entry is at `to`; ESTALE
// where the name `held` was made under holds something else, another process's (then nothing of
// ours is moved, and what was moved of theirs goes back, or, a link that cannot go back, is
// removed); or the errno of the failed call. On a file system without the rename that refuses an
// entry the folder is renamed once a last look finds nothing at `to`: a folder's rename refuses a
// file or a link there (ENOTDIR) and a folder that holds anything, and so an entry that appeared since
// the look is refused as at the look, but for an empty folder that appeared in the moment between,
// which is replaced. No folder is made at `to` and filled entry by entry (a kill would leave it half
// filled), and none is renamed over one made there first: some file systems (ntfs-3g) move a folder
// that is replaced aside under its own name made longer, which they cut short for a long name and
// leave behind.
int moveHeldFolder(const HeldFolder& held, const std::string& to) {
    const int parent = held.parentFd();
    const std::string& from = held.name();
    if (!held.atItsName()) return ESTALE;
    int error = renameInFolder(parent, from, to, RENAME_NOREPLACE);
    const bool withFlags = !lacksRenameFlags(error);
    if (!withFlags) {
        struct stat there {};
        if (::fstatat(parent, to.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
        if (errno != ENOENT) return errno;
        lookedAt(held.path().parent_path() / to);
        error = ::renameat(parent, from.c_str(), parent, to.c_str()) == 0 ? 0 : errno;
        if (error == ENOTDIR || error == ENOTEMPTY || error == EEXIST || error == EISDIR) return EEXIST;
    }
    if (error != 0) return error;
    struct stat moved {};
    if (::fstatat(parent, to.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? ESTALE : errno;
    if (held.is(moved)) return 0;
    // Another process's entry took the staging name between the look and the move, and so the
    // target: it goes back to where it was put, and a link that cannot is removed from the target.
    const bool returned = withFlags ? renameInFolder(parent, to, from, RENAME_NOREPLACE) == 0
                                    : ::renameat(parent, to.c_str(), parent, from.c_str()) == 0;
    if (!returned && S_ISLNK(moved.st_mode)) ::unlinkat(parent, to.c_str(), 0);
    return ESTALE;
}

// A regular file in a folder a writer made, and its size.
struct WrittenFile {
    std::string name;
    off_t size = 0;
};

// The regular files the folder open at `folder` holds, and their sizes, in the order of their names.
std::vector<WrittenFile> filesWritten(int folder) {
    std::vector<WrittenFile> files;
    for (std::string& name : detail::entryNamesAt(folder, ".")) {
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            files.push_back({std::move(name), info.st_size});
    }
    // In the order of their names, so that the first one lost is told the same way on every disk.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return files;
}

// What the folder at a moved staging folder's target holds of the files written into it.
struct MoveCheck {
    // The folder at the target, opened afresh and checked to be the one held; invalid where it could
    // not be (no descriptor free, no memory): then nothing is known of a loss.
    UniqueFd moved;
    // The first file written that a listing of it lacks, or holds at another size or as another kind
    // of entry; empty where it holds all of them, or where it could not be listed.
    std::string lost;
};

// Looks at the folder at `to`, beside `held` in its parent, for the files `written`. Its listing is
// read afresh from the file system: what a name looked up gives may come from what the system kept of
// the folder before the move. Only a listing that was read whole counts: a failure to open or read
// the folder (EMFILE, ENOMEM) says nothing of what the move did. Throws nothing.
MoveCheck checkMove(const HeldFolder& held, const std::string& to,
                    const std::vector<WrittenFile>& written) noexcept {
    MoveCheck check;
    check.moved.reset(::openat(held.parentFd(), to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!check.moved || ::fstat(check.moved.get(), &info) != 0 || !held.is(info)) {
        check.moved.reset();
        return check;
    }
    try {
        const std::optional<std::vector<std::string>> listed =
            detail::listedEntryNamesAt(check.moved.get(), ".");
        if (!listed) return check;
        for (const WrittenFile& file : written) {
            const bool listedThere = std::find(listed->begin(), listed->end(), file.name) != listed->end();
            if (listedThere &&
                ::fstatat(check.moved.get(), file.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) return check;  // a file that cannot be looked at now is not known lost
            } else if (listedThere && S_ISREG(info.st_mode) && info.st_size == file.size) {
                continue;
            }
            check.lost = file.name;
            return check;
        }
    } catch (const std::bad_alloc&) {
        check.lost.clear();
    }
    return check;
}

// Takes back a move that lost files: what is left of them and the folder, through the descriptor
// the check opened at the target (the folder held, at that name), and the folder where it is still
// there and then empty. Nothing else is removed.
void removeLostMove(const HeldFolder& held, const MoveCheck& check, const std::string& to,
                    const std::vector<WrittenFile>& written) {
    for (const WrittenFile& file : written) {
        struct stat info {};
        if (::fstatat(check.moved.get(), file.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode))
            ::unlinkat(check.moved.get(), file.name.c_str(), 0);
    }
    struct stat there {};
    if (::fstatat(held.parentFd(), to.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && held.is(there))
        ::unlinkat(held.parentFd(), to.c_str(), AT_REMOVEDIR);
}

struct StagingRegistry {
    std::mutex lock;
    std::vector<const HeldFolder*> live;
};

StagingRegistry& stagingRegistry() {
    // Never destroyed: a signal watcher may reach it while the process ends.
    static auto* const kRegistry = new StagingRegistry;
    return *kRegistry;
}

// The magic number statfs gives every file system through FUSE.
constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;

// Whether a plain rename over an existing file in the folder is known to misbehave: ntfs-3g moves the
// file there aside itself, under its own name made longer, which it cuts short for a long name and
// leaves behind, old contents and all. Told by what the folder is: one through FUSE that answers for
// NTFS's own attributes, as ntfs-3g does on a disk and on an image alike (its mount type says only
// "fuseblk" or "fuse", as other file systems through FUSE do).
bool plainRenameLeavesCopies(const Place& place, const fs::path& to) {
    std::function<bool(const fs::path&)> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = leavesCopiesHook;
    }
    if (hook) return hook(place.show(to));
    const UniqueFd folder(::openat(place.fd, place.folderOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct statfs kind {};
    return folder && ::fstatfs(folder.get(), &kind) == 0 && kind.f_type == kFuseMagic &&
           ::fgetxattr(folder.get(), "system.ntfs_attrib", nullptr, 0) >= 0;
}

// replaceRegularFile in `place`; with `made`, the file that takes the target's name must be that one.
Status replaceAt(const Place& place, const fs::path& from, const fs::path& target,
                 std::string_view description, const struct stat* made);

// A replace where the exchange rename is missing: one plain rename, so that the target's name holds
// a whole file, old or new, at every moment. Only where that rename is known to misbehave is the
// file there first moved aside under a short hidden name of the mover's own, and a kill between the
// two moves leaves the old file under that name alone. `retry` is set where the target changed since
// the look, for a fresh one.
Status replaceWithoutExchange(const Place& place, const fs::path& from, const fs::path& target,
                              std::string_view description, const struct stat* made, bool& retry) {
    const fs::path shown = place.show(target);
    const auto notMade = [&] {
        if (!made || holds(place, target, *made)) return false;
        removeLink(place, target);
        return true;
    };
    if (!plainRenameLeavesCopies(place, target)) {
        lookedAt(shown);
        if (::renameat(place.fd, from.c_str(), place.fd, target.c_str()) != 0) {
            const int error = errno;
            struct stat info {};
            if (::fstatat(place.fd, target.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                !S_ISREG(info.st_mode))
                return notRegularError(shown, description, info.st_mode);
            return moveError(shown, error);
        }
        if (notMade()) return moveError(shown, ENOENT);
        return {};
    }
    // The file looked at is held, so that what is moved aside is known to be it.
    const UniqueFd old(::openat(place.fd, target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat looked {};
    if (!old || ::fstat(old.get(), &looked) != 0) {
        if (errno == ENOENT) retry = true;
        return moveError(shown, errno);
    }
    if (!S_ISREG(looked.st_mode)) return notRegularError(shown, description, looked.st_mode);
    lookedAt(shown);
    const fs::path aside = target.parent_path() / ("." + makeUuid().substr(0, 8) + ".replaced");
    if (::renameat(place.fd, target.c_str(), place.fd, aside.c_str()) != 0) {
        if (errno == ENOENT) retry = true;  // it went since the look
        return moveError(shown, errno);
    }
    // What went aside changed since the look: it goes back where it was, and the target is looked at
    // afresh. A link put at the hidden name meanwhile is never moved to the target.
    const auto putBack = [&] {
        struct stat info {};
        if (::fstatat(place.fd, aside.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (S_ISLNK(info.st_mode))
            ::unlinkat(place.fd, aside.c_str(), 0);
        else
            (void)::renameat(place.fd, aside.c_str(), place.fd, target.c_str());
    };
    if (!holds(place, aside, looked)) {
        putBack();
        retry = true;
        return moveError(shown, EAGAIN);
    }
    if (::renameat(place.fd, from.c_str(), place.fd, target.c_str()) != 0) {
        const int error = errno;
        putBack();
        return moveError(shown, error);
    }
    if (notMade()) {
        putBack();
        return moveError(shown, ENOENT);
    }
    ::unlinkat(place.fd, aside.c_str(), 0);
    return {};
}

Status replaceAt(const Place& place, const fs::path& from, const fs::path& target,
                 std::string_view description, const struct stat* made) {
    const fs::path shown = place.show(target);
    // A target that changes kind between the look and the move is looked at again; one that keeps
    // changing is given up on.
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct stat info {};
        if (::fstatat(place.fd, target.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return moveError(shown, errno);
            const int error = moveWhereNothingIs(place, from, target, made);
            if (error == 0) return {};
            if (error == EEXIST) continue;
            return moveError(shown, shownErrno(error));
        }
        if (!S_ISREG(info.st_mode)) return notRegularError(shown, description, info.st_mode);

        // The regular file is exchanged, not replaced: whatever held the name at the moment of the
        // rename comes back at `from`, and only a regular file is removed there.
        const int exchanged = renameWithFlags(place, from, target, RENAME_EXCHANGE);
        if (exchanged == ENOENT) continue;
        if (lacksRenameFlags(exchanged)) {
            bool retry = false;
            auto replaced = replaceWithoutExchange(place, from, target, description, made, retry);
            if (retry) continue;
            return replaced;
        }
        if (exchanged != 0) return moveError(shown, exchanged);
        struct stat previous {};
        const bool changedKind = ::fstatat(place.fd, from.c_str(), &previous, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 !S_ISREG(previous.st_mode);
        // What took the target's name must be the file made: no look at `from` is one step with the
        // move, and a link put there in between would otherwise become the output.
        const bool notMade = made && !holds(place, target, *made);
        if (changedKind || notMade) {
            // Both go back where they were: the old file to the target, the other entry to `from`.
            if (renameWithFlags(place, from, target, RENAME_EXCHANGE) != 0)
                (void)::renameat(place.fd, from.c_str(), place.fd, target.c_str());
            // Another process that put a link at `from` again meanwhile has had it brought to the
            // target by the exchange back: a link there is never left as the output.
            if (!changedKind && !holds(place, target, previous)) removeLink(place, target);
            if (notMade) return moveError(shown, ENOENT);
            return notRegularError(shown, description, previous.st_mode);
        }
        ::unlinkat(place.fd, from.c_str(), 0);
        return {};
    }
    return moveError(shown, EAGAIN);
}

}  // namespace

Status checkNameFits(const fs::path& target, std::string_view description) {
    const NameAnswer answer = askFolderAbout(target);
    if (answer.refusal == 0) return {};
    const std::string named = "The " + std::string(description) + " \"" + target.string() + "\"";
    if (answer.refusal == ENAMETOOLONG)
        return Error{named + " has a name longer than its folder allows (" + std::to_string(answer.limit) +
                     " bytes)."};
    return Error{named + " has a name its folder refuses: " + errnoText(answer.refusal) + "."};
}

Status checkDestination(const fs::path& target, std::string_view description) {
    if (target.native().find('\0') != std::string::npos) {
        return Error{"The path of the " + std::string(description) +
                     " holds a NUL character, so it names no file."};
    }
    if (auto fits = checkNameFits(target, description); !fits) return fits;
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return {};
    return notRegularError(target, description, info.st_mode);
}

Status replaceRegularFile(const fs::path& from, const fs::path& target, std::string_view description) {
    return replaceAt(Place{}, from, target, description, nullptr);
}

void setAtomicWriteBeforeRenameHook(AtomicWriteHook hook) {
    std::lock_guard lock(hookMutex);
    beforeRenameHook = std::move(hook);
}

Status atomicWriteFile(const fs::path& target, std::span<const uint8_t> bytes, std::string_view description) {
    if (auto checked = checkDestination(target, description); !checked) return checked;
    HiddenPartialFile partial(target, std::string(description));
    MadeFile file = partial.file();
    // The hidden name means nothing to the caller: the failure names the file it asked for.
    if (!file) return fileError(target, "created", file.error());
    if (auto written = writeWhole(std::move(file.value()), bytes, target); !written.ok()) return written;
    AtomicWriteHook hook;
    {
        std::lock_guard lock(hookMutex);
        hook = beforeRenameHook;
    }
    if (hook) {
        if (auto status = hook(partial.path()); !status.ok()) return status;
    }
    return partial.commit();
}

Status atomicWriteFile(const fs::path& target, std::string_view bytes, std::string_view description) {
    return atomicWriteFile(target, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                           description);
}

void setFileMoveTestHooks(FileMoveTestHooks hooks) {
    std::lock_guard lock(hookMutex);
    moveHooks = std::move(hooks);
}

void setPlainRenameLeavesCopiesTestHook(std::function<bool(const fs::path& target)> hook) {
    std::lock_guard lock(hookMutex);
    leavesCopiesHook = std::move(hook);
}

void setNameLimitTestHooks(NameLimitTestHooks hooks) {
    std::lock_guard lock(hookMutex);
    nameHooks = std::move(hooks);
}

Status renameNoReplace(const fs::path& from, const fs::path& to) {
    // A regular file is held while it moves, so that what takes the name is checked to be that very
    // file: an entry another process put at `from` between the look and the move is not moved in.
    struct stat made {};
    const UniqueFd held(::open(from.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    const bool regular = held && ::fstat(held.get(), &made) == 0 && S_ISREG(made.st_mode);
    const int error = moveWhereNothingIs(Place{}, from, to, regular ? &made : nullptr);
    if (error == 0) return {};
    if (error == kNotTheMadeFile) return moveError(to, ENOENT);
    if (error == EEXIST) return Error{"The file \"" + to.string() + "\" already exists."};
    return Error{"The file \"" + from.string() + "\" could not be renamed to \"" + to.string() +
                 "\": " + errnoText(error) + "."};
}

Result<UniqueFd> createExclusive(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_CLOEXEC | O_WRONLY, 0644));
    if (!fd) {
        const int error = errno;
        Error result = error == EEXIST ? Error{"The file \"" + path.string() + "\" already exists."}
                                       : fileError(path, "created", error);
        errno = error;  // callers that retry on a taken name look at it
        return result;
    }
    return fd;
}

MadeFile openFileToWrite(const fs::path& path) {
    // Made here or not at all: whatever another process put at the name (a hard link to a file
    // elsewhere, a symbolic link, a FIFO) is neither opened nor followed, so never truncated or
    // written.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644));
    if (!fd) return errno;
    return fd;
}

Status copyFileInto(const fs::path& source, int fd, const fs::path& shown) {
    auto opened = openRegularFile(source);
    if (!opened) return opened.error();
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
        const ssize_t read = ::read(opened->get(), buffer.data(), buffer.size());
        if (read < 0) {
            if (errno == EINTR) continue;
            return fileError(source, "read", errno);
        }
        if (read == 0) break;
        if (auto written = writeAll(fd, buffer.data(), size_t(read), shown); !written) return written;
    }
    if (::fsync(fd) != 0) return fileError(shown, "synced", errno);
    return {};
}

Result<UniqueFd> openRegularFile(const fs::path& path, std::string_view description, FileNaming naming) {
    const std::string& text = path.native();
    const std::string shown = naming == FileNaming::fileName ? path.filename().string() : text;
    const std::string named = "The " + std::string(description) + " \"" + shown + "\"";
    if (text.find('\0') != std::string::npos) {
        return Error{"The path of the " + std::string(description) +
                     " holds a NUL character, so it names no file."};
    }
    UniqueFd fd(::open(text.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return Error{named + " could not be opened: " + errnoText(errno) + "."};
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return Error{named + " could not be examined: " + errnoText(errno) + "."};
    if (!S_ISREG(info.st_mode)) return Error{named + " is not a regular file."};
    // Reads from a regular file never block anyway; callers get a plain descriptor.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags != -1) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

Status removeFileOnly(const fs::path& path) {
    // unlink(2) removes a link itself and refuses folders (EISDIR on Linux).
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return fileError(path, "removed", errno);
}

HiddenPartialFile::HiddenPartialFile(fs::path target, std::string description)
    : target_(std::move(target)), description_(std::move(description)) {
    // Where nothing can be made, the writer is left to meet the failure (file()) and report it in its
    // words.
    MadePartialFile made = makePartialFile(target_);
    partial_ = std::move(made.path);
    fd_ = std::move(made.fd);
    error_ = made.error;
}

HiddenPartialFile::HiddenPartialFile(int folder, const fs::path& name, fs::path shown,
                                     std::string description)
    : target_(std::move(shown)), description_(std::move(description)), folder_(folder) {
    if (name.empty() || name.has_parent_path() || name == "." || name == "..") {
        partial_ = target_;
        error_ = EINVAL;
        return;
    }
    MadePartialFile made =
        makePartialFile(target_.parent_path() / name, Place{folder_, target_.parent_path()});
    partial_ = std::move(made.path);
    fd_ = std::move(made.fd);
    error_ = made.error;
    name_ = name;
}

HiddenPartialFile::HiddenPartialFile(HiddenPartialFile&& other) noexcept
    : target_(std::move(other.target_)),
      partial_(std::move(other.partial_)),
      name_(std::move(other.name_)),
      description_(std::move(other.description_)),
      folder_(other.folder_),
      fd_(std::move(other.fd_)),
      error_(other.error_),
      done_(std::exchange(other.done_, true)) {}

HiddenPartialFile& HiddenPartialFile::operator=(HiddenPartialFile&& other) noexcept {
    if (this != &other) {
        if (!done_) discard();
        target_ = std::move(other.target_);
        partial_ = std::move(other.partial_);
        name_ = std::move(other.name_);
        description_ = std::move(other.description_);
        folder_ = other.folder_;
        fd_ = std::move(other.fd_);
        error_ = other.error_;
        done_ = std::exchange(other.done_, true);
    }
    return *this;
}

HiddenPartialFile::~HiddenPartialFile() {
    if (!done_) discard();
}

MadeFile HiddenPartialFile::file() const {
    if (!fd_) return error_ ? error_ : EBADF;
    const int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno;
    return UniqueFd(copy);
}

Status HiddenPartialFile::commit() {
    if (done_)
        return Error{"The partial file \"" + partial_.string() + "\" was already committed or discarded."};
    const Place place{folder_, target_.parent_path()};
    const bool held = folder_ != AT_FDCWD;
    const fs::path from = held ? partial_.filename() : partial_;
    const fs::path to = held ? name_ : target_;
    // Only the file made here is moved into place: an entry put at its name by another (a link or
    // a file of its own, after removing ours) would otherwise become the output. The look here
    // spares a move that would fail; the move itself checks what took the target's name.
    struct stat made {};
    if (!fd_ || ::fstat(fd_.get(), &made) != 0) return moveError(target_, error_ ? error_ : ENOENT);
    if (struct stat info{};
        ::fstatat(folder_, from.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !holds(place, from, made))
        return moveError(target_, ENOENT);
    // Closed before its name may be removed (a move by a link removes it): a file system through FUSE
    // keeps a file removed while open under a hidden name until it hears of the close.
    fd_.reset();
    auto status = replaceAt(place, from, to, description_, &made);
    if (!status.ok()) return status;
    discard();
    syncFolder(place, to);
    return {};
}

void HiddenPartialFile::discard() {
    fd_.reset();
    const std::string name = partial_.filename().string();
    const auto matches = [&](const std::string& entry) { return entry.starts_with(name); };
    if (folder_ == AT_FDCWD)
        removeFilesNamed(partial_.parent_path(), matches);
    else if (!name_.empty())
        removeFilesNamed(".", matches, folder_);
    done_ = true;
}

void HiddenPartialFile::discardAllOf(const fs::path& target) {
    // The limit its partial files were named within: the first tried that the folder does not refuse
    // as too long, learnt by looking a name up (nothing is made here).
    const fs::path folder = target.parent_path();
    const HiddenName probe = partialName(target, std::string(8, '0'));
    const std::vector<size_t> limits = limitsToTry(probe, statedNameLimit(folder));
    size_t limit = limits.front();
    for (const size_t tried : limits) {
        limit = tried;
        if (lookUp(folder / probe.within(tried)) != ENAMETOOLONG) break;
    }
    // "." + stem + "." + a tag + ".partial", as makePartialFile names them, whatever follows. The name
    // is made with a stand-in tag of "/", which no file name holds, to find where the tag goes.
    const std::string tagged = partialName(target, std::string(8, '/')).within(limit);
    const size_t tagAt = tagged.find('/');
    const std::string head = tagged.substr(0, tagAt);
    removeFilesNamed(folder, [&](const std::string& name) {
        if (name.size() < tagAt + 8 + kPartialKind.size() || !name.starts_with(head)) return false;
        for (size_t i = tagAt; i < tagAt + 8; ++i) {
            const char c = name[i];
            if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'F')) return false;
        }
        return name.compare(tagAt + 8, kPartialKind.size(), kPartialKind) == 0;
    });
}

Result<std::unique_ptr<StagingFolder>> StagingFolder::create(const fs::path& target) {
    const HiddenName form{target.filename().string(), makeUuid(), kStagingKind, ""};
    StagingRegistry& registry = stagingRegistry();
    std::lock_guard guard(registry.lock);
    std::optional<HeldFolder> held;
    auto [path, error] = makeHidden(target.parent_path(), form, [&](const fs::path& name) {
        if (const int refused = refusedByTestLimit(name)) return refused;
        auto made = HeldFolder::make(name);
        if (!made) return made.error();
        held.emplace(std::move(made).value());
        return 0;
    });
    if (error || !held) {
        // The hidden name means nothing to the caller: the failure names the folder it asked for.
        const std::string named = "The folder \"" + target.string() + "\" could not be created: ";
        if (error == ESTALE) return Error{named + kStagingReplaced};
        return Error{named + errnoText(error ? error : EIO) + "."};
    }
    // Out of memory before the staging folder owns what was made, that goes again; after, its
    // destructor removes it (and takes the registry's lock: it is owned only once nothing throws).
    std::unique_ptr<StagingFolder> staging;
    try {
        registry.live.reserve(registry.live.size() + 1);
        fs::path named = target;
        staging.reset(new StagingFolder(std::move(*held), std::move(named)));
    } catch (const std::bad_alloc&) {
        held->removeWithContents();
        throw;
    }
    registry.live.push_back(&staging->folder_);
    return staging;
}

StagingFolder::StagingFolder(HeldFolder folder, fs::path target)
    : folder_(std::move(folder)), target_(std::move(target)) {}

StagingFolder::~StagingFolder() {
    StagingRegistry& registry = stagingRegistry();
    std::lock_guard guard(registry.lock);
    std::erase(registry.live, &folder_);
    if (committed_) return;
    folder_.removeWithContents();
}

Status StagingFolder::writeFile(const fs::path& name, std::string_view bytes) const {
    const fs::path shown = target_ / name;
    if (const int refused = refusedByTestLimit(path() / name)) return fileError(shown, "created", refused);
    auto made = folder_.createFile(name);
    if (!made) return fileError(shown, "created", made.error());
    return writeWhole(std::move(made).value(),
                      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), shown);
}

Status StagingFolder::commit() {
    StagingRegistry& registry = stagingRegistry();
    // Under the registry's lock, so that a signal's removal and the move never overlap.
    std::lock_guard guard(registry.lock);
    const std::vector<WrittenFile> written = filesWritten(folder_.fd());
    const std::string to = target_.filename().string();
    // The hidden name means nothing to the caller: the failure names the folder it asked for.
    const std::string named = "The folder \"" + target_.string() + "\" could not be created: ";
    const int error = moveHeldFolder(folder_, to);
    if (error == EEXIST) return Error{"The file \"" + target_.string() + "\" already exists."};
    if (error == ESTALE) return Error{named + kStagingReplaced};
    if (error != 0) return Error{named + errnoText(error) + "."};
    // From here on the folder is the output: whatever follows (no descriptor, no memory) leaves it
    // where it is, and nothing is ever removed through the descriptor held of it.
    committed_ = true;
    std::erase(registry.live, &folder_);
    ::fsync(folder_.parentFd());
    // Some file systems (fusefat) lose what a folder holds when it is renamed: the move counts only
    // once every file written is at its name in the target, of the size it was written. A folder that
    // cannot be looked at now is not known to have lost anything, and stays.
    const MoveCheck check = checkMove(folder_, to, written);
    if (check.lost.empty()) return {};
    removeLostMove(folder_, check, to, written);
    return Error{named + "its file system lost \"" + check.lost + "\" when the folder was moved into place."};
}

void abandonStagingFolders() {
    StagingRegistry& registry = stagingRegistry();
    // Never released: the process ends next, and nothing may move a folder meanwhile.
    registry.lock.lock();
    for (const HeldFolder* folder : registry.live) {
        // A writer on another thread may still hold its file open: closed first, so that a file
        // system through FUSE does not keep it under a hidden name that outlives the folder's removal.
        try {
            folder->closeFilesInside();
        } catch (const std::bad_alloc&) {
            // Without memory to find them, the files go while open: a file system through FUSE
            // keeps each under a hidden name until the process has ended.
        }
        folder->removeWithContents();
    }
}

}  // namespace kiv::foundation
