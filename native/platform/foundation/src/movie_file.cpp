#include "kiv/foundation/movie_file.hpp"

#include <unistd.h>

#include <cerrno>

#include "kiv/foundation/files.hpp"
#include "kiv/foundation/fourcc.hpp"

namespace kiv::foundation {

bool isTopLevelMovieBox(uint32_t type) {
    switch (type) {
        case fourCharCode("ftyp"):
        case fourCharCode("styp"):
        case fourCharCode("moov"):
        case fourCharCode("mdat"):
        case fourCharCode("moof"):
        case fourCharCode("mfra"):
        case fourCharCode("sidx"):
        case fourCharCode("free"):
        case fourCharCode("skip"):
        case fourCharCode("wide"):
        case fourCharCode("pnot"):
        case fourCharCode("uuid"):
        case fourCharCode("meta"):
        case fourCharCode("pdin"):
        case fourCharCode("junk"):
            return true;
        default:
            return false;
    }
}

bool beginsWithMovieBox(const std::filesystem::path& path) {
    auto opened = openRegularFile(path, "media file");
    if (!opened) return false;
    uint8_t head[8];
    size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = ::pread(opened->get(), head + got, sizeof head - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += size_t(n);
    }
    return isTopLevelMovieBox(uint32_t(head[4]) << 24 | uint32_t(head[5]) << 16 | uint32_t(head[6]) << 8 |
                              uint32_t(head[7]));
}

}  // namespace kiv::foundation
