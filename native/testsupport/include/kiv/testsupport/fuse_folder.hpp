#pragma once
// A folder of a test's own seen through a file system in user space, mounted in a mount namespace of
// each program started on it, as NtfsDisk does: sshfs of a local folder (served by sftp-server
// through a pipe, no network), whose new links are numbered apart from their sources; bindfs of a
// local folder; or a FAT image through fusefat, which loses what a folder holds when the folder is
// renamed.
#include <filesystem>
#include <string>
#include <vector>

#include "kiv/testsupport/testsupport.hpp"

namespace kiv::testsupport {

class FuseFolder {
  public:
    enum class Kind { sshfs, bindfs, fusefat };

    // Makes what is mounted (the local folder, or the image) and mounts it once to see that it can be.
    explicit FuseFolder(Kind kind);

    // Why there is no such folder here (no FUSE, no mount namespaces, a program missing); empty when
    // there is one.
    const std::string& unavailable() const { return unavailable_; }
    // Where the folder is, as the programs started on it see it.
    const std::filesystem::path& folder() const { return folder_; }
    // For sshfs and bindfs, the local folder it shows, which the test itself sees; empty for fusefat.
    const std::filesystem::path& source() const { return source_; }

    // The words that start a program (its own after them) in a mount namespace of its own with the
    // folder mounted at folder(), let go once the program has ended. An image is mounted once at a
    // time: a program started next on it waits for the one before to let it go.
    std::vector<std::string> launcher() const;
    // Runs a program on the folder to its end: `ls`, `stat` or `cat` to see what others left there.
    ProgramRun run(const std::vector<std::string>& argv) const;

  private:
    Kind kind_;
    TempDir dir_;
    std::filesystem::path source_, folder_;
    std::string unavailable_;
};

}  // namespace kiv::testsupport
