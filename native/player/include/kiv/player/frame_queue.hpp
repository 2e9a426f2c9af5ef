#pragma once
// A bounded single-producer single-consumer queue of decoded frames. Its ends are owned separately:
// releasing the receiver makes every send fail (and wakes a blocked sender), releasing the sender
// lets the receiver see the queue disconnected once it has drained it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kiv::player {

struct DecodedVideoFrame {
    std::vector<uint8_t> bytes;  // width x height x 4 bytes of RGBA, rows top to bottom, no padding
    uint64_t index = 0;          // 0 for the first frame after the seek
};

namespace detail {
struct FrameChannel;
}

class FrameReceiver;

class FrameSender {
  public:
    FrameSender() = default;
    FrameSender(FrameSender&&) noexcept = default;
    FrameSender& operator=(FrameSender&&) noexcept;
    ~FrameSender();

    // Waits while the queue is full; false (and the frame dropped) once the receiver is gone.
    bool send(DecodedVideoFrame frame);

  private:
    friend std::pair<FrameSender, FrameReceiver> makeFrameQueue(size_t capacity);
    explicit FrameSender(std::shared_ptr<detail::FrameChannel> channel) : channel_(std::move(channel)) {}
    void release();
    std::shared_ptr<detail::FrameChannel> channel_;
};

class FrameReceiver {
  public:
    struct Take {
        std::optional<DecodedVideoFrame> frame;
        bool disconnected = false;  // empty and the sender released
    };

    FrameReceiver() = default;
    FrameReceiver(FrameReceiver&&) noexcept = default;
    FrameReceiver& operator=(FrameReceiver&&) noexcept;
    ~FrameReceiver();

    // Never waits.
    Take tryReceive();
    size_t size() const;
    // Discards the queued frames and releases a waiting sender.
    void release();

  private:
    friend std::pair<FrameSender, FrameReceiver> makeFrameQueue(size_t capacity);
    explicit FrameReceiver(std::shared_ptr<detail::FrameChannel> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<detail::FrameChannel> channel_;
};

std::pair<FrameSender, FrameReceiver> makeFrameQueue(size_t capacity);

}  // namespace kiv::player
