// Status lines: key order, compact form, and the escapes that keep a message on one line.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "kiv/player/status_line.hpp"

namespace kiv::player {
namespace {

// Pins the exact bytes of the JSON status lines, then checks writing them to a C stream.
// Formatting and writing are tested apart: formatStatusLine is compared as a string, and
// writeStatus is read back from a temporary file.
TEST(StatusLineTest, EachKindWithItsKeysInOrder) {
    const std::vector<std::pair<StatusLine, std::string>> cases = {
        {StatusLine::ready("opengl"), "{\"type\":\"ready\",\"backend\":\"opengl\"}\n"},
        {StatusLine::stats(120), "{\"type\":\"stats\",\"displayed\":120,\"dropped\":0}\n"},
        {StatusLine::stats(18446744073709551615ull),
         "{\"type\":\"stats\",\"displayed\":18446744073709551615,\"dropped\":0}\n"},
        {StatusLine::ended(), "{\"type\":\"ended\"}\n"},
        {StatusLine::error("Could not launch FFmpeg"),
         "{\"type\":\"error\",\"message\":\"Could not launch FFmpeg\"}\n"},
        {StatusLine::error("a \"quoted\"\nline\\ with\ttab\b\f\r"),
         "{\"type\":\"error\",\"message\":\"a \\\"quoted\\\"\\nline\\\\ with\\ttab\\b\\f\\r\"}\n"},
        {StatusLine::error(std::string("\x01\x1f\x7f/", 4)),
         "{\"type\":\"error\",\"message\":\"\\u0001\\u001f\x7f/\"}\n"},
        {StatusLine::error("café ✓"), "{\"type\":\"error\",\"message\":\"café ✓\"}\n"},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(formatStatusLine(line), expected);
}

TEST(StatusLineTest, WriteFlushesWholeLinesAndIgnoresAClosedStream) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    ASSERT_TRUE(file);
    writeStatus(StatusLine::ready("opengl"), file.get());
    writeStatus(StatusLine::ended(), file.get());
    // C requires a repositioning call between writing and reading on the same stream.
    std::rewind(file.get());
    char buffer[128] = {};
    // Reads one byte less than the buffer holds, and got sets the string's length.
    const size_t got = std::fread(buffer, 1, sizeof buffer - 1, file.get());
    EXPECT_EQ(std::string(buffer, got),
              "{\"type\":\"ready\",\"backend\":\"opengl\"}\n{\"type\":\"ended\"}\n");

    // A stream that cannot be written to: the failure is ignored.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> readOnly(std::fopen("/dev/null", "r"), &std::fclose);
    ASSERT_TRUE(readOnly);
    // Nothing is compared here: the test passes if the call simply returns.
    writeStatus(StatusLine::stats(240), readOnly.get());
}

}  // namespace
}  // namespace kiv::player
