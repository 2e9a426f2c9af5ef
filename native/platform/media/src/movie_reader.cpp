#include "kiv/media/movie_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <numeric>

#include "kiv/foundation/files.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/foundation/movie_file.hpp"
#include "kiv/media/iso_bmff.hpp"
#include "movie_data.hpp"

namespace kiv::media {
using foundation::Error;
using foundation::fourCharCode;
using foundation::MediaTime;
using foundation::MediaTimeRange;
using foundation::Result;
using foundation::Status;

namespace {

// What damaged timing and claims beyond the file are refused with, by every reader alike.
constexpr const char* kEditTooLong = "an edit is too long";
constexpr const char* kEditListOverflows = "the edit list overflows";
constexpr const char* kEditBeforeMedia = "an edit starts before its media";
constexpr const char* kSampleTimesOverflow = "the sample times overflow";
constexpr const char* kTableSamplesExceedTheFile = "the sample sizes exceed the file";
constexpr const char* kFragmentSamplesExceedTheFile = "a fragment holds more samples than the file";

Error truncatedBox(uint32_t type) {
    return damagedMovie("the box " + boxName(type) + " is cut off");
}

Result<std::vector<Box>> childrenOf(const Box& box) {
    return parseBoxes(box.payload);
}

// The full-box header: version and flags.
struct FullBox {
    uint8_t version;
    uint32_t flags;
};
FullBox readFullBox(ByteReader& r) {
    const uint8_t version = r.u8();
    return FullBox{version, r.u24()};
}

struct MovieHeader {
    uint8_t version = 0;
    uint32_t timeScale = 0;
    uint64_t duration = 0;
};

Result<MovieHeader> parseMvhd(const Box& box) {
    ByteReader r(box.payload);
    const FullBox full = readFullBox(r);
    MovieHeader header;
    header.version = full.version;
    if (full.version == 1) {
        r.skip(16);
        header.timeScale = r.u32();
        header.duration = r.u64();
    } else {
        r.skip(8);
        header.timeScale = r.u32();
        header.duration = r.u32();
    }
    if (!r.ok()) return truncatedBox(box.type);
    if (header.timeScale == 0 || header.timeScale > uint32_t(std::numeric_limits<int32_t>::max())) {
        return damagedMovie("the movie header has an unusable time scale");
    }
    return header;
}

// A length a header states on the movie's time scale; invalid for 0 and for all ones, which say the
// writer did not know it.
MediaTime statedLength(uint64_t duration, uint64_t allOnes, int32_t movieTimeScale) {
    if (duration == 0 || duration == allOnes || duration > uint64_t(std::numeric_limits<int64_t>::max()))
        return MediaTime::invalid();
    return MediaTime::make(int64_t(duration), movieTimeScale);
}

// The length of the whole of a fragmented movie that its movie extends header ('mehd') states.
MediaTime fragmentedLength(const Box& mvex, int32_t movieTimeScale) {
    auto children = parseBoxes(mvex.payload);
    if (!children) return MediaTime::invalid();
    const Box* mehd = findBox(*children, fourCharCode("mehd"));
    if (!mehd) return MediaTime::invalid();
    ByteReader r(mehd->payload);
    const FullBox full = readFullBox(r);
    const uint64_t duration = full.version == 1 ? r.u64() : r.u32();
    if (!r.ok()) return MediaTime::invalid();
    return statedLength(duration, full.version == 1 ? UINT64_MAX : UINT32_MAX, movieTimeScale);
}

Status parseTkhd(const Box& box, int32_t movieTimeScale, detail::TrackData& track) {
    ByteReader r(box.payload);
    const FullBox full = readFullBox(r);
    uint64_t duration = 0;
    if (full.version == 1) {
        r.skip(16);
        track.trackID = r.u32();
        r.skip(4);
        duration = r.u64();
    } else {
        r.skip(8);
        track.trackID = r.u32();
        r.skip(4);
        duration = r.u32();
    }
    track.statedDuration =
        statedLength(duration, full.version == 1 ? UINT64_MAX : UINT32_MAX, movieTimeScale);
    r.skip(8 + 2 + 2 + 2 + 2);
    const double a = r.fixed1616(), b = r.fixed1616();
    r.skip(4);  // u, 2.30 fixed; a track's matrix is affine
    const double c = r.fixed1616(), d = r.fixed1616();
    r.skip(4);
    const double tx = r.fixed1616(), ty = r.fixed1616();
    r.skip(4);
    const double width = double(r.u32()) / 65536.0;
    const double height = double(r.u32()) / 65536.0;
    if (!r.ok()) return truncatedBox(box.type);
    track.enabled = (full.flags & 1) != 0;
    track.transform = foundation::AffineTransform{a, b, c, d, tx, ty};
    track.naturalSize = foundation::Size{width, height};
    return {};
}

Status parseMdhd(const Box& box, detail::TrackData& track) {
    ByteReader r(box.payload);
    const FullBox full = readFullBox(r);
    uint64_t duration = 0;
    uint32_t timeScale = 0;
    if (full.version == 1) {
        r.skip(16);
        timeScale = r.u32();
        duration = r.u64();
        if (duration == std::numeric_limits<uint64_t>::max()) duration = 0;
    } else {
        r.skip(8);
        timeScale = r.u32();
        duration = r.u32();
        if (duration == std::numeric_limits<uint32_t>::max()) duration = 0;
    }
    if (!r.ok()) return truncatedBox(box.type);
    if (timeScale == 0 || timeScale > uint32_t(std::numeric_limits<int32_t>::max())) {
        return damagedMovie("a track's media header has an unusable time scale");
    }
    if (duration > uint64_t(std::numeric_limits<int64_t>::max()))
        return damagedMovie("a track's duration is too large");
    track.timeScale = int32_t(timeScale);
    track.mediaDuration = int64_t(duration);
    return {};
}

Status parseHdlr(const Box& box, detail::TrackData& track) {
    ByteReader r(box.payload);
    readFullBox(r);
    r.skip(4);
    track.handlerType = r.u32();
    if (!r.ok()) return truncatedBox(box.type);
    track.mediaType = track.handlerType == fourCharCode("vide")   ? MediaType::video
                      : track.handlerType == fourCharCode("soun") ? MediaType::audio
                                                                  : MediaType::other;
    return {};
}

void parseColr(const Box& box, FormatExtensions& ext) {
    ByteReader r(box.payload);
    const uint32_t kind = r.u32();
    if (kind != fourCharCode("nclx") && kind != fourCharCode("nclc")) return;  // ICC profiles are not read
    const uint16_t primaries = r.u16(), transfer = r.u16(), matrix = r.u16();
    std::optional<bool> fullRange;
    if (kind == fourCharCode("nclx")) {
        const uint8_t range = r.u8();
        fullRange = (range & 0x80) != 0;
    }
    if (!r.ok()) return;  // an unreadable tag is treated as absent
    ext.colorPrimaries = ColorPrimaries(primaries);
    ext.transferFunction = TransferFunction(transfer);
    ext.yCbCrMatrix = YCbCrMatrix(matrix);
    ext.fullRange = fullRange;
}

// The child boxes of a sample entry that carry extensions and the codec configuration.
Status readEntryChildren(std::span<const uint8_t> bytes, FormatDescription& format, bool insideWave = false) {
    auto children = parseBoxes(bytes);
    if (!children) return children.error();
    static constexpr uint32_t kConfigurations[] = {
        fourCharCode("avcC"), fourCharCode("hvcC"), fourCharCode("av1C"), fourCharCode("vpcC"),
        fourCharCode("esds"), fourCharCode("dOps"), fourCharCode("dfLa"), fourCharCode("alac")};
    for (const Box& child : *children) {
        if (child.type == fourCharCode("colr")) {
            parseColr(child, format.extensions);
        } else if (child.type == fourCharCode("pasp")) {
            ByteReader r(child.payload);
            const uint32_t h = r.u32(), v = r.u32();
            if (r.ok()) {
                format.extensions.pixelAspectHorizontal = h;
                format.extensions.pixelAspectVertical = v;
            }
        } else if (child.type == fourCharCode("wave") && !insideWave) {
            // QuickTime sound entries keep their decoder configuration inside 'wave' (one level;
            // deeper nesting is not followed, so a crafted file cannot exhaust the stack).
            if (auto st = readEntryChildren(child.payload, format, true); !st) return st;
        } else if (format.configurationType == 0 &&
                   std::find(std::begin(kConfigurations), std::end(kConfigurations), child.type) !=
                       std::end(kConfigurations)) {
            format.configurationType = child.type;
            format.configuration.assign(child.payload.begin(), child.payload.end());
        }
    }
    return {};
}

// The length of an MPEG-4 descriptor: up to four bytes of seven bits each.
uint32_t descriptorLength(ByteReader& r) {
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
        const uint8_t b = r.u8();
        length = length << 7 | (b & 0x7F);
        if (!(b & 0x80)) break;
    }
    return length;
}

// The decoder configuration an 'esds' payload holds, found as demuxers find it: through the ES and
// decoder-config descriptors, their lengths unheeded. `found` is false where it has none.
struct EsdsConfiguration {
    bool found = false;
    uint8_t objectType = 0;
    uint32_t length = 0;             // as stated
    std::span<const uint8_t> bytes;  // what of it the box holds
};

EsdsConfiguration readEsds(std::span<const uint8_t> esds) {
    ByteReader r(esds);
    r.skip(4);  // version and flags
    if (r.u8() != 0x03) return {};
    descriptorLength(r);
    r.skip(2);  // ES_ID
    const uint8_t flags = r.u8();
    if (flags & 0x80) r.skip(2);
    if (flags & 0x40) r.skip(r.u8());
    if (flags & 0x20) r.skip(2);
    if (r.u8() != 0x04) return {};
    descriptorLength(r);
    const uint8_t objectType = r.u8();
    r.skip(12);  // stream type, buffer size, bit rates
    if (r.u8() != 0x05) return {};
    const uint32_t length = descriptorLength(r);
    if (!r.ok()) return {};
    return {true, objectType, length, r.bytes(std::min<size_t>(length, r.remaining()))};
}

// The channel configuration (4 bits) of an AAC audio specific config, where the config is long
// enough to hold it: after the object type (5 bits, or 6 more after 31) and the frequency index (4
// bits, or 24 more after 15).
std::optional<uint32_t> aacChannelConfiguration(std::span<const uint8_t> config) {
    uint64_t bits = 0;
    for (size_t i = 0; i < 8; ++i) bits = bits << 8 | (i < config.size() ? config[i] : 0);
    int position = 64;
    auto take = [&](int count) {
        position -= count;
        return uint32_t((bits >> position) & ((uint64_t(1) << count) - 1));
    };
    if (take(5) == 31) take(6);
    if (take(4) == 15) take(24);
    const uint32_t channels = take(4);
    if (size_t(64 - position) > config.size() * 8) return std::nullopt;
    return channels;
}

// The channel count an AAC decoder configuration ('esds' payload) gives; 0 when it does not say.
// MPEG-4 sample entries store 2 channels whatever the stream holds, so this is what counts.
uint32_t aacChannelCount(std::span<const uint8_t> esds) {
    const EsdsConfiguration configuration = readEsds(esds);
    if (!configuration.found || configuration.bytes.empty()) return 0;
    static constexpr uint32_t kChannels[] = {0, 1, 2, 3, 4, 5, 6, 8};
    const auto channels = aacChannelConfiguration(configuration.bytes);
    return channels && *channels < 8 ? kChannels[*channels] : 0;
}

// An 'esds' that a decoder cannot be configured from, as every demuxer refuses it: an AAC
// configuration that is empty or runs past its box, or that states a channel configuration no
// decoder has (15).
Status checkEsds(std::span<const uint8_t> esds) {
    const EsdsConfiguration configuration = readEsds(esds);
    if (!configuration.found) return {};
    if (configuration.length == 0) return damagedMovie("the sound's decoder configuration is empty");
    if (configuration.length > configuration.bytes.size()) return truncatedBox(fourCharCode("esds"));
    const uint8_t objectType = configuration.objectType;
    const bool isAac = objectType == 0x40 || (objectType >= 0x66 && objectType <= 0x68);
    if (!isAac) return {};
    constexpr uint32_t kNoChannelConfiguration = 15;
    if (aacChannelConfiguration(configuration.bytes) == kNoChannelConfiguration)
        return damagedMovie("the sound's decoder configuration states no channel layout");
    return {};
}

// A sound description whose decoder configuration no decoder can be set up from. Only the tracks
// that are read for their sound are refused for it (see TrackData::descriptions).
Status checkSoundConfiguration(const FormatDescription& format) {
    const auto& payload = format.configuration;
    switch (format.configurationType) {
        case fourCharCode("esds"):
            return checkEsds(payload);
        case fourCharCode("dfLa"): {
            // Version and flags, a metadata block header, then the 34 bytes of the stream info.
            constexpr size_t kStreamInfo = 4 + 4 + 34;
            if (payload.size() < kStreamInfo) return truncatedBox(format.configurationType);
            const uint32_t blockSize = uint32_t(payload[5]) << 16 | uint32_t(payload[6]) << 8 | payload[7];
            if ((payload[4] & 0x7F) != 0 || blockSize != 34)
                return damagedMovie("the FLAC configuration does not begin with its stream information");
            return {};
        }
        case fourCharCode("dOps"): {
            // Version, channels, pre-skip, rate, gain and mapping family; with a family other than 0,
            // the stream counts and a mapping of every channel.
            constexpr size_t kHeader = 11;
            if (payload.size() < kHeader ||
                (payload[10] != 0 && payload.size() < kHeader + 2 + size_t(payload[1])))
                return truncatedBox(format.configurationType);
            return {};
        }
        default:
            return {};
    }
}

Result<FormatDescription> parseSampleEntry(const Box& entry, MediaType mediaType) {
    FormatDescription format;
    format.mediaType = mediaType;
    format.codec = entry.type;
    ByteReader r(entry.payload);
    r.skip(6 + 2);  // reserved, data reference index
    if (mediaType == MediaType::video) {
        r.skip(2 + 2 + 12);
        format.width = r.u16();
        format.height = r.u16();
        r.skip(4 + 4 + 4 + 2 + 32);
        format.extensions.depth = r.u16();
        r.skip(2);
    } else if (mediaType == MediaType::audio) {
        const uint16_t soundVersion = r.u16();
        r.skip(2 + 4);
        format.channelCount = r.u16();
        r.skip(2 + 2 + 2);
        format.sampleRate = double(r.u32()) / 65536.0;
        if (soundVersion == 1) {
            r.skip(16);
        } else if (soundVersion == 2) {
            r.skip(4);
            const uint64_t rateBits = r.u64();
            double rate;
            static_assert(sizeof rate == sizeof rateBits);
            std::memcpy(&rate, &rateBits, sizeof rate);
            format.sampleRate = rate;
            format.channelCount = r.u32();
            r.skip(20);
        }
    } else {
        return format;
    }
    if (!r.ok()) return truncatedBox(entry.type);
    if (auto st = readEntryChildren(r.rest(), format); !st) return st.error();
    if (format.codec == fourCharCode("mp4a") && format.configurationType == fourCharCode("esds")) {
        if (const uint32_t channels = aacChannelCount(format.configuration); channels > 0)
            format.channelCount = channels;
    }
    return format;
}

Status parseStsd(const Box& box, detail::TrackData& track) {
    ByteReader r(box.payload);
    readFullBox(r);
    const uint32_t count = r.u32();
    if (!r.ok()) return truncatedBox(box.type);
    auto entries = parseBoxes(r.rest());
    if (!entries) return entries.error();
    const size_t used = std::min<size_t>(count, entries->size());
    for (size_t i = 0; i < used; ++i) {
        auto format = parseSampleEntry((*entries)[i], track.mediaType);
        if (!format) return format.error();
        // A configuration no decoder takes still describes the track (probe reports it).
        if (track.mediaType == MediaType::audio && track.descriptions) {
            if (auto st = checkSoundConfiguration(*format); !st) track.descriptions = st;
        }
        track.formats.push_back(std::make_shared<const FormatDescription>(std::move(*format)));
    }
    return {};
}

// The sample tables of one track, each still in its stored form.
struct SampleTables {
    const Box* stsz = nullptr;
    const Box* stz2 = nullptr;
    const Box* stco = nullptr;
    const Box* co64 = nullptr;
    const Box* stsc = nullptr;
    const Box* stts = nullptr;
    const Box* ctts = nullptr;
    const Box* stss = nullptr;
    const Box* sdtp = nullptr;
    std::vector<const Box*> sgpd;
    std::vector<const Box*> sbgp;
};

Result<std::vector<uint32_t>> readSizes(const SampleTables& t, const detail::MovieFile& file) {
    std::vector<uint32_t> sizes;
    if (t.stsz) {
        ByteReader r(t.stsz->payload);
        readFullBox(r);
        const uint32_t uniform = r.u32();
        const uint32_t count = r.u32();
        if (!r.ok()) return truncatedBox(t.stsz->type);
        if (uniform != 0) {
            // Samples of one size have no table; the file must still be able to hold them all.
            if (!file.claimSamples(count, uniform)) return damagedMovie(kTableSamplesExceedTheFile);
            sizes.assign(count, uniform);
        } else {
            if (!r.hasEntries(count, 4)) return truncatedBox(t.stsz->type);
            sizes.reserve(count);
            for (uint32_t i = 0; i < count; ++i) sizes.push_back(r.u32());
        }
    } else if (t.stz2) {
        ByteReader r(t.stz2->payload);
        readFullBox(r);
        r.skip(3);
        const uint8_t fieldSize = r.u8();
        const uint32_t count = r.u32();
        if (!r.ok()) return truncatedBox(t.stz2->type);
        if (fieldSize != 4 && fieldSize != 8 && fieldSize != 16)
            return damagedMovie("the compact sample sizes are invalid");
        if (uint64_t(count) * fieldSize > uint64_t(r.remaining()) * 8) return truncatedBox(t.stz2->type);
        sizes.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            if (fieldSize == 16) {
                sizes.push_back(r.u16());
            } else if (fieldSize == 8) {
                sizes.push_back(r.u8());
            } else {
                const uint8_t pair = r.rest().empty() ? 0 : r.rest()[0];
                if (i % 2 == 0) {
                    sizes.push_back(pair >> 4);
                } else {
                    sizes.push_back(pair & 0x0F);
                    r.skip(1);
                }
            }
        }
    }
    return sizes;
}

