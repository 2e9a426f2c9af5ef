// Where FFmpeg's seek lands, read from its packet listing, and whether the start's picture can be
// decoded from there.
#include <gtest/gtest.h>

#include <fstream>

#include "kiv/player/start_seek.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::player {
namespace {

// A listing as FFmpeg writes it after a seek in an MPEG-TS file (times in 1/90000 s from the time
// asked for): the seek landed on a picture that is no key picture, and the key picture after it
// carries side data.
constexpr std::string_view kListing =
    "#extradata 0:       37, 0x911309b4\n"
    "#tb 0: 1/90000\n"
    "#media_type 0: video\n"
    "0,     -12000,      -9000,     3000,       18, 0x1ccf04a8, F=0x0, S=1,        1\n"
    "0,      -9000,      -3000,     3000,       18, 0x1ccf04a8, F=0x0\n"
    "0,      48000,      54000,     3000,      807, 0x1f348711, S=1,        1\n"
    "0,      51000,      66000,     3000,      137, 0xb8a042c2, F=0x0, S=1,        1\n"
    "0, -9223372036854775808,      57000,     3000,       18, 0x195d0416, F=0x3\n";

TEST(PacketListingTest, ReadsTimesAndKeyPicturesAcrossAnyCut) {
    for (size_t cut : {size_t{0}, size_t{1}, size_t{40}, size_t{150}, kListing.size() - 3}) {
        SCOPED_TRACE(cut);
        PacketListing listing;
        std::vector<ListedPacket> packets = listing.add(kListing.substr(0, cut));
        for (const ListedPacket& packet : listing.add(kListing.substr(cut))) packets.push_back(packet);
        ASSERT_EQ(packets.size(), 5u);
        EXPECT_DOUBLE_EQ(packets[0].decodeTime, -12000 / 90000.0);
        EXPECT_DOUBLE_EQ(packets[0].presentationTime, -0.1);
        EXPECT_EQ(std::vector<bool>(
                      {packets[0].key, packets[1].key, packets[2].key, packets[3].key, packets[4].key}),
                  std::vector<bool>({false, false, true, false, true}));
        EXPECT_DOUBLE_EQ(packets[2].presentationTime, 0.6);
        // A packet without a decode time is placed at its presentation time.
        EXPECT_DOUBLE_EQ(packets[4].decodeTime, 57000 / 90000.0);
    }
    // Packet lines before the time base are not understood, and FFmpeg's other words are not packets.
    PacketListing early;
    EXPECT_TRUE(
        early.add("0, 1, 1, 1, 1, 0x0\nInvalid data found\n#tb 0: 1/1000\n0, x, 1, 1, 1, 0x0\n").empty());
}

TEST(LandingTest, TheStartsPictureMustComeFromAKeyPictureDecodedBeforeIt) {
    // Packets in decode order: {decode time, presentation time, key}.
    struct Case {
        std::string name;
        std::vector<ListedPacket> packets;
        double start;
        Landing landing;
    };
    const std::vector<Case> cases = {
        {"key picture before the start",
         {{0.9, 1.0, true}, {1.0, 1.2, false}, {1.05, 1.1, false}},
         1.1,
         Landing::inTime},
        {"the start a moment before the key picture",
         {{1.0, 1.1, false}, {1.9, 2.0, true}, {2.0, 2.1, false}},
         1.999,
         Landing::inTime},
        {"a picture at the start before the first key picture",
         {{1.0, 1.1, false}, {1.1, 1.2, false}, {1.9, 2.0, true}},
         1.15,
         Landing::late},
        {"no key picture after the landing", {{1.0, 1.1, false}, {1.1, 1.2, false}}, 1.0, Landing::late},
        {"nothing listed", {}, 1.0, Landing::unknown},
        {"the start after the last picture", {{0.9, 1.0, true}, {1.0, 1.1, false}}, 5.0, Landing::inTime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(landingFor(c.packets, c.start), c.landing);
    }
}

TEST(MatroskaHeaderTest, KnownByItsBytesNeverItsName) {
    testsupport::TempDir dir;
    const std::string ebml("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84", 12);
    struct Case {
        std::string name;
        std::string bytes;
        bool matroska;
    };
    const std::vector<Case> cases = {
        {"clip.ts", ebml + "webm\x42\x87", true},
        {"clip.mp4", ebml + "matroska", true},
        {"clip.mkv", std::string("\x47\x40\x11\x10", 4) + "matroska", false},
        {"other.mkv", ebml + "other doc", false},
        {"short.mkv", "\x1A\x45", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir.file(c.name), std::ios::binary) << c.bytes;
        EXPECT_EQ(beginsWithMatroskaHeader(dir.file(c.name)), c.matroska);
    }
    EXPECT_FALSE(beginsWithMatroskaHeader(dir.path()));
}

}  // namespace
}  // namespace kiv::player
