#include "kiv/media/iso_bmff.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "kiv/foundation/fourcc.hpp"
#include "kiv/foundation/unique_fd.hpp"

namespace kiv::media {
using foundation::Error;
using foundation::fourCharCode;
using foundation::Result;
using foundation::Status;

bool ByteReader::take(size_t count) {
    if (!ok_ || count > remaining()) {
        ok_ = false;
        position_ = bytes_.size();
        return false;
    }
    return true;
}

uint8_t ByteReader::u8() {
    if (!take(1)) return 0;
    return bytes_[position_++];
}

uint16_t ByteReader::u16() {
    if (!take(2)) return 0;
    const uint16_t v = uint16_t(bytes_[position_] << 8 | bytes_[position_ + 1]);
    position_ += 2;
    return v;
}

uint32_t ByteReader::u24() {
    if (!take(3)) return 0;
    const uint32_t v =
        uint32_t(bytes_[position_]) << 16 | uint32_t(bytes_[position_ + 1]) << 8 | bytes_[position_ + 2];
    position_ += 3;
    return v;
}

uint32_t ByteReader::u32() {
    if (!take(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | bytes_[position_ + i];
    position_ += 4;
    return v;
}

uint64_t ByteReader::u64() {
    if (!take(8)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | bytes_[position_ + i];
    position_ += 8;
    return v;
}

std::span<const uint8_t> ByteReader::bytes(size_t count) {
    if (!take(count)) return {};
    auto out = bytes_.subspan(position_, count);
    position_ += count;
    return out;
}

std::string boxName(uint32_t type) {
    // Box types are written as four-character codes are elsewhere (Mac OS Roman: '©too'); a type
    // holding a control byte has no such text and is written as its number.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = uint8_t(type >> shift);
        if (byte < 0x20 || byte == 0x7F) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08X", type);
            return hex;
        }
    }
    return "'" + foundation::fourCharCodeText(type) + "'";
}

Error damagedMovie(const std::string& detail) {
    return Error{"The movie file is damaged: " + detail + "."};
}

Result<std::vector<Box>> parseBoxes(std::span<const uint8_t> bytes) {
    std::vector<Box> boxes;
    ByteReader r(bytes);
    while (r.remaining() > 0) {
        const size_t start = r.position();
        if (r.remaining() < 8) {
            // Some writers pad a container with a zero word; anything else is a cut-off header.
            bool zeros = true;
            for (uint8_t b : r.rest()) zeros = zeros && b == 0;
            if (zeros) break;
            return damagedMovie("a box header is cut off");
        }
        uint64_t size = r.u32();
        const uint32_t type = r.u32();
        if (size == 1) {
            size = r.u64();
            if (!r.ok()) return damagedMovie("the box " + boxName(type) + " is cut off");
        } else if (size == 0) {
            size = bytes.size() - start;
        }
        const uint64_t headerSize = r.position() - start;
        if (size < headerSize || size - headerSize > r.remaining()) {
            return damagedMovie("the box " + boxName(type) + " claims more bytes than its container holds");
        }
        boxes.push_back(Box{type, r.bytes(size_t(size - headerSize))});
    }
    return boxes;
}

const Box* findBox(const std::vector<Box>& boxes, uint32_t type) {
    for (const Box& box : boxes) {
        if (box.type == type) return &box;
    }
    return nullptr;
}

Status preadFully(int fd, void* buffer, size_t size, uint64_t offset) {
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error{std::string("The movie file could not be read: ") + std::strerror(errno) + "."};
        }
        if (n == 0) return Error{"The movie file ended before the data it refers to."};
        done += size_t(n);
    }
    return {};
}

