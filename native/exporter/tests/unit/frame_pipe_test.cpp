/*
 * Exercises FramePipe and FrameReader on real descriptors, with timing limits that tell a wait
 * from an immediate return. FramePipe works on a descriptor number that the test keeps open and
 * closes itself; it can judge whether the descriptor is usable and throw away waiting bytes.
 * FrameReader sits on top of it and fills a caller's vector, whose size is the frame length,
 * reporting a frame, an idle wait, the end or an error at each step. The tests write known byte
 * counts into a pipe and compare what is counted on the other side.
 */
#include "kiv/exporter/encode/frame_pipe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "kiv/foundation/unique_fd.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::exporter {
namespace {

using foundation::UniqueFd;
using Clock = std::chrono::steady_clock;

// Owns both ends, so each test can close the writing end early with write.reset() to produce an
// end of stream, and the rest closes by itself.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

// Loops because write may take fewer bytes than asked. A failed assertion leaves only this helper,
// not the test that called it. Unless another thread reads, the bytes have to fit in the pipe, or
// the call blocks for good.
void writeAll(int fd, size_t count) {
    std::vector<char> bytes(count, 'x');
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, bytes.data() + done, count - done);
        ASSERT_GT(n, 0);
        done += size_t(n);
    }
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST(FramePipe, UsableOnlyForAPipeOrASocket) {
    Pipe pipe;
    EXPECT_TRUE(FramePipe::isUsable(pipe.read.get()));
    EXPECT_TRUE(FramePipe::isUsable(pipe.write.get()));

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd a(pair[0]), b(pair[1]);
    EXPECT_TRUE(FramePipe::isUsable(a.get()));

    testsupport::TempDir dir;
    std::ofstream(dir.file("plain")) << "frames";
    UniqueFd file(::open(dir.file("plain").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    EXPECT_FALSE(FramePipe::isUsable(file.get()));

    UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(FramePipe::isUsable(null.get()));

    UniqueFd terminal(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (terminal) {
        EXPECT_FALSE(FramePipe::isUsable(terminal.get()));
    }

    // release gives up ownership, so the number is closed once here and not again by the
    // destructor of `file`.
    const int closed = file.release();
    ::close(closed);
    EXPECT_FALSE(FramePipe::isUsable(closed));
}

TEST(FramePipe, DiscardsExactlyWhatWaitsWithoutWaitingForMore) {
    Pipe pipe;
    FramePipe framePipe(pipe.read.get());

    auto start = Clock::now();
    EXPECT_EQ(framePipe.discardAvailable(0), 0u);
    EXPECT_LT(millisecondsSince(start), 40);

    // More than two 64 KiB reads' worth waits in the pipe.
    ASSERT_GE(::fcntl(pipe.write.get(), F_SETPIPE_SZ, 1 << 20), 200000);
    // The same thread writes first and reads later, which works only because the pipe was
    // enlarged: F_SETPIPE_SZ returns the real capacity, and that was checked to be at least
    // 200000.
    writeAll(pipe.write.get(), 150001);
    EXPECT_EQ(framePipe.discardAvailable(0), 150001u);
    EXPECT_EQ(framePipe.discardAvailable(0), 0u);

    // It waits once, up to the timeout, for a first byte.
    start = Clock::now();
    EXPECT_EQ(framePipe.discardAvailable(50), 0u);
    // A little under the 50 ms asked for, to leave room for timer and clock rounding.
    EXPECT_GE(millisecondsSince(start), 45);
    // The bytes arrive about 30 ms into a wait of up to 2000 ms, so a count of 7 shows that the
    // call wakes for late data.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        writeAll(pipe.write.get(), 7);
    });
    EXPECT_EQ(framePipe.discardAvailable(2000), 7u);
    late.join();

    // At the end of the stream it takes what is left and stops at once.
    writeAll(pipe.write.get(), 10);
    pipe.write.reset();
    start = Clock::now();
    EXPECT_EQ(framePipe.discardAvailable(2000), 10u);
    EXPECT_EQ(framePipe.discardAvailable(2000), 0u);
    EXPECT_LT(millisecondsSince(start), 500);
    // The descriptor stays open: the pipe never closes it.
    EXPECT_TRUE(FramePipe::isUsable(pipe.read.get()));
}

TEST(FramePipe, AClosedDescriptorGivesNothing) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    // The number is kept after both ends are closed; it stays invalid as long as nothing opens a
    // new descriptor before the call.
    FramePipe framePipe(fds[0]);
    const auto start = Clock::now();
    EXPECT_EQ(framePipe.discardAvailable(1000), 0u);
    EXPECT_LT(millisecondsSince(start), 500);
}

