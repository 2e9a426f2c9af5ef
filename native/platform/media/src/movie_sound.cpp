/*
 * Gives libavformat and a decoder what they need for a movie's sound, from two sources: the header
 * boxes held in memory, and the samples read through the track's cursor. The stored 'ftyp' and
 * 'moov' bytes are gathered once, searched for a handler type, or opened through callbacks that
 * share the bytes and position of one MovieHeader. MovieSamples then turns the sample under its
 * cursor into a packet and steps on, while a seek replaces the cursor. It also remembers the
 * description last in force, so whoever renews the decoder has to report it through
 * decoderMadeAnew before reading on.
 */
#include "movie_sound.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "kiv/foundation/files.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/media/iso_bmff.hpp"

namespace kiv::media::detail {
namespace {

using foundation::fourCharCode;

constexpr int kIoBufferSize = 64 * 1024;

// Hands out what is left, up to the size asked for: with 100 bytes and the position at 90, a
// request for 64 copies 10, and the next call reports the end. The position may lie past the end,
// since seekHeader refuses only negative ones.
int readHeader(void* opaque, uint8_t* buffer, int size) {
    auto& header = *static_cast<MovieHeader*>(opaque);
    const int64_t left = int64_t(header.bytes.size()) - header.position;
    if (left <= 0 || header.position < 0) return AVERROR_EOF;
    const int count = int(std::min<int64_t>(left, size));
    std::memcpy(buffer, header.bytes.data() + header.position, size_t(count));
    header.position += count;
    return count;
}

int64_t seekHeader(void* opaque, int64_t offset, int whence) {
    auto& header = *static_cast<MovieHeader*>(opaque);
    const auto size = int64_t(header.bytes.size());
    // A question about the length, not a move, so it is answered before the position can change.
    if (whence & AVSEEK_SIZE) return size;
    int64_t position = 0;
    // AVSEEK_FORCE is a flag added to the origin; left in, it would match none of the cases.
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET:
            position = offset;
            break;
        case SEEK_CUR:
            position = header.position + offset;
            break;
        case SEEK_END:
            position = size + offset;
            break;
        default:
            return AVERROR(EINVAL);
    }
    if (position < 0) return AVERROR(EINVAL);
    header.position = position;
    return position;
}

}  // namespace

std::optional<std::vector<uint8_t>> movieHeaderBytes(const std::filesystem::path& path) {
    auto fd = foundation::openRegularFile(path, "movie file", foundation::FileNaming::fileName);
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return std::nullopt;
    auto top = scanTopLevelBoxes(fd->get(), uint64_t(info.st_size), fourCharCode("moov"));
    if (!top) return std::nullopt;
    std::vector<uint8_t> bytes;
    for (const BoxHeader& box : *top) {
        // An 'ftyp' counts only as the first box kept, so a repeated one is skipped. A movie
        // without one yields its 'moov' alone.
        const bool fileType = box.type == fourCharCode("ftyp") && bytes.empty();
        if (!fileType && box.type != fourCharCode("moov")) continue;
        auto read = readBox(fd->get(), box);
        if (!read) return std::nullopt;
        // The boxes are kept with their own headers, so the joined bytes parse again as top-level
        // boxes. Sample offsets inside 'moov' still refer to the whole file, not to these bytes.
        bytes.insert(bytes.end(), read->begin(), read->end());
        if (box.type == fourCharCode("moov")) return bytes;
    }
    return std::nullopt;
}

namespace {

// A track's handler type ('soun' for sound), from its media's handler box; nothing when that cannot
// be read.
std::optional<uint32_t> handlerOf(const Box& trak) {
    auto inTrack = parseBoxes(trak.payload);
    const Box* mdia = inTrack ? findBox(*inTrack, fourCharCode("mdia")) : nullptr;
    if (!mdia) return std::nullopt;
    auto inMedia = parseBoxes(mdia->payload);
    const Box* hdlr = inMedia ? findBox(*inMedia, fourCharCode("hdlr")) : nullptr;
    if (!hdlr) return std::nullopt;
    // Version and flags, the component type, then the handler's.
    ByteReader r(hdlr->payload);
    r.skip(8);
    const uint32_t handler = r.u32();
    if (!r.ok()) return std::nullopt;
    return handler;
}

}  // namespace

// The tracks are taken in order and the first match ends the search. With a video track followed
// by an unreadable one, asking for 'vide' gives true, but asking for 'soun' gives nothing, because
// the unreadable track might be the sound.
std::optional<bool> holdsTrack(const std::vector<uint8_t>& header, uint32_t wanted) {
    auto top = parseBoxes(header);
    const Box* moov = top ? findBox(*top, fourCharCode("moov")) : nullptr;
    if (!moov) return std::nullopt;
    auto children = parseBoxes(moov->payload);
    if (!children) return std::nullopt;
    for (const Box& trak : *children) {
        if (trak.type != fourCharCode("trak")) continue;
        const auto handler = handlerOf(trak);
        if (!handler) return std::nullopt;
        if (*handler == wanted) return true;
    }
    return false;
}

