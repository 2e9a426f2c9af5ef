#include "kiv/media/audio_reader.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <vector>

#include "ffmpeg.hpp"
#include "kiv/media/media_probe.hpp"
#include "kiv/media/movie_reader.hpp"
#include "media_file.hpp"
#include "movie_sound.hpp"
#include "sound_edits.hpp"

namespace kiv::media {
namespace {

using foundation::Error;
using foundation::Expected;
using foundation::Result;
using foundation::Status;

std::string sentence(std::string text) {
    if (!text.empty() && text.back() != '.') text += '.';
    return text;
}

AudioOpenError openError(AudioOpenFailure failure, std::string reason) {
    return {failure, std::move(reason)};
}

using OpenStatus = foundation::Expected<void, AudioOpenError>;

using detail::demuxerIs;

uint32_t readLE32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The byte count of a RIFF WAVE file's data chunk and where that chunk would end, when its header
// states a size. FFmpeg's WAV reader quietly forgets a data size that runs past the end of the
// file, which is exactly what a cut-short file looks like, so the header is read here.
struct WaveData {
    uint64_t size = 0;
    uint64_t end = 0;
};

std::optional<WaveData> waveDataChunk(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[12];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
    if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) return std::nullopt;
    uint64_t offset = 12;
    for (int chunks = 0; chunks < 64; ++chunks) {
        unsigned char chunk[8];
        in.seekg(static_cast<std::streamoff>(offset));
        if (!in.read(reinterpret_cast<char*>(chunk), sizeof chunk)) return std::nullopt;
        const uint32_t size = readLE32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
            // 0 and 0xFFFFFFFF mean a length unknown when the file was written (a stream).
            if (size == 0 || size == 0xFFFFFFFFu) return std::nullopt;
            return WaveData{size, offset + 8 + size};
        }
        offset += 8 + uint64_t(size) + (size & 1u);
    }
    return std::nullopt;
}

// Whether a RIFF file (an AVI) ends before its chunks do: its first RIFF chunk, or one of those an
// OpenDML file adds after it, runs past the end of the file or states no size, as one whose writing
// never finished.
bool riffRunsPastEnd(const std::filesystem::path& path) {
    std::error_code ec;
    const uint64_t fileSize = std::filesystem::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    if (ec || !in) return false;
    uint64_t offset = 0;
    for (int chunks = 0; chunks < 64 && offset + 8 <= fileSize; ++chunks) {
        unsigned char chunk[8];
        in.seekg(static_cast<std::streamoff>(offset));
        if (!in.read(reinterpret_cast<char*>(chunk), sizeof chunk)) return false;
        if (std::memcmp(chunk, "RIFF", 4) != 0) return false;
        const uint32_t size = readLE32(chunk + 4);
        if (size == 0 || offset + 8 + size > fileSize) return true;
        offset += 8 + uint64_t(size) + (size & 1u);
    }
    return false;
}

std::mutex readFaultsMutex;
AudioReadFaults currentReadFaults;

}  // namespace

void setAudioReadFaults(AudioReadFaults faults) {
    const std::lock_guard lock(readFaultsMutex);
    currentReadFaults = faults;
}

AudioReadFaults audioReadFaults() {
    const std::lock_guard lock(readFaultsMutex);
    return currentReadFaults;
}

ScopedAudioReadFaults::ScopedAudioReadFaults(AudioReadFaults faults) : previous_(audioReadFaults()) {
    setAudioReadFaults(faults);
}

ScopedAudioReadFaults::~ScopedAudioReadFaults() {
    setAudioReadFaults(previous_);
}

// What the readers of one file's sound share (see AudioReader::another): the choice of its track,
// how its sound is placed and, for a movie, our own reader's reading of it, made once.
struct AudioReader::Shared {
    // How the sound is laid out on the timeline reads deliver.
    enum class Placement {
        asItLies,      // the decoded sound as it comes
        byEditList,    // a movie's, through its sound track's edit list as our own reader reads it
        fromTimeZero,  // another file's, from its time 0 (see detail::fileOrigin)
    };

    std::filesystem::path path;
    AudioTrackChoice choice = AudioTrackChoice::firstEnabled;
    std::optional<int> trackIndex;
    bool ignoreEditList = false;  // libavformat's reading leaves the edit list to the caller, or to us
    Placement placement = Placement::asItLies;
    std::optional<MovieReader> movie;  // byEditList: the movie and its sound track
    std::optional<Track> movieTrack;
    // Where our reader's samples feed the decoder (see detail::MovieSamples): the track's codec
    // parameters and description, as libavformat reads them from the movie's header, and the size
    // of the file the reader read.
    ffmpeg::CodecParametersPtr parameters;
    AVRational timeBase{0, 1};
    AudioStreamInfo stream;
    uint64_t fileSize = 0;
    // fromTimeZero: the file's time 0 on its streams' clock.
    foundation::MediaTime origin = foundation::MediaTime::zero();

    // How the readers of a QuickTime or MPEG-4 file place its sound, and what they share of it.
    OpenStatus prepareMovie();
};

struct AudioReader::State {
    std::filesystem::path path;
    std::shared_ptr<const Shared> shared;
    AudioStreamInfo track;
    int outRate = 0;
    int outChannels = 0;
    AudioSampleLayout layout = AudioSampleLayout::planar;
    AVSampleFormat outFormat = AV_SAMPLE_FMT_FLTP;

    // Where the packets come from: libavformat's demuxer, or our reader's samples of a movie.
    ffmpeg::InputFormatContextPtr format;
    AVStream* stream = nullptr;
    std::optional<detail::MovieSamples> samples;
    const AVCodecParameters* parameters = nullptr;  // the track's, and the clock of its packets
    AVRational timeBase{0, 1};
    ffmpeg::CodecContextPtr decoder;
    ffmpeg::ResamplerPtr resampler;
    ffmpeg::FramePtr resamplerInput;  // holds only the properties the resampler was made for
    // Frames at another rate than the track's (a stream whose description changes on the way) are
    // brought to the track's rate in their own channels, so that every frame counts in track frames
    // as long as it lasts: the conversion, and the properties it was made for.
    ffmpeg::ResamplerPtr rateConverter;
    ffmpeg::FramePtr rateInput;
    ffmpeg::AudioFifoPtr fifo;
    ffmpeg::FramePtr frame;
    ffmpeg::PacketPtr packet;
    std::vector<std::vector<float>> scratch;  // converted samples on their way into the fifo
    std::vector<float*> scratchPointers;
    std::vector<const uint8_t*> inputPointers;  // a decoded frame's planes from the first kept frame

    int64_t estimated = 0;
    // The length in track frames that the container declares, and how far short of it the decoded
    // length may end before the input counts as cut short: nothing for formats that state their
    // exact length (PCM in WAV or AIFF, FLAC), a little for coded formats whose stated length
    // includes encoder delay and padding.
    std::optional<int64_t> declaredFrames;
    int64_t shortfallAllowed = 0;
    bool acceptCutShort = false;
    int64_t missingFrames = 0;
    // Where the track's presentation ends, in track frames. QuickTime and MP4 tracks state it in
    // their edit list, and the last coded block runs past it (AAC codes whole blocks of 1024
    // frames); those padding frames were never part of the sound.
    std::optional<int64_t> presentationEnd;

    // The sound placed on the track's timeline through our own reading of its edit list, or from
    // the file's time 0 (see AudioReaderOptions::placeOnFileTimeline and fillPlaced); nothing: the
    // decoded sound as it comes.
    std::optional<detail::SoundEdits> edits;
    size_t editIndex = 0;       // the edit that plays timelineFrame, or the one before it
    int64_t timelineFrame = 0;  // the next frame of the timeline to convert, at the track's rate
    // The media frame last decoded, kept for edits that play it again, with where it starts on the
    // media and where the decoding that reached it started or the frame before it ended: no media
    // lies between `gapFrom` and `heldStart`. Frames at the track's rate.
    ffmpeg::FramePtr held;
    int64_t heldStart = 0;
    std::optional<int64_t> gapFrom;
    // Where decoding continues from on the media: the end of `held`; after a seek nothing known yet,
    // or from the first packet on, nothing before it.
    std::optional<int64_t> decodedTo;
    // Where the container says the media last decoded ends, on the packets' clock: its time and the
    // duration it states.
    std::optional<int64_t> statedEnd;
    // Where the media starts, and how far a frame may start from the end of the one before and
    // still follow it: times rounded to the packets' clock (a millisecond in Matroska) may miss
    // by a tick. Frames at the track's rate.
    int64_t mediaStart = 0;
    int64_t timingSlack = 1;
    bool mediaEnded = false;   // the decoding reached the end of the media after `held`
    ffmpeg::FramePtr silence;  // silent frames in the decoder's format, for the stretches without media

