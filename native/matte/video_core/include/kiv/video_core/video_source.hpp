#pragma once
// The compressed samples of a movie's first video track, in decode order, as stored, for a decoder
// that takes them one by one. Copies of a source share its reader and track.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kiv/media/format_description.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/video_core/cutout_error.hpp"

namespace kiv::video_core {

// Refusals of the reading layer that a readable file does not produce, for tests to inject.
struct VideoSourceFaults {
    bool refuseTrackOutput = false;  // the track's samples cannot be taken as stored
    bool failStart = false;          // reading does not start
    // Reading fails once this many samples have been delivered.
    std::optional<int64_t> failReadingAfter;
    // The reader's own description of an injected failure; none for a failure without one.
    std::optional<std::string> readerError;
};

class VideoSource {
  public:
    // Opens the file anew (two sources of one file are independent) and starts reading.
    static CutoutResult<VideoSource> open(const std::filesystem::path& url,
                                          const VideoSourceFaults& faults = {});

    // The next sample that holds data, or nothing at the end of the track (and on every later call).
    CutoutResult<std::optional<media::CompressedSample>> nextSample() const;

    // The reader; a caller that needs no further sample cancels it.
    media::SampleIterator& reader() const { return *state_->reader; }
    const media::Track& track() const { return state_->track; }
    // The movie the track belongs to (for its metadata).
    const media::MovieReader& movie() const { return state_->movie; }
    const std::shared_ptr<const media::FormatDescription>& format() const { return state_->format; }
    // The coded size stored in the format description.
    int64_t width() const { return width_; }
    int64_t height() const { return height_; }
    // The format's four-character codec code.
    uint32_t codec() const { return codec_; }

  private:
    struct State {
        State(media::MovieReader movieReader, media::Track videoTrack,
              std::shared_ptr<const media::FormatDescription> videoFormat,
              std::unique_ptr<media::SampleIterator> sampleReader, VideoSourceFaults sourceFaults)
            : movie(std::move(movieReader)),
              track(std::move(videoTrack)),
              format(std::move(videoFormat)),
              reader(std::move(sampleReader)),
              faults(std::move(sourceFaults)) {}

        media::MovieReader movie;
        media::Track track;
        std::shared_ptr<const media::FormatDescription> format;
        std::unique_ptr<media::SampleIterator> reader;
        VideoSourceFaults faults;
        std::mutex deliveredLock;
        int64_t delivered = 0;  // samples handed out, for an injected reading failure
    };
    explicit VideoSource(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
    int64_t width_ = 0;
    int64_t height_ = 0;
    uint32_t codec_ = 0;
};

}  // namespace kiv::video_core
