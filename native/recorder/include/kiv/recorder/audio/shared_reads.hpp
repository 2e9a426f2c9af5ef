#pragma once
// What the steps of finishing a take read of the same files. The camera alignment and the sound
// repairs look at the same files one after the other: each screen segment's first picture, and the
// first seconds of the sound of each segment and of each of its copies. While a SharedReads is in
// use on a thread, the readers of those (PCMReader, the one-sided measurement, RecordingFileAnchor)
// take what an earlier step decoded instead of decoding it again.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "kiv/foundation/result.hpp"
#include "kiv/media/audio_sample_buffer.hpp"

namespace kiv::recorder {

class SharedReads {
  public:
    // The sound kept of each file, in frames at 48000 Hz from its time zero: the longest opening a
    // step reads (the static grading's 20 s).
    static constexpr int64_t kSoundFrames = 20 * 48000;
    // What the kept sound may take in all; the files beyond it are read by each step on its own.
    static constexpr size_t kSoundBudgetBytes = size_t(256) << 20;

    SharedReads();
    ~SharedReads();
    SharedReads(const SharedReads&) = delete;
    SharedReads& operator=(const SharedReads&) = delete;

    // Makes `reads` (null: none) the shared reads of the calling thread while it lives.
    class Use {
      public:
        explicit Use(SharedReads* reads);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

      private:
        SharedReads* previous_;
    };
    // The shared reads in use on the calling thread, if any.
    static SharedReads* current();

    // A movie's first picture: `decode` runs on the first ask only, and its answer, failure
    // included, is every later ask's.
    foundation::Result<double> firstPicture(const std::filesystem::path& movie,
                                            const std::function<foundation::Result<double>()>& decode);

    // The buffers of a file's first sound track as 48000 Hz stereo float over frames [from, to) of
    // its timeline, as a mixed read (media::AudioMixReader) of that stretch gives them, cut to it.
    class SoundRead {
      public:
        virtual ~SoundRead() = default;
        // The next buffer, nothing at the end; a failure of the decoding it needs.
        virtual foundation::Result<std::optional<media::AudioSampleBuffer>> next() = 0;
    };
    // Nothing when the stretch reaches past the kept opening, or when no more sound can be kept: the
    // caller reads the file itself. Otherwise the read (null for a file without a sound track) or
    // the failure of opening the file.
    std::optional<foundation::Result<std::unique_ptr<SoundRead>>> sound(const std::filesystem::path& file,
                                                                        int64_t from, int64_t to);

    // What is kept of one file's sound; internal.
    struct Opening;

  private:
    std::mutex lock_;
    std::map<std::filesystem::path, std::shared_ptr<Opening>> sounds_;
    std::map<std::filesystem::path, foundation::Result<double>> pictures_;
    // The bytes the kept sound takes, counting what a file still being read may yet take.
    std::shared_ptr<std::atomic<size_t>> reserved_;
};

}  // namespace kiv::recorder