    // Packets the decoder refused (a damaged packet, the header frame of a file joined on): the
    // track frames they would have played, still to be passed over as silence before the next decoded
    // frame; how many were refused, the last refusal's code, and whether any frame decoded at all
    // since the reading began at the media's start (a track none of whose packets decodes is
    // refused).
    int64_t refusedFrames = 0;
    int64_t refusedPackets = 0;
    int lastRefusal = 0;
    bool refusedCutOff = false;  // the last packet refused was cut off by the end of the file
    bool refusedLast = false;    // no frame has decoded since the last refusal
    bool decodedAny = false;
    bool readsFromStart = true;
    int64_t lastPacketDuration = 0;  // the last packet sent, on the packets' clock
    bool lastPacketCutOff = false;   // and whether it reaches the end of the file (see cutOff)
    // A decoded frame at the track's rate that waits while what the conversion to the track's rate
    // held of the frames before plays (see toTrackRate), with its stated duration and decoded length.
    ffmpeg::FramePtr pending;
    struct Coded {
        int64_t stated = 0;  // the duration its packet states, on the packets' clock (0: none)
        int frames = 0;      // the frames it decoded to at its own rate (0: a conversion's tail)
        int rate = 0;
    } pendingCoded;

    int64_t trackFramesDecoded = 0;  // track frames decoded (after any seek, counted from the start)
    int64_t dropTrackFrames = 0;     // decoded track frames still to drop after a seek
    int64_t delivered = 0;
    bool demuxEnded = false;
    bool decoderDrained = false;
    bool resamplerFlushed = false;
    std::optional<Error> failure;

    bool planar() const { return layout == AudioSampleLayout::planar; }

    // The steps of opening, once the track is chosen: the decoder, the conversion to what reads
    // deliver, and the length the input should reach.
    OpenStatus openDecoder();
    OpenStatus makeConversion(const AudioReaderOptions& options);
    void expectLength();

    Status fail(std::string text) {
        failure = Error{sentence(std::move(text))};
        return *failure;
    }

    void ensureScratch(int frames) {
        const size_t planes = planar() ? size_t(outChannels) : 1;
        const size_t perPlane = size_t(frames) * (planar() ? 1 : size_t(outChannels));
        if (scratch.size() != planes) scratch.assign(planes, {});
        scratchPointers.resize(planes);
        for (size_t i = 0; i < planes; ++i) {
            if (scratch[i].size() < perPlane) scratch[i].resize(perPlane);
            scratchPointers[i] = scratch[i].data();
        }
    }

