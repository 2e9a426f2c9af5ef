/*
 * Checks the exact bytes a ResponseWriter puts on a descriptor, and what log puts on descriptor 2,
 * by pointing them at a pipe and reading it back. Each test writes, closes the write end, then
 * compares the text read. That order matters because reading goes on until end of file, which a
 * pipe reports once no write end is open. The threaded test reads while it writes, since its
 * output is far larger than a pipe usually holds.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv/foundation/unique_fd.hpp"
#include "kiv/media_helper/response_writer.hpp"

namespace kiv::media_helper {
namespace {

// A pipe whose write end stands in for standard output (or error).
class Pipe {
  public:
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_.reset(fds[0]);
        write_.reset(fds[1]);
    }
    int writeEnd() const { return write_.get(); }
    void closeWriteEnd() { write_.reset(); }
    // Everything written until the write end is closed.
    std::string readAll() {
        std::string text;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(read_.get(), buffer, sizeof buffer)) > 0) text.append(buffer, size_t(got));
        return text;
    }

  private:
    foundation::UniqueFd read_, write_;
};

TEST(ResponseWriter, WritesOneLinePerReply) {
    Pipe pipe;
    {
        ResponseWriter writer(pipe.writeEnd());
        writer.send(Response::success("1", EmptyResult{}));
        // The expected line below has 0.9996 written as 1, so progress is rounded on its way out.
        writer.progress("2", 0.9996);
        writer.send(Response::failure("3", code::kUnknownMethod, "No method named x."));
    }
    pipe.closeWriteEnd();
    EXPECT_EQ(pipe.readAll(),
              "{\"id\":\"1\",\"ok\":true,\"result\":null}\n"
              "{\"id\":\"2\",\"progress\":1}\n"
              "{\"id\":\"3\",\"ok\":false,\"error\":{\"code\":\"unknown-method\",\"message\":\"No method "
              "named x.\"}}\n");
}

TEST(ResponseWriter, AnUnencodableReplyBecomesAFailureOfItsMethod) {
    ProbeResult damaged;
    // Infinity has no JSON form, so this one field makes the whole result impossible to encode.
    damaged.audio = AudioStream{2, std::numeric_limits<double>::infinity(), "aac"};
    Pipe pipe;
    {
        ResponseWriter writer(pipe.writeEnd());
        writer.send(Response::success("p", damaged), code::kProbeFailed);
        // Without a failure code, and for progress, nothing is written.
        writer.send(Response::success("q", damaged));
        writer.progress("r", std::numeric_limits<double>::quiet_NaN());
    }
    pipe.closeWriteEnd();
    EXPECT_EQ(pipe.readAll(),
              "{\"id\":\"p\",\"ok\":false,\"error\":{\"code\":\"probe-failed\","
              "\"message\":\"The number +infinity cannot be written as JSON.\"}}\n");
}

TEST(ResponseWriter, LinesFromManyThreadsStayWhole) {
    Pipe pipe;
    std::string reader;
    // The two failure threads send 2 × 50 messages of 20000 characters, about 2 MB. Without a
    // reader running alongside, the writers would block on a full pipe and the joins below would
    // not return.
    std::thread drain([&] { reader = pipe.readAll(); });
    {
        ResponseWriter writer(pipe.writeEnd());
        std::vector<std::thread> threads;
        const std::string big(20000, 'x');
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) {
                    // Threads 1 and 3 send short progress lines, while 0 and 2 send long failures
                    // that would show a break if another line cut in.
                    if (t % 2) {
                        writer.progress(std::to_string(t), 0.5);
                    } else {
                        writer.send(Response::failure(std::to_string(t), code::kBadRequest, big));
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
    pipe.closeWriteEnd();
    drain.join();
    std::istringstream lines(reader);
    std::string lineText;
    int count = 0;
    while (std::getline(lines, lineText)) {
        ++count;
        const bool progress =
            lineText == R"({"id":"1","progress":0.5})" || lineText == R"({"id":"3","progress":0.5})";
        // The message alone is 20000 characters, so a whole failure line is longer than that and
        // ends with its closing brace.
        const bool failure = lineText.size() > 20000 && lineText.back() == '}';
        EXPECT_TRUE(progress || failure) << lineText.substr(0, 80);
    }
    // 4 threads × 50 lines each; a lost or split line changes the count.
    EXPECT_EQ(count, 200);
}

TEST(ResponseWriter, LogPrefixesEveryLine) {
    Pipe pipe;
    // Descriptor 2 becomes a second write end of the pipe, so it has to be put back before
    // readAll, which would otherwise wait for an end of file that cannot come.
    const int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    ::dup2(pipe.writeEnd(), 2);
    log("ready");
    log("dropped an unparseable line");
    ::dup2(saved, 2);
    ::close(saved);
    pipe.closeWriteEnd();
    EXPECT_EQ(pipe.readAll(), "[kiv-media] ready\n[kiv-media] dropped an unparseable line\n");
}

}  // namespace
}  // namespace kiv::media_helper
