/*
 * Two trackers fed with level readings and their times, each telling after every reading whether
 * its state holds: lasting silence, or a loud and steady noise.
 */
#include "kiv/recorder/audio/level_trackers.hpp"

#include <algorithm>
#include <limits>

namespace kiv::recorder {

bool SilenceTracker::feed(std::optional<float> level, double at) {
    // The first reading starts the wait, so silence is reported no sooner than holdSeconds after
    // it.
    if (!heardAt) heardAt = at;
    if (level) {
        if (isSilent) {
            // Between quietBelow and soundFrom a level keeps sound alive but does not end a silence.
            if (*level < soundFrom) return true;
            isSilent = false;
            heardAt = at;
        } else if (*level >= quietBelow) {
            heardAt = at;
        }
    } else if (isSilent) {
        return true;
    }
    // Reached with heardAt just renewed, or with a quiet or missing reading that left it alone;
    // missing readings thus count towards silence.
    if (at - *heardAt >= holdSeconds) {
        isSilent = true;
        return true;
    }
    return false;
}

bool NoiseTracker::feed(std::optional<LevelRange> range, double at) {
    if (!range) {
        // A short pause in the readings does not end a stretch.
        if (since && heardAt && at - *heardAt <= longestGap) return isNoisy;
        return reset();
    }
    // Written as a negation so that a NaN level also ends the stretch.
    if (!(range->lower > loudAbove)) return reset();
    heardAt = at;
    if (since) {
        const float widenedLow = std::min(low, range->lower);
        const float widenedHigh = std::max(high, range->upper);
        // The whole stretch must fit in the band, not just neighbouring readings: a slow drift
        // ends it once its total spread passes steadyWithin.
        if (widenedHigh - widenedLow <= steadyWithin) {
            low = widenedLow;
            high = widenedHigh;
            if (at - *since >= holdSeconds) {
                isNoisy = true;
                return true;
            }
            return isNoisy;
        }
    }
    // The reading that broke the band, or the first loud one, opens a new stretch of its own.
    isNoisy = false;
    since = at;
    low = range->lower;
    high = range->upper;
    return false;
}

bool NoiseTracker::reset() {
    isNoisy = false;
    since.reset();
    heardAt.reset();
    low = std::numeric_limits<float>::infinity();
    high = -std::numeric_limits<float>::infinity();
    return false;
}

}  // namespace kiv::recorder
