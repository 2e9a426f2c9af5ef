#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kiv/exporter/protocol/line_sink.hpp"
#include "kiv/exporter/protocol/messenger.hpp"
#include "kiv/exporter/server/audio_jobs.hpp"
#include "kiv/exporter/server/exporter_server.hpp"
#include "kiv/exporter/server/open_answers.hpp"
#include "kiv/exporter/support/log.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/files.hpp"
#include "kiv/foundation/line_reader.hpp"
#include "kiv/foundation/unique_fd.hpp"
#include "kiv/testsupport/failing_allocation.hpp"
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
    {
        // An answer too large for the memory left is not written; the request stays open for the
        // failure its work then writes.
        OpenAnswers answers;
        const auto large = answers.open(write("large cut short"));
        EXPECT_THROW(answers.answer(large, [] { throw std::bad_alloc(); }), std::bad_alloc);
        EXPECT_EQ(answers.count(), 1u);
        EXPECT_TRUE(answers.answer(large, write("large out of memory")));
        answers.closeWithin(std::chrono::milliseconds(0));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"answered", "slow progress", "editor cut short", "slow",
                                               "late cut short", "after the shutdown cut short",
                                               "large out of memory"}));
}

// A line that cannot be made for want of memory holds up nothing: a progress line is left out and
// its request's answer still comes; the shutdown, whose own answer for a request cannot be made,
// gives that request up without throwing (its thread would end the process) and answers the others.
TEST(OpenAnswersTest, ALineThatRunsOutOfMemoryHoldsUpNothing) {
    std::vector<std::string> lines;
    auto write = [&lines](std::string line) { return [&lines, line] { lines.push_back(line); }; };
    const OpenAnswers::Write outOfMemory = [] { throw std::bad_alloc(); };
    // Shared with a thread that may outlive the test when the answer waits for ever.
    auto answers = std::make_shared<OpenAnswers>();
    const auto progressing = answers->open(write("progressing cut short"));
    const auto unanswerable = answers->open(outOfMemory);
    answers->open(outOfMemory, OpenAnswers::Waits::forUser);
    answers->open(write("waiting cut short"));

    EXPECT_NO_THROW(answers->whileOpen(progressing, outOfMemory));
    auto answered = std::make_shared<foundation::Completion<bool>>();
    // Told once the answer has been given and its request let go.
    std::thread([answers, answered, progressing] {
        answered->resolve(answers->answer(progressing, [] {}));
    }).detach();
    const auto given = answered->waitFor(std::chrono::seconds(20));
    ASSERT_TRUE(given.has_value()) << "the answer waits for a progress line that never got out";
    EXPECT_TRUE(*given);

    EXPECT_NO_THROW(answers->closeWithin(std::chrono::milliseconds(0)));
    EXPECT_EQ(answers->count(), 0u);
    EXPECT_FALSE(answers->answer(unanswerable, write("unanswerable")));
    // After the shutdown a request is answered as it is registered; one whose answer cannot be
    // made is not registered, and the caller hears of it.
    EXPECT_THROW(answers->open(outOfMemory), std::bad_alloc);
    EXPECT_EQ(answers->count(), 0u);
    EXPECT_EQ(lines, std::vector<std::string>{"waiting cut short"});
}

