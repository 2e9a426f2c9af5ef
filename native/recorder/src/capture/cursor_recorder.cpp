/*
 * Keeps one mouse collector for each recorded segment and in the end maps them all onto the joined
 * movie. startSegment() opens a collector, endSegment() stops it and discardSegment() also forgets
 * it. result() pairs collectors, files and lengths by index, so a segment whose file is dropped
 * has to be discarded too. Only the newest collector can be running, because starting another
 * stops it first.
 */
#include "kiv/recorder/capture/cursor_recorder.hpp"

#include <cmath>

namespace kiv::recorder {

CursorRecorder::CursorRecorder(RecordingMouseCollector::Platform platform, FirstPictureReader firstPicture)
    : platform_(std::move(platform)), firstPicture_(std::move(firstPicture)) {}

CursorRecorder::~CursorRecorder() {
    stopLast();
}

void CursorRecorder::stopLast() {
    // Runs again from endSegment(), result(), reset() and the destructor for the same collector,
    // so stop() has to bear repeated calls.
    if (!segments_.empty()) segments_.back()->stop();
}

void CursorRecorder::reset() {
    stopLast();
    segments_.clear();
}

std::shared_ptr<RecordingFrameObserver> CursorRecorder::startSegment(
    std::optional<RecordingMouseCollector::Layout> layout) {
    stopLast();
    auto collector = std::make_shared<RecordingMouseCollector>(std::move(layout), platform_);
    segments_.push_back(collector);
    collector->start();
    return collector->frames();
}

void CursorRecorder::endSegment() {
    stopLast();
}

void CursorRecorder::discardSegment() {
    if (segments_.empty()) return;
    // This copy keeps the collector alive until it has been stopped, after its removal from the
    // list.
    const auto last = segments_.back();
    segments_.pop_back();
    last->stop();
}

std::vector<StaticAudioRepair::FirstPicture> CursorRecorder::firstPictures() const {
    std::vector<StaticAudioRepair::FirstPicture> pictures;
    pictures.reserve(segments_.size());
    for (const auto& collector : segments_) {
        const auto snapshot = collector->frames()->snapshot();
        // Segments without a video frame get an entry as well, so the indices match those of the
        // segments.
        pictures.push_back({snapshot.firstVideo, snapshot.firstVideoHost});
    }
    return pictures;
}

CursorRecorder::Result CursorRecorder::result(const std::vector<std::filesystem::path>& files,
                                              const std::vector<foundation::MediaTime>& lengths) {
    stopLast();
    if (files.empty()) return {};

    std::vector<std::string> issues;
    // A mismatch is reported but not fatal: the pairs that exist are still mapped.
    if (files.size() != segments_.size() || files.size() != lengths.size()) {
        issues.emplace_back(issues::kPointerDataMissing);
    }

    CursorMapping mapping;
    double runningStartMs = 0;
    for (size_t i = 0; i < lengths.size() && i < files.size(); ++i) {
        const double lengthMs = lengths[i].seconds() * 1000;
        // A length that is not a number leaves no gap: adding it would make every later start, and
        // so the take's report, not a number.
        if (!std::isfinite(lengthMs)) continue;
        if (i < segments_.size() && lengthMs > 0) {
            const auto& collector = segments_[i];
            double fileVideoSeconds = 0;
            if (const auto first = firstPicture_(files[i]); first && std::isfinite(*first)) {
                fileVideoSeconds = *first;
            } else {
                issues.emplace_back(issues::kPointerApproximate);
            }
            const std::weak_ptr<RecordingFrameObserver> frames = collector->frames();
            mapping.add({runningStartMs, lengthMs, fileVideoSeconds, collector->frames()->snapshot(),
                         collector->layout(), collector->startedHostSeconds(), collector->points(),
                         collector->issues(), [frames](double hostSeconds) -> std::optional<double> {
                             if (auto observer = frames.lock()) return observer->streamSeconds(hostSeconds);
                             return std::nullopt;
                         }});
        }
        // Counts even when the segment has no collector, so later ones keep their place: lengths
        // of 4 s and 2.5 s put the third segment at 6500 ms.
        runningStartMs += lengthMs;
    }

    issues.insert(issues.end(), mapping.issues().begin(), mapping.issues().end());
    if (mapping.segments().empty()) return {mapping.cursor(), std::nullopt};
    return {mapping.cursor(), RecordingInput::make(std::move(issues), mapping.segments(), mapping.events())};
}

}  // namespace kiv::recorder