    Status pushConverted(int frames) {
        if (frames <= 0) return {};
        if (av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(scratchPointers.data()), frames) <
            frames)
            return fail("The decoded audio could not be buffered: out of memory");
        return {};
    }

    // The conversion of frames like `like` to what reads deliver; a mono reading of more channels is
    // the average of their stereo mix (see mixToMonoAsStereoAverage). `refusal` gets FFmpeg's code
    // when the conversion cannot be made.
    ffmpeg::ResamplerPtr makeResampler(const AVFrame* like, int* refusal) const {
        ffmpeg::ResamplerPtr made = ffmpeg::makeAudioResampler(like, outChannels, outFormat, outRate, refusal);
        if (!made || outChannels != 1 || ffmpeg::channelCount(like) < 2) return made;
        if (!ffmpeg::mixToMonoAsStereoAverage(made.get(), like)) return nullptr;
        return made;
    }

    // A decoded frame at another rate than the track's, at the track's rate (see rateConverter). Where
    // the frames change their rate or channels, what the conversion still holds of the frames before
    // goes into `tail` (at the track's rate, in their channels), to play before the frame: no
    // sample is lost at the change.
    Status toTrackRate(AVFrame* decoded, ffmpeg::FramePtr& tail) {
        const bool atTrackRate = decoded->sample_rate == track.sampleRate || decoded->sample_rate <= 0;
        if (rateConverter && (atTrackRate || !ffmpeg::sameAudioProperties(rateInput.get(), decoded))) {
            if (Status drained = drainRateConverter(tail); !drained) return drained;
        }
        if (atTrackRate) return {};
        const auto inFormat = static_cast<AVSampleFormat>(decoded->format);
        if (!rateConverter) {
            int refusal = 0;
            rateConverter = ffmpeg::makeAudioResampler(decoded, ffmpeg::channelCount(decoded), inFormat,
                                                       track.sampleRate, &refusal);
            if (!rateConverter && ffmpeg::isOutOfMemory(refusal))
                return fail(std::string(foundation::kRequestOutOfMemory));
            if (!rateInput) rateInput = ffmpeg::makeFrame();
            if (!rateConverter || !rateInput)
                return fail("The decoded audio could not be converted to float samples");
            av_frame_unref(rateInput.get());
            rateInput->format = decoded->format;
            rateInput->sample_rate = decoded->sample_rate;
            if (!ffmpeg::copyChannelLayout(rateInput.get(), decoded))
                return fail("The decoded audio could not be converted to float samples");
        }
        ffmpeg::FramePtr converted;
        const int room = swr_get_out_samples(rateConverter.get(), decoded->nb_samples);
        if (Status made = trackRateFrame(decoded, room, converted); !made) return made;
        const int made =
            swr_convert(rateConverter.get(), converted->extended_data, converted->nb_samples,
                        const_cast<const uint8_t**>(decoded->extended_data), decoded->nb_samples);
        if (made < 0) return fail("The decoded audio could not be converted: " + ffmpeg::errorText(made));
        converted->nb_samples = made;
        converted->pts = decoded->pts;
        converted->best_effort_timestamp = decoded->best_effort_timestamp;
        av_frame_unref(decoded);
        av_frame_move_ref(decoded, converted.get());
        return {};
    }

    // A frame with room for `room` (at least 1) samples at the track's rate, in the format and
    // channels of `like`.
    Status trackRateFrame(const AVFrame* like, int room, ffmpeg::FramePtr& made) {
        made = ffmpeg::makeFrame();
        if (!made || room < 0) return fail("The decoded audio could not be converted to float samples");
        made->format = like->format;
        made->sample_rate = track.sampleRate;
        made->nb_samples = std::max(room, 1);
        if (!ffmpeg::copyChannelLayout(made.get(), like) || av_frame_get_buffer(made.get(), 0) < 0)
            return fail("The decoded audio could not be buffered: out of memory");
        return {};
    }

    // What the conversion to the track's rate holds, into `tail`; the conversion ends with it.
    Status drainRateConverter(ffmpeg::FramePtr& tail) {
        const ffmpeg::ResamplerPtr old = std::move(rateConverter);
        if (Status made = trackRateFrame(rateInput.get(), swr_get_out_samples(old.get(), 0) + 64, tail); !made)
            return made;
        const int drained = swr_convert(old.get(), tail->extended_data, tail->nb_samples, nullptr, 0);
        if (drained < 0) return fail("The decoded audio could not be converted: " + ffmpeg::errorText(drained));
        tail->nb_samples = drained;
        tail->pts = tail->best_effort_timestamp = AV_NOPTS_VALUE;
        return {};
    }

    // A decoded frame into the fifo, after what the conversion to the track's rate still held of the
    // frames before and the silence of the packets refused since the frame before.
    Status convert(AVFrame* decoded) {
        ffmpeg::FramePtr tail;
        if (Status atRate = toTrackRate(decoded, tail); !atRate) return atRate;
        if (tail && tail->nb_samples > 0)
            if (Status converted = convertAtTrackRate(tail.get(), tail->nb_samples); !converted) return converted;
        while (refusedFrames > 0) {
            const int count = int(std::min<int64_t>(refusedFrames, kSilenceFrames));
            refusedFrames -= count;
            const AVFrame* quiet = silenceLike(decoded);
            if (!quiet) return *failure;
            if (Status converted = convertAtTrackRate(quiet, count); !converted) return converted;
        }
        decodedAny = true;
        refusedLast = false;
        return convertAtTrackRate(decoded, decoded->nb_samples);
    }

    // The first `frames` frames of a frame at the track's rate into the fifo, less those still to
    // drop after a seek and those past the presentation's end.
    Status convertAtTrackRate(const AVFrame* decoded, int frames) {
        int first = 0;
        int count = frames;
        const int64_t frameStart = trackFramesDecoded;
        trackFramesDecoded += count;
        if (dropTrackFrames > 0) {
            const int drop = static_cast<int>(std::min<int64_t>(dropTrackFrames, count));
            dropTrackFrames -= drop;
            first = drop;
            count -= drop;
        }
        if (presentationEnd) {
            const int64_t room = *presentationEnd - (frameStart + first);
            if (room < count) count = static_cast<int>(std::max<int64_t>(room, 0));
        }
        return convertSpan(decoded, first, count);
    }

    // Converts `count` frames of a decoded frame from its frame `first` on into the fifo.
    Status convertSpan(const AVFrame* decoded, int first, int count) {
        if (count <= 0) return {};
        if (!resampler || !ffmpeg::sameAudioProperties(resamplerInput.get(), decoded)) {
            // A decoder may change its output mid-stream (a stream that switches layout): what the
            // old resampler still holds of the frames before goes out first, so that the sound after
            // the change stays where it lies however often it changes.
            if (resampler)
                if (Status drained = drainResampler(); !drained) return drained;
            int refusal = 0;
            resampler = makeResampler(decoded, &refusal);
            if (!resampler && ffmpeg::isOutOfMemory(refusal))
                return fail(std::string(foundation::kRequestOutOfMemory));
            if (!resampler) return fail("The decoded audio could not be converted to float samples");
            av_frame_unref(resamplerInput.get());
            resamplerInput->format = decoded->format;
            resamplerInput->sample_rate = decoded->sample_rate;
            if (!ffmpeg::copyChannelLayout(resamplerInput.get(), decoded))
                return fail("The decoded audio could not be converted to float samples");
        }
        const int room = swr_get_out_samples(resampler.get(), count);
        if (room < 0) return fail("The decoded audio could not be converted: " + ffmpeg::errorText(room));
        ensureScratch(std::max(room, 1));
        // Skip dropped frames by offsetting the input planes (or the interleaved buffer).
        const auto inFormat = static_cast<AVSampleFormat>(decoded->format);
        const int bytesPerSample = av_get_bytes_per_sample(inFormat);
        const bool inPlanar = av_sample_fmt_is_planar(inFormat) != 0;
        const int inChannels = ffmpeg::channelCount(decoded);
        inputPointers.resize(inPlanar ? size_t(inChannels) : 1);
        for (size_t i = 0; i < inputPointers.size(); ++i)
            inputPointers[i] = decoded->extended_data[i] +
                               size_t(first) * size_t(bytesPerSample) * (inPlanar ? 1 : size_t(inChannels));
        const int converted =
            swr_convert(resampler.get(), reinterpret_cast<uint8_t**>(scratchPointers.data()), room,
                        inputPointers.data(), count);
        if (converted < 0)
            return fail("The decoded audio could not be converted: " + ffmpeg::errorText(converted));
        return pushConverted(converted);
    }

    Status flushResampler() {
        resamplerFlushed = true;
        if (!resampler) return {};
        return drainResampler();
    }

    // What the resampler holds into the fifo.
    Status drainResampler() {
        for (;;) {
            const int room = std::max(swr_get_out_samples(resampler.get(), 0), 0) + 64;
            ensureScratch(room);
            const int converted = swr_convert(
                resampler.get(), reinterpret_cast<uint8_t**>(scratchPointers.data()), room, nullptr, 0);
            if (converted < 0)
                return fail("The decoded audio could not be converted: " + ffmpeg::errorText(converted));
            if (converted == 0) return {};
            if (Status pushed = pushConverted(converted); !pushed) return pushed;
        }
    }

    Status checkLength() {
        if (!declaredFrames) return {};
        if (trackFramesDecoded + shortfallAllowed >= *declaredFrames) return {};
        if (acceptCutShort) {
            missingFrames = *declaredFrames - trackFramesDecoded;
            return {};
        }
        return fail("The audio ends after " + std::to_string(trackFramesDecoded) + " of the " +
                    std::to_string(*declaredFrames) + " frames the file declares; the file is cut short");
    }

    // ---- Sound placed through the edit list ------------------------------------------------------

    // Frames converted in one turn where no media plays.
    static constexpr int kSilenceFrames = 4096;

    bool holds() const { return held->nb_samples > 0; }
    int64_t heldEnd() const { return heldStart + held->nb_samples; }
    // Decoding starts this far before a media frame it seeks to, so that the frames before prime the
    // decoder (coded sound overlaps its blocks) as they do when the media is decoded through.
    int64_t seekPreroll() const { return std::max<int64_t>(track.sampleRate / 10, 4096); }
    // How far a frame's time may lie from the end of the frame before it and still follow it.
    int64_t playsOnWithin() const { return std::max<int64_t>(track.sampleRate / 10, 1); }
    // A media frame less than this far ahead is decoded to rather than sought.
    int64_t decodeAhead() const { return std::max<int64_t>(track.sampleRate, 4 * seekPreroll()); }

    // The next decoded frame of the media into `held`. False at the end of the media (mediaEnded)
    // or on a failure.
    bool decodeNext() {
        if (pending) {
            // The frame that came after what the conversion to the track's rate held.
            place(pending.get(), pendingCoded);
            pending.reset();
            return true;
        }
        for (;;) {
            const int received = avcodec_receive_frame(decoder.get(), frame.get());
            if (received == 0) {
                const Coded coded{ffmpeg::frameDuration(frame.get()), frame->nb_samples, frame->sample_rate};
                ffmpeg::FramePtr tail;
                if (!toTrackRate(frame.get(), tail)) return false;
                if (tail && tail->nb_samples > 0) {
                    pending = ffmpeg::makeFrame();
                    if (!pending) {
                        (void)fail("The audio buffers could not be made");
                        return false;
                    }
                    av_frame_move_ref(pending.get(), frame.get());
                    pendingCoded = coded;
                    if (pending->nb_samples <= 0) pending.reset();
                    place(tail.get(), {});
                    return true;
                }
                if (frame->nb_samples <= 0) {
                    av_frame_unref(frame.get());
                    continue;
                }
                place(frame.get(), coded);
                return true;
            }
            if (received == AVERROR_EOF || (received == AVERROR(EAGAIN) && demuxEnded)) {
                if (refusedPackets > 0 && ((!decodedAny && readsFromStart) || endsCutOff())) {
                    (void)fail("The audio could not be decoded: " + ffmpeg::readErrorText(lastRefusal));
                    return false;
                }
                if (rateConverter) {
                    // What the conversion to the track's rate holds of the last frames ends the media.
                    ffmpeg::FramePtr tail;
                    if (!drainRateConverter(tail)) return false;
                    if (tail->nb_samples > 0) {
                        place(tail.get(), {});
                        return true;
                    }
                }
                mediaEnded = true;
                return false;
            }
            if (received != AVERROR(EAGAIN)) {
                if (!passOver(received, lastPacketDuration, lastPacketCutOff)) return false;
                continue;
            }
            const int read = readPacket();
            ffmpeg::PacketUnref unref(packet.get());
            if (read == AVERROR_EOF) {
                demuxEnded = true;
                (void)avcodec_send_packet(decoder.get(), nullptr);
                continue;
            }
            if (read < 0) {
                (void)fail("The audio could not be read: " + readFailureText(read));
                return false;
            }
            lastPacketDuration = packet->duration;
            lastPacketCutOff = cutOff(packet.get());
            const int sent = avcodec_send_packet(decoder.get(), packet.get());
            if (sent < 0 && sent != AVERROR(EAGAIN) && !passOver(sent, packet->duration, lastPacketCutOff))
                return false;
        }
    }

    // A decoded frame at the track's rate into `held`, placed on the media; `coded` tells what it was
    // as decoded. A frame without a time (what the conversion to the track's rate held at a change)
    // follows the frame before.
    void place(AVFrame* decoded, const Coded& coded) {
        const AVRational trackBase{1, track.sampleRate};
        int64_t pts = decoded->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE) pts = decoded->pts;
        // Where the sound before ends, with the packets refused since passed over as silence.
        const std::optional<int64_t> follows =
            decodedTo ? std::optional<int64_t>(*decodedTo + refusedFrames) : std::nullopt;
        int64_t start = pts == AV_NOPTS_VALUE ? follows.value_or(0) : av_rescale_q(pts, timeBase, trackBase);
        // Sound plays back to back as the codec gives it. The times of packets are the container's,
        // which rounds them to its clock or only estimates them (Ogg's, from the granule of the page
        // that ends them): a frame that follows another is placed where that one ends unless its
        // time lies at least FFmpeg's resampler's threshold (0.1 s) from there, a real gap or
        // overlap. The first frame of a reading lies at its time. A frame whose time is where the
        // container says the one before ends follows it too, however far the sound has drifted from
        // the container's times: libavformat times the frames of a stream that changes its rate on
        // the way by the stream's first rate. That holds where the duration stated is the frame's own
        // length, at its rate or counted at the first; a longer one is the container's time to the
        // next packet (a movie's sample tables state no other), and a gap there is a gap in the
        // sound.
        const bool followsStated = pts != AV_NOPTS_VALUE && statedEnd &&
                                   std::abs(av_rescale_q(pts - *statedEnd, timeBase, trackBase)) <= timingSlack;
        if (follows) {
            const int64_t apart = std::abs(start - *follows);
            // A refusal whose frame the times leave no room for took nothing from the sound (the
            // decoder refused what a packet held beyond its frame).
            const bool noRoom =
                refusedFrames > 0 && (followsStated || std::abs(start - *decodedTo) <= timingSlack);
            if (noRoom)
                start = *decodedTo;
            else if (apart <= timingSlack || (holds() && (apart < playsOnWithin() || followsStated)))
                start = *follows;
        }
        if (coded.frames > 0) {
            const int64_t stated = av_rescale_q(coded.stated, timeBase, trackBase);
            const int64_t atTrackRate =
                coded.rate > 0 ? av_rescale(coded.frames, track.sampleRate, coded.rate) : coded.frames;
            const bool ownLength = coded.stated > 0 && (std::abs(stated - coded.frames) <= timingSlack ||
                                                        std::abs(stated - atTrackRate) <= timingSlack);
            statedEnd = pts != AV_NOPTS_VALUE && ownLength ? std::optional<int64_t>(pts + coded.stated)
                                                           : std::nullopt;
        }
        refusedFrames = 0;
        decodedAny = true;
        refusedLast = false;
        av_frame_unref(held.get());
        av_frame_move_ref(held.get(), decoded);
        gapFrom = decodedTo ? std::min(*decodedTo, start) : start;
        heldStart = start;
        decodedTo = heldEnd();
    }

    // Whether the sound ends with a packet that the decoder refused because the end of the file cut
    // it off: the file is cut short.
    bool endsCutOff() const { return refusedLast && refusedCutOff; }
    // A packet that reaches the end of the file (where a chunk's header may lie just before it).
    bool cutOff(const AVPacket* packet) const {
        if (packet->flags & AV_PKT_FLAG_CORRUPT) return true;
        if (!format || !format->pb || packet->pos < 0) return false;
        const int64_t fileSize = avio_size(format->pb);
        return fileSize > 0 && packet->pos + packet->size + 64 >= fileSize;
    }

    // A packet the decoder refused (`code`: damage, or the header frame of a file joined on) is passed
    // over as silence of its length, `duration` on the packets' clock, or else of a frame the codec
    // makes, as FFmpeg's own decoding goes on after it. Only want of memory stops the reading.
    bool passOver(int code, int64_t duration, bool cutOff = false) {
        if (code == AVERROR(ENOMEM)) {
            (void)fail(std::string(foundation::kRequestOutOfMemory));
            return false;
        }
        lastRefusal = code;
        refusedCutOff = cutOff;
        refusedLast = true;
        ++refusedPackets;
        int64_t frames = duration > 0 ? av_rescale_q(duration, timeBase, AVRational{1, track.sampleRate}) : 0;
        if (frames <= 0) frames = parameters->frame_size > 0 ? parameters->frame_size : held->nb_samples;
        refusedFrames += std::max<int64_t>(frames, 0);
        return true;
    }

    // The next packet of the track into `packet`, as av_read_frame gives one.
    int readPacket() {
        if (samples) return samples->read(packet.get());
        for (;;) {
            const int read = av_read_frame(format.get(), packet.get());
            if (read < 0 || packet->stream_index == stream->index) return read;
            av_packet_unref(packet.get());
        }
    }

    std::string readFailureText(int code) const {
        if (samples && !samples->failure().empty()) return samples->failure();
        return ffmpeg::readErrorText(code);
    }

    // Positions the reading a little before media frame `frame` (see seekPreroll), or with
    // `fromStart` at the first packet, which it also comes to without a packet at or before that.
    Status seekMedia(int64_t mediaFrame, bool fromStart = false) {
        const int64_t ts =
            av_rescale_q(mediaFrame - seekPreroll(), AVRational{1, track.sampleRate}, timeBase);
        if (samples) {
            fromStart = !samples->seek(fromStart ? INT64_MIN : ts);
        } else if (fromStart || avformat_seek_file(format.get(), stream->index, INT64_MIN, ts, ts, 0) < 0) {
            fromStart = true;
            const int sought =
                avformat_seek_file(format.get(), stream->index, INT64_MIN, INT64_MIN, INT64_MAX, 0);
            if (sought < 0) return fail("The audio cannot seek: " + ffmpeg::readErrorText(sought));
        }
        if (fromStart) {
            // A decoder new to the stream, as the one that decodes it through: a flushed one keeps
            // some state (AAC its last window's shape), which the frames decoded first show.
            decoder.reset();
            if (OpenStatus reopened = openDecoder(); !reopened) return fail(reopened.error().reason);
            if (samples) samples->decoderMadeAnew();
        } else {
            avcodec_flush_buffers(decoder.get());
        }
        av_frame_unref(held.get());
        rateConverter.reset();  // what it holds came before the seek
        pending.reset();
        refusedFrames = 0;
        readsFromStart = fromStart;
        statedEnd.reset();
        gapFrom.reset();
        decodedTo = fromStart ? std::optional<int64_t>(-detail::SoundEdits::kFar) : std::nullopt;
        demuxEnded = mediaEnded = false;
        return {};
    }

    struct MediaPlace {
        enum class Kind { held, missing, ended } kind;
        int64_t until = 0;  // for `missing`: where media is next
    };

    // Where media frame `m` is: in `held`, in a stretch no media fills (up to `until`), or past the
    // end of the media. Decodes on to it when it lies a little ahead of the decoding, and seeks
    // otherwise. Nothing on a failure.
    std::optional<MediaPlace> mediaAt(int64_t m) {
        using Kind = MediaPlace::Kind;
        bool sought = false;
        bool fromStart = false;
        for (;;) {
            if (holds()) {
                if (m >= heldStart && m < heldEnd()) return MediaPlace{Kind::held};
                if (gapFrom && m >= *gapFrom && m < heldStart) return MediaPlace{Kind::missing, heldStart};
            }
            const bool forward = decodedTo ? m >= *decodedTo : sought;
            if (forward && mediaEnded) {
                // Media that ends short of what the file declares is a file cut short.
                trackFramesDecoded = std::max<int64_t>(decodedTo.value_or(0) - mediaStart, 0);
                if (!checkLength()) return std::nullopt;
                return MediaPlace{Kind::ended};
            }
            if (forward && (sought || m - *decodedTo < decodeAhead())) {
                if (!decodeNext() && failure) return std::nullopt;
                continue;
            }
            // A seek that lands past the frame leaves it in no packet, unless the seek was only
            // rough (containers without an index): the decoding from the first packet tells.
            if (sought && fromStart)
                return MediaPlace{Kind::missing, holds() ? heldStart : detail::SoundEdits::kFar};
            fromStart = sought;
            if (!seekMedia(m, fromStart)) return std::nullopt;
            sought = true;
        }
    }

    // `count` frames of silence (at most kSilenceFrames) into the fifo, in the format the decoder
    // delivers.
    Status convertSilence(int count) {
        const AVFrame* quiet = silenceLike(nullptr);
        if (!quiet) return *failure;
        return convertSpan(quiet, 0, count);
    }

    // Silent frames (kSilenceFrames of them) in the format of `like`, or else of the frames converted
    // last, or else of those the decoder delivers. Null on a failure.
    const AVFrame* silenceLike(const AVFrame* like) {
        if (!like && resampler) like = resamplerInput.get();
        if (silence && (!like || ffmpeg::sameAudioProperties(silence.get(), like))) return silence.get();
        if (!like && !holds() && decoder->sample_fmt == AV_SAMPLE_FMT_NONE) {
            // The decoder tells its format only with its first frame.
            if (!mediaAt(0)) return nullptr;
        }
        if (!like && holds()) like = held.get();
        silence = ffmpeg::makeFrame();
        if (!silence) {
            (void)fail("The audio buffers could not be made");
            return nullptr;
        }
        bool described = false;
        if (like) {
            silence->format = like->format;
            silence->sample_rate = like->sample_rate;
            described = ffmpeg::copyChannelLayout(silence.get(), like);
        } else if (decoder->sample_fmt != AV_SAMPLE_FMT_NONE) {
            described = ffmpeg::copyAudioProperties(silence.get(), decoder.get());
        }
        silence->nb_samples = kSilenceFrames;
        const int made = described ? av_frame_get_buffer(silence.get(), 0) : AVERROR(EINVAL);
        if (made < 0) {
            silence.reset();
            (void)fail(ffmpeg::isOutOfMemory(made) ? std::string(foundation::kRequestOutOfMemory)
                                                   : "The decoded audio could not be converted to float samples");
            return nullptr;
        }
        av_samples_set_silence(silence->extended_data, 0, kSilenceFrames, ffmpeg::channelCount(silence.get()),
                               static_cast<AVSampleFormat>(silence->format));
        return silence.get();
    }

    // Converts the track's timeline through its edits until the fifo holds `wanted` frames, the last
    // edit has ended, or the input failed.
    void fillPlaced(int wanted) {
        using Kind = MediaPlace::Kind;
        while (!failure && av_audio_fifo_size(fifo.get()) < wanted && !resamplerFlushed) {
            if (editIndex >= edits->size()) {
                (void)flushResampler();
                return;
            }
            const detail::SoundEdits::Span span = edits->span(editIndex);
            if (timelineFrame >= span.end) {
                ++editIndex;
                continue;
            }
            int64_t count = std::min<int64_t>(span.end - timelineFrame, kSilenceFrames);
            Status converted;
            if (timelineFrame < span.start || !span.media) {
                if (timelineFrame < span.start) count = std::min(count, span.start - timelineFrame);
                converted = convertSilence(int(count));
            } else {
                const int64_t m = *span.media + (timelineFrame - span.start);
                const auto place = mediaAt(m);
                if (!place) return;
                if (place->kind == Kind::held) {
                    count = std::min(count, heldEnd() - m);
                    converted = convertSpan(held.get(), int(m - heldStart), int(count));
                } else if (place->kind == Kind::ended && span.end >= detail::SoundEdits::kFar) {
                    // An edit without an end ends with the media.
                    (void)flushResampler();
                    return;
                } else {
                    if (place->kind == Kind::missing) count = std::min(count, place->until - m);
                    converted = convertSilence(int(count));
                }
            }
            if (!converted) return;
            timelineFrame += count;
        }
    }

    // Decodes until the fifo holds `wanted` frames or the input has ended or failed.
    void fill(int wanted) {
        if (edits) return fillPlaced(wanted);
        while (!failure && av_audio_fifo_size(fifo.get()) < wanted && !resamplerFlushed) {
            const int received = avcodec_receive_frame(decoder.get(), frame.get());
            if (received == 0) {
                ffmpeg::FrameUnref unref(frame.get());
                if (!convert(frame.get())) return;
                continue;
            }
            if (received == AVERROR_EOF || (received == AVERROR(EAGAIN) && demuxEnded)) {
                // Drained (or told the input ended and still wanting data).
                decoderDrained = true;
                (void)finishDecoding();
                return;
            }
            if (received != AVERROR(EAGAIN)) {
                if (!passOver(received, lastPacketDuration, lastPacketCutOff)) return;
                continue;
            }
            const int read = av_read_frame(format.get(), packet.get());
            ffmpeg::PacketUnref unref(packet.get());
            if (read == AVERROR_EOF) {
                demuxEnded = true;
                const int sent = avcodec_send_packet(decoder.get(), nullptr);
                if (sent < 0 && sent != AVERROR_EOF) {
                    (void)fail("The audio could not be decoded: " + ffmpeg::readErrorText(sent));
                    return;
                }
                continue;
            }
            if (read < 0) {
                (void)fail("The audio could not be read: " + ffmpeg::readErrorText(read));
                return;
            }
            if (packet->stream_index != stream->index) continue;
            lastPacketDuration = packet->duration;
            lastPacketCutOff = cutOff(packet.get());
            const int sent = avcodec_send_packet(decoder.get(), packet.get());
            if (sent < 0 && sent != AVERROR(EAGAIN) && !passOver(sent, packet->duration, lastPacketCutOff))
                return;
        }
    }

    // The end of the decoded sound: what the conversions still hold into the fifo, and the length
    // checked. A track of which the decoder refused every packet fails.
    Status finishDecoding() {
        if (refusedPackets > 0 && ((!decodedAny && readsFromStart) || endsCutOff()))
            return fail("The audio could not be decoded: " + ffmpeg::readErrorText(lastRefusal));
        if (rateConverter) {
            ffmpeg::FramePtr tail;
            if (Status drained = drainRateConverter(tail); !drained) return drained;
            if (Status converted = convertAtTrackRate(tail.get(), tail->nb_samples); !converted) return converted;
        }
        // Refused packets that no decoded frame follows do not count: the last packet of a file
        // cut short is refused as often as not.
        if (Status flushed = flushResampler(); !flushed) return flushed;
        return checkLength();
    }
};