Result<std::vector<uint64_t>> readChunkOffsets(const SampleTables& t) {
    std::vector<uint64_t> offsets;
    const Box* box = t.stco ? t.stco : t.co64;
    if (!box) return offsets;
    const size_t width = t.stco ? 4 : 8;
    ByteReader r(box->payload);
    readFullBox(r);
    const uint32_t count = r.u32();
    if (!r.ok() || !r.hasEntries(count, width)) return truncatedBox(box->type);
    offsets.reserve(count);
    for (uint32_t i = 0; i < count; ++i) offsets.push_back(width == 4 ? r.u32() : r.u64());
    return offsets;
}

// Places every sample in its chunk: offsets and sample-description indices.
Status placeSamples(const SampleTables& t, const std::vector<uint64_t>& chunks,
                    const detail::TrackData& track) {
    auto& samples = track.samples;
    if (samples.empty()) return {};
    if (!t.stsc) return damagedMovie("a track has samples but no sample-to-chunk table");
    ByteReader r(t.stsc->payload);
    readFullBox(r);
    const uint32_t count = r.u32();
    if (!r.ok() || !r.hasEntries(count, 12)) return truncatedBox(t.stsc->type);
    struct Run {
        uint32_t firstChunk, samplesPerChunk, description;
    };
    std::vector<Run> runs;
    runs.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        Run run{r.u32(), r.u32(), r.u32()};
        if (run.firstChunk == 0 || (!runs.empty() && run.firstChunk <= runs.back().firstChunk)) {
            return damagedMovie("the sample-to-chunk table is out of order");
        }
        runs.push_back(run);
    }
    size_t next = 0;
    for (size_t i = 0; i < runs.size() && next < samples.size(); ++i) {
        const uint64_t lastChunk = i + 1 < runs.size() ? uint64_t(runs[i + 1].firstChunk) - 1 : chunks.size();
        if (runs[i].description == 0 || runs[i].description > track.formats.size()) {
            return damagedMovie("a sample refers to a missing sample description");
        }
        for (uint64_t chunk = runs[i].firstChunk; chunk <= lastChunk && next < samples.size(); ++chunk) {
            if (chunk > chunks.size())
                return damagedMovie("the sample-to-chunk table refers to a missing chunk");
            uint64_t offset = chunks[chunk - 1];
            for (uint32_t k = 0; k < runs[i].samplesPerChunk && next < samples.size(); ++k) {
                samples[next].offset = offset;
                samples[next].descriptionIndex = runs[i].description - 1;
                offset += samples[next].size;
                ++next;
            }
        }
    }
    if (next < samples.size())
        return damagedMovie("the chunks hold fewer samples than the sample size table lists");
    return {};
}

