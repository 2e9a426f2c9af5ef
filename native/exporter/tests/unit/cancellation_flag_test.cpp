/*
 * Shows that one cancel reaches a polling thread, and that cancelling twice leaves the flag set.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "kiv/exporter/support/cancellation_flag.hpp"

namespace kiv::exporter {
namespace {

TEST(CancellationFlag, SetOnceAndSeenByAnotherThread) {
    auto flag = std::make_shared<CancellationFlag>();
    EXPECT_FALSE(flag->isCancelled());
    // Without a visible cancel the loop never ends and join blocks.
    std::thread job([flag] {
        while (!flag->isCancelled()) std::this_thread::yield();
    });
    flag->cancel();
    job.join();
    flag->cancel();
    EXPECT_TRUE(flag->isCancelled());
}

}  // namespace
}  // namespace kiv::exporter
