#include "kiv/foundation/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "posix_error.hpp"

// Older C libraries do not declare the flag (nor the renameat2 wrapper); the system call has it.
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace fs = std::filesystem;

namespace kiv::foundation {

namespace {

using detail::errnoText;

std::mutex hookMutex;
AtomicWriteHook beforeRenameHook;

Error fileError(const fs::path& path, const char* what, int error) {
    return Error{"The file \"" + path.string() + "\" could not be " + what + ": " + errnoText(error) + "."};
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

// A fresh name in the target's folder; collisions with another writer's name are retried.
Result<std::pair<fs::path, UniqueFd>> createTemporaryBeside(const fs::path& target,
                                                            const std::string& suffix) {
    for (int attempt = 0;; ++attempt) {
        // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "." + std::string.
        // A name near the length limit is shortened so that the hidden name still fits (at a
        // character boundary, so the name stays UTF-8).
        std::string base = target.filename().string();
        const size_t room = kMaxNameLength - 2 - 8 - suffix.size();
        if (base.size() > room) {
            size_t cut = room;
            while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
            base.resize(cut);
        }
        std::string name(1, '.');
        name.append(base).append(1, '.').append(randomHex8()).append(suffix);
        fs::path path = target.parent_path() / name;
        auto fd = createExclusive(path);
        if (fd.ok()) return std::pair{std::move(path), std::move(fd).value()};
        // The hidden name means nothing to the caller: the failure names the file it asked for.
        if (errno != EEXIST || attempt == 16) return fileError(target, "created", errno);
    }
}

}  // namespace

void setAtomicWriteBeforeRenameHook(AtomicWriteHook hook) {
    std::lock_guard lock(hookMutex);
    beforeRenameHook = std::move(hook);
}

Status atomicWriteFile(const fs::path& target, std::span<const uint8_t> bytes) {
    auto temporary = createTemporaryBeside(target, ".tmp");
    if (!temporary.ok()) return temporary.error();
    // Named apart, not as a structured binding: the failure lambda captures both.
    auto& path = temporary.value().first;
    auto& fd = temporary.value().second;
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
    if (::rename(path.c_str(), target.c_str()) != 0) return fail(fileError(target, "replaced", errno));
    syncFolder(target.parent_path());
    return {};
}

Status atomicWriteFile(const fs::path& target, std::string_view bytes) {
    return atomicWriteFile(target, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Status renameReplacing(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int error = errno;
        return Error{"The file \"" + from.string() + "\" could not be renamed to \"" + to.string() +
                     "\": " + errnoText(error) + "."};
    }
    return {};
}

Status renameNoReplace(const fs::path& from, const fs::path& to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    int error = errno;
    // File systems without the flag: a hard link also refuses an existing name (files only).
    if (error == EINVAL || error == ENOSYS) {
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return {};
        }
        error = errno;
    }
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
        return Error{"The path of the " + std::string(description) + " holds a NUL character, so it names no file."};
    }
    UniqueFd fd(::open(text.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return Error{named + " could not be opened: " + errnoText(errno) + "."};
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return Error{named + " could not be examined: " + errnoText(errno) + "."};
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

std::string randomHex8() {
    uint32_t value = 0;
    while (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        if (errno != EINTR) break;  // the entropy pool is always ready after boot; keep the zeros otherwise
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(8, '0');
    for (int i = 7; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = kDigits[value & 0xf];
    return text;
}

HiddenPartialFile::HiddenPartialFile(fs::path target) : target_(std::move(target)) {
    // The extension stays last, so writers that choose a format by extension still see it.
    const auto extension = target_.extension().string();
    const auto stem = extension.empty() ? target_.filename().string() : target_.stem().string();
    partial_ = target_.parent_path() / ("." + stem + "." + randomHex8() + ".partial" + extension);
}

HiddenPartialFile::HiddenPartialFile(HiddenPartialFile&& other) noexcept
    : target_(std::move(other.target_)),
      partial_(std::move(other.partial_)),
      done_(std::exchange(other.done_, true)) {}

HiddenPartialFile& HiddenPartialFile::operator=(HiddenPartialFile&& other) noexcept {
    if (this != &other) {
        if (!done_) discard();
        target_ = std::move(other.target_);
        partial_ = std::move(other.partial_);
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
    auto status = renameReplacing(partial_, target_);
    if (status.ok()) done_ = true;
    return status;
}

void HiddenPartialFile::discard() {
    (void)removeFileOnly(partial_);
    done_ = true;
}

}  // namespace kiv::foundation