Status readTimes(const SampleTables& t, const detail::TrackData& track) {
    auto& samples = track.samples;
    if (samples.empty()) return {};
    if (!t.stts) return damagedMovie("a track has samples but no time-to-sample table");
    {
        ByteReader r(t.stts->payload);
        readFullBox(r);
        const uint32_t count = r.u32();
        if (!r.ok() || !r.hasEntries(count, 8)) return truncatedBox(t.stts->type);
        size_t next = 0;
        int64_t time = 0;
        for (uint32_t i = 0; i < count && next < samples.size(); ++i) {
            const uint32_t run = r.u32(), delta = r.u32();
            for (uint32_t k = 0; k < run && next < samples.size(); ++k, ++next) {
                samples[next].decodeTime = time;
                samples[next].duration = delta;
                if (__builtin_add_overflow(time, int64_t(delta), &time)) return detail::sampleTimesOverflow();
            }
        }
        if (next < samples.size())
            return damagedMovie("the time-to-sample table covers fewer samples than the track has");
    }
    for (auto& s : samples) s.presentationTime = s.decodeTime;
    if (t.ctts) {
        ByteReader r(t.ctts->payload);
        readFullBox(r);
        const uint32_t count = r.u32();
        if (!r.ok() || !r.hasEntries(count, 8)) return truncatedBox(t.ctts->type);
        size_t next = 0;
        for (uint32_t i = 0; i < count && next < samples.size(); ++i) {
            const uint32_t run = r.u32();
            // Version 0 offsets are unsigned by the letter of the format, but writers store negative
            // offsets in them too; reading both versions as signed serves both.
            const int32_t offset = r.s32();
            for (uint32_t k = 0; k < run && next < samples.size(); ++k, ++next) {
                if (__builtin_add_overflow(samples[next].decodeTime, int64_t(offset),
                                           &samples[next].presentationTime)) {
                    return detail::sampleTimesOverflow();
                }
            }
        }
    }
    return {};
}

