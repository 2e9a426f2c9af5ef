/*
 * Hands decoded frames from one thread to another through a bounded queue. Both ends share one
 * channel, and its mutex guards the frames and the two alive flags. Sending blocks while the queue
 * is full, whereas receiving never waits, so the consumer has to poll. Destroying or reassigning
 * an end marks it gone, which is how the other end learns to stop.
 */
#include "kiv/player/frame_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace kiv::player {

namespace detail {

struct FrameChannel {
    explicit FrameChannel(size_t capacity) : capacity(capacity) {}
    const size_t capacity;
    mutable std::mutex lock;
    std::condition_variable spaceOrGone;
    std::deque<DecodedVideoFrame> frames;
    bool senderAlive = true;
    bool receiverAlive = true;
};

}  // namespace detail

std::pair<FrameSender, FrameReceiver> makeFrameQueue(size_t capacity) {
    // With a capacity of 0, size() < capacity could never hold, and send would wait until the
    // receiver went away.
    auto channel = std::make_shared<detail::FrameChannel>(capacity == 0 ? 1 : capacity);
    return {FrameSender(channel), FrameReceiver(channel)};
}

FrameSender& FrameSender::operator=(FrameSender&& other) noexcept {
    if (this != &other) {
        release();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

FrameSender::~FrameSender() {
    release();
}

void FrameSender::release() {
    if (!channel_) return;
    {
        const std::lock_guard guard(channel_->lock);
        // No notify is needed: only send waits on the condition, and tryReceive reads this flag on
        // its next call.
        channel_->senderAlive = false;
    }
    channel_.reset();
}

bool FrameSender::send(DecodedVideoFrame frame) {
    if (!channel_) return false;
    std::unique_lock guard(channel_->lock);
    channel_->spaceOrGone.wait(
        guard, [&] { return !channel_->receiverAlive || channel_->frames.size() < channel_->capacity; });
    // Checked before the push, since the wait also ends when the receiver goes; the frame is then
    // dropped.
    if (!channel_->receiverAlive) return false;
    channel_->frames.push_back(std::move(frame));
    return true;
}

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& other) noexcept {
    if (this != &other) {
        release();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

FrameReceiver::~FrameReceiver() {
    release();
}

void FrameReceiver::release() {
    if (!channel_) return;
    std::deque<DecodedVideoFrame> discarded;
    {
        const std::lock_guard guard(channel_->lock);
        channel_->receiverAlive = false;
        discarded.swap(channel_->frames);
    }
    // Wakes a send blocked on a full queue, which then returns false.
    channel_->spaceOrGone.notify_all();
    channel_.reset();
    // The frames (up to 256 MiB each) are freed here, outside the lock.
}

FrameReceiver::Take FrameReceiver::tryReceive() {
    if (!channel_) return {std::nullopt, true};
    Take take;
    {
        const std::lock_guard guard(channel_->lock);
        if (!channel_->frames.empty()) {
            take.frame = std::move(channel_->frames.front());
            channel_->frames.pop_front();
        } else {
            // Reported only once the queue is empty: with two frames left by a gone sender, two
            // calls return them and the third sets disconnected.
            take.disconnected = !channel_->senderAlive;
        }
    }
    if (take.frame) channel_->spaceOrGone.notify_all();
    return take;
}

size_t FrameReceiver::size() const {
    if (!channel_) return 0;
    const std::lock_guard guard(channel_->lock);
    return channel_->frames.size();
}

}  // namespace kiv::player
