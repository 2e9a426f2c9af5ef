#include "kiv/foundation/line_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/foundation/unique_fd.hpp"

namespace kiv::foundation {
namespace {

// Every line the reader gives for the bytes, written in the pieces given (so a line ending can be
// split across reads), with "<too long>" for a line past the limit.
std::vector<std::string> readAll(const std::vector<std::string>& pieces, std::size_t limit) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    UniqueFd readEnd(fds[0]);
    std::thread writer([fd = fds[1], pieces] {
        for (const std::string& piece : pieces) {
            EXPECT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::close(fd);
    });
    LineReader reader(readEnd.get(), limit);
    std::vector<std::string> lines;
    while (auto line = reader.next()) lines.push_back(line->tooLong ? "<too long>" : line->text);
    EXPECT_FALSE(reader.next());
    writer.join();
    return lines;
}

TEST(LineReader, SplitsLinesAsTheHostWritesThem) {
    struct Case {
        std::vector<std::string> pieces;
        std::size_t limit;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {{"one\r\n\ntwo\nrest"}, LineReader::kNoLimit, {"one", "", "two", "rest"}},
        {{"one\r", "\ntwo\r", "\r\n"}, LineReader::kNoLimit, {"one", "two\r"}},
        {{"a lone \r stays\n"}, LineReader::kNoLimit, {"a lone \r stays"}},
        {{"\xff\xfe bytes as they came\n"}, LineReader::kNoLimit, {"\xff\xfe bytes as they came"}},
        {{"", ""}, LineReader::kNoLimit, {}},
        // Memory stays bounded: a line past the limit is read to its end and skipped.
        {{"abcdefghijklmnopqrstuvwxyz\nexactly-16-bytes\r\nrest"},
         16,
         {"<too long>", "exactly-16-bytes", "rest"}},
        {{"abcdefghij", "klmnopqrstuvwxyz", "0123456789\r", "\nnext\n"}, 16, {"<too long>", "next"}},
        {{"abcdefghijklmnopqrstuvwxyz"}, 16, {"<too long>"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readAll(c.pieces, c.limit), c.lines) << ::testing::PrintToString(c.pieces);
}

TEST(LineReader, ReadsALongLineWholeWithinItsLimit) {
    // A line over many reads, with lines after it in its last read and in later ones.
    const std::string big(3 * 1024 * 1024, 'x');
    for (const std::size_t limit : {LineReader::kNoLimit, big.size()}) {
        EXPECT_EQ(
            readAll({big.substr(0, 100000), big.substr(100000) + "\r\na\nb", "c\n" + big + "\nd"}, limit),
            (std::vector<std::string>{big, "a", "bc", big, "d"}));
    }
    EXPECT_EQ(readAll({big + "\na\n", big + "y\nb"}, big.size()),
              (std::vector<std::string>{big, "a", "<too long>", "b"}));
}

// A line not kept keeps its head, whose leading members with string values tell the request's id
// and name: the id only as the first member, the name only among the strings right after it.
TEST(ReadRequestLines, ALineNotKeptTellsTheIdAndNameAtItsHead) {
    struct Case {
        std::string line;
        std::optional<std::string> id;
        std::optional<std::string> name;
    };
    const std::string pad(100, 'x');
    const std::string longId(LineReader::kHeadLimit, 'i');
    const std::vector<Case> cases = {
        {R"({"id":"7","method":"probe","params":{"path":")" + pad + R"("}})", "7", "probe"},
        {" {\t\"id\" : \"a\\\"b\\u00e9\" ,\"path\":\"x\", \"method\":\"m\",\"pad\":\"" + pad + "\"}",
         "a\"b\xc3\xa9", "m"},
        {R"({"id":"7","params":{},"method":"probe","pad":")" + pad + R"("})", "7", std::nullopt},
        {R"({"id":"7","n":1,"method":"probe","pad":")" + pad + R"("})", "7", std::nullopt},
        {"{\"id\":\"\xff\",\"method\":\"probe\",\"pad\":\"" + pad + "\"}", "\xef\xbf\xbd", "probe"},
        {R"({"method":"probe","id":"7","pad":")" + pad + R"("})", std::nullopt, std::nullopt},
        {R"({"id":7,"method":"probe","pad":")" + pad + R"("})", std::nullopt, std::nullopt},
        {R"(["id","7","method","probe",")" + pad + R"("])", std::nullopt, std::nullopt},
        {R"({"id":")" + longId + R"(","method":"probe"})", std::nullopt, std::nullopt},
        {std::string(R"({"id":"7")") + '\0' + R"(,"method":"probe","pad":")" + pad + R"("})", std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 80));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        UniqueFd readEnd(fds[0]);
        std::thread writer([fd = UniqueFd(fds[1]), text = c.line + "\n{}\n"] {
            EXPECT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        });
        std::vector<DroppedLine> dropped;
        std::vector<std::string> taken;
        readRequestLines(
            readEnd.get(), 64, "method", [&](std::string line) { taken.push_back(std::move(line)); },
            [&](DroppedLine line) { dropped.push_back(std::move(line)); });
        writer.join();
        ASSERT_EQ(dropped.size(), 1u);
        EXPECT_EQ(dropped[0].why, DroppedLine::Reason::tooLong);
        EXPECT_EQ(dropped[0].text(), "The line is longer than 64 MiB.");
        EXPECT_EQ(dropped[0].id, c.id);
        EXPECT_EQ(dropped[0].name, c.name);
        EXPECT_EQ(taken, std::vector<std::string>{"{}"});
    }
}

}  // namespace
}  // namespace kiv::foundation