Status readSyncAndDependencies(const SampleTables& t, const detail::TrackData& track) {
    auto& samples = track.samples;
    if (t.stss) {
        ByteReader r(t.stss->payload);
        readFullBox(r);
        const uint32_t count = r.u32();
        if (!r.ok() || !r.hasEntries(count, 4)) return truncatedBox(t.stss->type);
        for (auto& s : samples) s.sync = false;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t number = r.u32();
            if (number >= 1 && number <= samples.size()) samples[number - 1].sync = true;
        }
    }
    if (t.sdtp) {
        ByteReader r(t.sdtp->payload);
        readFullBox(r);
        for (size_t i = 0; i < samples.size() && r.remaining() > 0; ++i) {
            const uint8_t flags = r.u8();
            samples[i].droppable =
                ((flags >> 2) & 3) == 2;  // sample_is_depended_on == 2: no one refers to it
        }
    }
    return {};
}

// The 'roll' sample group: how many earlier samples a decoder needs before a sample decodes right.
Status readRollGroups(const SampleTables& t, const detail::TrackData& track) {
    const uint32_t roll = fourCharCode("roll");
    std::vector<int32_t> distances;
    bool haveDescriptions = false;
    for (const Box* box : t.sgpd) {
        ByteReader r(box->payload);
        const FullBox full = readFullBox(r);
        if (r.u32() != roll) continue;
        uint32_t defaultLength = 0;
        if (full.version == 1) defaultLength = r.u32();
        if (full.version >= 2) r.skip(4);
        const uint32_t count = r.u32();
        if (!r.ok() || !r.hasEntries(count, 2)) return truncatedBox(box->type);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t length = 2;
            if (full.version == 1) length = defaultLength ? defaultLength : r.u32();
            if (length < 2) return damagedMovie("a roll group entry is too short");
            const auto entry = r.bytes(length);
            if (!r.ok()) return truncatedBox(box->type);
            distances.push_back(int16_t(uint16_t(entry[0] << 8 | entry[1])));
        }
        haveDescriptions = true;
        break;
    }
    if (!haveDescriptions) return {};
    for (const Box* box : t.sbgp) {
        ByteReader r(box->payload);
        const FullBox full = readFullBox(r);
        if (r.u32() != roll) continue;
        if (full.version == 1) r.skip(4);
        const uint32_t count = r.u32();
        if (!r.ok() || !r.hasEntries(count, 8)) return truncatedBox(box->type);
        size_t next = 0;
        for (uint32_t i = 0; i < count && next < track.samples.size(); ++i) {
            const uint32_t run = r.u32(), index = r.u32();
            // Audio writers record priming as a negative distance and video writers a gradual
            // refresh as a positive one; either way its size is the count of samples needed.
            int32_t required = 0;
            if (index >= 1 && index <= distances.size()) required = std::abs(distances[index - 1]);
            for (uint32_t k = 0; k < run && next < track.samples.size(); ++k) {
                track.samples[next++].refreshCount = required;
            }
        }
        break;
    }
    return {};
}

