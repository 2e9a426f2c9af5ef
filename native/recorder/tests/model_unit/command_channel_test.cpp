/*
 * Exercises the path by which lines of text from a pipe become recorder commands. The decoder is
 * checked alone on single lines; then a reader is started on the read end of a pipe, and its
 * handler notes when a command begins and ends. The handler waits on virtual time while the pipe
 * and the event loop run in real time, so a test must run the loop to see input arrive and advance
 * the scheduler to let a handler finish. The reader tests wait for the end of input before they
 * return, because the reader's callbacks write to the fixture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/pipe.hpp"
#include "kiv/recorder/session/command_reader.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/main_thread.hpp"
#include "kiv/ui/virtual_scheduler.hpp"

namespace kiv::recorder {
namespace {

using namespace std::chrono_literals;
using testing::Pipe;

TEST(CommandLine, DecodesOnlyObjectsNamingACommand) {
    struct Case {
        std::string line;
        std::optional<RecorderCommand> command;
    };
    // Names are matched letter for letter and further keys are ignored. A line must be one
    // complete object: text after it makes the whole line void, even when it starts with a good
    // command.
    const std::vector<Case> cases = {
        {R"({"command":"pause"})", RecorderCommand::pause},
        {"{\"command\":\"pause\"}\r", RecorderCommand::pause},  // a carriage return is blank space to the decoder
        {R"( { "command" : "resume" } )", RecorderCommand::resume},
        {R"({"command":"stop","force":true})", RecorderCommand::stop},
        {R"({"command":"cancel"})", RecorderCommand::cancel},
        {R"({"command":"restart"})", RecorderCommand::restart},
        {R"({"command":"toggle-camera-preview"})", RecorderCommand::toggleCameraPreview},
        {R"({"command":"show-controls"})", RecorderCommand::showControls},
        {R"({"command":"theme-dark"})", RecorderCommand::themeDark},
        {R"({"command":"theme-light"})", RecorderCommand::themeLight},
        {R"({"command":"Pause"})", std::nullopt},
        {R"({"command":"toggle_camera_preview"})", std::nullopt},
        {R"({"Command":"pause"})", std::nullopt},
        {R"({"cmd":"pause"})", std::nullopt},
        {R"("pause")", std::nullopt},
        {R"(["pause"])", std::nullopt},
        {R"({"command":1})", std::nullopt},
        {R"({"command":null})", std::nullopt},
        {R"({"command":["pause"]})", std::nullopt},
        {R"({"command":"pause"} {"command":"stop"})", std::nullopt},
        {R"({"command":"pause")", std::nullopt},
        {"", std::nullopt},
        {"pause", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(decodeCommandLine(c.line), c.command) << c.line;
}

// Commands handled by a handler that waits on virtual time, so the test decides when each handling
// ends.
class CommandReaderTest : public ::testing::Test {
  protected:
    void start(int fd) {
        CommandReader::start(
            [this](RecorderCommand command) -> ui::Task<> {
                log_.push_back("begin " + std::string(commandName(command)));
                co_await scheduler_.sleep(1.0);
                log_.push_back("end " + std::string(commandName(command)));
            },
            fd, [this] { ended_ = true; });
    }

    bool waitForLog(size_t size) {
        // The 10 s are a real-time limit for a stuck reader, not a fixed wait: the loop ends as
        // soon as the log is long enough.
        return ui::processEventsUntil([&] { return log_.size() >= size; }, 10s);
    }

    ui::VirtualScheduler scheduler_;
    std::vector<std::string> log_;
    bool ended_ = false;
};

TEST_F(CommandReaderTest, HandsOverOneCommandAtATimeAndSurvivesTheEndOfInput) {
    Pipe in;
    start(in.read.get());
    // One write carries all the lines, so the reader has to split them itself. The five lines
    // between the two good ones must vanish without reaching the handler.
    in.send(
        "{\"command\":\"pause\"}\r\n"
        "[1,2]\n"
        "{\"command\":\"Resume\"}\n"
        "{\"command\":true}\n"
        "{}\n"
        "\n"
        "{\"command\":\"resume\",\"extra\":1}\n");

    ASSERT_TRUE(waitForLog(1));
    EXPECT_EQ(log_, (std::vector<std::string>{"begin pause"}));
    // The second command stays unread while the first handler waits.
    ui::processEventsFor(50ms);
    EXPECT_EQ(log_.size(), 1u);

    // Ending the first handler releases the second command, so the log grows by two entries.
    scheduler_.advance(1.0);
    ASSERT_TRUE(waitForLog(3)) << ::testing::PrintToString(log_);
    EXPECT_EQ(log_, (std::vector<std::string>{"begin pause", "end pause", "begin resume"}));
    scheduler_.advance(1.0);
    EXPECT_EQ(log_.back(), "end resume");

    // A last command without a line feed still counts; then the end of input ends only the reader.
    in.send(R"({"command":"stop"})");
    // Closing the write end is what the reader sees as the end of input.
    in.write.reset();
    ASSERT_TRUE(waitForLog(5));
    EXPECT_EQ(log_[4], "begin stop");
    scheduler_.advance(1.0);
    ASSERT_TRUE(ui::processEventsUntil([&] { return ended_; }, 10s));
    EXPECT_EQ(log_.back(), "end stop");

    bool loopRuns = false;
    ASSERT_TRUE(ui::postToMainThread([&] { loopRuns = true; }));
    EXPECT_TRUE(ui::processEventsUntil([&] { return loopRuns; }, 10s));
    EXPECT_EQ(scheduler_.pendingTimers(), 0u);
}

TEST_F(CommandReaderTest, LineOverOneMebibyteIsIgnoredAndTheNextOneWorks) {
    Pipe in;
    start(in.read.get());
    // Far more than the pipe holds: written from a thread while the reader drains it.
    std::thread writer([&] {
        // The name alone has 3 MiB, so the limit is passed long before the line feed. The rest of
        // that line has to be dropped up to the feed, or its tail would run into the next command.
        in.send("{\"command\":\"" + std::string(3u << 20, 'x') + "\"}\n{\"command\":\"theme-dark\"}\n");
        in.write.reset();
    });
    ASSERT_TRUE(waitForLog(1));
    writer.join();
    EXPECT_EQ(log_, (std::vector<std::string>{"begin theme-dark"}));
    scheduler_.advance(1.0);
    ASSERT_TRUE(ui::processEventsUntil([&] { return ended_; }, 10s));
}

}  // namespace
}  // namespace kiv::recorder
