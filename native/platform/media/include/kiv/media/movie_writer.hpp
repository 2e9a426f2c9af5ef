#pragma once
// Writing a movie (QuickTime .mov or MPEG-4 .mp4) from pictures and sound: one video track, either
// encoded from pictures as H.264, HEVC or ProRes or passed through from samples already encoded,
// and any number of sound tracks, encoded as AAC or 24-bit PCM or passed through from AAC samples.
//
// The life of a writer: create it on a file, ask whether it can apply the settings of a track, add
// the inputs, start writing and the session, append pictures and sound blocks while the inputs say
// they are ready, mark the inputs finished, end the session and finish writing (or cancel). Any
// refused append, and any encoder or file failure, leaves the writer failed with a sentence in
// error(); it takes nothing more after that.
//
// Appends encode on the caller's thread unless the writer has a writing thread of its own (see
// MovieWriterOptions). A writer and its inputs are used from one thread at a time.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/foundation/files.hpp"
#include "kiv/foundation/geometry.hpp"
#include "kiv/foundation/media_time.hpp"
#include "kiv/foundation/result.hpp"
#include "kiv/media/audio_sample_buffer.hpp"
#include "kiv/media/color.hpp"
#include "kiv/media/format_description.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/media/pixel_buffer.hpp"

namespace kiv::media {

enum class MovieFileType { quickTimeMovie, mpeg4 };

// The video track's failure where the memory for a picture or the track itself ran out.
inline constexpr std::string_view kNoMemoryForVideoTrack = "There is no memory for the video track.";

enum class VideoCodecType { h264, hevc, proRes422, proRes422HQ, proRes4444 };

// H.264 is written in the High profile and HEVC in the Main profile, each at the level the encoder
// picks; ProRes 4444 keeps the pictures' alpha.
struct VideoEncodingSettings {
    VideoCodecType codec = VideoCodecType::h264;
    int32_t width = 0;
    int32_t height = 0;
    // Written into the stream and the container's colour box; the RGB pictures are converted with
    // this matrix (BT.709 unless told otherwise).
    ColorAttachments color{ColorPrimaries::bt709, TransferFunction::bt709, YCbCrMatrix::bt709};
    // A hardware encoder is tried first where the machine has one; the software encoder otherwise.
    bool preferHardwareEncoder = true;
    // H.264 and HEVC only; ProRes has a fixed rate per profile and only key frames.
    int64_t averageBitRate = 0;    // bits per second; 0 lets the encoder choose
    double expectedFrameRate = 0;  // frames per second, for rate control; 0 unknown
    double maxKeyFrameIntervalSeconds = 2.0;
    bool allowFrameReordering = true;
    bool cabac = true;  // H.264 entropy coding
    // The software H.264 or HEVC encoder's speed preset ("veryfast", "medium", ...); empty keeps
    // the encoder's default.
    std::string softwarePreset;
};

enum class AudioFormatType { aac, linearPCM };

// The sound blocks appended are interleaved 32-bit float at the track's rate and channel count.
// One channel is mono, two are stereo, more are channels in order without speaker positions.
struct AudioEncodingSettings {
    AudioFormatType format = AudioFormatType::aac;
    int32_t sampleRate = 48000;
    int32_t channels = 2;
    int64_t bitRate = 0;    // AAC only
    int32_t bitDepth = 24;  // linear PCM only: integer, little-endian, interleaved
};

// A video track whose samples are written as given, without decoding: H.264 ('avc1', 'avc3'),
// HEVC ('hvc1', 'hev1') or ProRes ('apco', 'apcs', 'apcn', 'apch', 'ap4h', 'ap4x'; QuickTime only).
struct PassthroughVideoSettings {
    // The samples' description: codec, coded size, configuration record and colour tags. Every
    // sample appended must carry an equal one (a track keeps one sample description).
    FormatDescription format;
    // Written as the track's matrix.
    foundation::AffineTransform transform;
    // The track's media time scale; every time appended is rounded onto it.
    int32_t timeScale = 600;
};

// A sound track whose AAC ('mp4a') samples are written as given, without decoding.
struct PassthroughAudioSettings {
    // The samples' description, with the decoder configuration ('esds') that states their rate and
    // channels. Every sample appended must carry an equal one.
    FormatDescription format;
    // The track's media time scale; every time appended is rounded onto it. 0 takes the rate the
    // decoder configuration states.
    int32_t timeScale = 0;
};

struct MovieInputOptions {
    // The track's media time scale; 0 keeps the default (600 for video, the sample rate for sound).
    int32_t mediaTimeScale = 0;
    // Video: written as the track's matrix.
    foundation::AffineTransform transform{};
    // ProRes 4444: the pictures' 8-bit alpha becomes the 10-bit alpha plane by bit replication
    // ((a << 2) | (a >> 6)), so a decoder that scales it back with rounding gives the same bytes.
    // Otherwise the scaler converts alpha too, which does not come back exactly (254 becomes 255).
    bool exactAlpha = false;
    // Video: the layout of the pictures appended. BGRA, or a camera's own 8-bit 4:2:0
    // (PixelFormat::yuv420v or yuv420f), which the software H.264 encoder takes as it is and the
    // other encoders after one conversion.
    PixelFormat pictureFormat = PixelFormat::bgra;
    // Sound: the track encodes on a thread of its own, so that several tracks encode side by side.
    // Appends hand the samples over and return (waiting only while about a second of them is not yet
    // encoded); the coded packets reach the file through later calls on the caller's thread.
    bool encodeOnOwnThread = false;
};

// Switches for tests. Each makes one refusal of the writer happen on a machine where it would not.
struct MovieWriterTestHooks {
    bool refuseSettings = false;        // canApply() answers false for every track
    bool refuseInputs = false;          // canAddVideoInput() and canAddAudioInput() answer false
    bool refuseEncoders = false;        // addVideoInput() and addAudioInput() fail
    bool refuseStart = false;           // startWriting() fails without an error
    int64_t failAfterVideoFrames = -1;  // the writer fails on the picture (or sample) after this many
    int64_t failAfterSoundBlocks = -1;  // the writer fails on the sound block after this many
    bool failFinishing = false;         // finishWriting() ends failed
};

// What a writer does, for a caller that watches it for progress: the packets its encoders hand to
// the muxer, and the reads and writes of its file, those ended and those under way (a disk that
// stalls holds one under way).
struct WriterActivity {
    std::atomic<int64_t> packets{0};
    std::atomic<int64_t> fileCallsEnded{0};
    std::atomic<int> fileCallsUnderWay{0};
};

struct MovieWriterOptions {
    // The render node the hardware encoder would use. Hardware encoding is tried only when this
    // device exists; the software encoder is used otherwise, or when the hardware refuses.
    std::filesystem::path hardwareDevice = "/dev/dri/renderD128";
    // False forces the software encoders (as does KIV_TEST_NO_HARDWARE_ENCODER=1 in the environment).
    bool allowHardwareEncoder = true;
    // Threads of a software video encoder; 0 gives one per core. Encoders that work on several
    // pictures at once hand their packets out that many pictures late.
    int encoderThreads = 0;
    // Encode and write on a thread of the writer's own. Appends then copy what they are given into
    // a bounded queue and return at once; an input stops saying it is ready while its queue is full
    // (more than 2 s of sound, queuedPictures pictures or 1 s of passed-through samples). A refusal
    // found by the writing thread fails the writer, which the next append, status() and error()
    // report.
    // finishWriting() waits for the queue; cancelWriting() drops it. The readiness handler is then
    // called on the writing thread.
    bool ownWritingThread = false;
    // With a writing thread: how many pictures the video input queues before it stops saying it is
    // ready. More rides out longer stalls of the encoder at the cost of their memory.
    int queuedPictures = 4;
    // QuickTime only: movie metadata written as 'mdta' keys (key, text value), in this order.
    std::vector<std::pair<std::string, std::string>> metadata;
    // False writes the encoded video track without an edit list: a first picture after the
    // session's start keeps its time through a composition offset, so the samples' own times are
    // the movie's times and players show the gap before it. For codecs without reordering.
    bool videoEditList = true;
    // A writer dropped while writing keeps every picture appended, unfinished (without the movie's
    // index), in its file; the default removes the file. For callers that leave a failed output to
    // their own caller.
    bool keepFileWhenDropped = false;
    // Above 0: the movie is written in fragments of about this many seconds after a header without
    // samples, each on disk as soon as it is written, so a file cut off by a crash or a kill reads
    // back to its last whole fragment.
    double fragmentSeconds = 0;
    // The path the writer's errors name, where the file is written under another name (a hidden
    // partial file) for its caller's path; empty names the file itself.
    std::filesystem::path namedAs;
    // Counted into as the writer works, where given; it may outlive the writer.
    std::shared_ptr<WriterActivity> activity;
    MovieWriterTestHooks testHooks;
};

class MovieWriter;

// Opens and closes the software encoder of `settings` at its size, encoding nothing: 0 when it
// opens, the encoder's negative error code otherwise (AVERROR(ENOMEM) without the room below).
int32_t probeVideoEncoder(const VideoEncodingSettings& settings);

// Whether the process has the room that the video encoder a writer with `options` picks for
// `settings` takes as it opens. Only the software H.264 and HEVC encoders are asked about (the others
// take nothing they do not give back when they fail): the first keeps what it took when its open
// fails for want of memory, the second fails inside itself, so a writer refuses to open either
// without that room ("There is not enough memory to open the libx264 encoder at <w>x<h>.", and
// libx265 alike), and a caller may ask first.
bool hasRoomForVideoEncoder(const VideoEncodingSettings& settings, const MovieWriterOptions& options);

// The input of the video track. Belongs to its writer.
class MovieVideoInput {
  public:
    virtual ~MovieVideoInput() = default;