// Fills the lazily expanded (mutable) members of the track.
Status expandSampleTables(std::span<const uint8_t> stbl, const detail::TrackData& track) {
    auto children = parseBoxes(stbl);
    if (!children) return children.error();
    SampleTables t;
    for (const Box& child : *children) {
        const uint32_t type = child.type;
        if (type == fourCharCode("stsz")) {
            t.stsz = &child;
        } else if (type == fourCharCode("stz2")) {
            t.stz2 = &child;
        } else if (type == fourCharCode("stco")) {
            t.stco = &child;
        } else if (type == fourCharCode("co64")) {
            t.co64 = &child;
        } else if (type == fourCharCode("stsc")) {
            t.stsc = &child;
        } else if (type == fourCharCode("stts")) {
            t.stts = &child;
        } else if (type == fourCharCode("ctts")) {
            t.ctts = &child;
        } else if (type == fourCharCode("stss")) {
            t.stss = &child;
        } else if (type == fourCharCode("sdtp")) {
            t.sdtp = &child;
        } else if (type == fourCharCode("sgpd")) {
            t.sgpd.push_back(&child);
        } else if (type == fourCharCode("sbgp")) {
            t.sbgp.push_back(&child);
        }
    }
    auto sizes = readSizes(t, *track.file);
    if (!sizes) return sizes.error();
    auto chunks = readChunkOffsets(t);
    if (!chunks) return chunks.error();
    if (!sizes->empty() && track.formats.empty())
        return damagedMovie("a track has samples but no sample description");
    track.samples.resize(sizes->size());
    for (size_t i = 0; i < sizes->size(); ++i) track.samples[i].size = (*sizes)[i];
    if (auto st = placeSamples(t, *chunks, track); !st) return st;
    if (auto st = readTimes(t, track); !st) return st;
    if (auto st = readSyncAndDependencies(t, track); !st) return st;
    if (auto st = readRollGroups(t, track); !st) return st;
    track.samples.insert(track.samples.end(), track.fragmentSamples.begin(), track.fragmentSamples.end());

    auto& order = track.presentationOrder;
    order.resize(track.samples.size());
    std::iota(order.begin(), order.end(), int64_t(0));
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
        return track.samples[size_t(a)].presentationTime < track.samples[size_t(b)].presentationTime;
    });
    for (size_t rank = 0; rank < order.size(); ++rank)
        track.samples[size_t(order[rank])].presentationRank = int64_t(rank);
    return {};
}

