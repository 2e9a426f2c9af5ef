#include "kiv/plugins/lilv_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/foundation/unique_fd.hpp"
#include "kiv/plugins/plugin_instance.hpp"
#include "kiv/plugins/plugin_world.hpp"
#include "kiv/testsupport/plugin_fixtures.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::plugins {
namespace {

std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(got));
    return text;
}

// lilv's complaint about a library it cannot open reaches the program's log behind its prefix, a
// line written in pieces stays one line, and warnings below the level are dropped.
TEST(LilvLog, LilvsLinesGoBehindTheProgramsPrefix) {
    testsupport::TempDir bundles;
    testsupport::writeUnloadablePluginBundle(bundles.path());
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    foundation::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    FILE* const original = stderr;
    routeLilvLog({"[test] ", foundation::LibraryLogLevel::error}, writeEnd.get());

    const std::string testBundles = std::getenv("LV2_PATH") ? std::getenv("LV2_PATH") : "";
    ::setenv("LV2_PATH", bundles.path().c_str(), 1);
    auto world = PluginWorld::discover();
    ::setenv("LV2_PATH", testBundles.c_str(), 1);
    const PluginInfo* unloadable = world->find(std::string_view(testsupport::kUnloadablePlugin));
    ASSERT_NE(unloadable, nullptr);
    EXPECT_FALSE(world->instantiate(*unloadable, 48000).ok());
    std::fputs("x(): warning: below the level\n", stderr);
    std::fputs("one line ", stderr);
    std::fputs("in two writes\n", stderr);

    // Back to the process's own stream before the pipe closes, for the tests that follow.
    stderr = original;
    writeEnd.reset();
    std::istringstream log(drain(readEnd.get()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << log.str();
    EXPECT_TRUE(lines[0].starts_with("[test] lilv_lib_open(): error: Failed to open library")) << lines[0];
    EXPECT_EQ(lines[1], "[test] one line in two writes");
}

// Whatever writes to standard error (an encoder library's error lines among them) goes through a line
// of fixed room: a line longer than that is written cut to it, and the next line is whole again.
TEST(LilvLog, ALineLongerThanItsRoomIsCut) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    foundation::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    FILE* const original = stderr;
    routeLilvLog({"[test] ", foundation::LibraryLogLevel::error}, writeEnd.get());
    const std::string piece(100, 'x');
    for (int i = 0; i < 30; ++i) std::fputs(piece.c_str(), stderr);
    std::fputs("\nnext\n", stderr);
    stderr = original;
    writeEnd.reset();
    std::istringstream log(drain(readEnd.get()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[test] " + std::string(2048, 'x'));
    EXPECT_EQ(lines[1], "[test] next");
}

}  // namespace
}  // namespace kiv::plugins
