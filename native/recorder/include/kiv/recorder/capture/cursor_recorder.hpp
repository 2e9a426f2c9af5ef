#pragma once
// The pointer data of a take: one mouse collector per screen segment, in recording order, and at the
// end of the take the segments' first-frame times and the pointer mapped onto the joined movie.
// Main thread only. At most the last collector runs: every operation stops it first.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kiv/foundation/media_time.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/recorder/audio/static_audio_repair.hpp"
#include "kiv/recorder/capture/cursor_mapping.hpp"
#include "kiv/recorder/capture/recording_input.hpp"
#include "kiv/recorder/capture/recording_mouse_collector.hpp"

namespace kiv::recorder {

class CursorRecorder {
  public:
    struct Result {
        std::vector<RecorderCursorSample> cursor;
        std::optional<RecordingInput> input;  // absent when no segment could be mapped
        bool operator==(const Result&) const = default;
    };

    // Reads when a movie file shows its first picture, in seconds on the file's timeline
    // (RecordingFileAnchor::firstPicture in the program).
    using FirstPictureReader = std::function<foundation::Result<double>(const std::filesystem::path&)>;

    // Collectors take their pointer, ticks and sleep word from `platform`.
    CursorRecorder(RecordingMouseCollector::Platform platform, FirstPictureReader firstPicture);
    ~CursorRecorder();
    CursorRecorder(const CursorRecorder&) = delete;
    CursorRecorder& operator=(const CursorRecorder&) = delete;

    // Stops the last collector and forgets them all (the take is discarded).
    void reset();
    // Stops the last collector, starts a new one with the layout and returns its frame observer,
    // for the screen recorder.
    std::shared_ptr<RecordingFrameObserver> startSegment(
        std::optional<RecordingMouseCollector::Layout> layout);
    // Stops the last collector and keeps it.
    void endSegment();
    // Drops the last collector, stopping it.
    void discardSegment();

    // Each collector's first frame on the stream clock and on the host clock, in order; each absent
    // where its observer saw no frame.
    std::vector<StaticAudioRepair::FirstPicture> firstPictures() const;

    // The pointer track and recording-input timeline of the take whose screen segment movies are
    // `files`, each lasting `lengths` in the joined movie. Reads the files' first pictures one after
    // another (blocking while each is read); never fails: every gap becomes an issue sentence.
    Result result(const std::vector<std::filesystem::path>& files,
                  const std::vector<foundation::MediaTime>& lengths);

    const std::vector<std::shared_ptr<RecordingMouseCollector>>& collectors() const { return segments_; }

  private:
    void stopLast();

    RecordingMouseCollector::Platform platform_;
    FirstPictureReader firstPicture_;
    std::vector<std::shared_ptr<RecordingMouseCollector>> segments_;
};

}  // namespace kiv::recorder