// Each case writes `chunks` (byte counts) and perhaps closes the writing end, then reads frames of
// four bytes until a step other than a frame: the frames read, that step and the bytes of the frame
// it interrupted.
TEST(FrameReader, ReadsWholeFramesAndTellsIdleEndAndError) {
    struct Case {
        const char* name;
        std::vector<size_t> chunks;
        bool close;
        int frames;
        FrameReader::Kind last;
        size_t received;
    };
    // The last column is what remains after whole frames of four: 9 = 2 * 4 + 1 leaves 1, and 6 =
    // 4 + 2 leaves 2 when the stream ends. Chunks of 1, 2 and 1 add up to one frame, however they
    // were written.
    const std::vector<Case> cases{
        {"nothing yet", {}, false, 0, FrameReader::Kind::idle, 0},
        {"a frame in pieces", {1, 2, 1}, false, 1, FrameReader::Kind::idle, 0},
        {"two frames and a part", {9}, false, 2, FrameReader::Kind::idle, 1},
        {"closed between frames", {8}, true, 2, FrameReader::Kind::end, 0},
        {"closed within a frame", {6}, true, 1, FrameReader::Kind::end, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe pipe;
        for (size_t chunk : c.chunks) writeAll(pipe.write.get(), chunk);
        if (c.close) pipe.write.reset();
        FramePipe framePipe(pipe.read.get());
        // The vector's size sets the frame length, and the reader fills it in place, so it has to
        // outlive the reader.
        std::vector<uint8_t> frame(4);
        FrameReader reader(framePipe, frame);
        int frames = 0;
        FrameReader::Step step;
        while ((step = reader.read(20)).kind == FrameReader::Kind::frame) ++frames;
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(step.kind, c.last);
        EXPECT_EQ(reader.received(), c.received);
    }
}

TEST(FrameReader, KeepsAFramesBytesAcrossIdleWaitsAndCountsIdleFromTheLastByte) {
    Pipe pipe;
    FramePipe framePipe(pipe.read.get());
    std::vector<uint8_t> frame(4);
    FrameReader reader(framePipe, frame);
    writeAll(pipe.write.get(), 3);
    EXPECT_EQ(reader.read(200).kind, FrameReader::Kind::idle);
    EXPECT_EQ(reader.received(), 3u);
    // The three bytes were there at the start, so nearly the whole 200 ms wait counts as idle;
    // 0.19 allows for rounding.
    EXPECT_GE(reader.idleSeconds(), 0.19);
    // The fourth byte completes the frame begun before the idle step and restarts the idle time,
    // which is why the upper limit below can hold.
    writeAll(pipe.write.get(), 1);
    EXPECT_EQ(reader.read(200).kind, FrameReader::Kind::frame);
    EXPECT_LT(reader.idleSeconds(), 0.19);
}

TEST(FrameReader, AClosedDescriptorIsAnError) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    FramePipe framePipe(fds[0]);
    std::vector<uint8_t> frame(4);
    FrameReader reader(framePipe, frame);
    const FrameReader::Step step = reader.read(1000);
    EXPECT_EQ(step.kind, FrameReader::Kind::error);
    // The step carries the errno value, which keeps a bad descriptor apart from a normal end of
    // stream.
    EXPECT_EQ(step.error, EBADF);
}

}  // namespace
}  // namespace kiv::exporter