Status parseElst(const Box& box, int32_t movieTimeScale, bool fragmented, detail::TrackData& track) {
    ByteReader r(box.payload);
    const FullBox full = readFullBox(r);
    const uint32_t count = r.u32();
    const size_t entrySize = full.version == 1 ? 20 : 12;
    if (!r.ok() || !r.hasEntries(count, entrySize)) return truncatedBox(box.type);
    // A list of a million edits would otherwise pass through twice its size as it grows.
    track.segments.reserve(track.segments.size() + count);
    int64_t targetStart = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t duration;
        int64_t mediaTime;
        bool allOnes;
        if (full.version == 1) {
            duration = r.u64();
            mediaTime = r.s64();
            allOnes = duration == std::numeric_limits<uint64_t>::max();
        } else {
            duration = r.u32();
            mediaTime = r.s32();
            allOnes = duration == std::numeric_limits<uint32_t>::max();
        }
        const int16_t rateInteger = int16_t(r.u16());
        r.skip(2);
        // A fragmented movie's length is not known when its edit list is written: an edit stored
        // without a length, or with all ones for one, shows the rest of its media, however long the
        // fragments make it (completed once they are read).
        const bool openEnded = mediaTime != -1 && (duration == 0 || (fragmented && allOnes));
        if (openEnded) duration = 0;
        if (duration > uint64_t(std::numeric_limits<int64_t>::max())) return damagedMovie(kEditTooLong);
        EditSegment segment;
        const MediaTime targetDuration = MediaTime::make(int64_t(duration), movieTimeScale);
        if (mediaTime == -1) {
            segment.isEmpty = true;
            segment.timeMapping.source = MediaTimeRange{MediaTime::invalid(), targetDuration};
        } else {
            if (mediaTime < 0) return damagedMovie(kEditBeforeMedia);
            MediaTime sourceDuration = targetDuration.convertScale(track.timeScale);
            if (openEnded) {
                track.openEndedEdit = track.segments.size();
                sourceDuration =
                    MediaTime::make(std::max<int64_t>(0, track.mediaDuration - mediaTime), track.timeScale);
            }
            if (rateInteger == 0) sourceDuration = MediaTime::make(0, track.timeScale);
            // An edit whose media cannot be placed on the media's clock is damaged timing, not an
            // edit of no length.
            int64_t sourceEnd = 0;
            if (!sourceDuration.isNumeric() ||
                __builtin_add_overflow(mediaTime, sourceDuration.value, &sourceEnd))
                return detail::editListOverflows();
            // An edit shows its media at the media's own pace, so its media lasts exactly as long as
            // the edit. Carried to the media's clock that length would be rounded to a tick, and a
            // time mapped through the edit would drift by that tick along it: 4.067 s of media at
            // 15360 ticks a second move a picture's start by 2 us at 1 s, across the time asked for.
            if (!openEnded && rateInteger != 0) sourceDuration = targetDuration;
            segment.timeMapping.source =
                MediaTimeRange{MediaTime::make(mediaTime, track.timeScale), sourceDuration};
        }
        segment.timeMapping.target =
            MediaTimeRange{MediaTime::make(targetStart, movieTimeScale), targetDuration};
        if (__builtin_add_overflow(targetStart, int64_t(duration), &targetStart))
            return detail::editListOverflows();
        track.segments.push_back(segment);
    }
    return {};
}

Result<std::shared_ptr<detail::TrackData>> parseTrak(
    const Box& trak, const std::shared_ptr<const detail::MovieFile>& file,
    const std::shared_ptr<const std::vector<uint8_t>>& movieHeader, int32_t movieTimeScale, bool fragmented) {
    auto track = std::make_shared<detail::TrackData>();
    track->file = file;
    track->movieHeader = movieHeader;
    auto children = childrenOf(trak);
    if (!children) return children.error();
    const Box* tkhd = findBox(*children, fourCharCode("tkhd"));
    const Box* mdia = findBox(*children, fourCharCode("mdia"));
    if (!tkhd || !mdia) return damagedMovie("a track lacks its header or media");
    if (auto st = parseTkhd(*tkhd, movieTimeScale, *track); !st) return st.error();

    auto media = childrenOf(*mdia);
    if (!media) return media.error();
    const Box* mdhd = findBox(*media, fourCharCode("mdhd"));
    const Box* hdlr = findBox(*media, fourCharCode("hdlr"));
    const Box* minf = findBox(*media, fourCharCode("minf"));
    if (!mdhd || !hdlr) return damagedMovie("a track lacks its media header or handler");
    if (auto st = parseMdhd(*mdhd, *track); !st) return st.error();
    if (auto st = parseHdlr(*hdlr, *track); !st) return st.error();
    if (minf) {
        auto info = childrenOf(*minf);
        if (!info) return info.error();
        if (const Box* stbl = findBox(*info, fourCharCode("stbl"))) {
            track->sampleTable = stbl->payload;
            auto tables = parseBoxes(stbl->payload);
            if (!tables) return tables.error();
            if (const Box* stsd = findBox(*tables, fourCharCode("stsd"))) {
                // Damaged descriptions refuse the track to those who read it, not the movie.
                if (auto st = parseStsd(*stsd, *track); !st) track->descriptions = st;
            }
        }
    }

    if (const Box* edts = findBox(*children, fourCharCode("edts"))) {
        auto edits = childrenOf(*edts);
        if (!edits) return edits.error();
        if (const Box* elst = findBox(*edits, fourCharCode("elst"))) {
            if (auto st = parseElst(*elst, movieTimeScale, fragmented, *track); !st) return st.error();
        }
    }
    if (track->segments.empty()) {
        track->implicitEdit = true;
        const MediaTimeRange whole{MediaTime::make(0, track->timeScale),
                                   MediaTime::make(track->mediaDuration, track->timeScale)};
        track->segments.push_back(EditSegment{TimeMapping{whole, whole}, false});
    }
    return track;
}

