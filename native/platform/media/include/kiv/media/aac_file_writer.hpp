#pragma once
// Writing sound to an AAC audio file (.m4a). Buffers of any readable PCM layout, rate and length are
// converted to the file's rate and channels (more channels mixed down, mono copied to both of a
// stereo file) and encoded on the writer's own thread.
//
// The file's time zero is the first sample appended: the encoder's priming lies behind the track's
// edit, and the track ends with the last frame written. The writer keeps the timeline of the stamps:
// a buffer that starts after the end of what was written is preceded by silence up to its time, and
// the part of a buffer that overlaps what was written is dropped.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kiv/foundation/result.hpp"
#include "kiv/media/audio_sample_buffer.hpp"

namespace kiv::media {

struct AacFileSettings {
    int32_t sampleRate = 48000;  // a rate AAC codes: 8000 to 96000 Hz
    int32_t channels = 2;        // 1 or 2
    int64_t bitRate = 128000;    // bits per second
    // Above 0: the file is written in fragments of about this many seconds, each on disk once
    // written, so a file cut off (a killed process, a full disk) plays up to its last whole
    // fragment. Such a file is kept when it cannot be written on (see keptFile()); cancel() still
    // removes it. A completed file is put into one piece, the same as a file written whole.
    double fragmentSeconds = 0;
};

// Refusals injected into the AAC file writers of this process (for tests). Each field is read when
// the call it affects is made.
struct AacFileWriterFaults {
    bool neverReady = false;     // isReadyForMoreMediaData() answers false
    bool refuseAppend = false;   // append() refuses every buffer (the writer fails)
    bool failFinishing = false;  // finish() ends failed instead of completing the file
};

void setAacFileWriterFaults(AacFileWriterFaults faults);
AacFileWriterFaults aacFileWriterFaults();

// Installs faults for its own lifetime and puts back the ones it replaced.
class ScopedAacFileWriterFaults {
  public:
    explicit ScopedAacFileWriterFaults(AacFileWriterFaults faults);
    ~ScopedAacFileWriterFaults();
    ScopedAacFileWriterFaults(const ScopedAacFileWriterFaults&) = delete;
    ScopedAacFileWriterFaults& operator=(const ScopedAacFileWriterFaults&) = delete;

  private:
    AacFileWriterFaults previous_;
};

class AacFileWriter {
  public:
    enum class Status { writing, completed, failed, cancelled };

    // Creates the file, a new one (nothing already at the name is opened, emptied or followed:
    // foundation::openFileToWrite), and starts the writing thread. Fails with a
    // sentence when the settings are refused or the file cannot be created.
    static foundation::Result<std::unique_ptr<AacFileWriter>> create(const std::filesystem::path& file,
                                                                     const AacFileSettings& settings = {});
    // Cancels a file that is still being written.
    ~AacFileWriter();
    AacFileWriter(const AacFileWriter&) = delete;
    AacFileWriter& operator=(const AacFileWriter&) = delete;

    // False only while more than two seconds of sound wait to be encoded (or once writing has ended).
    bool isReadyForMoreMediaData() const;
    // Queues a buffer stamped on any clock (all buffers of a file on the same one). A buffer marked
    // invalid is passed over, as if lost. False when refused: the writer has ended or the buffer's
    // format cannot be read; a refused buffer fails the writer. Waits while far more sound than the
    // readiness limit is queued, so a caller that ignores readiness cannot grow the queue without end.
    bool append(const AudioSampleBuffer& buffer);
    // Encodes what is queued and completes the file; returns once it is complete or has failed.
    Status finish();
    // Stops writing and removes the file (a symbolic link put in its place is removed, not followed).
    void cancel();

    Status status() const;
    // Why the writer failed; nothing otherwise.
    std::optional<foundation::Error> error() const;
    // Whether a failed writer left its file, with what its fragments hold: a file written in
    // fragments that could not be written on (a full disk). Every other failure removes the file.
    bool keptFile() const;

  private:
    struct State;
    explicit AacFileWriter(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace kiv::media
