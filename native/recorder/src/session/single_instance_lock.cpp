#include "kiv/recorder/session/single_instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace kiv::recorder {
namespace {

using Failure = SingleInstanceLock::Failure;

std::filesystem::path temporaryFolder() {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error || folder.empty()) folder = "/tmp";
    return folder;
}

}  // namespace

std::string Failure::message() const {
    return "The single-instance lock " + path.string() +
           (locking ? " could not be locked: " : " could not be opened: ") + reason + ".";
}

foundation::Expected<std::filesystem::path, Failure> SingleInstanceLock::userLockPath() {
    // The desktop session's runtime folder belongs to the user alone (mode 0700); a relative value
    // is not one, as the base-directory rules say.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        return std::filesystem::path(runtime) / kFileName;
    }
    // In a shared temporary folder anyone could make the lock file first and hold it, or plant a
    // link there: the lock lives in a folder of the user's own instead.
    const uid_t user = ::getuid();
    const std::filesystem::path folder =
        temporaryFolder() / ("works.kiv.video.recorder-" + std::to_string(user));
    const std::filesystem::path path = folder / kFileName;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return Failure{false, path, std::strerror(errno)};
    }
    struct stat facts {};
    if (::lstat(folder.c_str(), &facts) != 0) return Failure{false, path, std::strerror(errno)};
    if (!S_ISDIR(facts.st_mode) || facts.st_uid != user) {
        return Failure{false, path, "its folder is not a folder of this user"};
    }
    return path;
}

foundation::Expected<SingleInstanceLock, Failure> SingleInstanceLock::acquire(
    const std::filesystem::path& path) {
    foundation::UniqueFd descriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (descriptor.get() < 0) return Failure{false, path, std::strerror(errno)};
    int locked = 0;
    do {
        locked = ::flock(descriptor.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    // Only a lock held elsewhere means another recorder runs; any other failure (no locks left, a
    // file system that does not lock) is said, as an unreadable lock file is.
    if (locked != 0) return Failure{errno == EWOULDBLOCK, path, std::strerror(errno), true};
    return SingleInstanceLock(std::move(descriptor));
}

foundation::Expected<SingleInstanceLock, Failure> SingleInstanceLock::acquireForUser() {
    auto path = userLockPath();
    if (!path.ok()) return path.error();
    return acquire(path.value());
}

SingleInstanceLock::~SingleInstanceLock() {
    if (descriptor_.get() >= 0) ::flock(descriptor_.get(), LOCK_UN);
}

}  // namespace kiv::recorder
