#pragma once
// Writing float WAV files: interleaved little-endian 32-bit float samples, written from blocks of
// one buffer per channel.
//
// One and two channels are written as plain IEEE-float WAV (mono, stereo). Above two channels the
// file uses the extensible format with an empty speaker mask: channel n is simply the n-th channel,
// with no speaker position. The sizes in the header are filled in by close(); a file that is never
// closed is incomplete and is the caller's to remove.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "kiv/foundation/files.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/foundation/unique_fd.hpp"

namespace kiv::media {

class AudioWavWriter {
  public:
    // Creates the file, a new one (nothing already at the name is opened, emptied or followed:
    // foundation::openFileToWrite). The rate must be a whole number of hertz from 1 to
    // 4294967295 and the channel count from 1 to 65535. Errors name `namedAs` where the file is
    // written under another name (a hidden partial file) for its caller's path, else `path`.
    static foundation::Result<std::unique_ptr<AudioWavWriter>> create(
        const std::filesystem::path& path, double sampleRate, uint32_t channels,
        const std::filesystem::path& namedAs = {});
    // The same through `made`, a new empty file its caller made (HiddenPartialFile::file()), whose
    // name is never opened; errors name `named`.
    static foundation::Result<std::unique_ptr<AudioWavWriter>> create(foundation::MadeFile made,
                                                                      const std::filesystem::path& named,
                                                                      double sampleRate, uint32_t channels);

    ~AudioWavWriter();
    AudioWavWriter(const AudioWavWriter&) = delete;
    AudioWavWriter& operator=(const AudioWavWriter&) = delete;

    uint32_t channels() const { return channels_; }
    int64_t framesWritten() const { return frames_; }

    // Appends `frames` frames taken from `channels()` buffers, starting `offset` frames into each.
    // Fails when the file would outgrow the 4 GiB a WAV file can describe, or on a write error.
    foundation::Status write(std::span<const float* const> buffers, size_t offset, size_t frames);

    // Writes what is buffered and the final sizes, and closes the file. Later calls do nothing.
    foundation::Status close();

  private:
    AudioWavWriter(std::filesystem::path named, foundation::UniqueFd fd, uint32_t channels);
    foundation::Status flush();
    foundation::Status writeAt(uint64_t offset, std::span<const uint8_t> bytes);
    foundation::Error writeError(int error) const;

    std::filesystem::path named_;  // the path errors name
    foundation::UniqueFd fd_;
    uint32_t channels_ = 0;
    int64_t frames_ = 0;
    std::vector<float> pending_;  // interleaved samples not yet written; capacity fixed at creation
    size_t headerBytes_ = 0;
    bool closed_ = false;
};

}  // namespace kiv::media
