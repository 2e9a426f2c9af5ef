/*
 * Checks the reading of ISO media boxes at three levels: single big-endian fields, boxes in
 * memory, and the top level of files on disk. The helpers box, largeBox and boxToTheEnd write the
 * three ways a box can state its size, and join strings them together with raw bytes for damaged
 * input. The file tests write such bytes to a temporary movie and compare what is kept, listed or
 * refused, down to the offset and the error text.
 */
#include "kiv/media/iso_bmff.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "kiv/foundation/fourcc.hpp"
#include "kiv/foundation/unique_fd.hpp"
#include "kiv/testsupport/iso_boxes.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::media {
namespace {
using foundation::fourCharCode;

TEST(ByteReader, ReadsBigEndianAndFailsPastTheEnd) {
    const std::vector<uint8_t> bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                     0x08, 0xFF, 0xFE, 0x00, 0x01, 0x80};
    // The reads share one position, so their order matters: the first four take 8 bytes, the
    // fixed-point number takes 4, and 1 of the 13 is left.
    ByteReader r(bytes);
    EXPECT_EQ(r.u16(), 0x0102);
    EXPECT_EQ(r.u24(), 0x030405u);
    EXPECT_EQ(r.u8(), 0x06);
    EXPECT_EQ(r.u16(), 0x0708);
    // 16.16 fixed point is signed: 0xFFFE0001 is -131071, which over 65536 gives about -1.99998.
    EXPECT_EQ(r.fixed1616(), double(int32_t(0xFFFE0001)) / 65536.0);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.u32(), 0u) << "only one byte is left";
    EXPECT_FALSE(r.ok());
    // A byte was still unread, yet the failure sticks: reads give zero and nothing remains. A
    // parser can therefore read several fields and check ok() once afterwards.
    EXPECT_EQ(r.u8(), 0) << "a failed reader stays failed";
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(ByteReader, EntryCountsAreCheckedWithoutOverflow) {
    const std::vector<uint8_t> bytes(24);
    ByteReader r(bytes);
    // Three entries of 8 bytes fill the 24 exactly, and four would need 32.
    EXPECT_TRUE(r.hasEntries(3, 8));
    EXPECT_FALSE(r.hasEntries(4, 8));
    // This count times 8 does not fit in 64 bits, so the check must not rely on the plain product.
    EXPECT_FALSE(r.hasEntries(0xFFFFFFFFFFFFFFFFull, 8));
    EXPECT_TRUE(r.hasEntries(0, 8));
}

// Builds a box with a 32-bit big-endian size, which counts the 8 header bytes as well as the
// payload. The type must have at least four characters, since exactly four are copied.
std::vector<uint8_t> box(const char* type, std::vector<uint8_t> payload) {
    std::vector<uint8_t> out;
    const uint32_t size = uint32_t(payload.size() + 8);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(size >> shift));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The same box with a 64-bit size (a 32-bit size of 1), or with a size of 0: "to the end of the file".
