#pragma once
// Files that appear whole: atomic writes, hidden partial files, renames that never replace.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kiv/foundation/result.hpp"
#include "kiv/foundation/unique_fd.hpp"

namespace kiv::foundation {

// Writes a temporary file in the target's folder, fsyncs it, renames it over the target.
// On failure the target is untouched and the temporary file removed.
Status atomicWriteFile(const std::filesystem::path& target, std::span<const uint8_t> bytes);
Status atomicWriteFile(const std::filesystem::path& target, std::string_view bytes);

// Test hook: runs inside atomicWriteFile once the temporary file is written and synced, just before the
// rename; an error from it fails the write there. An empty hook restores plain writes.
using AtomicWriteHook = std::function<Status(const std::filesystem::path& temporary)>;
void setAtomicWriteBeforeRenameHook(AtomicWriteHook hook);

// rename(2) over the target (replacing it).
Status renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);
// renameat2 with RENAME_NOREPLACE: fails when the target exists.
Status renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// open(O_CREAT|O_EXCL|O_CLOEXEC|O_WRONLY), mode 0644.
Result<UniqueFd> createExclusive(const std::filesystem::path& path);
// Opens an existing file for reading, but only a regular file: the open does not block (a FIFO or a
// device would otherwise hold it until a peer appears) and the type is checked on the open file.
// A path holding a NUL character names no file and is refused before anything is opened. Errors
// name the path as given, described as `description` ("The <description> \"<path>\" ..."), or only
// its last component when `naming` says so.
enum class FileNaming { path, fileName };
Result<UniqueFd> openRegularFile(const std::filesystem::path& path, std::string_view description = "file",
                                 FileNaming naming = FileNaming::path);

// Removes a regular file or a symbolic link itself (never what a link points to, never a folder).
// A missing file is not an error.
Status removeFileOnly(const std::filesystem::path& path);

// Eight random lower-case hex digits.
std::string randomHex8();

// A hidden partial file beside a target: "<folder>/.<name>.<8 hex>.partial.<ext>"; commit renames it
// over the target, discard removes it; destruction without commit discards.
class HiddenPartialFile {
public:
    explicit HiddenPartialFile(std::filesystem::path target);
    HiddenPartialFile(HiddenPartialFile&&) noexcept;
    HiddenPartialFile& operator=(HiddenPartialFile&&) noexcept;
    ~HiddenPartialFile();

    const std::filesystem::path& path() const { return partial_; }
    const std::filesystem::path& target() const { return target_; }
    Status commit();
    void discard();

private:
    std::filesystem::path target_, partial_;
    bool done_ = false;
};

}  // namespace kiv::foundation
