#pragma once
// Files that appear whole at a path a caller chose: written under a hidden name beside the target
// (a partial file, or a staging folder) and renamed into place once whole. Whatever exists at the
// target and is not a regular file (a FIFO, a device, a socket, a folder, a symbolic link) is never
// replaced: every writer refuses it when it begins and again at the rename.
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kiv/foundation/held_folder.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/foundation/unique_fd.hpp"

namespace kiv::foundation {

// Passes a target that does not exist yet or is a regular file; refuses, naming the path as given
// and described as `description` ("The <description> \"<path>\" is not a regular file."), anything
// else at that name, and a name its folder would refuse (checkNameFits). A symbolic link is refused
// too, whatever it leads to, rather than followed: the file would then land in a folder the caller
// never named, or the link would be lost. Other failures to look (a missing folder, no permission)
// pass, for the writer to report in its words.
Status checkDestination(const std::filesystem::path& target, std::string_view description = "file");

// Refuses a last component that the target's folder does not take, asked of its file system: the
// name is tried in a hidden folder made for the purpose beside the target (or in the nearest folder
// that exists, where the target's is not made yet) and both are removed at once, so nothing is ever
// made at the target's own name. A name refused there where a short plain name is taken is refused,
// whatever the disk's reason: "File name too long" as "The <description> \"<path>\" has a name
// longer than its folder allows (<limit> bytes).", where the limit is the one its file system states
// (255 bytes where it states none; NTFS and exFAT count UTF-16 units, so they take more bytes of
// CJK characters), or, for a name within that, the longest name of single-byte characters the
// folder takes (file systems through FUSE may take less than they state); any other reason (a
// server's "Bad message", "Operation not permitted" for characters a disk does not hold) as "The
// <description> \"<path>\" has a name its folder refuses: <reason>.". What a short name meets too (a
// full disk) is left to the writer. Where nothing can be made there (no permission, a read-only
// disk), the name is looked up instead and refused only as too long. A hidden partial file's name is
// shortened to what its folder takes, so a name the check passed fails nowhere else.
Status checkNameFits(const std::filesystem::path& target, std::string_view description = "file");

// Moves `from` (an entry in the target's folder) to `target` in one step, replacing only a regular
// file: the check of checkDestination is made again as close to the rename as Linux allows (a
// regular file is exchanged with `from`, and what comes back is looked at before it is removed; a
// file system without the exchange has it replaced by one plain rename, so that the target's name
// holds a whole file, old or new, at every moment, except where that rename is known to misbehave
// (ntfs-3g), where the old file is first moved aside under a short hidden name ".<tag>.replaced" and
// looked at there, and a link found at that name is removed, never moved to the target; a missing
// target is taken with a rename that refuses any entry that appears meanwhile, or, on a file system
// that has neither that rename nor hard links, with a plain rename once a fresh look finds nothing
// there; what that rename meets instead, having appeared since the look, is refused as it would have
// been at the look). On failure `from` stays. A failed move reads "Could not move the finished file
// to <target>: <reason>".
Status replaceRegularFile(const std::filesystem::path& from, const std::filesystem::path& target,
                          std::string_view description = "file");

// Writes the bytes through a HiddenPartialFile beside the target, fsyncs it and commits it, with the
// checks its commit makes. On failure the target is untouched and the partial file removed.
Status atomicWriteFile(const std::filesystem::path& target, std::span<const uint8_t> bytes,
                       std::string_view description = "file");
Status atomicWriteFile(const std::filesystem::path& target, std::string_view bytes,
                       std::string_view description = "file");

// Test hook: runs inside atomicWriteFile once the partial file is written and synced, just before
// the rename; an error from it fails the write there. An empty hook restores plain writes.
using AtomicWriteHook = std::function<Status(const std::filesystem::path& partial)>;
void setAtomicWriteBeforeRenameHook(AtomicWriteHook hook);

// renameat2 with RENAME_NOREPLACE: fails when the target exists. A file system without the flag
// takes a hard link instead (kept, where it numbers the link apart from its source, while the source
// is still the file moved); one without links either (and any, for a folder) a plain rename once a
// fresh look finds nothing at the target: a folder is made there instead (so that even an empty
// folder that appears after the look is refused) and what the folder to move holds is moved into it,
// and a file whose rename an entry that appeared since the look refuses (a folder) fails as at an
// existing target. A regular file is held as it moves and the entry that took the name is checked to
// be that file, as a partial file's move is ("Could not move the finished file to <to>: …").
Status renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Test hooks: a file system that lacks what the moves use. Each of the first two stands in for its
// call and answers the errno the call is to fail with, or 0 to make the call as usual; `link` may
// change the folder first, as another process could between two calls. `afterLastLook` runs where a
// file system without either is looked at for the last time before the plain rename (it found nothing,
// or a regular file to replace), and may change the folder there. Empty hooks restore plain moves.
struct FileMoveTestHooks {
    // renameat2 with RENAME_NOREPLACE or RENAME_EXCHANGE.
    std::function<int()> renameWithFlag;
    std::function<int(const std::filesystem::path& target)> link;
    std::function<void(const std::filesystem::path& target)> afterLastLook;
};
void setFileMoveTestHooks(FileMoveTestHooks hooks);

// Test hook: answers, in place of what the target's mount says, whether a plain rename over an
// existing file at `target` misbehaves as ntfs-3g's does. An empty hook restores the mount's answer.
void setPlainRenameLeavesCopiesTestHook(std::function<bool(const std::filesystem::path& target)> hook);

// Test hooks: the names a folder takes. `statedLimit` stands in for the limit its file system states
// (pathconf's _PC_NAME_MAX); `takenLimit` makes every name this layer makes or looks up to learn what
// the folder takes (the name check, hidden partial files, staging folders) fail past that many bytes,
// with `refusal` (a file system through FUSE that takes less than it states answers "File name too
// long"; a server may answer another errno). Empty hooks restore the file system's own answers.
struct NameLimitTestHooks {
    std::function<size_t(const std::filesystem::path& folder)> statedLimit;
    std::function<size_t(const std::filesystem::path& folder)> takenLimit;
    int refusal = ENAMETOOLONG;
};
void setNameLimitTestHooks(NameLimitTestHooks hooks);

// open(O_CREAT|O_EXCL|O_CLOEXEC|O_WRONLY), mode 0644.
Result<UniqueFd> createExclusive(const std::filesystem::path& path);

// A file made for a writer to write through, open for reading and writing: its descriptor, or the
// errno of the failure to make it, for the writer to report in its own words.
using MadeFile = Expected<UniqueFd, int>;

// Makes `path`, a new file, for a writer that writes it from the start (O_EXCL). Nothing already at
// the name is opened, emptied or followed: any entry there (a file, a hard or symbolic link, a folder,
// a FIFO) fails with EEXIST.
MadeFile openFileToWrite(const std::filesystem::path& path);

// Copies the regular file `source` into the file open at `fd` and syncs it; failures name `shown`.
Status copyFileInto(const std::filesystem::path& source, int fd, const std::filesystem::path& shown);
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

// A hidden partial file beside a target: "<folder>/.<stem>.<tag>.partial<extension>", where the tag
// is the first 8 characters of a fresh UUID (upper-case hexadecimal digits), the stem is the
// target's name without its last extension (a name ending in a bare full stop keeps it) and the
// extension stays last, so that writers choosing a format by extension still see it. A name longer
// than its folder takes is shortened at a character boundary: to the limit the file system states,
// and further where the folder refuses that as too long (file systems through FUSE may take less
// than they state). The constructor makes the file, exclusively, and keeps it open: its writer writes
// through that descriptor (file()) and never opens the name again, so nothing another process puts
// at the name meanwhile (a symbolic link) is followed or written. commit moves it over the target
// (replaceRegularFile), only while the file made is at its name, and checks after the move that the
// entry at the target is that file (its device and inode): no look is one step with the move, and
// what another process put at the name in between is undone (exchanged back, the old target kept;
// without the exchange, a link is removed) and fails the commit as "Could not move the finished file
// to <target>: No such file or directory"; commit closes the descriptor it holds before the move
// (a file system through FUSE keeps a file removed while open under a hidden name); discard removes
// it with any side
// file a writer made beside it (entries whose names extend its name: regular files and links only).
// Destruction without commit discards.
class HiddenPartialFile {
  public:
    explicit HiddenPartialFile(std::filesystem::path target, std::string description = "file");
    // The same in the folder `folder` holds open (not owned: the caller keeps it open for the partial
    // file's life): the file is made, moved and removed by `name`, a plain name, in that folder and
    // nowhere else, whatever its path comes to lead to. `shown` is the target's path in messages, and
    // what target() gives; path() is the partial file's path beside it.
    HiddenPartialFile(int folder, const std::filesystem::path& name, std::filesystem::path shown,
                      std::string description = "file");
    HiddenPartialFile(HiddenPartialFile&&) noexcept;
    HiddenPartialFile& operator=(HiddenPartialFile&&) noexcept;
    ~HiddenPartialFile();

