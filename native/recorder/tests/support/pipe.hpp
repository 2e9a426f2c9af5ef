#pragma once
// A pipe for the tests of the host protocol, both ends owned.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kiv/foundation/unique_fd.hpp"

namespace kiv::recorder::testing {

struct Pipe {
    foundation::UniqueFd read;
    foundation::UniqueFd write;

    Pipe() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }

    // Everything written so far, once the write end is closed.
    std::string drain() {
        write.reset();
        std::string all;
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::read(read.get(), chunk, sizeof chunk);
            if (got <= 0) break;
            all.append(chunk, static_cast<size_t>(got));
        }
        return all;
    }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t put = ::write(write.get(), bytes.data(), bytes.size());
            ASSERT_GT(put, 0);
            bytes.remove_prefix(static_cast<size_t>(put));
        }
    }
};

}  // namespace kiv::recorder::testing
