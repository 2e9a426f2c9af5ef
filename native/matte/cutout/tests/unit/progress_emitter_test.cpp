/*
 * Checks the text of progress lines and the moments at which they are written. A pipe helper owns
 * both ends of a non-blocking pipe, so a test writes through an ordinary descriptor and then
 * drains what arrived, without a second thread. The tests of single lines call writeProgressLine
 * directly for its exact bytes, its split into writes and its failures. The emitter tests move a
 * virtual clock before each frame and read the pipe after it, so every time is exact and nothing
 * sleeps.
 */
#include "kiv/cutout/progress_emitter.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kiv/foundation/process.hpp"

namespace kiv::cutout {
namespace {

using foundation::VirtualClock;

// A pipe whose reader the test holds; the emitter writes to its other end.
class LinePipe {
  public:
    LinePipe() {
        // Non-blocking matters to the reader: the write end stays open, so a blocking read on the
        // drained pipe would hang instead of ending the loop in take().
        EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
        // By default a write to a pipe without a reader kills the process by SIGPIPE; once
        // ignored, it fails with EPIPE, which UnwritableLinesFail depends on.
        foundation::ignoreSigpipe();
    }
    ~LinePipe() {
        closeReader();
        ::close(fds_[1]);
    }
    int writer() const { return fds_[1]; }
    void closeReader() {
        // The -1 left behind makes a second call harmless. The destructor calls this again after a
        // test has closed the reader, and the old number could by then belong to another
        // descriptor.
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = -1;
    }
    // Everything written so far.
    std::string take() {
        std::string text;
        char buffer[4096];
        // Stops at -1 (nothing left to read) as well as at 0. The bytes leave the pipe, so the
        // next call returns only what was written since.
        for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
        return text;
    }
    std::vector<nlohmann::json> lines() {
        std::vector<nlohmann::json> parsed;
        const std::string text = take();
        size_t start = 0;
        // start ends just past the last line feed, so it equals the text's size only when no
        // unfinished line follows.
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            parsed.push_back(nlohmann::json::parse(text.substr(start, end - start)));
        EXPECT_EQ(start, text.size()) << "every line ends with a line feed";
        return parsed;
    }

  private:
    int fds_[2] = {-1, -1};
};

TEST(ProgressEvent, LineIsTheCompactObjectThenALineFeed) {
    LinePipe pipe;
    ProgressEvent start{.type = "start",
                        .model = "a/b",
                        .frames = 30,
                        .fps = 29.970029830932617,
                        .width = 1920,
                        .height = 1080};
    ASSERT_TRUE(writeProgressLine(pipe.writer(), start));
    // Compared as raw text because parsing would hide the key order, the escaped slash and the
    // digits of the frame rate.
    EXPECT_EQ(
        pipe.take(),
        R"({"type":"start","model":"a\/b","frames":30,"fps":29.970029830932617,"width":1920,"height":1080})"
        "\n");
    ASSERT_TRUE(writeProgressLine(pipe.writer(), {.type = "model", .model = "a/b", .phase = "prepare"}));
    // Whole-object equality also shows that fields left unset are absent from the line, not
    // written as null or zero.
    EXPECT_EQ(pipe.lines().at(0),
              (nlohmann::json{{"type", "model"}, {"model", "a/b"}, {"phase", "prepare"}}));
}

TEST(ProgressEvent, TheObjectAndTheLineFeedAreTwoWrites) {
    // A packet pipe hands each write to one read.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_DIRECT | O_NONBLOCK), 0);
    ASSERT_TRUE(writeProgressLine(fds[1], {.type = "progress", .frame = 1, .frames = 1}));
    std::vector<std::string> reads;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) reads.emplace_back(buffer, size_t(n));
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(reads, (std::vector<std::string>{R"({"type":"progress","frame":1,"frames":1})", "\n"}));
}

TEST(ProgressEvent, UnwritableLinesFail) {
    LinePipe pipe;
    auto nan = writeProgressLine(pipe.writer(),
                                 {.type = "done", .seconds = std::numeric_limits<double>::infinity()});
    // JSON has no notation for infinity, so encoding fails before the first write.
    ASSERT_FALSE(nan);
    EXPECT_EQ(pipe.take(), "") << "nothing is written for a line that cannot be encoded";

    pipe.closeReader();
    auto closed = writeProgressLine(pipe.writer(), {.type = "model"});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "The progress line could not be written: Broken pipe.");
}

