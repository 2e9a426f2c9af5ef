#include "kiv/media_helper/source_file.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "kiv/foundation/files.hpp"

namespace kiv::media_helper {

foundation::Status checkSourceFile(const std::string& path) {
    const bool nameless = !path.empty() && path.back() == '/';
    struct stat info {};
    // stat never blocks; only a missing file with a proper name goes on to the reader.
    if (path.find('\0') == std::string::npos && !nameless && ::stat(path.c_str(), &info) != 0 &&
        errno == ENOENT) {
        return {};
    }
    auto opened = foundation::openRegularFile(path, "media file");
    if (!opened) return opened.error();
    return {};
}

}  // namespace kiv::media_helper