namespace {

// The track a reader reads, and whether the file also shows pictures.
struct StreamChoice {
    AVStream* stream = nullptr;
    bool fileHasVideo = false;
};

// Nothing when the file holds no audio track.
std::optional<StreamChoice> chooseStream(AVFormatContext* format, AudioTrackChoice choice,
                                         std::optional<int> index) {
    AVStream* first = nullptr;
    AVStream* firstEnabled = nullptr;
    AVStream* indexed = nullptr;
    int audioTracks = 0;
    bool hasVideo = false;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        AVStream* stream = format->streams[i];
        const AVMediaType type = stream->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            hasVideo = true;
        if (type != AVMEDIA_TYPE_AUDIO) continue;
        if (index && *index == audioTracks) indexed = stream;
        ++audioTracks;
        if (!first) first = stream;
        // The QuickTime reader turns a track header's enabled flag into the default disposition
        // (and its absence into none), the Matroska reader its default flag.
        if (!firstEnabled && (stream->disposition & AV_DISPOSITION_DEFAULT)) firstEnabled = stream;
    }
    if (!first) return std::nullopt;
    if (index) {
        if (!indexed) return std::nullopt;
        return StreamChoice{indexed, hasVideo};
    }
    return StreamChoice{choice == AudioTrackChoice::firstEnabled && firstEnabled ? firstEnabled : first,
                        hasVideo};
}

