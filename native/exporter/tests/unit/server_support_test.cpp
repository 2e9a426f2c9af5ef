#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "kiv/exporter/server/audio_jobs.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/files.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::exporter {
namespace {

namespace fs = std::filesystem;

TEST(AudioJobsTest, OnlyTheRenderPartialsOfTheOutputAreRemoved) {
    testsupport::TempDir dir;
    const fs::path output = dir.file("take.wav");
    const std::string kept[] = {"take.wav",
                                ".take.wav",
                                ".other.0123ABCD.partial.wav",
                                ".take.0123abcd.partial.wav",
                                ".take.0123ABC.partial.wav",
                                "take.0123ABCD.partial.wav"};
    for (const auto& name : kept) std::ofstream(dir.file(name)) << "x";
    const fs::path partial = foundation::HiddenPartialFile(output).path();
    std::ofstream(partial) << "x";
    std::ofstream(dir.file(".take.89ABCDEF.partial")) << "x";

    removePartialFilesOf(output);

    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>(std::begin(kept), std::end(kept)));
}

TEST(AudioJobsTest, IdsAreTakenUntilTheJobFinishes) {
    AudioJobs jobs;
    auto first = jobs.registerJob("a", "/x/a.wav");
    ASSERT_TRUE(first);
    EXPECT_FALSE(jobs.registerJob("a", "/x/b.wav"));
    auto second = jobs.registerJob("b", "/x/b.wav");
    jobs.cancel("a");
    jobs.cancel("unknown");
    EXPECT_TRUE(first->isCancelled());
    EXPECT_FALSE(second->isCancelled());
    jobs.cancelAll();
    EXPECT_TRUE(second->isCancelled());
    EXPECT_EQ(jobs.count(), 2u);
    jobs.finish("a");
    EXPECT_EQ(jobs.count(), 1u);
    EXPECT_TRUE(jobs.registerJob("a", "/x/a.wav"));
}

TEST(AudioJobsTest, TheShutdownWaitEndsWithTheLastJob) {
    using namespace std::chrono_literals;
    AudioJobs jobs;
    EXPECT_TRUE(jobs.waitUntilNone(0ms));
    ASSERT_TRUE(jobs.registerJob("a", "/x/a.wav"));
    ASSERT_TRUE(jobs.registerJob("b", "/x/b.wav"));
    EXPECT_FALSE(jobs.waitUntilNone(10ms));
    jobs.finish("a");
    EXPECT_FALSE(jobs.waitUntilNone(10ms));
    // A wait far longer than any test ends as soon as the last job finishes on its own thread.
    foundation::Worker last("kiv.test.job", [&] { jobs.finish("b"); });
    EXPECT_TRUE(jobs.waitUntilNone(std::chrono::hours(1)));
}

}  // namespace
}  // namespace kiv::exporter
