/*
 * Words a merge failure as one sentence: a missing part is named, while exporter errors share the
 * general text after the switch.
 */
#include "kiv/recorder/Audio/segment_merger.hpp"

namespace kiv::recorder {

std::string SegmentMerger::MergeError::description() const {
    switch (kind) {
        case Kind::missing:
            return "Part of the recording was never written (" + name + ").";
        case Kind::empty:
            return "No recording segments were produced.";
        case Kind::exporter:
            break;
    }
    return "The recording could not be assembled.";
}

}  // namespace kiv::recorder
