#pragma once
// Reading sound: any audio file, or the sound track of a movie, decoded and converted to 32-bit
// float samples in blocks, with exact frame accounting.
//
// A read fills the caller's buffers completely unless the input ends; a read that delivers 0 frames
// means the end, and every later read delivers 0 as well. An input that stops before the length its
// own header declares (a file cut short) ends with an error, never with a silent early end.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kiv/foundation/result.hpp"

namespace kiv::media {

enum class AudioSampleLayout {
    planar,       // one buffer per channel
    interleaved,  // one buffer, frames of all channels in turn
};

// Which audio track of a file with several is read.
enum class AudioTrackChoice {
    // The first audio track.
    first,
    // The first enabled audio track, or the first audio track when none is enabled. A track counts
    // as enabled when its container marks it so: the enabled flag of a QuickTime/MP4 track header,
    // the default flag of a Matroska track. Containers without such a flag (WAV, FLAC, MP3, ...)
    // mark no track, so their first track is read.
    firstEnabled,
};

struct AudioReaderOptions {
    AudioTrackChoice track = AudioTrackChoice::firstEnabled;
    // The file's audio track at this place among its audio tracks (from 0, in file order), in place
    // of `track`'s choice. A file with fewer audio tracks answers noAudioTrack.
    std::optional<int> trackIndex;
    // Read the track's stored media from its media time 0 without applying the container's edit
    // list: coded sound then includes its encoder priming and trailing padding. For callers that
    // apply the edit list themselves.
    bool ignoreEditList = false;
    // Place the sound on the file's timeline, where every reader of the file places its pictures.
    //
    // A QuickTime or MPEG-4 file (named .mov, .mp4, .m4v or .m4a, and a movie to libavformat) is
    // placed on the track's timeline through its edit list as our own movie reader reads it, in
    // place of libavformat's, which expands an edit list into an index entry for every sample each
    // edit shows and so grows with the count of edits. Each edit plays its media at its own pace
    // from its media start; an empty edit, a dwell (media rate 0), a stretch of an edit that no
    // sample fills and the part of an edit past the media are silence; reads end with the last
    // edit. A seek finds its edit by bisection, so the work follows the stretch read, not the edit
    // count. The decoder takes its samples from our reader too, where they are its packets (coded
    // sound), so that readers opened with another() share one reading of the movie's index. A
    // movie without sound says so from its header, before a fragment is read; one our reader
    // refuses does not open (unreadable, with the reader's reason); one in whose track it finds no
    // media plays its media as it lies.
    //
    // Other files are placed from their time 0, the file's start (the earliest start of its
    // streams). Sound that starts later is preceded by silence, sound before it is cut away, and a
    // stretch between packets is silence; reads end with the sound.
    //
    // In both, the sound plays back to back as the codec gives it: a frame whose time lies less
    // than 0.1 s from the end of the frame before it follows that frame (container times are
    // rounded, Ogg's estimated), as FFmpeg's resampler places it; a gap of 0.1 s or more is
    // silence, an overlap as long is cut. The first frame of a reading, and the first after a
    // seek, lies where its time says.
    bool placeOnFileTimeline = false;
    // The delivered rate and channel count; 0 keeps the track's own. Other channel counts are
    // remixed with the usual speaker rules; the track's own count passes its channels through in
    // order.
    int sampleRate = 0;
    int channels = 0;
    AudioSampleLayout layout = AudioSampleLayout::planar;
    // Sound that ends before the length the file declares (a recording cut short) ends where it
    // ends instead of failing; missingFrames() then tells how much was missing.
    bool acceptCutShort = false;
};

// The chosen track as the file stores it.
struct AudioStreamInfo {
    int streamIndex = -1;
    bool enabled = false;  // marked enabled by its container (see AudioTrackChoice)
    // Frames per second and channels. For a movie whose sound is placed through its edit list, as
    // the decoder gives them from its first frame: a sample entry or an AAC configuration may say
    // otherwise (an MPEG-4 movie's MP3 entry says two channels for mono sound).
    int sampleRate = 0;
    int channels = 0;
    std::string codec;          // FFmpeg's codec name, e.g. "pcm_s16le", "aac", "flac"
    std::string container;      // FFmpeg's demuxer names, e.g. "wav", "mov,mp4,m4a,3gp,3g2,mj2"
    bool fileHasVideo = false;  // the file also holds a picture track (cover art does not count)
};

enum class AudioOpenFailure {
    unreadable,         // the file cannot be opened or is no media file at all
    noAudioTrack,       // the file holds no audio track
    unsupportedFormat,  // the track's coding, rate or channel count cannot be decoded
    undecodable,        // the decoder or the conversion to float refused the track
};

struct AudioOpenError {
    AudioOpenFailure failure = AudioOpenFailure::unreadable;
    // A complete sentence saying why, without the file's path (e.g. "No such file or directory.").
    std::string reason;
};

// Refusals injected into the audio reading of this process (for tests). Each field is read when the
// call it affects is made.
struct AudioReadFaults {
    // Opening finds no decoder for any track, as on a machine without the codec.
    bool decoderUnavailable = false;
    // A mixed read (AudioMixReader) fails once it has delivered this many buffers; -1 never.
    int64_t failAfterBuffers = -1;
};

void setAudioReadFaults(AudioReadFaults faults);
AudioReadFaults audioReadFaults();

// Installs faults for its own lifetime and puts back the ones it replaced.
class ScopedAudioReadFaults {
  public:
    explicit ScopedAudioReadFaults(AudioReadFaults faults);
    ~ScopedAudioReadFaults();
    ScopedAudioReadFaults(const ScopedAudioReadFaults&) = delete;
    ScopedAudioReadFaults& operator=(const ScopedAudioReadFaults&) = delete;