AudioStreamInfo describeStream(const AVFormatContext* format, const StreamChoice& choice) {
    const AVStream* stream = choice.stream;
    const AVCodecParameters* parameters = stream->codecpar;
    AudioStreamInfo track;
    track.streamIndex = stream->index;
    track.enabled = (stream->disposition & AV_DISPOSITION_DEFAULT) != 0;
    track.sampleRate = parameters->sample_rate;
    track.channels = ffmpeg::channelCount(parameters);
    track.codec = avcodec_get_name(parameters->codec_id);
    track.container = format->iformat && format->iformat->name ? format->iformat->name : "";
    track.fileHasVideo = choice.fileHasVideo;
    return track;
}

// The file opened and its streams probed.
// With `probePictures` its pictures are probed too, which a file's time 0 needs where it has no
// index (see detail::fileOrigin): a stream left out of the probe has no start of its own, and the
// file's start would be its sound's even where pictures come first.
Expected<ffmpeg::InputFormatContextPtr, AudioOpenError> openContainer(const std::filesystem::path& path,
                                                                      bool ignoreEditList,
                                                                      bool probePictures = false) {
    ffmpeg::InputFormatContextPtr format;
    if (const int opened = ffmpeg::openInput(format, path.c_str(), ignoreEditList); opened < 0)
        return openError(AudioOpenFailure::unreadable, sentence(ffmpeg::readErrorText(opened)));
    // The probe decodes a few frames of every stream it is not told to skip; the pictures of a movie
    // cost far more than its sound and are read here only when asked. Streams the header does not
    // declare appear only while probing and are probed as before.
    for (unsigned i = 0; i < format->nb_streams && !probePictures; ++i)
        if (format->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
            format->streams[i]->discard = AVDISCARD_ALL;
    if (const int info = avformat_find_stream_info(format.get(), nullptr); info < 0)
        return openError(AudioOpenFailure::unreadable, sentence(ffmpeg::readErrorText(info)));
    return format;
}

// The sound track of a movie that `choice` or `index` picks, as chooseStream picks among the streams
// libavformat reads from it (one a track, in file order; enabled ones are its default streams).
std::optional<Track> chooseTrack(const MovieReader& movie, AudioTrackChoice choice,
                                 std::optional<int> index) {
    const std::vector<Track> sound = movie.tracks(MediaType::audio);
    if (index) {
        if (*index < 0 || size_t(*index) >= sound.size()) return std::nullopt;
        return sound[size_t(*index)];
    }
    if (sound.empty()) return std::nullopt;
    if (choice == AudioTrackChoice::firstEnabled) {
        for (const Track& track : sound)
            if (track.isEnabled()) return track;
    }
    return sound.front();
}

// The stream libavformat reads from a movie's track.
AVStream* streamOf(const AVFormatContext* format, const Track& track) {
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (int64_t(format->streams[i]->id) == int64_t(track.trackID())) return format->streams[i];
    return nullptr;
}

// The sound's channels and rate as the decoder gives them, from the first frame it decodes of our
// reader's samples, into `parameters`, which libavformat read from the sample entry and its
// configuration alone: an MPEG-4 movie's MP3 entry says two channels for mono sound, an AAC
// configuration may say mono over stereo data, and SBR doubles the rate the entry states. Left as
// they are where no frame decodes from the first few packets; the reading then tells why.
void takeDecodedFormat(const Track& track, uint64_t fileSize, AVCodecParameters* parameters,
                       AVRational timeBase) {
    constexpr int kPackets = 32;
    const AVCodec* codec =
        audioReadFaults().decoderUnavailable ? nullptr : avcodec_find_decoder(parameters->codec_id);
    if (!codec) return;
    ffmpeg::CodecContextPtr decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), parameters) < 0) return;
    decoder->pkt_timebase = timeBase;
    if (ffmpeg::openCodec(decoder.get(), codec, nullptr, ffmpeg::kDecodeWorkerName) < 0) return;
    detail::MovieSamples samples(track, fileSize);
    const ffmpeg::PacketPtr packet = ffmpeg::makePacket();
    const ffmpeg::FramePtr frame = ffmpeg::makeFrame();
    if (!packet || !frame) return;
    for (int sent = 0;;) {
        const int received = avcodec_receive_frame(decoder.get(), frame.get());
        if (received == 0) {
            const ffmpeg::FrameUnref unref(frame.get());
            if (frame->nb_samples <= 0 || frame->sample_rate <= 0 || ffmpeg::channelCount(frame.get()) <= 0)
                continue;
            if (!ffmpeg::copyChannelLayout(parameters, frame.get())) return;
            parameters->sample_rate = frame->sample_rate;
            return;
        }
        if (received != AVERROR(EAGAIN) || sent == kPackets) return;
        const int read = samples.read(packet.get());
        const ffmpeg::PacketUnref unref(packet.get());
        if (read < 0) {
            if (read != AVERROR_EOF) return;
            (void)avcodec_send_packet(decoder.get(), nullptr);
            sent = kPackets;
            continue;
        }
        ++sent;
        // A packet the decoder refuses is passed over, as reading passes over it.
        (void)avcodec_send_packet(decoder.get(), packet.get());
    }
}