// A line that does not get out (a host that has stopped reading) holds up only its own request:
// other requests are taken in, answered and given progress meanwhile, and the shutdown waits for it
// no longer than its limit. A progress line on its way out still goes before its request's answer,
// and a request answered by the work and cut short by the shutdown at once gets one line.
TEST(OpenAnswersTest, ALineThatDoesNotGetOutHoldsUpOnlyItsOwnRequest) {
    std::mutex linesMutex;
    std::vector<std::string> lines;
    auto write = [&](std::string line) {
        return [&, line] {
            std::lock_guard lock(linesMutex);
            lines.push_back(line);
        };
    };
    // Writes `line` once `release` is resolved, having resolved `held`.
    auto heldWrite = [&](std::string line, foundation::Completion<bool>& held,
                         foundation::Completion<bool>& release) {
        return [&, line] {
            held.resolve(true);
            release.wait();
            write(line)();
        };
    };
    // Every wait is bounded, so that a stall shows as a failure rather than a hung test.
    auto within = [](const foundation::Completion<bool>& event) {
        return event.waitFor(std::chrono::seconds(20)).has_value();
    };
    OpenAnswers answers;
    foundation::Completion<bool> answerHeld, releaseAnswer, progressHeld, releaseProgress, done;
    const auto stuck = answers.open(write("stuck cut short"));
    const auto other = answers.open(write("other cut short"));
    const auto progressing = answers.open(write("progressing cut short"));
    foundation::Worker stuckWork("kiv.test.stuck", [&] {
        EXPECT_TRUE(answers.answer(stuck, heldWrite("stuck", answerHeld, releaseAnswer)));
    });
    EXPECT_TRUE(within(answerHeld));
    foundation::Worker progressWork("kiv.test.progress", [&] {
        answers.whileOpen(progressing, heldWrite("progress", progressHeld, releaseProgress));
    });
    EXPECT_TRUE(within(progressHeld)) << "progress waited for the line that does not get out";
    // What the reader thread and the shutdown do meanwhile.
    foundation::Worker host("kiv.test.host", [&] {
        const auto later = answers.open(write("later cut short"));
        EXPECT_TRUE(answers.answer(other, write("other")));
        answers.whileOpen(later, write("later progress"));
        EXPECT_EQ(answers.count(), 3u);
        // The answer of the request whose progress is on its way out waits for that line.
        foundation::Worker answering("kiv.test.answer",
                                     [&] { EXPECT_TRUE(answers.answer(progressing, write("progressing"))); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        releaseProgress.resolve(true);
        answering.join();
        answers.closeWithin(std::chrono::milliseconds(50));
        done.resolve(true);
    });
    EXPECT_TRUE(within(done)) << "other requests and the shutdown waited for the line that does not get out";
    releaseProgress.resolve(true);
    releaseAnswer.resolve(true);
    stuckWork.join();
    progressWork.join();
    host.join();
    EXPECT_EQ(answers.count(), 0u);
    EXPECT_EQ(lines, (std::vector<std::string>{"other", "later progress", "progress", "progressing",
                                               "later cut short", "stuck"}));

    // The work and the shutdown answering at once: one line for each request.
    for (int round = 0; round < 20; ++round) {
        OpenAnswers racing;
        std::vector<int> written(50, 0);
        std::vector<OpenAnswers::Ticket> tickets;
        for (int& count : written) tickets.push_back(racing.open([&count] { ++count; }));
        foundation::Worker work("kiv.test.work", [&] {
            for (size_t i = 0; i < tickets.size(); ++i) {
                racing.whileOpen(tickets[i],
                                 [&written, i] { EXPECT_EQ(written[i], 0) << "progress after the answer"; });
                racing.answer(tickets[i], [&written, i] { ++written[i]; });
            }
        });
        racing.closeWithin(std::chrono::milliseconds(0));
        work.join();
        EXPECT_EQ(written, std::vector<int>(50, 1));
    }
}

// Standard output of a host that has stopped reading: the first line holding `marker` does not get
// out until release(); every line is kept, without its line feed.
class HeldOutput final : public LineSink {
  public:
    explicit HeldOutput(std::string marker) : marker_(std::move(marker)) {}

    foundation::Status write(std::string_view line) override {
        std::unique_lock lock(mutex_);
        if (!holding_ && line.find(marker_) != std::string_view::npos) {
            holding_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        lines_.emplace_back(line.substr(0, line.find('\n')));
        changed_.notify_all();
        return {};
    }
    void waitUntilHolding() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return holding_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Waits until `count` lines are out, and returns them.
    std::vector<std::string> linesOnceThere(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return lines_.size() >= count; });
        return lines_;
    }

  private:
    const std::string marker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool released_ = false;
    std::vector<std::string> lines_;
};

// The answer to encode.finish that the encode queue writes does not get out: the reader thread
// still takes the next request, and the shutdown still ends (after waiting its limit for that
// answer), so that the process can exit.
TEST(ExporterServerTest, AnAnswerTheHostDoesNotReadHoldsUpNeitherTheNextRequestNorTheShutdown) {
    struct Case {
        const char* what;
        std::function<void(ExporterServer&)> meanwhile;
        size_t lines;  // once the held line is out
    };
    const Case cases[] = {
        {"the next request",
         [](ExporterServer& server) { server.handle(R"({"id":"g","command":"encode.cancel"})"); }, 2},
        {"the shutdown", [](ExporterServer& server) { server.shutdown(); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto output = std::make_unique<HeldOutput>(R"("id":"f")");
        HeldOutput& held = *output;
        Messenger messenger(std::move(output));
        ExporterServer server(messenger, nullptr, "0", [] {});
        server.handle(R"({"id":"f","command":"encode.finish","frames":3})");
        held.waitUntilHolding();

        foundation::Completion<bool> done;
        foundation::Worker host("kiv.test.host", [&] {
            c.meanwhile(server);
            done.resolve(true);
        });
        EXPECT_TRUE(done.waitFor(std::chrono::seconds(20)).has_value()) << "it waited for the held line";
        held.release();
        host.join();
        const auto lines = held.linesOnceThere(c.lines);
        EXPECT_EQ(lines.front(), R"({"error":"No encode is running.","id":"f","ok":false})");
        if (c.lines == 2) {
            EXPECT_EQ(lines.back(), R"({"id":"g","ok":true,"result":{}})");
        }
    }
}

// A request that runs out of memory anywhere on its way in (read, registered, handed over to its
// thread or queue, answered there and then) gets exactly one answer and holds up nothing: the reader
// thread goes on, and no request is left for the shutdown to cut short, since each of these ends at
// once by itself. Its id is large, so that each copy of it (and of its line) fails in turn, and comes
// first within the line's head, as a host writes it, so that the answer can always name it.
TEST(ExporterServerTest, ARequestThatRunsOutOfMemoryOnItsWayInHoldsUpNothing) {
    constexpr size_t kLarge = foundation::LineReader::kHeadLimit - 1024;
    testsupport::TempDir dir;
    const std::vector<nlohmann::json> commands = {
        {{"command", "audio.process"},
         {"input", dir.file("none.wav").string()},
         {"output", dir.file("out.wav").string()}},
        nlohmann::json::parse(R"({"command":"encode.start","output":")" + dir.file("movie.mov").string() +
                              R"(","container":"mov","video":{"codec":"h264","width":64,"height":48,)"
                              R"("frameRateNumerator":30,"frameRateDenominator":1}})"),
        {{"command", "encode.finish"}, {"frames", 3}},
        {{"command", "encode.cancel"}},
        {{"command", "audio.cancel"}, {"target", std::string(kLarge, 't')}},
    };
    // Collects every line; none is held.
    auto output = std::make_unique<HeldOutput>("\x01");
    HeldOutput& lines = *output;
    Messenger messenger(std::move(output));
    ExporterServer server(messenger, nullptr, "0", [] {});

    size_t requests = 0;
    const auto idOf = [&](size_t request) { return std::to_string(request) + std::string(kLarge, 'r'); };
    std::string line;
    const auto nextLine = [&](const nlohmann::json& command) {
        line = R"({"id":")" + idOf(++requests) + "\"," + command.dump().substr(1);
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.dump().substr(0, 100));
        nextLine(command);
        testsupport::eachAllocationFailing([&] { server.handle(line); },
                                           [&](bool threw, bool failed) {
                                               EXPECT_FALSE(threw);
                                               if (failed) nextLine(command);  // for the next run
                                           },
                                           kLarge);
    }
    server.shutdown();

    std::map<std::string, std::vector<std::string>> answers;
    for (const auto& text : lines.linesOnceThere(0)) {
        const auto json = nlohmann::json::parse(text);
        if (json.contains("ok")) answers[json["id"].get<std::string>()].push_back(json.value("error", "ok"));
    }
    for (size_t request = 1; request <= requests; ++request) {
        SCOPED_TRACE(request);
        const auto& given = answers[idOf(request)];
        EXPECT_EQ(given.size(), 1u) << "a request was left without its answer, or got two";
        for (const auto& answer : given) {
            EXPECT_EQ(answer.find("cancelled"), std::string::npos) << answer;
            EXPECT_EQ(answer.find("Cancelled"), std::string::npos) << answer;
        }
    }
}

// A line that names no request is told about on standard error however little memory is left: the
// thread that reads the requests never ends by an exception for want of memory to make that line.
TEST(ExporterServerTest, ALineWithoutAnIdIsToldAboutWhateverMemoryIsLeft) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
    const foundation::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    Log::setDescriptorForTesting(writeEnd.get());
    auto output = std::make_unique<HeldOutput>("\x01");
    Messenger messenger(std::move(output));
    ExporterServer server(messenger, nullptr, "0", [] {});
    // Not JSON: no document is made (whose destructor allocates), only the line about it.
    const std::string line = "not a request at all";
    {
        for (const bool onward : {false, true}) {
            const size_t met = testsupport::eachAllocationFailing(
                [&] { server.handle(line); },
                [&](bool threw, bool) {
                    EXPECT_FALSE(threw);
                    char buffer[4096];
                    const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
                    const std::string text(buffer, size_t(std::max<ssize_t>(got, 0)));
                    EXPECT_TRUE(text.starts_with("[kiv-native-exporter] ignored a line: ")) << text;
                    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
                },
                0, onward);
            EXPECT_GT(met, 0u);
        }
    }
    Log::setDescriptorForTesting(2);
    server.shutdown();
}

}  // namespace
}  // namespace kiv::exporter
