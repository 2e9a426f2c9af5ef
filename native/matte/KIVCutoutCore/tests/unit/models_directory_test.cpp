// The default models folder follows the real executable, however the program was started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "kiv/cutoutcore/models_directory.hpp"

namespace kiv::cutoutcore {
namespace {

namespace fs = std::filesystem;

// Runs a shell command and returns what it printed, without the last line feed.
std::string run(const std::string& command) {
    std::string output;
    // The command goes through the shell, which is what lets the test use cd and a PATH setting
    // for one command.
    FILE* pipe = ::popen(command.c_str(), "r");
    // An empty result differs from the expected path, so a failed start shows up as a failed
    // comparison.
    if (!pipe) return output;
    std::array<char, 512> chunk{};
    while (size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
    ::pclose(pipe);
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// Single quotes keep spaces and dollar signs literal for the shell; the path itself must not
// contain a single quote.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

TEST(ModelsDirectory, IsBesideTheRealExecutableHoweverTheProgramIsStarted) {
    // The kernel's link names the real file, so symbolic links in the probe's path are resolved
    // first or the expected folder could be spelled differently.
    const fs::path probe = fs::canonical(KIV_MODELS_FOLDER_PROBE);
    const fs::path expected = probe.parent_path() / "models";
    // The process id keeps test processes that run at the same time out of each other's folders.
    const fs::path root = fs::temp_directory_path() / ("kiv-models-folder-" + std::to_string(::getpid()));
    const fs::path links = root / "bin";
    const fs::path host = root / "host";
    fs::create_directories(links);
    fs::create_directories(host / "models");  // planted where the host runs
    fs::create_symlink(probe, links / "kiv-probe");

    EXPECT_EQ(run(quoted(probe)), expected.string());
    EXPECT_EQ(run("cd " + quoted(host) + " && " + quoted(links / "kiv-probe")), expected.string());
    EXPECT_EQ(run("cd " + quoted(host) + " && PATH=" + quoted(links) + " kiv-probe"), expected.string());
    fs::remove_all(root);
}

TEST(ModelsDirectory, UnreadableOwnLocationAsksForTheOption) {
    // Reading a link that does not exist sets the error code, so this takes the error branch and
    // not the one for a relative target.
    auto folder = defaultModelsDirectory("/proc/self/no-such-link");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().errorDescription(),
              "The program's own location is unavailable, so its models folder cannot be found; pass "
              "--models-directory.");
}

}  // namespace
}  // namespace kiv::cutoutcore
