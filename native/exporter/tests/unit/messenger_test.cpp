/*
 * Checks the JSON lines that Messenger writes, the sinks that carry them and the log lines that
 * report trouble. Most tests send records into a pipe that a background thread drains, then call
 * finish to close the writing end and compare all the text at once. Log output is caught the same
 * way by pointing Log at a second pipe. FailingSink stands in for a pipe that breaks, while the
 * FdLineSink test drives a tiny pipe with signals to force writes to be resumed.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "kiv/exporter/protocol/line_sink.hpp"
#include "kiv/exporter/protocol/messenger.hpp"
#include "kiv/exporter/support/log.hpp"
#include "kiv/foundation/unique_fd.hpp"

namespace kiv::exporter {
namespace {

using foundation::JsonValue;
using foundation::UniqueFd;

// A pipe whose read end is drained on its own thread until every writer has closed it.
class DrainedPipe {
  public:
    // The thread starts in the body, after all members exist and both descriptors are set. Reading
    // from the start keeps a sender from blocking once its output exceeds the pipe's capacity.
    DrainedPipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        readEnd_.reset(fds[0]);
        writeEnd_.reset(fds[1]);
        reader_ = std::thread([this] {
            char buffer[4096];
            for (;;) {
                ssize_t n = ::read(readEnd_.get(), buffer, sizeof buffer);
                if (n > 0) {
                    text_.append(buffer, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    return;
                }
            }
        });
    }
    // A running thread may not be destroyed, so it is joined here even when a test stops early at
    // a failed assertion.
    ~DrainedPipe() { finish(); }

    int writeFd() const { return writeEnd_.get(); }
    // Closes the write end and returns everything that came through.
    std::string finish() {
        // Closing comes before joining: the thread returns when read gives 0, which happens only
        // once no writer is left, so the other order would wait forever. After the join `text_`
        // has no second user.
        writeEnd_.reset();
        // The check lets finish run twice, as it does when a test calls it and the destructor
        // follows.
        if (reader_.joinable()) reader_.join();
        return text_;
    }

  private:
    UniqueFd readEnd_, writeEnd_;
    std::thread reader_;
    std::string text_;
};

// Collects what Log::info writes while it lives.
class CapturedLog {
  public:
    CapturedLog() { Log::setDescriptorForTesting(pipe_.writeFd()); }
    // Runs before `pipe_` is destroyed, so Log is back on standard error before its descriptor
    // closes.
    ~CapturedLog() { Log::setDescriptorForTesting(2); }
    std::string finish() {
        // Log is switched back first; otherwise a later message would go to a closed descriptor.
        Log::setDescriptorForTesting(2);
        return pipe_.finish();
    }

  private:
    DrainedPipe pipe_;
};

// Lines written by a messenger over a pipe.
struct PipedMessenger {
    DrainedPipe pipe;
    // The initializer calls pipe.writeFd(), so `pipe` has to be declared above it.
    Messenger messenger{std::make_unique<FdLineSink>(pipe.writeFd())};
};

struct ResultWithNumber {
    // This name ends up in the log: a failed encoding is reported as Success<NumberResult>.
    static constexpr std::string_view kTypeName = "NumberResult";
    double value = 0;
    JsonValue toJson() const { return JsonValue::object().set("value", value); }
};

TEST(MessengerTest, WritesEachRecordInItsLineForm) {
    PipedMessenger piped;
    piped.messenger.ready("0.0.0-dev");
    piped.messenger.succeed("7", EmptyResult{});
    piped.messenger.fail("7", "Unknown command \"Quit\".");
    piped.messenger.fail("8", "Could not write /tmp/a.mov.");
    piped.messenger.encodeProgress("e1", 120);
    // The keys go in as zeta, alpha and b, a but are expected in sorted order at both levels, and
    // the é is written as it is, not escaped.
    piped.messenger.succeedWith(
        "9", JsonValue::object().set("zeta", 1).set("alpha", JsonValue::object().set("b", 2).set("a", "é")),
        "Nested");
    EXPECT_EQ(piped.pipe.finish(),
              "{\"event\":\"ready\",\"version\":\"0.0.0-dev\"}\n"
              "{\"id\":\"7\",\"ok\":true,\"result\":{}}\n"
              "{\"error\":\"Unknown command \\\"Quit\\\".\",\"id\":\"7\",\"ok\":false}\n"
              "{\"error\":\"Could not write /tmp/a.mov.\",\"id\":\"8\",\"ok\":false}\n"
              "{\"event\":\"encodeProgress\",\"frames\":120,\"id\":\"e1\"}\n"
              "{\"id\":\"9\",\"ok\":true,\"result\":{\"alpha\":{\"a\":\"é\",\"b\":2},\"zeta\":1}}\n");
}

TEST(MessengerTest, BoundsAndRoundsProgressRatios) {
    struct Case {
        double ratio;
        const char* written;
    };
    // Ratios are held within 0 to 1 and rounded to three decimals: 0.12345 gives 0.123, the half
    // step 0.0005 goes up to 0.001, and 0.9996 becomes a plain 1. Negative zero loses its sign,
    // and the infinities land on the nearest bound.
    const Case cases[] = {
        {-0.5, "0"},
        {-0.0, "0"},
        {0.0004, "0"},
        {0.0005, "0.001"},
        {0.12345, "0.123"},
        {0.9996, "1"},
        {1.0, "1"},
        {2.5, "1"},
        {std::numeric_limits<double>::infinity(), "1"},
        {-std::numeric_limits<double>::infinity(), "0"},
    };
    PipedMessenger piped;
    for (const auto& c : cases) piped.messenger.progress("a", c.ratio);
    std::string expected;
    for (const auto& c : cases)
        expected += std::string("{\"event\":\"progress\",\"id\":\"a\",\"ratio\":") + c.written + "}\n";
    EXPECT_EQ(piped.pipe.finish(), expected);
}

TEST(MessengerTest, NaNProgressWritesNoLineAndLogsTheRecordType) {
    CapturedLog log;
    PipedMessenger piped;
    piped.messenger.progress("a", std::nan(""));
    // A valid event afterwards shows that a record that cannot be encoded costs one line only; a
    // failed sink, by contrast, stops all output.
    piped.messenger.progress("a", 0.5);
    EXPECT_EQ(piped.pipe.finish(), "{\"event\":\"progress\",\"id\":\"a\",\"ratio\":0.5}\n");
    EXPECT_EQ(log.finish(), "[kiv-native-exporter] could not encode a ProgressEvent\n");
}

TEST(MessengerTest, UnencodableResultIsAnsweredWithAFailure) {
    CapturedLog log;
    PipedMessenger piped;
    // JSON has no infinity. Unlike a progress event, which is dropped, a result belongs to a
    // request id, so a failure line takes its place.
    piped.messenger.succeed("r1", ResultWithNumber{std::numeric_limits<double>::infinity()});
    std::string text = piped.pipe.finish();
    // Both assertions guard what follows: back() on an empty string is undefined, and the last
    // character is cut off before parsing.
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    auto line = nlohmann::json::parse(text.substr(0, text.size() - 1));
    EXPECT_EQ(line["id"], "r1");
    EXPECT_EQ(line["ok"], false);
    EXPECT_TRUE(line["error"].get<std::string>().starts_with("The result could not be encoded: ")) << text;
    EXPECT_EQ(log.finish(), "[kiv-native-exporter] could not encode a Success<NumberResult>\n");
}

TEST(MessengerTest, ConcurrentSendersProduceWholeLines) {
    constexpr int kLinesPerThread = 1000;
    PipedMessenger piped;
    auto sender = [&](const std::string& prefix) {
        // Longer than PIPE_BUF, so the pipe itself would not keep two unlocked writes apart.
        std::string padding(6000, prefix[0]);
        for (int i = 0; i < kLinesPerThread; ++i)
            piped.messenger.fail(prefix + std::to_string(i), padding + "/x");
    };
    std::thread a(sender, "a"), b(sender, "b");
    a.join();
    b.join();
    std::string text = piped.pipe.finish();

    std::set<std::string> ids;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "the last line has no line feed";
        // The false argument turns off parse exceptions; broken text then gives a value that is
        // not an object, and the assertion can print it.
        auto line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
        ASSERT_TRUE(line.is_object()) << text.substr(start, end - start);
        std::string id = line["id"];
        // The id's first letter tells which thread sent the line, so padding from the other one
        // would show up here.
        EXPECT_EQ(line["error"], std::string(6000, id[0]) + "/x");
        ids.insert(id);
        start = end + 1;
    }
    // The ids run from a0 to a999 and b0 to b999; a lost line would leave fewer than 2000.
    EXPECT_EQ(ids.size(), 2u * kLinesPerThread);
}

// A sink that fails on a chosen call and counts what it was given.
class FailingSink : public LineSink {
  public:
    // The line list is shared because the messenger takes ownership of the sink, and the test
    // still has to read the list afterwards.
    FailingSink(std::shared_ptr<std::vector<std::string>> lines, int failOnCall)
        : lines_(std::move(lines)), failOnCall_(failOnCall) {}
    foundation::Status write(std::string_view line) override {
        lines_->emplace_back(line);
        // The line is stored before this check, so the failing call counts too: with failOnCall 2,
        // the second line is recorded and then refused.
        if (static_cast<int>(lines_->size()) == failOnCall_) return foundation::Error{"The pipe broke."};
        return {};
    }

  private:
    std::shared_ptr<std::vector<std::string>> lines_;
    int failOnCall_;
};

TEST(MessengerTest, StopsWritingOnceALineFailed) {
    CapturedLog log;
    auto lines = std::make_shared<std::vector<std::string>>();
    Messenger messenger(std::make_unique<FailingSink>(lines, 2));
    messenger.succeed("1", EmptyResult{});
    messenger.succeed("2", EmptyResult{});
    messenger.succeed("3", EmptyResult{});
    messenger.progress("4", 0.5);
    EXPECT_EQ(lines->size(), 2u);
    EXPECT_EQ(
        log.finish(),
        "[kiv-native-exporter] standard output failed; no further lines will be written: The pipe broke.\n");
}

TEST(MessengerTest, ClosedReaderNeitherBlocksNorKillsTheSender) {
    CapturedLog log;
    struct sigaction ignore {
    }, previous{};
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process; when
    // it is ignored, write fails with EPIPE and the sink can report it.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    readEnd.reset();
    Messenger messenger(std::make_unique<FdLineSink>(writeEnd.get()));
    for (int i = 0; i < 3; ++i) messenger.succeed("x", EmptyResult{});
    ::sigaction(SIGPIPE, &previous, nullptr);
    std::string logged = log.finish();
    EXPECT_NE(logged.find("standard output failed"), std::string::npos) << logged;
    // One diagnostic, not one per line.
    EXPECT_EQ(logged.find('\n'), logged.size() - 1) << logged;
}

// Does nothing, but has to be a real handler: an ignored signal would not interrupt a blocked
// write.
void noteSignal(int) {}

TEST(FdLineSinkTest, ResumesInterruptedAndWouldBlockWritesUntilTheLineIsOut) {
    struct sigaction handler {
    }, previous{};
    handler.sa_handler = noteSignal;  // no SA_RESTART: the blocked write returns early
    ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);

    // The blocking round meets interrupted and partial writes, the non-blocking one a full pipe
    // that refuses more data.
    for (bool nonBlocking : {false, true}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
        ::fcntl(writeEnd.get(), F_SETPIPE_SZ, 4096);
        if (nonBlocking) ::fcntl(writeEnd.get(), F_SETFL, ::fcntl(writeEnd.get(), F_GETFL) | O_NONBLOCK);

        // 256 KiB against a requested pipe size of 4096 bytes, so the line can go out only in many
        // pieces.
        std::string line(256 * 1024, 'x');
        line.back() = '\n';
        std::atomic<bool> done{false};
        foundation::Status status;
        std::thread writer([&] {
            FdLineSink sink(writeEnd.get());
            status = sink.write(line);
            done = true;
            writeEnd.reset();  // the reader sees the end, whole line or not
        });
        pthread_t writerHandle = writer.native_handle();
        std::string received;
        char buffer[1024];
        for (;;) {
            // Sent once per read of at most 1024 bytes, so the writer is disturbed again and
            // again. The handle is still valid if the writer finishes just after the check,
            // because it is joined only after this loop.
            if (!done) pthread_kill(writerHandle, SIGUSR1);
            ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
        }
        writer.join();
        // `status` is a plain variable set by the writer; reading it is sound only after the join
        // above.
        EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().message);
        EXPECT_EQ(received.size(), line.size()) << "non-blocking: " << nonBlocking;
        EXPECT_TRUE(received == line) << "non-blocking: " << nonBlocking;
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(LogTest, PrefixesEveryLine) {
    CapturedLog log;
    Log::info("stdin closed; shutting down");
    // An empty message still produces a line: the prefix, its space and the line feed.
    Log::info("");
    EXPECT_EQ(log.finish(), "[kiv-native-exporter] stdin closed; shutting down\n[kiv-native-exporter] \n");
}

}  // namespace
}  // namespace kiv::exporter