AudioOpenError noAudioTrack() {
    return openError(AudioOpenFailure::noAudioTrack, "The file has no audio track.");
}

}  // namespace

OpenStatus AudioReader::Shared::prepareMovie() {
    // Our reader reads the movie before libavformat does, so that damage gives its words, as probe's.
    // A file that cannot be opened at all is told as every other file is.
    if (!detail::checkMediaFileReadable(path)) {
        auto opened = openContainer(path, true);
        if (!opened) return opened.error();
    }
    // The movie's header alone tells whether it has sound, before any of its fragments is read.
    auto header = detail::movieHeaderBytes(path);
    if (header && detail::holdsSound(*header) == false) return noAudioTrack();
    // A file that is no movie is here only where no other reader knows it (see isIsoBmffFile).
    auto reader = MovieReader::open(path);
    if (!reader) return openError(AudioOpenFailure::unreadable, reader.error().message);
    auto track = chooseTrack(*reader, choice, trackIndex);
    if (!track) return noAudioTrack();
    // Damaged descriptions refuse the track in our reader's words, before libavformat is asked.
    if (const Status described = track->checkDescriptions(); !described)
        return openError(AudioOpenFailure::unreadable, described.error().message);
    // A track in which our reader finds no media plays its media as it lies. Its sample tables are
    // left unread: its edits and its media's length tell where it plays.
    if (!(track->mediaDuration() > foundation::MediaTime::zero())) return {};
    placement = Placement::byEditList;
    const auto& formats = track->formatDescriptions();
    if (header && !formats.empty() && detail::samplesArePackets(formats.front()->codec)) {
        // The decoder takes our reader's samples: their tables must hold.
        if (const Status loaded = track->loadSamples(); !loaded)
            return openError(AudioOpenFailure::unreadable, loaded.error().message);
        // libavformat's reading of the header alone gives the codec's parameters; without it, or
        // where the codec is not one whose samples are packets, libavformat reads the whole file.
        const auto read = detail::openMovieHeader(std::move(*header));
        AVStream* found = read ? streamOf(read->format.get(), *track) : nullptr;
        if (found && detail::samplesArePackets(found->codecpar->codec_id)) {
            parameters.reset(avcodec_parameters_alloc());
            if (!parameters || avcodec_parameters_copy(parameters.get(), found->codecpar) < 0)
                return openError(AudioOpenFailure::undecodable, "The audio buffers could not be made.");
            timeBase = found->time_base;
            const auto first = chooseStream(read->format.get(), AudioTrackChoice::first, std::nullopt);
            stream = describeStream(read->format.get(), StreamChoice{found, first && first->fileHasVideo});
            std::error_code error;
            fileSize = std::filesystem::file_size(path, error);
            if (error) return openError(AudioOpenFailure::unreadable, sentence(error.message()));
            takeDecodedFormat(*track, fileSize, parameters.get(), timeBase);
            stream.sampleRate = parameters->sample_rate;
            stream.channels = ffmpeg::channelCount(parameters.get());
        }
    }
    movie = std::move(*reader);
    movieTrack = std::move(track);
    return {};
}

