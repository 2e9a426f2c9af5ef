#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kiv/exporter/server/audio_jobs.hpp"
#include "kiv/exporter/server/open_answers.hpp"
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

// Each request gets one answer: the work's when it comes before the shutdown gives up on it, else
// the shutdown's. An editor (waiting for a user) is not waited for.
TEST(OpenAnswersTest, EveryRequestIsAnsweredOnceByTheWorkOrByTheShutdown) {
    std::vector<std::string> lines;
    auto write = [&lines](std::string line) { return [&lines, line] { lines.push_back(line); }; };
    {
        OpenAnswers answers;
        const auto answered = answers.open(write("answered cut short"));
        const auto editor = answers.open(write("editor cut short"), OpenAnswers::Waits::forUser);
        const auto slow = answers.open(write("slow cut short"));
        EXPECT_TRUE(answers.answer(answered, write("answered")));
        EXPECT_FALSE(answers.answer(answered, write("answered twice")));
        answers.whileOpen(slow, write("slow progress"));
        // The shutdown waits as long as it takes for work that answers; the editor goes first.
        foundation::Worker work("kiv.test.answer", [&] {
            while (answers.count() == 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            answers.answer(slow, write("slow"));
        });
        answers.closeWithin(std::chrono::hours(1));
        work.join();
        EXPECT_FALSE(answers.answer(editor, write("editor")));
    }
    {
        OpenAnswers answers;
        const auto late = answers.open(write("late cut short"));
        answers.closeWithin(std::chrono::milliseconds(0));
        EXPECT_FALSE(answers.answer(late, write("late")));
        answers.whileOpen(late, write("late progress"));
        answers.open(write("after the shutdown cut short"));
        EXPECT_EQ(answers.count(), 0u);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"answered", "slow progress", "editor cut short", "slow",
                                               "late cut short", "after the shutdown cut short"}));
}

}  // namespace
}  // namespace kiv::exporter
