/*
 * Holds decoded pictures of several owners in one list ordered from least to most recently used,
 * bounded both by a number of entries and by a byte total. A lookup moves its hit to the back and
 * an insert evicts from the front, whoever owns the entry there, so position is the only record of
 * age. The byte total must equal the sum over the entries, and one lock guards it together with
 * the list.
 */
#include "kiv/video_frames/decoded_frame_cache.hpp"

#include <algorithm>

namespace kiv::video_frames {

DecodedFrameCache& DecodedFrameCache::shared() {
    // Deliberately never destroyed (see the header).
    static DecodedFrameCache* const kInstance = new DecodedFrameCache();
    return *kInstance;
}

DecodedFrameCache::DecodedFrameCache(size_t maximumBytes, size_t maximumFrames)
    : maximumBytes_(maximumBytes), maximumFrames_(maximumFrames) {}

// Charges at least four bytes per pixel, so a picture stored more compactly still counts as its
// BGRA size: 1920x1080 weighs no less than 8,294,400 bytes.
size_t DecodedFrameCache::weight(const video_core::DecodedFrame& frame) {
    const size_t floor = size_t(frame.buffer.width()) * size_t(frame.buffer.height()) * 4;
    return std::max(frame.buffer.dataSize(), floor);
}

std::optional<video_core::DecodedFrame> DecodedFrameCache::frame(const std::string& owner,
                                                                 const foundation::MediaTime& time) {
    std::lock_guard guard(lock_);
    auto hit = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.owner == owner && entry.frame.presentationTime == time;
    });
    if (hit == entries_.end()) return std::nullopt;
    // Moved out first because the erase invalidates `hit`; the back of the list marks it as used
    // last.
    Entry entry = std::move(*hit);
    entries_.erase(hit);
    entries_.push_back(std::move(entry));
    return entries_.back().frame;
}

void DecodedFrameCache::insert(const video_core::DecodedFrame& frame, const std::string& owner) {
    const size_t bytes = weight(frame);
    // Refused before anything is evicted for it. This also lets the loop below end: an emptied
    // list has room for the bytes.
    if (bytes > maximumBytes_) return;
    // Entries leave through here so their buffers are released after the lock.
    std::vector<Entry> dropped;
    std::lock_guard guard(lock_);
    auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.owner == owner && entry.frame.presentationTime == frame.presentationTime;
    });
    // The replaced entry's bytes leave the total first, or the loop below would evict others for
    // space that is already free.
    if (same != entries_.end()) {
        bytes_ -= same->bytes;
        dropped.push_back(std::move(*same));
        entries_.erase(same);
    }
    while (!entries_.empty() && (entries_.size() >= maximumFrames_ || bytes_ + bytes > maximumBytes_)) {
        bytes_ -= entries_.front().bytes;
        dropped.push_back(std::move(entries_.front()));
        entries_.erase(entries_.begin());
    }
    entries_.push_back(Entry{owner, frame, bytes});
    bytes_ += bytes;
}

void DecodedFrameCache::remove(const std::string& owner) {
    std::lock_guard guard(lock_);
    std::erase_if(entries_, [&](const Entry& entry) { return entry.owner == owner; });
    // Counted anew from the entries that stay, since the erase does not report the bytes it
    // removed.
    bytes_ = 0;
    for (const Entry& entry : entries_) bytes_ += entry.bytes;
}

size_t DecodedFrameCache::count() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

size_t DecodedFrameCache::bytes() const {
    std::lock_guard guard(lock_);
    return bytes_;
}

std::vector<foundation::MediaTime> DecodedFrameCache::times(const std::string& owner) const {
    std::lock_guard guard(lock_);
    std::vector<foundation::MediaTime> result;
    for (const Entry& entry : entries_)
        if (entry.owner == owner) result.push_back(entry.frame.presentationTime);
    return result;
}

}  // namespace kiv::video_frames
