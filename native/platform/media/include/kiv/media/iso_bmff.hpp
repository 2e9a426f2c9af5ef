#pragma once
// Bounds-checked reading of ISO base media file boxes (the structure of .mov, .mp4, .m4v, .m4a).
// Every size read from a file is checked against the bytes actually there before anything is
// allocated for it, so a damaged file yields an error and never a huge allocation.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "kiv/foundation/fourcc.hpp"
#include "kiv/foundation/result.hpp"

namespace kiv::media {

// Big-endian reads from a span. A read past the end returns zero and leaves the reader failed;
// callers check ok() once after a group of reads.
class ByteReader {
  public:
    explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    uint8_t u8();
    uint16_t u16();
    uint32_t u24();
    uint32_t u32();
    uint64_t u64();
    int32_t s32() { return static_cast<int32_t>(u32()); }
    int64_t s64() { return static_cast<int64_t>(u64()); }
    // 16.16 and 2.30 fixed point.
    double fixed1616() { return double(s32()) / 65536.0; }
    double fixed230() { return double(s32()) / 1073741824.0; }
    std::span<const uint8_t> bytes(size_t count);
    void skip(size_t count) { (void)bytes(count); }

    bool ok() const { return ok_; }
    size_t remaining() const { return bytes_.size() - position_; }
    size_t position() const { return position_; }
    // Whether `count` entries of `entrySize` bytes each are still there (no overflow).
    bool hasEntries(uint64_t count, size_t entrySize) const { return count <= remaining() / entrySize; }
    std::span<const uint8_t> rest() const { return bytes_.subspan(position_); }

  private:
    bool take(size_t count);
    std::span<const uint8_t> bytes_;
    size_t position_ = 0;
    bool ok_ = true;
};

struct Box {
    uint32_t type = 0;
    std::span<const uint8_t> payload;  // after the header (size, type, large size, uuid)
};

// "The movie file is damaged: <detail>.": the one wording for a movie whose boxes cannot be read.
foundation::Error damagedMovie(const std::string& detail);

// The boxes that make up `bytes`, in order. Fails when a box claims more bytes than are there.
foundation::Result<std::vector<Box>> parseBoxes(std::span<const uint8_t> bytes);

// The first child of the given type, or nothing.
const Box* findBox(const std::vector<Box>& boxes, uint32_t type);

// A box header found at a file offset, for walking the top level of a file without reading it.
struct BoxHeader {
    uint32_t type = 0;
    uint64_t offset = 0;      // of the header
    uint64_t headerSize = 0;  // 8, 16 or more (uuid)
    uint64_t size = 0;        // header and payload
};

// The top-level boxes of an open file of `fileSize` bytes, read with pread. A box that runs past
// the end of the file fails, except that a last 'mdat' cut short is tolerated (its samples then
// fail to read one by one). The scan ends after a box of type `stopAfter` when one is given.
foundation::Result<std::vector<BoxHeader>> scanTopLevelBoxes(int fd, uint64_t fileSize,
                                                             uint32_t stopAfter = 0);

// The complete box (header and payload) at `header`, read into memory.
foundation::Result<std::vector<uint8_t>> readBox(int fd, const BoxHeader& header);

// Full read at an offset, retrying on interruption and short reads. Fails at the end of the file.
foundation::Status preadFully(int fd, void* buffer, size_t size, uint64_t offset);

// Cuts a movie written in fragments back to its last whole fragment (a 'moof' and the 'mdat' after
// it), dropping a fragment that a write which failed part-way left cut short: readers refuse a file
// whose last 'moof' runs past its end. A file whose boxes are all whole is left as it is.
foundation::Status cutToWholeFragments(const std::filesystem::path& file);
// The same for a file open at `fd` for reading and writing; failures name `shown`.
foundation::Status cutToWholeFragments(int fd, const std::filesystem::path& shown);

// "'stts'", for messages: the type as a four-character code's text (bytes above 0x7F in Mac OS
// Roman, "'©too'"), or "0x1A45DFA3" where it holds a control byte and so is no such text.
std::string boxName(uint32_t type);

}  // namespace kiv::media
