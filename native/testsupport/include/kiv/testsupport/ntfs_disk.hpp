#pragma once
// A small NTFS disk of a test's own: an image file that ntfs-3g mounts through FUSE in a mount
// namespace of each program started on it. NTFS counts a name's length in UTF-16 units, so its
// folders take names of more bytes than the 255 they state: a name of 100 CJK characters is 300 bytes.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "kiv/testsupport/testsupport.hpp"

namespace kiv::testsupport {

// A name of `characters` CJK characters: three bytes each in UTF-8, one unit each in UTF-16.
std::string cjkName(size_t characters);

// The words that start a program (its own after them) as user 65534 rather than root, without
// root's groups: a user other than the one that owns what a disk mounted by root holds.
std::vector<std::string> asAnotherUser();

class NtfsDisk {
  public:
    // Makes the image (mkntfs) and mounts it once to see that it can be. Mounted by root with
    // ntfs-3g's defaults (every entry root's, mode 0777), or with `options` ("uid=65534": every
    // entry that user's).
    explicit NtfsDisk(std::string options = {});

    // Why there is no disk here (no FUSE, no ntfs-3g, no mount namespaces: root is needed); empty
    // when there is one.
    const std::string& unavailable() const { return unavailable_; }
    // Where the disk is, as the programs started on it see it.
    const std::filesystem::path& folder() const { return folder_; }

    // The words that start a program (its own after them) in a mount namespace of its own with the
    // disk at folder(). The disk is let go once the program has ended and been waited for; a program
    // started next on the disk waits for that, so that the image is never mounted twice at once.
    std::vector<std::string> launcher() const;
    // Runs a program on the disk to its end: `ls`, `stat` or `cat` to see what others left there.
    ProgramRun run(const std::vector<std::string>& argv) const;

  private:
    TempDir dir_;
    std::filesystem::path image_, folder_;
    std::string options_, unavailable_;
};

}  // namespace kiv::testsupport