// The movie's 'mdta' metadata: a 'meta' box with a 'keys' box naming the keys and an 'ilst' box
// whose items are numbered by key (from 1) and hold 'data' boxes. Only text values are kept; an
// item that does not parse is skipped, since metadata never decides whether a movie plays.
std::vector<std::pair<std::string, std::string>> parseMetadataKeys(const Box& meta) {
    std::vector<std::pair<std::string, std::string>> found;
    // The box is a full box in some writers' files and a plain one in others.
    auto children = parseBoxes(meta.payload);
    if (!children || !findBox(*children, fourCharCode("keys"))) {
        if (meta.payload.size() < 4) return found;
        children = parseBoxes(meta.payload.subspan(4));
        if (!children) return found;
    }
    const Box* keys = findBox(*children, fourCharCode("keys"));
    const Box* ilst = findBox(*children, fourCharCode("ilst"));
    if (!keys || !ilst) return found;
    std::vector<std::optional<std::string>> names;
    ByteReader r(keys->payload);
    readFullBox(r);
    const uint32_t count = r.u32();
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
        const uint32_t size = r.u32();
        const uint32_t space = r.u32();
        if (!r.ok() || size < 8) break;
        const auto bytes = r.bytes(size - 8);
        if (!r.ok()) break;
        if (space == fourCharCode("mdta"))
            names.emplace_back(std::string(bytes.begin(), bytes.end()));
        else
            names.emplace_back();
    }
    auto items = parseBoxes(ilst->payload);
    if (!items) return found;
    for (const Box& item : *items) {
        if (item.type == 0 || item.type > names.size() || !names[item.type - 1]) continue;
        auto parts = parseBoxes(item.payload);
        if (!parts) continue;
        const Box* data = findBox(*parts, fourCharCode("data"));
        if (!data) continue;
        ByteReader d(data->payload);
        const uint32_t type = d.u32();
        d.u32();                             // locale
        if (!d.ok() || type != 1) continue;  // 1: UTF-8 text
        const auto rest = d.rest();
        found.emplace_back(*names[item.type - 1], std::string(rest.begin(), rest.end()));
    }
    return found;
}

// Whether a file may be a movie by its first box (a file too short to hold one is told by the
// scan): its type is text, and it is a box a movie begins with or one that fits the file. Another
// kind of file (Matroska, a picture, text) is so refused as what it is, not as a damaged movie.
bool beginsLikeMovie(int fd, uint64_t fileSize) {
    uint8_t head[16];
    if (fileSize < 8 || !preadFully(fd, head, 8, 0)) return true;
    ByteReader r({head, 8});
    uint64_t size = r.u32();
    const uint32_t type = r.u32();
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = uint8_t(type >> shift);
        if (byte < 0x20 || byte > 0x7E) return false;
    }
    if (foundation::isTopLevelMovieBox(type)) return true;
    uint64_t headerSize = 8;
    if (size == 1) {
        if (fileSize < 16 || !preadFully(fd, head + 8, 8, 8)) return false;
        ByteReader large({head + 8, 8});
        size = large.u64();
        headerSize = 16;
    } else if (size == 0) {
        size = fileSize;
    }
    return size >= headerSize && size <= fileSize;
}

}  // namespace

const Status& detail::TrackData::ensureSamples() const {
    std::call_once(expandOnce, [this] {
        if (!descriptions) {
            expanded = descriptions;
            return;
        }
        if (sampleTable.empty() && fragmentSamples.empty()) return;
        expanded = expandSampleTables(sampleTable, *this);
        if (!expanded) {
            samples.clear();
            presentationOrder.clear();
        }
    });
    return expanded;
}

