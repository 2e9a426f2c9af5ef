// The default models folder follows the path the program was started with, or for a bare name the
// real executable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "kiv/cutout/models_directory.hpp"

namespace kiv::cutout {
namespace {

namespace fs = std::filesystem;

// Runs a shell command and returns what it printed, without the last line feed.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    std::array<char, 512> chunk{};
    while (size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
    ::pclose(pipe);
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

TEST(ModelsDirectory, FollowsThePathTheProgramWasStartedWith) {
    const fs::path probe = fs::canonical(KIV_MODELS_FOLDER_PROBE);
    const fs::path real = probe.parent_path() / "models";
    const fs::path root = fs::temp_directory_path() / ("kiv-models-folder-" + std::to_string(::getpid()));
    const fs::path links = root / "bin";
    const fs::path host = root / "host";
    fs::create_directories(links);
    fs::create_directories(host / "models");  // planted where the host runs
    fs::create_symlink(probe, links / "kiv-probe");

    EXPECT_EQ(run(quoted(probe)), real.string());
    // A link started by its path finds the models beside the link, also through a relative path.
    EXPECT_EQ(run("cd " + quoted(host) + " && " + quoted(links / "kiv-probe")), (links / "models").string());
    EXPECT_EQ(run("cd " + quoted(root) + " && bin/kiv-probe"), (links / "models").string());
    EXPECT_EQ(run("cd " + quoted(host) + " && ../bin/kiv-probe"), (links / "models").string());
    // A bare name found through PATH says nothing of a folder: the real executable's folder holds.
    EXPECT_EQ(run("cd " + quoted(host) + " && PATH=" + quoted(links) + " kiv-probe"), real.string());
    fs::remove_all(root);
}

TEST(ModelsDirectory, UnreadableOwnLocationAsksForTheOption) {
    auto folder = defaultModelsDirectory("KIVRVM", "/proc/self/no-such-link");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().errorDescription(),
              "The program's own location is unavailable, so its models folder cannot be found; pass "
              "--models-directory.");
    auto beside = defaultModelsDirectory("/opt/kiv/bin/KIVRVM", "/proc/self/no-such-link");
    ASSERT_TRUE(beside);
    EXPECT_EQ(*beside, "/opt/kiv/bin/models");
}

}  // namespace
}  // namespace kiv::cutout