    virtual bool isReadyForMoreMediaData() const = 0;
    // Appends one picture of the track's size and layout (BGRA unless the input was added with
    // another) shown from `presentationTime` (after the session's start; times must increase).
    // False when refused: the writer has then failed.
    virtual bool append(const PixelBuffer& picture, const foundation::MediaTime& presentationTime) = 0;
    // The same, where the picture's sample lasts `duration` in the track: the next picture is then
    // decoded that long after this one, however much later it is shown. That is how a track keeps a
    // source whose sample ends before the next picture begins (a clip cut by copying its samples);
    // a next picture shown sooner than that is decoded at its own time. Only for encoders that keep
    // the pictures' order (ProRes, and every intra-only codec); a duration that is not positive
    // counts as none.
    virtual bool append(const PixelBuffer& picture, const foundation::MediaTime& presentationTime,
                        const foundation::MediaTime& duration) = 0;
    virtual void markAsFinished() = 0;
    // BGRA buffers of the track's size to fill and append; recycled once the encoder has read them.
    virtual PixelBufferPool& pixelBufferPool() = 0;
    // "libx264", "hevc_vaapi", "prores_ks", ...
    virtual std::string encoderName() const = 0;
    virtual bool isHardwareAccelerated() const = 0;
    virtual int32_t mediaTimeScale() const = 0;
};

// The input of a track passed through, video or sound. Belongs to its writer.
class MoviePassthroughInput {
  public:
    virtual ~MoviePassthroughInput() = default;