Result<MovieReader> MovieReader::open(const std::filesystem::path& path) {
    auto file = std::make_shared<detail::MovieFile>();
    // Only a regular file, checked without blocking: a FIFO or a device would hold the open.
    auto opened = foundation::openRegularFile(path, "movie file", foundation::FileNaming::fileName);
    if (!opened) return opened.error();
    file->fd = std::move(*opened);
    struct stat info {};
    if (::fstat(file->fd.get(), &info) != 0) {
        return Error{"The movie file \"" + path.filename().string() +
                     "\" could not be examined: " + std::strerror(errno) + "."};
    }
    file->size = uint64_t(info.st_size);

    if (!beginsLikeMovie(file->fd.get(), file->size))
        return Error{"The file \"" + path.filename().string() +
                     "\" is not a movie: it does not begin with a movie's box."};
    auto top = scanTopLevelBoxes(file->fd.get(), file->size, fourCharCode("moov"));
    if (!top) return top.error();
    const BoxHeader* moovHeader = nullptr;
    for (const BoxHeader& header : *top) {
        if (header.type == fourCharCode("moov")) {
            moovHeader = &header;
            break;
        }
    }
    if (!moovHeader)
        return Error{"The file \"" + path.filename().string() + "\" is not a movie: it has no movie header."};
    auto moovBytes = readBox(file->fd.get(), *moovHeader);
    if (!moovBytes) return moovBytes.error();
    const auto movieHeader = std::make_shared<const std::vector<uint8_t>>(std::move(*moovBytes));
    auto moov = parseBoxes(std::span<const uint8_t>(*movieHeader).subspan(size_t(moovHeader->headerSize)));
    if (!moov) return moov.error();
    if (findBox(*moov, fourCharCode("cmov")))
        return Error{"The movie file uses a compressed movie header, which is not supported."};
    const Box* mvhd = findBox(*moov, fourCharCode("mvhd"));
    if (!mvhd) return damagedMovie("the movie header is missing");
    auto header = parseMvhd(*mvhd);
    if (!header) return header.error();
    if (header->duration > uint64_t(std::numeric_limits<int64_t>::max()))
        return damagedMovie("the movie is too long");

    MovieReader reader;
    reader.timeScale_ = int32_t(header->timeScale);
    reader.duration_ = MediaTime::make(int64_t(header->duration), reader.timeScale_);
    // The keys sit in the movie's 'meta' box, or in one inside its user data.
    if (const Box* meta = findBox(*moov, fourCharCode("meta"))) reader.metadata_ = parseMetadataKeys(*meta);
    if (const Box* udta = findBox(*moov, fourCharCode("udta")); udta && reader.metadata_.empty()) {
        if (auto inside = parseBoxes(udta->payload)) {
            if (const Box* meta = findBox(*inside, fourCharCode("meta")))
                reader.metadata_ = parseMetadataKeys(*meta);
        }
    }
    std::shared_ptr<const detail::MovieFile> shared = std::move(file);
    // A movie written in fragments announces them in its header; their samples follow it.
    const Box* mvex = findBox(*moov, fourCharCode("mvex"));
    reader.fragmented_ = mvex != nullptr;
    std::vector<std::shared_ptr<detail::TrackData>> tracks;
    for (const Box& box : *moov) {
        if (box.type != fourCharCode("trak")) continue;
        auto track = parseTrak(box, shared, movieHeader, reader.timeScale_, reader.fragmented_);
        if (!track) return track.error();
        tracks.push_back(std::move(*track));
    }
    reader.statedDuration_ =
        statedLength(header->duration, header->version == 1 ? UINT64_MAX : UINT32_MAX, reader.timeScale_);
    if (mvex) {
        if (const MediaTime whole = fragmentedLength(*mvex, reader.timeScale_);
            whole.isNumeric() && (!reader.statedDuration_.isNumeric() || whole > reader.statedDuration_))
            reader.statedDuration_ = whole;
        auto all = scanTopLevelBoxes(shared->fd.get(), shared->size);
        if (!all) return all.error();
        if (auto st = detail::readMovieFragments(*shared, *all, mvex->payload, tracks); !st)
            return st.error();
    }
    for (auto& track : tracks) {
        // A damaged video sample table fails here, where the caller expects errors.
        if (track->mediaType == MediaType::video) {
            if (const auto& st = track->ensureSamples(); !st) return st.error();
        }
        reader.tracks_.push_back(Track(std::move(track)));
    }
    // A movie lasts as long as its tracks, to the tick of the track that ends last (an edit completed
    // from the fragments is on the media's clock, finer than the movie's), where its header leaves
    // the duration open, and wherever it is fragmented: the header of a fragmented movie is written
    // with the samples it holds itself, if any, and states nothing of the fragments after it.
    if (reader.duration_.value == 0 || reader.fragmented_) {
        for (const Track& track : reader.tracks_) {
            const MediaTime end = track.timeRange().end();
            if (end.isNumeric() && end > reader.duration_) reader.duration_ = end;
        }
    }
    reader.file_ = std::move(shared);
    return reader;
}

bool detail::MovieFile::claimSamples(uint64_t count, uint32_t sampleSize) const {
    constexpr uint64_t kLeastSampleBytes = 1;
    const uint64_t each = std::max<uint64_t>(sampleSize, kLeastSampleBytes);
    if (count > size / each) return false;
    const uint64_t bytes = count * each;
    uint64_t taken = claimed_.load();
    do {
        if (bytes > size - taken) return false;
    } while (!claimed_.compare_exchange_weak(taken, taken + bytes));
    return true;
}

Error detail::editListOverflows() {
    return damagedMovie(kEditListOverflows);
}

Error detail::sampleTimesOverflow() {
    return damagedMovie(kSampleTimesOverflow);
}

Error detail::fragmentSamplesExceedTheFile() {
    return damagedMovie(kFragmentSamplesExceedTheFile);
}

bool isRefusedByEveryReader(const Error& error) {
    for (const char* damage : {kEditTooLong, kEditListOverflows, kEditBeforeMedia, kSampleTimesOverflow,
                               kTableSamplesExceedTheFile, kFragmentSamplesExceedTheFile})
        if (error.message == damagedMovie(damage).message) return true;
    return false;
}

std::vector<Track> MovieReader::tracks(MediaType type) const {
    std::vector<Track> out;
    for (const Track& track : tracks_) {
        if (track.mediaType() == type) out.push_back(track);
    }
    return out;
}

std::optional<std::string> MovieReader::metadataValue(const std::string& key) const {
    for (const auto& [name, value] : metadata_)
        if (name == key) return value;
    return std::nullopt;
}

}  // namespace kiv::media