OpenStatus AudioReader::State::openDecoder() {
    if (track.sampleRate <= 0 || track.channels <= 0)
        return openError(AudioOpenFailure::unsupportedFormat,
                         "The audio track states no sample rate or no channels.");
    const AVCodec* codec =
        audioReadFaults().decoderUnavailable ? nullptr : avcodec_find_decoder(parameters->codec_id);
    if (!codec)
        return openError(AudioOpenFailure::unsupportedFormat,
                         "The audio is coded as " + track.codec + ", which cannot be decoded.");

    decoder.reset(avcodec_alloc_context3(codec));
    if (!decoder) return openError(AudioOpenFailure::undecodable, "No audio decoder could be made.");
    if (const int copied = avcodec_parameters_to_context(decoder.get(), parameters); copied < 0) {
        if (ffmpeg::isOutOfMemory(copied))
            return openError(AudioOpenFailure::undecodable, std::string(foundation::kRequestOutOfMemory));
        return openError(
            AudioOpenFailure::undecodable,
            "The " + track.codec + " decoder refused the track: " + sentence(ffmpeg::readErrorText(copied)));
    }
    decoder->pkt_timebase = timeBase;
    if (const int started = ffmpeg::openCodec(decoder.get(), codec, nullptr, ffmpeg::kDecodeWorkerName);
        started < 0) {
        if (ffmpeg::isOutOfMemory(started))
            return openError(AudioOpenFailure::undecodable, std::string(foundation::kRequestOutOfMemory));
        return openError(
            AudioOpenFailure::undecodable,
            "The " + track.codec + " decoder refused the track: " + sentence(ffmpeg::readErrorText(started)));
    }
    return {};
}

OpenStatus AudioReader::State::makeConversion(const AudioReaderOptions& options) {
    outRate = options.sampleRate > 0 ? options.sampleRate : track.sampleRate;
    outChannels = options.channels > 0 ? options.channels : track.channels;
    layout = options.layout;
    acceptCutShort = options.acceptCutShort;
    outFormat = planar() ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    frame = ffmpeg::makeFrame();
    held = ffmpeg::makeFrame();
    packet = ffmpeg::makePacket();
    resamplerInput = ffmpeg::makeFrame();
    fifo.reset(av_audio_fifo_alloc(outFormat, outChannels, 4096));
    if (!frame || !held || !packet || !resamplerInput || !fifo)
        return openError(AudioOpenFailure::undecodable, "The audio buffers could not be made.");

    // Make sure the conversion to float is possible before the first read, when the decoder
    // already announces its output; otherwise the first decoded frame decides.
    if (decoder->sample_fmt != AV_SAMPLE_FMT_NONE && decoder->sample_rate > 0) {
        if (!ffmpeg::copyAudioProperties(resamplerInput.get(), decoder.get()))
            return openError(AudioOpenFailure::undecodable, "The audio buffers could not be made.");
        int refusal = 0;
        resampler = makeResampler(resamplerInput.get(), &refusal);
        if (!resampler && ffmpeg::isOutOfMemory(refusal))
            return openError(AudioOpenFailure::undecodable, std::string(foundation::kRequestOutOfMemory));
        if (!resampler)
            return openError(AudioOpenFailure::undecodable,
                             "The audio cannot be converted to float samples.");
    }
    return {};
}

void AudioReader::State::expectLength() {
    const AVRational trackBase{1, track.sampleRate};
    if (!format) {
        // Our reader's samples of a movie: its media as the track's header states it, every frame of
        // which decoding reaches unless the file is cut short. A movie in fragments states none (its
        // last fragment ends it), as libavformat reads it.
        const foundation::MediaTime media =
            shared->movieTrack->mediaDuration().convertScale(track.sampleRate);
        if (media.isNumeric() && media.value > 0 && !shared->movie->isFragmented())
            declaredFrames = media.value;
        shortfallAllowed =
            std::max<int64_t>(4 * int64_t(std::max(parameters->frame_size, 1152)), track.sampleRate / 10);
        estimated = std::max<int64_t>(
            0, av_rescale(std::min(edits->end(), int64_t(1) << 48), outRate, std::max(track.sampleRate, 1)));
        return;
    }
    const AVFormatContext* container = format.get();

    // The estimate: the track's duration, or the file's.
    double seconds = 0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        seconds = double(stream->duration) * av_q2d(stream->time_base);
    else if (container->duration != AV_NOPTS_VALUE && container->duration > 0)
        seconds = double(container->duration) / AV_TIME_BASE;
    estimated = std::max<int64_t>(0, std::llround(seconds * outRate));
    if (edits && edits->end() < detail::SoundEdits::kFar)
        estimated = std::max<int64_t>(
            0, av_rescale(std::min(edits->end(), int64_t(1) << 48), outRate, std::max(track.sampleRate, 1)));

    // The declared length that decoding must reach.
    const bool exactLength = demuxerIs(container, "wav") || demuxerIs(container, "aiff") ||
                             demuxerIs(container, "flac") || demuxerIs(container, "w64");
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 &&
        container->duration_estimation_method == AVFMT_DURATION_FROM_STREAM) {
        declaredFrames = av_rescale_q(stream->duration, stream->time_base, trackBase);
    }
    if (demuxerIs(container, "wav") && parameters->block_align > 0) {
        std::error_code ec;
        const auto fileSize = std::filesystem::file_size(path, ec);
        if (const auto data = waveDataChunk(path); data && !ec && data->end > fileSize)
            declaredFrames = int64_t(data->size / uint64_t(parameters->block_align));
    }
    // An AVI stream's header counts its length from the file's start, and its muxer counts a late
    // start in (the packets start at 0 all the same): the length tells of a file cut short only where
    // the file ends before its chunks do.
    if (demuxerIs(container, "avi") && !riffRunsPastEnd(path)) declaredFrames.reset();
    if (demuxerIs(container, "mov") && declaredFrames && !shared->ignoreEditList)
        presentationEnd = declaredFrames;
    if (!exactLength) {
        const int frameSize = std::max(parameters->frame_size, 1152);
        shortfallAllowed = std::max<int64_t>(4 * int64_t(frameSize), track.sampleRate / 10);
    }
    if (stream->start_time != AV_NOPTS_VALUE)
        mediaStart = av_rescale_q(stream->start_time, timeBase, trackBase);
}

AudioOpenResult AudioReader::open(const std::filesystem::path& path, const AudioReaderOptions& options) {
    auto shared = std::make_shared<Shared>();
    shared->path = path;
    shared->choice = options.track;
    shared->trackIndex = options.trackIndex;
    shared->ignoreEditList = options.ignoreEditList;
    auto state = std::make_unique<State>();
    if (options.placeOnFileTimeline && !options.ignoreEditList) {
        if (isIsoBmffFile(path)) {
            // libavformat's reading of a movie leaves its edit list to ours.
            shared->ignoreEditList = true;
            if (OpenStatus prepared = shared->prepareMovie(); !prepared) return prepared.error();
        } else {
            shared->placement = Shared::Placement::fromTimeZero;
            auto opened = openContainer(path, shared->ignoreEditList, true);
            if (!opened) return opened.error();
            state->format = std::move(*opened);
            shared->origin = detail::fileOrigin(state->format.get());
        }
    }
    state->shared = std::move(shared);
    return finishOpen(std::move(state), options);
}

AudioOpenResult AudioReader::another(const AudioReaderOptions& options) const {
    auto state = std::make_unique<State>();
    state->shared = state_->shared;
    return finishOpen(std::move(state), options);
}

