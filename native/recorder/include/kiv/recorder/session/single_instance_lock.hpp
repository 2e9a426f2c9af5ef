#pragma once
// One recorder a user: an exclusive lock on a file in a folder only this user can write to, held
// for the life of the process and dropped by the system when the process ends.
#include <filesystem>
#include <string>

#include "kiv/foundation/result.hpp"
#include "kiv/foundation/unique_fd.hpp"

namespace kiv::recorder {

class SingleInstanceLock {
  public:
    static constexpr const char* kFileName = "works.kiv.video.recorder.lock";

    struct Failure {
        // Another process holds the lock; otherwise the file could not be opened or locked.
        bool busy = false;
        std::filesystem::path path;
        std::string reason;
        // The file was opened, and taking the lock is what failed.
        bool locking = false;
        // "The single-instance lock <path> could not be opened: <reason>.", or "… could not be
        // locked: <reason>." when taking the lock failed.
        std::string message() const;
    };

    // The lock file of this user: in $XDG_RUNTIME_DIR when it names an absolute folder, else in
    // "works.kiv.video.recorder-<uid>" under the temporary folder, made with mode 0700 and used
    // only when it is a real folder (not a link) owned by this user.
    static foundation::Expected<std::filesystem::path, Failure> userLockPath();

    // Opens the file (made with mode 0600 when missing; a symbolic link is not followed; the
    // descriptor is not inherited by child processes) and takes the lock without waiting.
    static foundation::Expected<SingleInstanceLock, Failure> acquire(const std::filesystem::path& path);
    // The lock at userLockPath().
    static foundation::Expected<SingleInstanceLock, Failure> acquireForUser();

    SingleInstanceLock(SingleInstanceLock&&) noexcept = default;
    SingleInstanceLock& operator=(SingleInstanceLock&&) noexcept = default;
    // Unlocks and closes the descriptor.
    ~SingleInstanceLock();

    int descriptor() const { return descriptor_.get(); }

  private:
    explicit SingleInstanceLock(foundation::UniqueFd descriptor) : descriptor_(std::move(descriptor)) {}

    foundation::UniqueFd descriptor_;
};

}  // namespace kiv::recorder
