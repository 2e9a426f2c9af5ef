#include "kiv/exporter/support/partial_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "kiv/foundation/files.hpp"
#include "kiv/foundation/identity.hpp"

namespace kiv::exporter {

namespace {

namespace fs = std::filesystem;

}  // namespace

fs::path PartialFile::url(const fs::path& output) {
    const fs::path name = output.filename();
    // The first group of a new random UUID's text: 8 upper-case hexadecimal digits.
    const std::string tag = foundation::makeUuid().substr(0, 8);
    // Only the last extension is split off (take.tar.gz has the stem take.tar); a name ending in a
    // bare full stop has no extension and keeps its full stop in the stem.
    std::string extension = name.extension().string();
    std::string stem = name.stem().string();
    if (extension == ".") {
        stem += extension;
        extension.clear();
    }
    std::string partial = "." + stem + "." + tag + ".partial" + extension;
    return output.parent_path() / partial;
}

foundation::Status PartialFile::commit(const fs::path& partial, const fs::path& output) {
    if (::rename(partial.c_str(), output.c_str()) == 0) return {};
    const int error = errno;
    return foundation::Error{"Could not move the finished file to " + output.string() + ": " +
                             std::strerror(error)};
}

void PartialFile::remove(const fs::path& partial) {
    const std::string prefix = partial.filename().string();
    if (prefix.empty()) return;
    fs::path folder = partial.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec) return;
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        // The entry's own type (a link is not followed): a folder that happens to share the prefix
        // is never the writer's and stays.
        std::error_code typeError;
        if (entry.symlink_status(typeError).type() == fs::file_type::directory || typeError) continue;
        (void)foundation::removeFileOnly(entry.path());
    }
}

}  // namespace kiv::exporter