    virtual bool isReadyForMoreMediaData() const = 0;
    // Appends one sample in decode order; its times are on the session's clock (the session's start
    // becomes the movie's zero) and are rounded onto the track's time scale. A sample presented
    // before the start stays in the file behind the track's edit, so the movie shows from zero (the
    // priming of coded sound stays hidden so). The track ends where its last sample's duration ends.
    // False when refused (a description that differs from the track's, decode times that do not
    // increase): the writer has then failed.
    virtual bool append(const CompressedSample& sample) = 0;
    virtual void markAsFinished() = 0;
    virtual int32_t mediaTimeScale() const = 0;
};

// The input of a sound track. Belongs to its writer.
class MovieAudioInput {
  public:
    virtual ~MovieAudioInput() = default;

    virtual bool isReadyForMoreMediaData() const = 0;
    // Appends `frames` interleaved frames at track position `position` (in frames at the track's
    // rate). Blocks follow one another without gap or overlap: the first at 0, each next one where
    // the one before ended. False when refused: the writer has then failed.
    virtual bool append(std::span<const float> interleaved, int64_t frames, int64_t position) = 0;
    // Appends a block of interleaved float samples at the track's rate and channel count, placed by
    // its presentation time on the session's clock. The track keeps that timeline: a block that
    // starts after the end of what was written is preceded by silence up to its time, and the part
    // of a block that overlaps what was written is dropped, so a lost block never moves later sound
    // earlier. A block marked invalid is left out (as lost). False when refused.
    virtual bool append(const AudioSampleBuffer& buffer) = 0;
    virtual void markAsFinished() = 0;
    virtual int32_t sampleRate() const = 0;
    virtual int32_t channels() const = 0;
};

class MovieWriter {
  public:
    enum class Status { unknown, writing, completed, failed, cancelled };

