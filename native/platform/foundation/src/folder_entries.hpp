#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace kiv::foundation::detail {

// The names the folder `name` (relative to the folder open at `at`) holds, but "." and "..": read
// through a descriptor of their own, so that a descriptor of the folder held elsewhere keeps its
// place. Nothing where it cannot be opened.
inline std::vector<std::string> entryNamesAt(int at, const char* name) {
    std::vector<std::string> names;
    const int opened = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) return names;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(opened), &::closedir);
    if (!listing) {
        ::close(opened);
        return names;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string entryName = entry->d_name;
        if (entryName != "." && entryName != "..") names.push_back(entryName);
    }
    return names;
}

}  // namespace kiv::foundation::detail