TEST(ProgressEmitter, ThrottlesToAQuarterSecondAndAlwaysWritesTheLast) {
    VirtualClock clock(100);
    LinePipe pipe;
    ProgressEmitter emitter(clock, pipe.writer());
    std::vector<int64_t> written;
    for (int64_t frame = 1; frame <= 11; ++frame) {
        clock.advance(0.1);
        ASSERT_TRUE(emitter.frame(frame, 11));
        // Draining after each frame keeps the lines in order and the pipe from filling.
        for (const auto& line : pipe.lines()) written.push_back(line["frame"].get<int64_t>());
    }
    // A quarter second from the emitter's creation, then from each line; the last frame follows
    // its predecessor line by only 0.2 s.
    EXPECT_EQ(written, (std::vector<int64_t>{3, 6, 9, 11}));
}

TEST(ProgressEmitter, RateAndTimeLeft) {
    struct Frame {
        double at;  // seconds after the emitter's creation
        int64_t frame;
        int64_t total;
    };
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        nlohmann::json last;  // the last line written; null for none
    };
    // The rate counts from the first frame seen, not from creation: frames 1 and 11 one second
    // apart give 10 fps, and the 89 left take 8.9 s, rounded up to 9. A single frame spans no
    // time, so it has neither fps nor etaSeconds. Two frames 0.5 ms apart would give 2000 fps; the
    // expected 1000 is the rate for 1 ms. Past the total, the time left is 0, not negative.
    const std::vector<Case> cases{
        {"a single frame", {{0.01, 1, 1}}, {{"type", "progress"}, {"frame", 1}, {"frames", 1}}},
        // Frame 1 is held back but still seeds the rate.
        {"withheld frame 1 seeds the rate",
         {{0.1, 1, 100}, {1.1, 11, 100}},
         {{"type", "progress"}, {"frame", 11}, {"frames", 100}, {"fps", 10}, {"etaSeconds", 9}}},
        {"two frames together",
         {{0.1, 1, 2}, {0.1005, 2, 2}},
         {{"type", "progress"}, {"frame", 2}, {"frames", 2}, {"fps", 1000}, {"etaSeconds", 0}}},
        {"29.996 rounds to 30",
         {{0.1, 1, 1000}, {0.1 + 30 / 29.996, 31, 1000}},
         {{"type", "progress"}, {"frame", 31}, {"frames", 1000}, {"fps", 30}, {"etaSeconds", 33}}},
        {"7.125 rounds half away from zero",
         {{1, 1, 100}, {9, 58, 100}},
         {{"type", "progress"}, {"frame", 58}, {"frames", 100}, {"fps", 7.13}, {"etaSeconds", 6}}},
        {"3.2 s left is 4",
         {{1, 1, 43}, {2, 11, 43}},
         {{"type", "progress"}, {"frame", 11}, {"frames", 43}, {"fps", 10}, {"etaSeconds", 4}}},
        {"a frame beyond the total",
         {{1, 1, 4}, {2, 5, 4}},
         {{"type", "progress"}, {"frame", 5}, {"frames", 4}, {"fps", 4}, {"etaSeconds", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rate and the throttle both carry over between frames, so each case needs its own
        // clock and emitter.
        VirtualClock clock(50);
        LinePipe pipe;
        ProgressEmitter emitter(clock, pipe.writer());
        std::vector<nlohmann::json> lines;
        for (const Frame& f : c.frames) {
            clock.set(50 + f.at);
            ASSERT_TRUE(emitter.frame(f.frame, f.total));
            for (auto& line : pipe.lines()) lines.push_back(std::move(line));
        }
        // Calling back() on an empty vector is undefined, so the test has to stop here if nothing
        // was written.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.last);
    }
}

}  // namespace
}  // namespace kiv::cutout
