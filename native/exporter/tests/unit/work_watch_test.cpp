// An encoder is judged stuck by what it does, never by how long its work takes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kiv/exporter/encode/encode_session.hpp"

namespace kiv::exporter {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Look {
    WorkWatch::Seen seen;
    bool inHand = true;
};

struct Case {
    std::string name;
    // One look every 250 ms from the start, for 20 s.
    Look (*at)(int look);
    bool stalls;
};

TEST(WorkWatch, OnlyWorkWithoutAnySignOfWorkStalls) {
    const std::vector<Case> cases = {
        {"nothing done", [](int) { return Look{}; }, true},
        {"waiting for the host",
         [](int) {
             return Look{{}, false};
         },
         false},
        // A tenth of one processor, counted in 10 ms ticks: one tick every 100 ms.
        {"a slow processor",
         [](int look) {
             return Look{{0, look * 25'000'000LL, false}};
         },
         false},
        {"a write that does not end",
         [](int) {
             return Look{{0, 0, true}};
         },
         false},
        {"packets once every 7 s",
         [](int look) {
             return Look{{look / 28, 0, false}};
         },
         false},
        {"packets once every 9 s",
         [](int look) {
             return Look{{look / 36, 0, false}};
         },
         true},
        {"a hundredth of one processor",
         [](int look) {
             return Look{{0, look * 2'500'000LL, false}};
         },
         false},
        // Waking up now and then is no work: a stuck encoder's threads took 10 ms in 6 s.
        {"threads that only wake up",
         [](int look) {
             return Look{{0, look / 24 * 10'000'000LL, false}};
         },
         true},
        {"work that stops after 4 s",
         [](int look) {
             return Look{{std::min(look, 16), 0, false}};
         },
         true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const Clock::time_point start{};
        WorkWatch watch(each.at(0).seen, start);
        int stalledAt = -1;
        for (int look = 1; look <= 80 && stalledAt < 0; ++look) {
            const Look now = each.at(look);
            if (watch.stalled(now.seen, now.inHand, start + look * 250ms)) stalledAt = look;
        }
        EXPECT_EQ(stalledAt >= 0, each.stalls) << stalledAt;
        // Never sooner than the limit after the last sign of work.
        if (stalledAt >= 0) {
            EXPECT_GE(stalledAt * 250ms, WorkWatch::kLimit);
        }
    }
}

}  // namespace
}  // namespace kiv::exporter
