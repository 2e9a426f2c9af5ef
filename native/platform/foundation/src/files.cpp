#include "kiv/foundation/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

#include "kiv/foundation/identity.hpp"
#include "posix_error.hpp"

namespace fs = std::filesystem;

namespace kiv::foundation {

namespace {

using detail::errnoText;

std::mutex hookMutex;
AtomicWriteHook beforeRenameHook;
FileMoveTestHooks moveHooks;

FileMoveTestHooks currentMoveHooks() {
    std::lock_guard lock(hookMutex);
    return moveHooks;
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

// 0, or the errno of the failed call.
int renameWithFlags(const fs::path& from, const fs::path& to, unsigned flags) {
    if (const auto hooks = currentMoveHooks(); hooks.renameWithFlag) {
        if (const int error = hooks.renameWithFlag()) return error;
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0) return 0;
    return errno;
}

// 0, or the errno of the failed call.
int linkEntry(const fs::path& from, const fs::path& to) {
    if (const auto hooks = currentMoveHooks(); hooks.link) {
        if (const int error = hooks.link(to)) return error;
    }
    return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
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

// Moves `from` to `to` where nothing is: 0, EEXIST when an entry is there, or the errno of the failed
// call. A file system without the flag that refuses an existing entry is given a hard link, which
// refuses one too; one without links either (network shares and cloud folders mounted through FUSE;
// and a folder is never linked) a plain rename once a fresh look finds nothing there, which is as
// close to the rename as such a file system lets the look come.
int moveWhereNothingIs(const fs::path& from, const fs::path& to) {
    int error = renameWithFlags(from, to, RENAME_NOREPLACE);
    if (!lacksRenameFlags(error)) return error;
    error = linkEntry(from, to);
    if (error == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    if (!lacksLinks(error)) return error;
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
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
void syncFolder(const fs::path& folder) {
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

// The longest file name (not path) the file systems we write to accept.
constexpr size_t kMaxNameLength = 255;
constexpr std::string_view kPartialKind = ".partial";
constexpr std::string_view kStagingKind = ".staging";

// "." + base + "." + tag + kind + extension: the one form of every hidden entry beside a target. A
// base too long for the name to fit is shortened at a character boundary, so the name stays UTF-8.
// Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "." + std::string.
std::string hiddenName(std::string base, std::string_view tag, std::string_view kind, std::string extension) {
    const size_t fixed = 2 + tag.size() + kind.size();
    if (fixed + extension.size() >= kMaxNameLength) {
        base += extension;
        extension.clear();
    }
    const size_t room = kMaxNameLength - fixed - extension.size();
    if (base.size() > room) {
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
        base.resize(cut);
    }
    std::string name(1, '.');
    name.append(base).append(1, '.').append(tag).append(kind).append(extension);
    return name;
}

// The stem and the extension a partial file keeps: only the last extension is split off, and a name
// ending in a bare full stop has none.
std::pair<std::string, std::string> stemAndExtension(const fs::path& target) {
    std::string extension = target.extension().string();
    std::string stem = target.stem().string();
    if (extension == ".") {
        stem += extension;
        extension.clear();
    }
    return {std::move(stem), std::move(extension)};
}

fs::path partialPathFor(const fs::path& target) {
    auto [stem, extension] = stemAndExtension(target);
    // The tag tells one writer's partial file from another's.
    const std::string tag = makeUuid().substr(0, 8);
    return target.parent_path() / hiddenName(std::move(stem), tag, kPartialKind, std::move(extension));
}

// Removes the regular files and links of `folder` whose names `matches` picks; anything else that
// shares the name (a folder, a FIFO, a device) was never a writer's and stays.
template <class Matches>
void removeFilesNamed(const fs::path& folder, Matches matches) {
    std::error_code error;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, error), end; !error && it != end;
         it.increment(error)) {
        if (matches(it->path().filename().string())) found.push_back(it->path());
    }
    for (const fs::path& path : found) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) (void)removeFileOnly(path);
    }
}

struct StagingRegistry {
    std::mutex lock;
    std::vector<fs::path> live;
};

StagingRegistry& stagingRegistry() {
    // Never destroyed: a signal watcher may reach it while the process ends.
    static auto* const kRegistry = new StagingRegistry;
    return *kRegistry;
}

}  // namespace

Status checkNameFits(const fs::path& target, std::string_view description) {
    const size_t length = target.filename().native().size();
    // The folder's own limit where it tells one (a folder not made yet: the common one).
    const fs::path folder = target.parent_path();
    const long folderLimit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    const size_t limit = folderLimit > 0 ? size_t(folderLimit) : kMaxNameLength;
    if (length <= limit) return {};
    return Error{"The " + std::string(description) + " \"" + target.string() +
                 "\" has a name longer than its folder allows (" + std::to_string(limit) + " bytes)."};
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
    // A target that changes kind between the look and the move is looked at again; one that keeps
    // changing is given up on.
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct stat info {};
        if (::lstat(target.c_str(), &info) != 0) {
            if (errno != ENOENT) return moveError(target, errno);
            const int error = moveWhereNothingIs(from, target);
            if (error == 0) return {};
            if (error == EEXIST) continue;
            return moveError(target, error);
        }
        if (!S_ISREG(info.st_mode)) return notRegularError(target, description, info.st_mode);

        // The regular file is exchanged, not replaced: whatever held the name at the moment of the
        // rename comes back at `from`, and only a regular file is removed there.
        const int exchanged = renameWithFlags(from, target, RENAME_EXCHANGE);
        if (exchanged == ENOENT) continue;
        if (lacksRenameFlags(exchanged)) {
            // File systems without the exchange: the look above is as close to the rename as it gets.
            if (::rename(from.c_str(), target.c_str()) == 0) return {};
            return moveError(target, errno);
        }
        if (exchanged != 0) return moveError(target, exchanged);
        struct stat previous {};
        if (::lstat(from.c_str(), &previous) == 0 && !S_ISREG(previous.st_mode)) {
            // It changed kind meanwhile: it goes back where it was, and the new file back to `from`.
            if (renameWithFlags(from, target, RENAME_EXCHANGE) != 0)
                (void)::rename(from.c_str(), target.c_str());
            return notRegularError(target, description, previous.st_mode);
        }
        ::unlink(from.c_str());
        return {};
    }
    return moveError(target, EAGAIN);
}

void setAtomicWriteBeforeRenameHook(AtomicWriteHook hook) {
    std::lock_guard lock(hookMutex);
    beforeRenameHook = std::move(hook);
}

Status atomicWriteFile(const fs::path& target, std::span<const uint8_t> bytes, std::string_view description) {
    if (auto checked = checkDestination(target, description); !checked) return checked;
    fs::path path;
    UniqueFd fd;
    // A name another writer holds already is drawn again.
    for (int attempt = 0; !fd; ++attempt) {
        path = partialPathFor(target);
        auto created = createExclusive(path);
        if (created.ok()) {
            fd = std::move(created).value();
        } else if (errno != EEXIST || attempt == 16) {
            // The hidden name means nothing to the caller: the failure names the file it asked for.
            return fileError(target, "created", errno);
        }
    }
    const auto fail = [&](Error error) {
        fd.reset();
        ::unlink(path.c_str());
        return error;
    };
    if (auto written = writeAll(fd.get(), bytes.data(), bytes.size(), target); !written.ok()) {
        return fail(written.error());
    }
    // Without fsync before the rename a crash may leave the new name on empty contents.
    if (::fsync(fd.get()) != 0) return fail(fileError(target, "synced", errno));
    if (::close(fd.release()) != 0) return fail(fileError(target, "closed", errno));
    AtomicWriteHook hook;
    {
        std::lock_guard lock(hookMutex);
        hook = beforeRenameHook;
    }
    if (hook) {
        if (auto status = hook(path); !status.ok()) return fail(status.error());
    }
    if (auto moved = replaceRegularFile(path, target, description); !moved.ok()) return fail(moved.error());
    syncFolder(target.parent_path());
    return {};
}

Status atomicWriteFile(const fs::path& target, std::string_view bytes, std::string_view description) {
    return atomicWriteFile(target, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                           description);
}

void setFileMoveTestHooks(FileMoveTestHooks hooks) {
    std::lock_guard lock(hookMutex);
    moveHooks = std::move(hooks);
}

Status renameNoReplace(const fs::path& from, const fs::path& to) {
    const int error = moveWhereNothingIs(from, to);
    if (error == 0) return {};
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
    : target_(std::move(target)), partial_(partialPathFor(target_)), description_(std::move(description)) {}

HiddenPartialFile::HiddenPartialFile(HiddenPartialFile&& other) noexcept
    : target_(std::move(other.target_)),
      partial_(std::move(other.partial_)),
      description_(std::move(other.description_)),
      done_(std::exchange(other.done_, true)) {}

HiddenPartialFile& HiddenPartialFile::operator=(HiddenPartialFile&& other) noexcept {
    if (this != &other) {
        if (!done_) discard();
        target_ = std::move(other.target_);
        partial_ = std::move(other.partial_);
        description_ = std::move(other.description_);
        done_ = std::exchange(other.done_, true);
    }
    return *this;
}

HiddenPartialFile::~HiddenPartialFile() {
    if (!done_) discard();
}

Status HiddenPartialFile::commit() {
    if (done_)
        return Error{"The partial file \"" + partial_.string() + "\" was already committed or discarded."};
    auto status = replaceRegularFile(partial_, target_, description_);
    if (!status.ok()) return status;
    discard();
    syncFolder(target_.parent_path());
    return {};
}

void HiddenPartialFile::discard() {
    const std::string name = partial_.filename().string();
    removeFilesNamed(partial_.parent_path(),
                     [&](const std::string& entry) { return entry.starts_with(name); });
    done_ = true;
}

void HiddenPartialFile::discardAllOf(const fs::path& target) {
    // "." + stem + "." + a tag + ".partial", as partialPathFor names them, whatever follows. The name
    // is made with a stand-in tag of "/", which no file name holds, to find where the tag goes.
    auto [stem, extension] = stemAndExtension(target);
    const std::string tagged =
        hiddenName(std::move(stem), std::string(8, '/'), kPartialKind, std::move(extension));
    const size_t tagAt = tagged.find('/');
    const std::string head = tagged.substr(0, tagAt);
    removeFilesNamed(target.parent_path(), [&](const std::string& name) {
        if (name.size() < tagAt + 8 + kPartialKind.size() || !name.starts_with(head)) return false;
        for (size_t i = tagAt; i < tagAt + 8; ++i) {
            const char c = name[i];
            if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'F')) return false;
        }
        return name.compare(tagAt + 8, kPartialKind.size(), kPartialKind) == 0;
    });
}

