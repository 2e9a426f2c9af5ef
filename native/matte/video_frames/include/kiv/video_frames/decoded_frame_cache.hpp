#pragma once
// The process-wide store of decoded frames, emptied least recently used first. A frame is keyed by
// the reader that decoded it and by its exact presentation time. Readers serving requests
// backwards park short stretches of decoded pictures here so that the next steps back need no
// decoding. The cache lock is innermost: nothing else is called while it is held.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kiv/foundation/media_time.hpp"
#include "kiv/video_core/decoded_frame.hpp"

namespace kiv::video_frames {

class DecodedFrameCache {
  public:
    static constexpr size_t kMaximumBytes = 0xC000000;  // 192 MiB
    static constexpr size_t kMaximumFrames = 32;

    // The process-wide instance; made on first use and never destroyed, because the sweep and
    // readers on other threads may still reach it while the process exits.
    static DecodedFrameCache& shared();

    DecodedFrameCache(size_t maximumBytes = kMaximumBytes, size_t maximumFrames = kMaximumFrames);
    DecodedFrameCache(const DecodedFrameCache&) = delete;
    DecodedFrameCache& operator=(const DecodedFrameCache&) = delete;

    // The owner's frame shown at exactly `time` (1/30 matches 1000/30000); a hit becomes the most
    // recently used entry.
    std::optional<video_core::DecodedFrame> frame(const std::string& owner,
                                                  const foundation::MediaTime& time);
    // Stores the frame, replacing the owner's frame at the same time; a frame heavier than the
    // whole cache is not stored and evicts nothing.
    void insert(const video_core::DecodedFrame& frame, const std::string& owner);
    void remove(const std::string& owner);

    // The weight charged for a frame: its buffer's data size, at least width x height x 4.
    static size_t weight(const video_core::DecodedFrame& frame);

    // For tests and diagnostics.
    size_t count() const;
    size_t bytes() const;
    // Presentation times of the owner's entries, least recently used first.
    std::vector<foundation::MediaTime> times(const std::string& owner) const;

  private:
    struct Entry {
        std::string owner;
        video_core::DecodedFrame frame;
        size_t bytes = 0;
    };
    mutable std::mutex lock_;
    const size_t maximumBytes_;
    const size_t maximumFrames_;
    std::vector<Entry> entries_;  // least recently used first
    size_t bytes_ = 0;
};

}  // namespace kiv::video_frames
