#pragma once
// How much of a timeline the samples of a track hold, whatever their timing states. A sample table,
// a fragment's run ('trun'), its defaults ('tfhd', 'trex') and its start ('tfdt'), like the packets
// of other containers, may state any time at all: a damaged or crafted file gives a two-second clip
// a sample lasting 2^32-1 units of its time scale, or starts its first fragment weeks late. Here
// every sample counts for its own duration and every stretch between samples for its own length,
// but neither for more than kLongestStretch, and the samples after a longer one count on from where
// it would end at that length. What the samples hold then follows the samples that are there, and a
// length measured by it never grows with what one box states; a longer stretch counts in full only
// where the file's headers state a length that covers it too (see heldMediaSeconds).
#include <cstddef>
#include <vector>

namespace kiv::media::detail {

class HeldTimeline {
  public:
    // Seconds: no audio packet lasts that long, and a container may not tell how long its last
    // picture lasts, which a stated length is forgiven for as far (see the loudness envelope).
    static constexpr double kLongestStretch = 10;

    // The next sample in decode order, in seconds of its stated timeline, which begins at 0.
    void add(double start, double duration);
    bool isEmpty() const { return !any_; }
    // Where the samples end, on the stated timeline and on the held one.
    double statedEnd() const { return end_; }
    double heldEnd() const { return held(end_); }
    // A moment of the stated timeline on the held one.
    double held(double stated) const;

  private:
    // A stretch of the stated timeline that counts for no more than kLongestStretch: from `from`
    // (kLongestStretch into it) on, `removed` seconds are left out.
    struct Squeeze {
        double from = 0;
        double removed = 0;
    };
    void squeeze(double start, double end);

    std::vector<Squeeze> squeezes_;      // in the order of the timeline, apart
    std::vector<double> removedBefore_;  // the sum of the `removed` of the squeezes before each
    double end_ = 0;
    bool any_ = false;
};

}  // namespace kiv::media::detail
