/*
 * Checks random identifiers and SHA-256 digests of memory and files. Identifiers are tested by
 * their form and by not repeating, digests against known values. The file digest is then held
 * against the in-memory one, and its failures against their exact message text.
 */
#include "kiv/foundation/identity.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "kiv/testsupport/testsupport.hpp"

namespace kiv::foundation {
namespace {

// The span only views the text, so the text must outlive its use.
std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Identity, UuidsAreVersionFourInUpperCase) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string uuid = makeUuid();
        ASSERT_EQ(uuid.size(), 36u);
        for (size_t j = 0; j < uuid.size(); ++j) {
            if (j == 8 || j == 13 || j == 18 || j == 23) {
                EXPECT_EQ(uuid[j], '-') << uuid;
            } else {
                EXPECT_NE(std::string("0123456789ABCDEF").find(uuid[j]), std::string::npos) << uuid;
            }
        }
        // Position 14 holds the version digit. Position 19 starts with the variant bits 10, which
        // leaves 8, 9, A or B.
        EXPECT_EQ(uuid[14], '4') << uuid;
        EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Identity, Sha256OfBytesAndFiles) {
    EXPECT_EQ(hexLower(sha256(bytesOf(""))),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hexLower(sha256(bytesOf("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Larger than one read block, so the file is hashed in pieces.
    testsupport::TempDir dir;
    std::string content;
    for (int i = 0; i < 300000; ++i) content += "frame " + std::to_string(i) + "\n";
    ASSERT_GT(content.size(), 2u << 20);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is hashed.
    std::ofstream(dir.file("big.bin"), std::ios::binary) << content;
    const auto digest = sha256OfFile(dir.file("big.bin"));
    ASSERT_TRUE(digest.ok()) << digest.error().message;
    EXPECT_EQ(digest.value(), sha256(bytesOf(content)));

    // Opening the stream is enough to create an empty file.
    std::ofstream(dir.file("empty.bin"), std::ios::binary);
    const auto empty = sha256OfFile(dir.file("empty.bin"));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value(), sha256(bytesOf("")));
}

TEST(Identity, Sha256OfFileReportsWhatWentWrong) {
    testsupport::TempDir dir;
    const auto missing = sha256OfFile(dir.file("missing.mov"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "The file " + dir.file("missing.mov").string() +
                                           " could not be read: No such file or directory.");
    // On Linux a directory can be opened for reading and fails only when it is read, so errors
    // from the read must be reported as well as those from opening.
    const auto folder = sha256OfFile(dir.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message,
              "The file " + dir.path().string() + " could not be read: Is a directory.");
}

}  // namespace
}  // namespace kiv::foundation