    const std::filesystem::path& path() const { return partial_; }
    const std::filesystem::path& target() const { return target_; }
    // A descriptor of the file made, of its own (the file's offset is shared), open for reading and
    // writing; or the errno of the failure to make the file (or to give another descriptor of it).
    MadeFile file() const;
    // On success the side files go too; on failure the partial file stays until discarded.
    Status commit();
    void discard();

    // Removes the hidden partial files of `target` whatever their tags, with their side files: for
    // writers that could not clean up before the process ends.
    static void discardAllOf(const std::filesystem::path& target);

  private:
    std::filesystem::path target_, partial_;
    // In a held folder: the target's name there.
    std::filesystem::path name_;
    std::string description_;
    int folder_ = AT_FDCWD;
    UniqueFd fd_;
    int error_ = 0;
    bool done_ = false;
};

// A hidden folder beside a folder to be made, "<parent>/.<name>.<UUID>.staging" (its name shortened
// to what the parent takes, as a partial file's is), held as it is made (HeldFolder: whatever
// another process puts at its name is never written into), filled through that hold and then moved
// into place by one rename, checked: the folder at the target afterwards must be the one held. A
// rename that refuses any existing entry takes it there, even an empty folder that appeared
// meanwhile; a file system without that rename has it renamed once a last look finds nothing at the
// target, by a rename that refuses a file, a link and a folder that holds anything (only an empty
// folder that appears in the moment between the look and the rename is replaced). The target is
// never made first and filled entry by entry, so it is absent or whole at every moment. Until the
// move, dropping it removes it with everything in it (links inside are removed themselves, never
// followed).
class StagingFolder {
  public:
    // `target` names the folder to make, without a trailing "/".
    static Result<std::unique_ptr<StagingFolder>> create(const std::filesystem::path& target);
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    // Where the folder was made, for messages and tests; nothing is reached through it.
    const std::filesystem::path& path() const { return folder_.path(); }
    // A path through the held folder's descriptor (HeldFolder::inside()), for writers that take a
    // path: what is made under it lands in the folder held, wherever its name went.
    std::filesystem::path inside() const { return folder_.inside(); }
    const std::filesystem::path& target() const { return target_; }
    // Writes a new file `name` in the folder, whole and synced. Its failures name the file where it
    // will be once the folder is moved: the hidden folder means nothing to the caller.
    Status writeFile(const std::filesystem::path& name, std::string_view bytes) const;
    // Once moved, the folder is no longer the writer's to remove. A failure names the target:
    // "The file \"<target>\" already exists.", "The folder \"<target>\" could not be created:
    // another process replaced its staging folder." where what the move would take (or took, and
    // gave back) is not the folder held, "The folder \"<target>\" could not be created: its file
    // system lost \"<name>\" when the folder was moved into place." where a listing of the folder at
    // the target's name, read whole, lacks a file it held, or it holds one at another size (what is
    // left of it is removed), or "The folder \"<target>\" could not be created: <reason>.". A folder
    // at its name that cannot be looked at afterwards (no descriptor free, no memory) is kept as the
    // output: once moved, nothing of it is removed through the descriptor held.
    Status commit();

  private:
    StagingFolder(HeldFolder folder, std::filesystem::path target);
    HeldFolder folder_;
    std::filesystem::path target_;
    bool committed_ = false;
};

// For a signal that ends the process: removes every staging folder not yet moved into place, and
// keeps any from being moved afterwards. Called once, on the way out.
void abandonStagingFolders();

}  // namespace kiv::foundation