Result<std::unique_ptr<StagingFolder>> StagingFolder::create(const fs::path& target) {
    const fs::path path =
        target.parent_path() / hiddenName(target.filename().string(), makeUuid(), kStagingKind, "");
    StagingRegistry& registry = stagingRegistry();
    std::lock_guard guard(registry.lock);
    if (::mkdir(path.c_str(), 0777) != 0) {
        // The hidden name means nothing to the caller: the failure names the folder it asked for.
        return Error{"The folder \"" + target.string() + "\" could not be created: " + errnoText(errno) +
                     "."};
    }
    registry.live.push_back(path);
    return std::unique_ptr<StagingFolder>(new StagingFolder(path, target));
}

StagingFolder::StagingFolder(fs::path path, fs::path target)
    : path_(std::move(path)), target_(std::move(target)) {}

StagingFolder::~StagingFolder() {
    StagingRegistry& registry = stagingRegistry();
    std::lock_guard guard(registry.lock);
    std::erase(registry.live, path_);
    if (committed_) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

Status StagingFolder::commit() {
    StagingRegistry& registry = stagingRegistry();
    // Under the registry's lock, so that a signal's removal and the move never overlap.
    std::lock_guard guard(registry.lock);
    auto moved = renameNoReplace(path_, target_);
    if (moved.ok()) {
        committed_ = true;
        std::erase(registry.live, path_);
    }
    return moved;
}

void abandonStagingFolders() {
    StagingRegistry& registry = stagingRegistry();
    // Never released: the process ends next, and nothing may move a folder meanwhile.
    registry.lock.lock();
    for (const fs::path& path : registry.live) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

}  // namespace kiv::foundation
