/*
 * Judges whether a file looks like a movie by its first eight bytes alone: they are read from
 * disk, and the box type in the last four is looked up in a fixed list.
 */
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

size_t readFileStart(const std::filesystem::path& path, std::span<uint8_t> into) {
    auto opened = openRegularFile(path, "media file");
    if (!opened) return 0;
    size_t got = 0;
    // A read may return less than asked, so each pass resumes at offset `got`; end of file or an
    // error keeps the bytes so far, and callers must compare the count with the span's size.
    while (got < into.size()) {
        const ssize_t n = ::pread(opened->get(), into.data() + got, into.size() - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    return got;
}

bool beginsWithMovieBox(const std::filesystem::path& path) {
    uint8_t head[8];
    if (readFileStart(path, head) < sizeof head) return false;
    // Bytes 0 to 3, the box size, are ignored; the type is big-endian, so "moov" gives 0x6D6F6F76.
    return isTopLevelMovieBox(uint32_t(head[4]) << 24 | uint32_t(head[5]) << 16 | uint32_t(head[6]) << 8 |
                              uint32_t(head[7]));
}

}  // namespace kiv::foundation