  private:
    AudioReadFaults previous_;
};

class AudioReader;
class MovieReader;
using AudioOpenResult = foundation::Expected<std::unique_ptr<AudioReader>, AudioOpenError>;

class AudioReader {
  public:
    static AudioOpenResult open(const std::filesystem::path& path, const AudioReaderOptions& options = {});

    ~AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    const AudioStreamInfo& track() const;
    // What reads deliver.
    int sampleRate() const;
    int channels() const;
    AudioSampleLayout layout() const;

    // The expected length in delivered frames, from the container's duration (0 when it gives
    // none). Only an estimate: the true length is known when reading ends.
    int64_t estimatedFrames() const;
    // Once the input has ended: the frames the file declares beyond those it held, with
    // acceptCutShort (0 otherwise, and for files that declare no exact length).
    int64_t missingFrames() const;

    // Reads up to `frames` frames into `buffers`: one buffer of at least `frames` floats per channel
    // for planar reads, one buffer of `frames` × channels floats for interleaved reads. Returns the
    // frames delivered: `frames` unless the input ends, 0 at the end and after it. A decoding failure
    // is returned once the frames decoded before it have been delivered, and again on every later
    // read; its text is a complete sentence.
    foundation::Result<size_t> read(std::span<float* const> buffers, size_t frames);

    // Frames delivered so far.
    int64_t position() const;

    // Moves to a delivered frame (0 is the start) so the next read starts there. Seeks with the
    // container's index, then decodes and drops the frames before the target, so the position is
    // exact. Fails for inputs that cannot seek.
    foundation::Status seek(int64_t frame);

    // Another reader of the same file and track, placed alike, that delivers as `options` ask (their
    // rate, channels, layout and acceptCutShort; the track and the placement are this reader's). It
    // shares what this reader read of the file: a movie's index is read once for all of them. Safe
    // from several threads at once, and while this reader reads.
    AudioOpenResult another(const AudioReaderOptions& options) const;
    // The movie our own reader read to place the sound through its edit list, which the readers
    // another() makes share; null where the sound is not placed so.
    const MovieReader* movie() const;

  private:
    struct Shared;
    struct State;
    explicit AudioReader(std::unique_ptr<State> state);
    static AudioOpenResult finishOpen(std::unique_ptr<State> state, const AudioReaderOptions& options);
    std::unique_ptr<State> state_;
};

}  // namespace kiv::media
