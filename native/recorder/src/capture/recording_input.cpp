#include "kiv/recorder/capture/recording_input.hpp"

#include <algorithm>

namespace kiv::recorder {

RecordingInput RecordingInput::make(std::vector<std::string> issues,
                                    std::vector<RecordingInputSegment> segments,
                                    std::vector<RecordingInputEvent> events) {
    // std::string orders its characters as unsigned bytes, which for UTF-8 is code-point order.
    std::sort(issues.begin(), issues.end());
    issues.erase(std::unique(issues.begin(), issues.end()), issues.end());
    RecordingInput input;
    input.coverage = issues.empty() ? "complete" : "incomplete";
    input.issues = std::move(issues);
    input.segments = std::move(segments);
    input.events = std::move(events);
    return input;
}

}  // namespace kiv::recorder
