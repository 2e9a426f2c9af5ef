#pragma once
// The exporter's handle on descriptor 3, the byte stream of raw RGBA frames from the host: frames
// and nothing else, one after another, width × height × 4 bytes each. The descriptor is never
// closed here: it stays open for the life of the process and serves every encode in turn.
#include <cstddef>
#include <cstdint>
#include <span>

namespace kiv::exporter {

class FramePipe {
  public:
    // Whether the descriptor is open and is a pipe (FIFO) or a socket.
    static bool isUsable(int descriptor);

    // No check: the entry asks isUsable first.
    explicit FramePipe(int descriptor) : descriptor_(descriptor) {}
    FramePipe(const FramePipe&) = delete;
    FramePipe& operator=(const FramePipe&) = delete;

    int descriptor() const { return descriptor_; }

    // Reads and drops what is waiting, in 64 KiB reads. Waits at most once, up to `timeoutMs` for
    // the first byte; after that takes only what is already there. Stops at the end of the stream
    // and at any error. Returns the number of bytes dropped.
    size_t discardAvailable(int32_t timeoutMs);

  private:
    const int descriptor_;
};

// Whole frames from a frame pipe, one at a time, into a buffer of one frame's size. A frame's bytes
// may come in any number of reads, across any number of idle waits.
class FrameReader {
  public:
    enum class Kind {
        frame,  // the buffer holds a whole frame; the next read starts the next one
        idle,   // nothing came for the wait's length; the bytes of the frame so far are kept
        end,    // the host closed its end of the pipe
        error,  // the wait or the read failed
    };
    struct Step {
        Kind kind = Kind::frame;
        int error = 0;  // the errno of an error
    };

    FrameReader(const FramePipe& pipe, std::span<uint8_t> frame) : pipe_(pipe), frame_(frame) {}

    // Reads until the frame is whole, or the pipe stays silent for `timeoutMs`, ends or fails. An
    // interrupted wait or read is tried again.
    Step read(int timeoutMs);
    // The bytes of the frame being read that have come.
    size_t received() const { return received_; }
    // Seconds since the last byte came, or since the frame was first waited for.
    double idleSeconds() const;

  private:
    const FramePipe& pipe_;
    const std::span<uint8_t> frame_;
    size_t received_ = 0;
    bool waiting_ = false;  // a frame has been waited for and is not whole yet
    double idleSince_ = 0;  // host seconds
};

}  // namespace kiv::exporter
