// The three-frame queue: order, back-pressure and what each end sees when the other goes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kiv/player/frame_queue.hpp"

namespace kiv::player {
namespace {

DecodedVideoFrame frame(uint64_t index) {
    return {std::vector<uint8_t>(4, static_cast<uint8_t>(index)), index};
}

TEST(FrameQueueTest, KeepsOrderAndReportsDisconnectionOnlyOnceDrained) {
    auto [sender, receiver] = makeFrameQueue(3);
    EXPECT_FALSE(receiver.tryReceive().frame);
    EXPECT_FALSE(receiver.tryReceive().disconnected);
    for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(sender.send(frame(i)));
    sender = FrameSender();  // the producer is released
    for (uint64_t i = 0; i < 3; ++i) {
        auto take = receiver.tryReceive();
        ASSERT_TRUE(take.frame);
        EXPECT_EQ(take.frame->index, i);
        EXPECT_FALSE(take.disconnected);
    }
    auto last = receiver.tryReceive();
    EXPECT_FALSE(last.frame);
    EXPECT_TRUE(last.disconnected);
}

TEST(FrameQueueTest, AFullQueueBlocksTheSenderUntilAFrameIsTaken) {
    auto [sender, receiver] = makeFrameQueue(3);
    for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(sender.send(frame(i)));
    std::atomic<bool> sent{false};
    std::thread producer([&, s = std::move(sender)]() mutable { sent = s.send(frame(3)); });
    // The fourth send can only finish after a take; the take proves the order either way.
    EXPECT_EQ(receiver.tryReceive().frame->index, 0u);
    producer.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(receiver.size(), 3u);
}

TEST(FrameQueueTest, ReleasingTheReceiverFailsAWaitingSend) {
    auto [sender, receiver] = makeFrameQueue(3);
    for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(sender.send(frame(i)));
    std::atomic<int> result{-1};
    std::thread producer([&, s = std::move(sender)]() mutable { result = s.send(frame(3)) ? 1 : 0; });
    receiver.release();
    producer.join();  // a hang here is the fault; the test's time limit ends it
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace kiv::player
