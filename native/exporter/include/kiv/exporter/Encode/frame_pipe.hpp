#pragma once
// The exporter's handle on descriptor 3, the byte stream of raw RGBA frames from the host: frames
// and nothing else, one after another, width × height × 4 bytes each. The descriptor is never
// closed here: it stays open for the life of the process and serves every encode in turn.
#include <cstddef>
#include <cstdint>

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

}  // namespace kiv::exporter