AudioOpenResult AudioReader::finishOpen(std::unique_ptr<State> state, const AudioReaderOptions& options) {
    const Shared* shared = state->shared.get();
    state->path = shared->path;
    if (shared->parameters) {
        state->samples.emplace(*shared->movieTrack, shared->fileSize);
        state->parameters = shared->parameters.get();
        state->timeBase = shared->timeBase;
        state->track = shared->stream;
    } else {
        if (!state->format) {
            auto opened = openContainer(shared->path, shared->ignoreEditList);
            if (!opened) return opened.error();
            state->format = std::move(*opened);
        }
        auto choice = chooseStream(state->format.get(), shared->choice, shared->trackIndex);
        // The sound placed through a movie's edit list is that of the track our reader chose.
        if (choice && shared->movieTrack) choice->stream = streamOf(state->format.get(), *shared->movieTrack);
        if (!choice || !choice->stream) return noAudioTrack();
        state->stream = choice->stream;
        for (unsigned i = 0; i < state->format->nb_streams; ++i)
            if (state->format->streams[i] != choice->stream)
                state->format->streams[i]->discard = AVDISCARD_ALL;
        state->track = describeStream(state->format.get(), *choice);
        state->parameters = choice->stream->codecpar;
        state->timeBase = choice->stream->time_base;
    }
    switch (shared->placement) {
        case Shared::Placement::asItLies:
            break;
        case Shared::Placement::byEditList:
            state->edits.emplace(*shared->movieTrack, state->track.sampleRate);
            break;
        case Shared::Placement::fromTimeZero: {
            const foundation::MediaTime origin =
                shared->origin.convertScale(std::max(state->track.sampleRate, 1));
            state->edits.emplace(origin.isNumeric() ? origin.value : 0);
            break;
        }
    }
    state->timingSlack =
        std::max<int64_t>(1, av_rescale_rnd(state->timeBase.num, std::max(state->track.sampleRate, 1),
                                            state->timeBase.den, AV_ROUND_UP));
    if (OpenStatus decoding = state->openDecoder(); !decoding) return decoding.error();
    if (OpenStatus converting = state->makeConversion(options); !converting) return converting.error();
    state->expectLength();
    // The reading stands at the media's start: sound placed a little after it is decoded to from
    // there, as the media is decoded through, rather than sought.
    if (state->edits) state->decodedTo = state->mediaStart;

    return std::unique_ptr<AudioReader>(new AudioReader(std::move(state)));
}

const MovieReader* AudioReader::movie() const {
    const auto& movie = state_->shared->movie;
    return movie ? &*movie : nullptr;
}

AudioReader::AudioReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioReader::~AudioReader() = default;

const AudioStreamInfo& AudioReader::track() const {
    return state_->track;
}
int AudioReader::sampleRate() const {
    return state_->outRate;
}
int AudioReader::channels() const {
    return state_->outChannels;
}
AudioSampleLayout AudioReader::layout() const {
    return state_->layout;
}
int64_t AudioReader::estimatedFrames() const {
    return state_->estimated;
}
int64_t AudioReader::missingFrames() const {
    return state_->missingFrames;
}
int64_t AudioReader::position() const {
    return state_->delivered;
}

Result<size_t> AudioReader::read(std::span<float* const> buffers, size_t frames) {
    State& s = *state_;
    const size_t planes = s.planar() ? size_t(s.outChannels) : 1;
    if (buffers.size() < planes)
        return Error{"The read was given " + std::to_string(buffers.size()) + " buffers for " +
                     std::to_string(planes) + " planes of audio."};
    if (frames == 0) return size_t{0};
    // The fifo counts in int; blocks far larger than any caller asks for are read in turns.
    const int want = static_cast<int>(std::min<size_t>(frames, 1u << 24));
    s.fill(want);
    const int available = std::min(av_audio_fifo_size(s.fifo.get()), want);
    if (available <= 0) {
        if (s.failure) return *s.failure;
        return size_t{0};
    }
    // Older FFmpeg declares the plane list without const; the pointers themselves are only read.
    const int got = av_audio_fifo_read(
        s.fifo.get(), reinterpret_cast<void**>(const_cast<float**>(buffers.data())), available);
    if (got < 0)
        return Error{"The decoded audio could not be delivered: " + sentence(ffmpeg::errorText(got))};
    s.delivered += got;
    return size_t(got);
}

Status AudioReader::seek(int64_t frame) {
    State& s = *state_;
    if (frame < 0) return Error{"An audio position cannot be negative."};
    const int64_t trackFrame = av_rescale(frame, s.track.sampleRate, s.outRate);
    if (s.edits) {
        // The media is sought when the edit that plays the frame asks for it.
        s.timelineFrame = trackFrame;
        s.editIndex = s.edits->indexAt(trackFrame);
        av_audio_fifo_reset(s.fifo.get());
        s.resampler.reset();
        s.failure.reset();
        s.resamplerFlushed = false;
        s.delivered = frame;
        return {};
    }
    const AVRational trackBase{1, s.track.sampleRate};
    int64_t target = av_rescale_q(trackFrame, trackBase, s.stream->time_base);
    if (s.stream->start_time != AV_NOPTS_VALUE) target += s.stream->start_time;
    const int sought = avformat_seek_file(s.format.get(), s.stream->index, INT64_MIN, target, target, 0);
    if (sought < 0) return Error{"The audio cannot seek: " + sentence(ffmpeg::readErrorText(sought))};
    avcodec_flush_buffers(s.decoder.get());
    av_audio_fifo_reset(s.fifo.get());
    s.resampler.reset();
    s.rateConverter.reset();
    s.refusedFrames = 0;
    s.readsFromStart = false;
    s.failure.reset();
    s.demuxEnded = s.decoderDrained = s.resamplerFlushed = false;

    // Where the demuxer landed is known from the first decoded frame's time; decode it, then drop
    // up to the target.
    for (;;) {
        const int received = avcodec_receive_frame(s.decoder.get(), s.frame.get());
        if (received == 0) {
            ffmpeg::FrameUnref unref(s.frame.get());
            int64_t pts = s.frame->best_effort_timestamp;
            if (pts == AV_NOPTS_VALUE) pts = s.frame->pts;
            if (pts == AV_NOPTS_VALUE) return s.fail("The audio cannot seek: its frames carry no times");
            if (s.stream->start_time != AV_NOPTS_VALUE) pts -= s.stream->start_time;
            const int64_t landed = av_rescale_q(pts, s.stream->time_base, trackBase);
            if (landed > trackFrame)
                return s.fail("The audio cannot seek exactly to frame " + std::to_string(frame));
            s.trackFramesDecoded = landed;
            s.dropTrackFrames = trackFrame - landed;
            if (Status converted = s.convert(s.frame.get()); !converted) return converted;
            break;
        }
        if (received != AVERROR(EAGAIN)) {
            // Past the end: nothing is left to read.
            if (received == AVERROR_EOF) {
                s.decoderDrained = s.resamplerFlushed = true;
                break;
            }
            // A packet the decoder refuses is passed over: the first frame decoded tells the place.
            if (received == AVERROR(ENOMEM)) return s.fail(std::string(foundation::kRequestOutOfMemory));
            continue;
        }
        const int read = av_read_frame(s.format.get(), s.packet.get());
        ffmpeg::PacketUnref unref(s.packet.get());
        if (read == AVERROR_EOF) {
            s.demuxEnded = true;
            (void)avcodec_send_packet(s.decoder.get(), nullptr);
            continue;
        }
        if (read < 0) return s.fail("The audio could not be read: " + ffmpeg::readErrorText(read));
        if (s.packet->stream_index != s.stream->index) continue;
        const int sent = avcodec_send_packet(s.decoder.get(), s.packet.get());
        if (sent == AVERROR(ENOMEM)) return s.fail(std::string(foundation::kRequestOutOfMemory));
    }
    s.delivered = frame;
    return {};
}

}  // namespace kiv::media