    // Nothing is created on disk until startWriting(), which makes `file`, a new file (nothing already
    // at the name is opened, emptied or followed: foundation::openFileToWrite).
    static foundation::Result<std::unique_ptr<MovieWriter>> create(const std::filesystem::path& file,
                                                                   MovieFileType type,
                                                                   const MovieWriterOptions& options = {});
    // Writes through `made`, a new empty file its caller made at `file` (a hidden partial file's:
    // HiddenPartialFile::file()), whose name is never opened again; where it could not be made,
    // startWriting() fails as if `file` could not be created.
    static foundation::Result<std::unique_ptr<MovieWriter>> create(foundation::MadeFile made,
                                                                   const std::filesystem::path& file,
                                                                   MovieFileType type,
                                                                   const MovieWriterOptions& options = {});
    virtual ~MovieWriter() = default;

    // For .mp4: the index goes before the media, so a reader can start before the whole file is there.
    virtual void setShouldOptimizeForNetworkUse(bool optimize) = 0;

    // Whether this container and this machine's encoders can write such a track.
    virtual bool canApply(const VideoEncodingSettings& settings) const = 0;
    virtual bool canApply(const AudioEncodingSettings& settings) const = 0;
    // Inputs can be added only before writing starts: one video track (encoded or passed through)
    // and any number of sound tracks.
    virtual bool canAddVideoInput() const = 0;
    virtual bool canAddAudioInput() const = 0;
    // Opens the track's encoder. Fails with a sentence when the settings are refused or the input
    // cannot be added.
    virtual foundation::Result<MovieVideoInput*> addVideoInput(const VideoEncodingSettings& settings,
                                                               const MovieInputOptions& options = {}) = 0;
    virtual foundation::Result<MovieAudioInput*> addAudioInput(const AudioEncodingSettings& settings,
                                                               const MovieInputOptions& options = {}) = 0;
    // A video track of samples written as given. Fails with a sentence when the codec is not one
    // this container keeps or the input cannot be added.
    virtual foundation::Result<MoviePassthroughInput*> addPassthroughVideoInput(
        const PassthroughVideoSettings& settings) = 0;
    // A sound track of AAC samples written as given. Fails with a sentence when the description is
    // not AAC with a decoder configuration or the input cannot be added.
    virtual foundation::Result<MoviePassthroughInput*> addPassthroughAudioInput(
        const PassthroughAudioSettings& settings) = 0;

    // Creates the file and writes the header. False with error() set (or, rarely, without) when it
    // cannot.
    virtual bool startWriting() = 0;
    // The time that becomes the movie's zero.
    virtual void startSession(const foundation::MediaTime& sourceTime) = 0;
    // The time at which the movie ends (the last picture lasts until then).
    virtual void endSession(const foundation::MediaTime& sourceTime) = 0;
    // Drains the encoders and completes the file; returns when the file is whole (status
    // completed) or has failed (status failed).
    virtual void finishWriting() = 0;
    // Stops writing and removes the file.
    virtual void cancelWriting() = 0;

    virtual Status status() const = 0;
    // Why the writer failed; nothing otherwise (or, rarely, when it failed without a sentence).
    virtual std::optional<foundation::Error> error() const = 0;

    // Called (on the thread that caused it) whenever an input's readiness may have changed.
    virtual void setReadinessHandler(std::function<void()> handler) = 0;
};

}  // namespace kiv::media