std::vector<uint8_t> largeBox(const char* type, std::vector<uint8_t> payload) {
    std::vector<uint8_t> out{0, 0, 0, 1};
    out.insert(out.end(), type, type + 4);
    // The header is 16 bytes here: the marker 1, the type and the 64-bit size, all counted in the
    // size.
    const uint64_t size = payload.size() + 16;
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(uint8_t(size >> shift));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Valid only as the last box, because a size of 0 claims whatever follows it.
std::vector<uint8_t> boxToTheEnd(const char* type, std::vector<uint8_t> payload) {
    auto out = box(type, std::move(payload));
    std::fill(out.begin(), out.begin() + 4, 0);
    return out;
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> boxes) {
    std::vector<uint8_t> out;
    for (const auto& b : boxes) out.insert(out.end(), b.begin(), b.end());
    return out;
}

TEST(ParseBoxes, SplitsAContainerAndRefusesBoxesThatOverrunIt) {
    auto bytes = box("free", {1, 2, 3});
    const auto second = box("mdat", {9});
    bytes.insert(bytes.end(), second.begin(), second.end());
    // Four zero bytes are too short for a header, but are accepted as padding; the nonzero {0, 0,
    // 9} below is refused.
    bytes.insert(bytes.end(), {0, 0, 0, 0});  // padding some writers leave
    auto boxes = parseBoxes(bytes);
    ASSERT_TRUE(boxes.ok()) << boxes.error().message;
    ASSERT_EQ(boxes->size(), 2u);
    EXPECT_EQ((*boxes)[0].type, fourCharCode("free"));
    EXPECT_EQ((*boxes)[0].payload.size(), 3u);
    EXPECT_EQ((*boxes)[1].payload[0], 9);
    // The result points into the parsed list itself, so it is usable only while that list lives
    // unchanged.
    EXPECT_EQ(findBox(*boxes, fourCharCode("mdat")), &(*boxes)[1]);
    EXPECT_EQ(findBox(*boxes, fourCharCode("moov")), nullptr);

    // A large-size header (size 1) with a 64-bit size, and a size of 0 meaning "to the end".
    const std::vector<uint8_t> large{0, 0, 0,  1,  'w', 'i', 'd', 'e', 0,   0,   0,   0,   0,
                                     0, 0, 17, 42, 0,   0,   0,   0,   'l', 'a', 's', 't', 7};
    auto wide = parseBoxes(large);
    ASSERT_TRUE(wide.ok()) << wide.error().message;
    ASSERT_EQ(wide->size(), 2u);
    EXPECT_EQ((*wide)[0].payload.size(), 1u);
    EXPECT_EQ((*wide)[1].payload.size(), 1u);

    struct Case {
        std::vector<uint8_t> bytes;
        std::string message;
    };
    // In order: 20 bytes claimed with 9 present, a size below the 8-byte header, a 64-bit size far
    // beyond the data, a 64-bit size with one of its 8 bytes present, and too few bytes for a
    // header.
    const Case bad[] = {
        {{0, 0, 0, 20, 's', 't', 't', 's', 0},
         "The movie file is damaged: the box 'stts' claims more bytes than its container holds."},
        {{0, 0, 0, 3, 's', 't', 't', 's'},
         "The movie file is damaged: the box 'stts' claims more bytes than its container holds."},
        {{0, 0, 0, 1, 's', 't', 't', 's', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "The movie file is damaged: the box 'stts' claims more bytes than its container holds."},
        {{0, 0, 0, 1, 's', 't', 't', 's', 0}, "The movie file is damaged: the box 'stts' is cut off."},
        {{0, 0, 9}, "The movie file is damaged: a box header is cut off."},
    };
    for (const Case& c : bad) {
        auto parsed = parseBoxes(c.bytes);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().message, c.message);
    }
}

// A movie in fragments cut short by a failed write keeps its whole fragments and nothing else.
TEST(CutToWholeFragments, DropsAFragmentCutShort) {
    testsupport::TempDir dir;
    // The sizes are 22 bytes for the head and 23 for a fragment (moof 11, mdat 12), so whole is 45
    // and whole2 is 68.
    const auto head = join({box("ftyp", {1, 2, 3, 4}), box("moov", {5, 6})});
    const auto fragment = join({box("moof", {7, 7, 7}), box("mdat", {8, 8, 8, 8})});
    const auto whole = join({head, fragment});
    const auto whole2 = join({whole, fragment});
    const auto cut = [](std::vector<uint8_t> bytes, size_t drop) {
        bytes.resize(bytes.size() - drop);
        return bytes;
    };
    // A fragment counts only as a moof with its complete mdat. With 2 bytes missing from the last
    // mdat, the 66-byte file shrinks to 45: the intact moof goes too, since it describes data that
    // is no longer all there.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t kept;
    } cases[] = {
        {"whole", whole2, whole2.size()},
        {"header only", head, head.size()},
        {"mdat cut short", cut(whole2, 2), whole.size()},
        {"moof cut short", cut(join({whole, box("moof", {7, 7, 7})}), 1), whole.size()},
        {"moof without its mdat", join({whole, box("moof", {7, 7, 7})}), whole.size()},
        {"a few stray bytes", join({whole, {0, 0, 0}}), whole.size()},
        {"an mdat with a 64-bit size", join({whole, box("moof", {7}), largeBox("mdat", {8, 8})}),
         whole.size() + 9 + 18},
        {"a last mdat to the end of the file", join({whole, box("moof", {7}), boxToTheEnd("mdat", {8, 8})}),
         whole.size() + 9 + 10},
        {"a 64-bit size cut off", join({whole, box("moof", {7}), {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0}}),
         whole.size()},
        {"a 64-bit size smaller than its header",
         join({whole, box("moof", {7}), {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 9, 8}}),
         whole.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir.file("movie.mov");
        testsupport::writeFileBytes(file, c.bytes);
        // Success is also expected when nothing had to be cut; only the size on disk shows the
        // difference.
        ASSERT_TRUE(cutToWholeFragments(file));
        EXPECT_EQ(std::filesystem::file_size(file), c.kept);
    }
    EXPECT_FALSE(cutToWholeFragments(dir.file("missing.mov")));
}

// The top level of a file, walked header by header without reading the payloads.
TEST(ScanTopLevelBoxes, ReadsEachSizeFormAndRefusesImpossibleBoxes) {
    testsupport::TempDir dir;
    // A stopAfter of 0 walks the whole file. The descriptor is closed when the lambda returns,
    // after the scan has finished.
    const auto scan = [&](const std::vector<uint8_t>& bytes, uint32_t stopAfter = 0) {
        const auto file = dir.file("movie.mov");
        testsupport::writeFileBytes(file, bytes);
        const foundation::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        return scanTopLevelBoxes(fd.get(), bytes.size(), stopAfter);
    };
    using Headers = std::vector<std::tuple<std::string, uint64_t, uint64_t, uint64_t>>;
    // Flattens each header to name, offset, header size and total size, so that a whole scan can
    // be compared at once.
    const auto headers = [](const std::vector<BoxHeader>& found) {
        Headers out;
        for (const auto& h : found) out.emplace_back(boxName(h.type), h.offset, h.headerSize, h.size);
        return out;
    };
    // Offsets add up the sizes before them: ftyp takes 0 to 9, the large mdat 9 to 27, and moov
    // the remaining 11 bytes. A box running to the end is listed with its real size, not the 0
    // stored in it. A cut mdat claiming 40 bytes is listed with the 9 that exist.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t stopAfter;
        Headers expected;
    } cases[] = {
        {"32-bit, 64-bit and to-the-end sizes",
         join({box("ftyp", {1}), largeBox("mdat", {2, 2}), boxToTheEnd("moov", {3, 3, 3})}),
         0,
         {{"'ftyp'", 0, 8, 9}, {"'mdat'", 9, 16, 18}, {"'moov'", 27, 8, 11}}},
        {"a last mdat cut short is kept to the end of the file",
         join({box("ftyp", {1}), {0, 0, 0, 40, 'm', 'd', 'a', 't', 2}}),
         0,
         {{"'ftyp'", 0, 8, 9}, {"'mdat'", 9, 8, 9}}},
        {"stray bytes after the last box", join({box("ftyp", {1}), {0, 0, 0}}), 0, {{"'ftyp'", 0, 8, 9}}},
        {"the scan stops after the box asked for",
         join({box("ftyp", {1}), box("moov", {}), box("free", {})}),
         fourCharCode("moov"),
         {{"'ftyp'", 0, 8, 9}, {"'moov'", 9, 8, 8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto found = scan(c.bytes, c.stopAfter);
        ASSERT_TRUE(found.ok()) << found.error().message;
        EXPECT_EQ(headers(*found), c.expected);
    }

    // Leniency towards a short last box covers mdat, not moov: the same claim of 40 bytes is an
    // error here. A size is impossible when it is smaller than its own header, as 4 is below 8 and
    // 12 is below 16 in the 64-bit form.
    struct Bad {
        std::vector<uint8_t> bytes;
        std::string message;
    } bad[] = {
        {join({box("ftyp", {1}), {0, 0, 0, 1, 'm', 'o', 'o', 'v', 0, 0}}),
         "The movie file is damaged: the box 'moov' is cut off."},
        {join({box("ftyp", {1}), {0, 0, 0, 4, 'm', 'o', 'o', 'v'}}),
         "The movie file is damaged: the box 'moov' has an impossible size."},
        {join({box("ftyp", {1}), {0, 0, 0, 1, 'm', 'o', 'o', 'v', 0, 0, 0, 0, 0, 0, 0, 12}}),
         "The movie file is damaged: the box 'moov' has an impossible size."},
        {join({box("ftyp", {1}), {0, 0, 0, 40, 'm', 'o', 'o', 'v', 3}}),
         "The movie file is damaged: the box 'moov' runs past the end of the file."},
    };
    for (const auto& c : bad) {
        auto found = scan(c.bytes);
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(found.error().message, c.message);
    }
}

TEST(BoxName, EscapesBytesThatAreNotText) {
    EXPECT_EQ(boxName(fourCharCode("moov")), "'moov'");
    EXPECT_EQ(boxName(0xA9746F6F), "'\u00A9too'");
    // 0x1A is a control character, and one such byte turns the whole name into hexadecimal.
    EXPECT_EQ(boxName(0x1A45DFA3), "0x1A45DFA3");
    EXPECT_EQ(boxName(0x9F428681), "'\u00FCB\u00DC\u00C5'");
}

}  // namespace
}  // namespace kiv::media