std::unique_ptr<MovieHeader> openMovieHeader(std::vector<uint8_t> bytes) {
    auto header = std::make_unique<MovieHeader>();
    header->bytes = std::move(bytes);
    ffmpeg::AvMemoryPtr<uint8_t> buffer(static_cast<uint8_t*>(av_malloc(kIoBufferSize)));
    if (!buffer) return nullptr;
    // The callbacks receive the MovieHeader's address, so it must stay where it is on the heap;
    // moving the unique_ptr does not disturb that.
    header->io.reset(
        avio_alloc_context(buffer.get(), kIoBufferSize, 0, header.get(), readHeader, nullptr, seekHeader));
    if (!header->io) return nullptr;
    (void)buffer.release();  // the I/O context owns it now
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return nullptr;
    raw->pb = header->io.get();
    AVDictionary* rawOptions = nullptr;
    av_dict_set(&rawOptions, "ignore_editlist", "1", 0);
    // On failure avformat_open_input frees the context (not the custom I/O).
    const int opened = avformat_open_input(&raw, nullptr, av_find_input_format("mov"), &rawOptions);
    // libavformat leaves the options it did not use in the dictionary. Taking it over before the
    // result is checked frees it on both paths.
    const ffmpeg::DictionaryPtr unused(rawOptions);
    if (opened < 0) return nullptr;
    header->format.reset(raw);
    return header;
}

bool samplesArePackets(uint32_t sampleEntry) {
    switch (sampleEntry) {
        case fourCharCode("mp4a"):
        case fourCharCode("alac"):
        case fourCharCode("Opus"):
        case fourCharCode("fLaC"):
        case fourCharCode("ac-3"):
        case fourCharCode("ec-3"):
        case fourCharCode(".mp3"):
            return true;
        default:
            return false;
    }
}

// Codecs not listed, uncompressed ones among them, count as not being packets.
bool samplesArePackets(AVCodecID codec) {
    switch (codec) {
        case AV_CODEC_ID_AAC:
        case AV_CODEC_ID_ALAC:
        case AV_CODEC_ID_OPUS:
        case AV_CODEC_ID_FLAC:
        case AV_CODEC_ID_MP1:
        case AV_CODEC_ID_MP2:
        case AV_CODEC_ID_MP3:
        case AV_CODEC_ID_AC3:
        case AV_CODEC_ID_EAC3:
            return true;
        default:
            return false;
    }
}

// The cursor is made from track_, not from the parameter, which has been moved from by then; this
// relies on track_ being declared before next_.
MovieSamples::MovieSamples(Track track, uint64_t fileSize)
    : track_(std::move(track)), fileSize_(fileSize), next_(track_.makeCursorAtFirstSampleInDecodeOrder()) {
    decoderMadeAnew();
}

void MovieSamples::decoderMadeAnew() {
    const auto& formats = track_.formatDescriptions();
    configured_ = formats.empty() ? nullptr : formats.front();
}

int MovieSamples::read(AVPacket* packet) {
    if (!next_) return AVERROR_EOF;
    const SampleCursor& sample = *next_;
    // The first test keeps the subtraction from wrapping, and no sum can overflow. In a file of
    // 1000 bytes, a sample of 200 at 900 exceeds the 100 left and ends the sound. The cursor stays
    // put, so later reads end the same way.
    if (sample.storageOffset() > fileSize_ || sample.storageSize() > fileSize_ - sample.storageOffset())
        return AVERROR_EOF;
    auto data = sample.readData();
    if (!data) {
        failure_ = data.error().message;
        return AVERROR_EXTERNAL;
    }
    if (av_new_packet(packet, int(data->size())) < 0) {
        failure_ = "There is not enough memory for the sound.";
        return AVERROR(ENOMEM);
    }
    std::copy(data->begin(), data->end(), packet->data);
    // A sample of another description than the one before it: AAC's decoder takes the new
    // configuration with the packet, where the description changes from mono to stereo sound or
    // changes its rate.
    const std::shared_ptr<const FormatDescription>& format = sample.formatDescription();
    // Descriptions are compared by value when the pointers differ, so an equal copy sends nothing.
    // For samples described by A, A, B, only the third packet carries a configuration.
    if (format && configured_ && format != configured_ && !(*format == *configured_)) {
        if (const auto configuration = mp4aConfiguration(*format);
            configuration && !configuration->decoderSpecificInfo.empty()) {
            const std::vector<uint8_t>& bytes = configuration->decoderSpecificInfo;
            uint8_t* side = av_packet_new_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, bytes.size());
            if (!side) {
                failure_ = "There is not enough memory for the sound.";
                return AVERROR(ENOMEM);
            }
            std::copy(bytes.begin(), bytes.end(), side);
        }
    }
    if (format) configured_ = format;
    // These are bare tick counts in the track's media time scale; nothing is converted here.
    packet->pts = sample.presentationTimeStamp().value;
    packet->dts = sample.decodeTimeStamp().value;
    packet->duration = sample.currentSampleDuration().value;
    if (sample.isFullSync()) packet->flags |= AV_PKT_FLAG_KEY;
    // This step comes last because `sample` refers to the cursor itself. Dropping the cursor at
    // the end makes the next read report the end.
    if (next_->stepInDecodeOrder(1) != 1) next_.reset();
    return 0;
}

// The remembered description is left alone: a decoder kept across the seek still gets a new
// configuration if the sample landed on needs one. Without a cursor the result is false and the
// next read reports the end.
bool MovieSamples::seek(int64_t time) {
    const foundation::MediaTime at = foundation::MediaTime::make(time, track_.naturalTimeScale());
    next_ = track_.makeCursor(at);
    return next_ && next_->presentationTimeStamp() <= at;
}

}  // namespace kiv::media::detail

namespace kiv::media {

// Nothing, rather than false, also answers for other media types and for files whose header cannot
// be read.
std::optional<bool> movieHoldsTrack(const std::filesystem::path& path, MediaType type) {
    if (type != MediaType::video && type != MediaType::audio) return std::nullopt;
    const auto header = detail::movieHeaderBytes(path);
    if (!header) return std::nullopt;
    return detail::holdsTrack(*header, foundation::fourCharCode(type == MediaType::video ? "vide" : "soun"));
}

}  // namespace kiv::media
