/*
 * Checks the foundation's log writers by what reaches a pipe or a memory sink. The pipe tests
 * share one order: write, close the write end, then drain the read end, since the drain stops only
 * at end of file. The sink test swaps the process-wide default sink and puts it back. The last
 * test changes the SIGPIPE disposition of the whole test process, so it saves that first and
 * restores it at the end.
 */
#include "kiv/foundation/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "kiv/foundation/library_log.hpp"
#include "kiv/foundation/program_start.hpp"
#include "kiv/foundation/unique_fd.hpp"

namespace kiv::foundation {
namespace {

// Owns both ends. A test resets one end by hand to show the other side a closed pipe: end of file
// for a reader, EPIPE for a writer.
struct Pipe {
    UniqueFd read, write;
    explicit Pipe(int flags = 0) {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC | flags), 0);
        read.reset(ends[0]);
        write.reset(ends[1]);
    }
};

// A negative result is retried, so an interrupted read loses nothing. The descriptor should be
// blocking, or the loop spins while the pipe is empty.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (got > 0) text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

TEST(LineLog, WritesPrefixedLines) {
    Pipe pipe;
    {
        LineLog log("Exporter: ", pipe.write.get());
        log.write("started");
        // An empty message still gives a line of its own, the bare prefix, unlike LibraryLog
        // below, which drops it.
        log.write("");
    }
    pipe.write.reset();
    EXPECT_EQ(drain(pipe.read.get()), "Exporter: started\nExporter: \n");
}

// A line far longer than the pipe holds, on a non-blocking pipe, arrives whole through partial writes.
TEST(LineLog, FinishesLinesAcrossPartialWrites) {
    Pipe pipe(O_NONBLOCK);
    const std::string line(1 << 20, 'x');
    std::string received;
    std::thread reader([&] {
        // Each end of a pipe has its own status flags, so making the read end blocking leaves the
        // write end non-blocking, and the log still meets a full pipe.
        const int flags = ::fcntl(pipe.read.get(), F_GETFL);
        ::fcntl(pipe.read.get(), F_SETFL, flags & ~O_NONBLOCK);
        received = drain(pipe.read.get());
    });
    // The reader thread must already exist here: 1 MiB does not fit in the pipe, so the write can
    // finish only while someone empties it.
    LineLog("p: ", pipe.write.get()).write(line);
    // Closing comes before the join, as the reader returns only at end of file.
    pipe.write.reset();
    reader.join();
    EXPECT_EQ(received, "p: " + line + "\n");
}

TEST(CategoryLog, RecordsIntoItsSinkOrTheDefaultAtRecordTime) {
    auto own = std::make_shared<MemoryLogSink>();
    CategoryLog explicitLog("works.kiv.video.recorder", "capture", own);
    explicitLog.info("first frame");
    explicitLog.error("camera stopped");

    // Built before the replacement is installed, so a record found there shows that the sink is
    // looked up when a message is logged, not at construction.
    CategoryLog defaultLog("kiv.export", "audio");
    auto replacement = std::make_shared<MemoryLogSink>();
    const auto previous = defaultLogSink();
    setDefaultLogSink(replacement);
    defaultLog.error("plugin failed");
    // Restored before the last message, so the replacement must end up with one record, not two.
    setDefaultLogSink(previous);
    defaultLog.info("not recorded in the replacement");

    const auto records = own->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].subsystem, "works.kiv.video.recorder");
    EXPECT_EQ(records[0].category, "capture");
    EXPECT_EQ(records[0].level, LogLevel::info);
    EXPECT_EQ(records[0].message, "first frame");
    EXPECT_EQ(records[1].level, LogLevel::error);
    EXPECT_EQ(records[1].message, "camera stopped");

    const auto replaced = replacement->records();
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0].subsystem, "kiv.export");
    EXPECT_EQ(replaced[0].message, "plugin failed");

    own->clear();
    EXPECT_TRUE(own->records().empty());
}

TEST(LibraryLog, WritesEachLineOfAMessageBehindThePrefixFromTheLevelOn) {
    Pipe pipe;
    {
        LibraryLog log;
        log.write("before install: dropped");
        EXPECT_FALSE(log.admits(LibraryLogLevel::error));
        // The level does not filter write(), which is given none; it only decides what admits()
        // answers.
        log.install({"[kiv-media] ", LibraryLogLevel::warning}, pipe.write.get());
        for (const char* message : {"one line\n", "two\nlines", "\n\nblank lines dropped\n\n", ""}) {
            log.write(message);
        }
        const std::vector<std::pair<LibraryLogLevel, bool>> admitted = {{LibraryLogLevel::error, true},
                                                                        {LibraryLogLevel::warning, true},
                                                                        {LibraryLogLevel::info, false},
                                                                        {LibraryLogLevel::debug, false}};
        for (const auto& [level, admits] : admitted) EXPECT_EQ(log.admits(level), admits) << int(level);

        LibraryLog silenced;
        // With the level none, even error is refused.
        silenced.install({"[kiv-media] ", LibraryLogLevel::none}, pipe.write.get());
        for (const auto& [level, admits] : admitted) EXPECT_FALSE(silenced.admits(level)) << int(level);
    }
    pipe.write.reset();
    EXPECT_EQ(drain(pipe.read.get()),
              "[kiv-media] one line\n[kiv-media] two\n[kiv-media] lines\n[kiv-media] blank lines dropped\n");
}

// The route callbacks capture nothing, so they leave what they were given here, in call order.
std::vector<std::pair<std::string, LibraryLogOptions>>& routedLibraries() {
    static std::vector<std::pair<std::string, LibraryLogOptions>> routed;
    return routed;
}

// The start-up every program makes: a reader that has gone fails a write instead of ending the
// process, and every library the program names is routed behind its prefix at its level.
TEST(ProgramStart, IgnoresSigpipeAndRoutesEachLibraryBehindThePrefix) {
    // The saved action is put back at the end. The default is set in between, so that SIG_IGN
    // found later can come only from startProgram.
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &saved), 0);
    ::signal(SIGPIPE, SIG_DFL);
    const LibraryLogRoute first{
        [](LibraryLogOptions options) { routedLibraries().emplace_back("first", std::move(options)); }};
    const LibraryLogRoute second{
        [](LibraryLogOptions options) { routedLibraries().emplace_back("second", std::move(options)); }};
    startProgram({.prefix = "[kiv-test] ", .level = LibraryLogLevel::none, .libraries = {first, second}});

    Pipe pipe;
    // With no reader left, the write raises SIGPIPE; under the default action that would end the
    // test process before any check failed.
    pipe.read.reset();
    EXPECT_EQ(::write(pipe.write.get(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ::sigaction(SIGPIPE, &saved, nullptr);

    const auto& routed = routedLibraries();
    ASSERT_EQ(routed.size(), 2u);
    // Routes must be called in the order in which the program lists them.
    for (size_t i = 0; i < routed.size(); ++i) {
        EXPECT_EQ(routed[i].first, i == 0 ? "first" : "second");
        EXPECT_EQ(routed[i].second.prefix, "[kiv-test] ");
        EXPECT_EQ(routed[i].second.level, LibraryLogLevel::none);
    }
}

}  // namespace
}  // namespace kiv::foundation