namespace {

// A top-level box header as the file gives it, before the checks of whoever walks the boxes.
struct HeaderRead {
    BoxHeader header;         // a size of 0 ("to the end of the file") already resolved
    bool sizeCutOff = false;  // the 64-bit size is not all there: the file ends within it
};

// The header of the box at `offset` of a file of `fileSize` bytes, with its 32-bit or 64-bit size;
// nothing when fewer than 8 bytes are left there. Fails only when the file cannot be read.
Result<std::optional<HeaderRead>> readTopLevelHeader(int fd, uint64_t offset, uint64_t fileSize) {
    if (offset > fileSize || fileSize - offset < 8) return std::optional<HeaderRead>();
    uint8_t raw[16];
    if (auto st = preadFully(fd, raw, 8, offset); !st) return st.error();
    ByteReader r({raw, 8});
    HeaderRead read;
    read.header.offset = offset;
    read.header.headerSize = 8;
    read.header.size = r.u32();
    read.header.type = r.u32();
    if (read.header.size == 1) {
        read.header.headerSize = 16;
        if (fileSize - offset < 16) {
            read.header.size = 0;
            read.sizeCutOff = true;
            return std::optional(read);
        }
        if (auto st = preadFully(fd, raw + 8, 8, offset + 8); !st) return st.error();
        ByteReader large({raw + 8, 8});
        read.header.size = large.u64();
    } else if (read.header.size == 0) {
        read.header.size = fileSize - offset;
    }
    return std::optional(read);
}

}  // namespace

Result<std::vector<BoxHeader>> scanTopLevelBoxes(int fd, uint64_t fileSize, uint32_t stopAfter) {
    std::vector<BoxHeader> headers;
    uint64_t offset = 0;
    while (offset < fileSize) {
        auto read = readTopLevelHeader(fd, offset, fileSize);
        if (!read) return read.error();
        // Trailing bytes too short to be a box are ignored, as other readers do.
        if (!*read) break;
        BoxHeader header = (*read)->header;
        if ((*read)->sizeCutOff) return damagedMovie("the box " + boxName(header.type) + " is cut off");
        if (header.size < header.headerSize)
            return damagedMovie("the box " + boxName(header.type) + " has an impossible size");
        if (header.size > fileSize - offset) {
            if (header.type != fourCharCode("mdat")) {
                return damagedMovie("the box " + boxName(header.type) + " runs past the end of the file");
            }
            header.size = fileSize - offset;
        }
        headers.push_back(header);
        if (header.type == stopAfter) break;
        offset += header.size;
    }
    return headers;
}

Result<std::vector<uint8_t>> readBox(int fd, const BoxHeader& header) {
    // The size was checked against the file size when the header was scanned.
    std::vector<uint8_t> bytes(size_t(header.size));
    if (auto st = preadFully(fd, bytes.data(), bytes.size(), header.offset); !st) return st.error();
    return bytes;
}

Status cutToWholeFragments(const std::filesystem::path& file) {
    const foundation::UniqueFd fd(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return Error{"Could not open " + file.string() + ": " + std::strerror(errno) + "."};
    return cutToWholeFragments(fd.get(), file);
}

Status cutToWholeFragments(int fd, const std::filesystem::path& file) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return Error{"Could not read " + file.string() + ": " + std::strerror(errno) + "."};
    const auto fileSize = uint64_t(end);
    // The end of the last box that leaves the file whole: any box but a 'moof', which needs its 'mdat'.
    uint64_t whole = 0;
    uint64_t offset = 0;
    while (true) {
        auto read = readTopLevelHeader(fd, offset, fileSize);
        if (!read) return read.error();
        if (!*read || (*read)->sizeCutOff) break;
        const BoxHeader& header = (*read)->header;
        if (header.size < header.headerSize || header.size > fileSize - offset) break;
        offset += header.size;
        if (header.type != fourCharCode("moof")) whole = offset;
    }
    if (whole == fileSize || whole == 0) return {};
    if (::ftruncate(fd, off_t(whole)) != 0)
        return Error{"Could not cut " + file.string() + " to its whole fragments: " + std::strerror(errno) +
                     "."};
    return {};
}

}  // namespace kiv::media
