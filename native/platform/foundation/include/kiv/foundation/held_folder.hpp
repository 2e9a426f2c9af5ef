#pragma once
// A folder a writer made and holds open: what it writes there goes into that folder whatever another
// process does to the folder's name meanwhile (moves it aside, puts a symbolic link or a folder of
// its own there). Everything in it is made, written, moved and removed through its descriptor, never
// by a path through the name it was made under; that name serves the messages alone.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "kiv/foundation/result.hpp"
#include "kiv/foundation/unique_fd.hpp"

namespace kiv::foundation {

class HeldFolder {
  public:
    // Makes the folder `path` (mode `mode` less the umask) in its parent, opened as that parent is
    // now, and holds it: opened at once without following a link, and kept only where it is empty
    // and the very entry the parent holds at its name (the same device and inode), whoever owns it
    // (on a shared partition or a disk mounted for another user, that user). The errno of the
    // failure otherwise: that of mkdir (EEXIST where anything is at the name), EEXIST too where
    // something was put into the folder meanwhile; ESTALE where another entry (a link, a folder)
    // took the name of what was made; ENOENT where what was made went away and nothing took its
    // name. What was made and then refused is removed where it is still at its name and empty;
    // elsewhere it is left where the other process put it.
    static Expected<HeldFolder, int> make(const std::filesystem::path& path, mode_t mode = 0777);
    // The same, but an empty folder already at `path` is held as if made here (a writer that takes
    // such a folder over): opened without following a link and checked as above.
    static Expected<HeldFolder, int> makeOrTakeEmpty(const std::filesystem::path& path, mode_t mode = 0777);

    HeldFolder(HeldFolder&&) noexcept = default;
    HeldFolder& operator=(HeldFolder&&) noexcept = default;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // The path the folder was made at, for messages; nothing is reached through it.
    const std::filesystem::path& path() const { return path_; }
    const std::string& name() const { return name_; }
    int fd() const { return fd_.get(); }
    // The folder it was made in, as that was when the folder was made.
    int parentFd() const { return parent_.get(); }

    // A path that reaches the folder through its descriptor ("/proc/self/fd/<n>"), for writers and
    // readers that take paths: what lies under it is in the folder held, wherever its name went.
    // Valid as long as this object is.
    std::filesystem::path inside() const;
    // `text` with every path under inside() written as it is under path(): what the user is shown.
    std::string shown(std::string text) const;
    std::filesystem::path shown(const std::filesystem::path& insidePath) const;

    // Whether the entry at the folder's name in its parent is this folder (not moved, not replaced).
    bool atItsName() const;
    // Whether `st` describes this folder (the same device and inode).
    bool is(const struct stat& st) const;

    // A new file `name` in the folder, open for reading and writing (never through a link), or the
    // errno of the failure.
    Expected<UniqueFd, int> createFile(const std::filesystem::path& name, mode_t mode = 0644) const;

    // Removes what the folder holds, through its descriptor (links themselves, never what they lead
    // to), and then the folder itself where it is still at its name. What a file system through FUSE
    // keeps of a file removed while open (".fuse_hidden…") is waited for and removed once its close
    // has reached the file system, for two seconds at most. Failures are ignored: what cannot be
    // removed stays.
    void removeWithContents() const;
    // For a process about to end with files in the folder still open (a writer on another thread):
    // every descriptor of this process open on a regular file the folder holds is made to lead to
    // /dev/null, so that the file is closed before it is removed and a file system through FUSE
    // keeps nothing of it. Its owner's later reads and writes go nowhere.
    void closeFilesInside() const;

  private:
    HeldFolder() = default;
    static Expected<HeldFolder, int> hold(const std::filesystem::path& path, mode_t mode, bool takeEmpty);
    UniqueFd parent_, fd_;
    std::filesystem::path path_;
    std::string name_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace kiv::foundation
