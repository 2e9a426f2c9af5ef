#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::foundation::detail {

// Calls `each` with the name of every entry of the folder `name` (relative to the folder open at
// `at`) but "." and "..", read through a descriptor of its own, so that a descriptor of the folder
// held elsewhere keeps its place; nothing is taken from the heap but the listing's own buffer
// (malloc), so that it serves where memory has run out. `each` may remove the entry it is given.
// Whether the listing was read whole: false where the folder cannot be opened or a read of it fails
// (no descriptor free, an error of its file system).
template <class Each>
bool forEachEntryAt(int at, const char* name, Each&& each) {
    const int opened = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) return false;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(opened), &::closedir);
    if (!listing) {
        ::close(opened);
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) return errno == 0;
        const char* entryName = entry->d_name;
        if (std::strcmp(entryName, ".") != 0 && std::strcmp(entryName, "..") != 0) each(entryName);
    }
}

// The names the folder holds, as forEachEntryAt gives them; nothing where it was not read whole.
inline std::optional<std::vector<std::string>> listedEntryNamesAt(int at, const char* name) {
    std::vector<std::string> names;
    if (!forEachEntryAt(at, name, [&](const char* entry) { names.emplace_back(entry); })) return std::nullopt;
    return names;
}

// The same, with nothing where the folder could not be listed.
inline std::vector<std::string> entryNamesAt(int at, const char* name) {
    return listedEntryNamesAt(at, name).value_or(std::vector<std::string>{});
}

}  // namespace kiv::foundation::detail
