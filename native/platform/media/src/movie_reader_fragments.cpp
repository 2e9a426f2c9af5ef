// Movie fragments: a movie written in pieces keeps an (often empty) sample table in its header and
// the rest of its samples in 'moof' boxes, each followed by the 'mdat' holding their bytes.
#include <algorithm>
#include <limits>

#include "kiv/foundation/fourcc.hpp"
#include "movie_data.hpp"

namespace kiv::media::detail {
using foundation::fourCharCode;
using foundation::MediaTime;
using foundation::MediaTimeRange;
using foundation::Status;

namespace {

// 'tfhd' flags.
constexpr uint32_t kBaseDataOffset = 0x1;
constexpr uint32_t kDescriptionIndex = 0x2;
constexpr uint32_t kDefaultDuration = 0x8;
constexpr uint32_t kDefaultSize = 0x10;
constexpr uint32_t kDefaultFlags = 0x20;
constexpr uint32_t kDefaultBaseIsMoof = 0x20000;
// 'trun' flags.
constexpr uint32_t kDataOffset = 0x1;
constexpr uint32_t kFirstSampleFlags = 0x4;
constexpr uint32_t kSampleDuration = 0x100;
constexpr uint32_t kSampleSize = 0x200;
constexpr uint32_t kSampleFlags = 0x400;
constexpr uint32_t kCompositionOffset = 0x800;
// Sample flags.
constexpr uint32_t kNonSync = 0x10000;

Status cutOff(uint32_t type) {
    return damagedMovie("the box " + boxName(type) + " is cut off");
}

Status readTrex(const Box& box, const std::vector<std::shared_ptr<TrackData>>& tracks) {
    ByteReader r(box.payload);
    r.skip(4);
    const uint32_t trackID = r.u32();
    FragmentDefaults defaults;
    defaults.descriptionIndex = r.u32();
    defaults.duration = r.u32();
    defaults.size = r.u32();
    defaults.flags = r.u32();
    if (!r.ok()) return cutOff(box.type);
    for (const auto& track : tracks) {
        if (track->trackID == trackID) track->fragmentDefaults = defaults;
    }
    return {};
}

struct TrackState {
    int64_t nextDecodeTime = 0;  // where a fragment without 'tfdt' continues
};

class FragmentReader {
  public:
    FragmentReader(const MovieFile& file, const std::vector<std::shared_ptr<TrackData>>& tracks)
        : file_(file), tracks_(tracks), states_(tracks.size()) {
        for (size_t i = 0; i < tracks.size(); ++i) states_[i].nextDecodeTime = tracks[i]->mediaDuration;
    }

    Status readMoof(std::span<const uint8_t> payload, uint64_t moofOffset) {
        auto children = parseBoxes(payload);
        if (!children) return children.error();
        // Without an explicit base, the first track fragment's data starts at the 'moof' and each
        // later one's where the one before ended.
        uint64_t previousEnd = moofOffset;
        for (const Box& traf : *children) {
            if (traf.type != fourCharCode("traf")) continue;
            if (auto st = readTraf(traf, moofOffset, previousEnd); !st) return st;
        }
        return {};
    }

  private:
    Status readTraf(const Box& traf, uint64_t moofOffset, uint64_t& previousEnd) {
        auto boxes = parseBoxes(traf.payload);
        if (!boxes) return boxes.error();
        const Box* tfhd = findBox(*boxes, fourCharCode("tfhd"));
        if (!tfhd) return damagedMovie("a track fragment lacks its header");
        ByteReader h(tfhd->payload);
        const uint32_t flags = h.u32() & 0xFFFFFF;
        const uint32_t trackID = h.u32();
        size_t index = tracks_.size();
        for (size_t i = 0; i < tracks_.size(); ++i) {
            if (tracks_[i]->trackID == trackID) index = i;
        }
        if (index == tracks_.size()) return damagedMovie("a movie fragment refers to a missing track");
        TrackData& track = *tracks_[index];
        FragmentDefaults defaults = track.fragmentDefaults;
        uint64_t base = previousEnd;
        if (flags & kDefaultBaseIsMoof) base = moofOffset;
        if (flags & kBaseDataOffset) base = h.u64();
        if (flags & kDescriptionIndex) defaults.descriptionIndex = h.u32();
        if (flags & kDefaultDuration) defaults.duration = h.u32();
        if (flags & kDefaultSize) defaults.size = h.u32();
        if (flags & kDefaultFlags) defaults.flags = h.u32();
        if (!h.ok()) return cutOff(tfhd->type);
        if (defaults.descriptionIndex == 0 || defaults.descriptionIndex > track.formats.size())
            return damagedMovie("a sample refers to a missing sample description");

        int64_t& decodeTime = states_[index].nextDecodeTime;
        if (const Box* tfdt = findBox(*boxes, fourCharCode("tfdt"))) {
            ByteReader t(tfdt->payload);
            const uint8_t version = t.u8();
            t.skip(3);
            const uint64_t start = version == 1 ? t.u64() : t.u32();
            if (!t.ok()) return cutOff(tfdt->type);
            if (start > uint64_t(std::numeric_limits<int64_t>::max()))
                return damagedMovie("a fragment starts too late");
            decodeTime = int64_t(start);
        }

        uint64_t dataEnd = base;
        for (const Box& box : *boxes) {
            if (box.type != fourCharCode("trun")) continue;
            if (auto st = readTrun(box, track, defaults, base, dataEnd, decodeTime); !st) return st;
        }
        previousEnd = dataEnd;
        return {};
    }

    // `dataEnd` is where the data of a run without its own offset starts; it is moved past this run.
    Status readTrun(const Box& box, TrackData& track, const FragmentDefaults& defaults, uint64_t base,
                    uint64_t& dataEnd, int64_t& decodeTime) {
        ByteReader r(box.payload);
        r.skip(1);  // version
        const uint32_t flags = r.u24();
        const uint32_t count = r.u32();
        uint64_t offset = dataEnd;
        if (flags & kDataOffset) {
            const int32_t relative = r.s32();
            if (relative < 0 && uint64_t(-int64_t(relative)) > base)
                return damagedMovie("a fragment's data lies before the file");
            offset = base + uint64_t(int64_t(relative));
        }
        std::optional<uint32_t> firstFlags;
        if (flags & kFirstSampleFlags) firstFlags = r.u32();
        if (!r.ok()) return cutOff(box.type);
        const size_t entrySize =
            4 * size_t(((flags & kSampleDuration) != 0) + ((flags & kSampleSize) != 0) +
                       ((flags & kSampleFlags) != 0) + ((flags & kCompositionOffset) != 0));
        if (entrySize > 0 && !r.hasEntries(count, entrySize)) return cutOff(box.type);
        // Samples that take the default size have no entry to check their count against: with those
        // of every other run and table, they must fit the file.
        if (!(flags & kSampleSize) && !file_.claimSamples(count, defaults.size))
            return fragmentSamplesExceedTheFile();
        auto& samples = track.fragmentSamples;
        // Grown geometrically: a movie of one-sample fragments has as many runs as samples, and
        // making room for exactly one more run each time would copy the whole list every time.
        if (samples.capacity() - samples.size() < count)
            samples.reserve(std::max(samples.size() + count, 2 * samples.capacity()));
        for (uint32_t i = 0; i < count; ++i) {
            SampleEntry s;
            s.duration = (flags & kSampleDuration) ? r.u32() : defaults.duration;
            s.size = (flags & kSampleSize) ? r.u32() : defaults.size;
            uint32_t sampleFlags = (flags & kSampleFlags) ? r.u32() : defaults.flags;
            if (i == 0 && firstFlags) sampleFlags = *firstFlags;
            int64_t compositionOffset = 0;
            if (flags & kCompositionOffset) {
                // Version 0 offsets are unsigned by the letter of the format; writers store
                // negative ones in them too, so both versions are read as signed.
                compositionOffset = r.s32();
            }
            s.offset = offset;
            if (__builtin_add_overflow(offset, uint64_t(s.size), &offset))
                return damagedMovie("a fragment's data overflows");
            s.decodeTime = decodeTime;
            if (__builtin_add_overflow(decodeTime, compositionOffset, &s.presentationTime) ||
                __builtin_add_overflow(decodeTime, int64_t(s.duration), &decodeTime))
                return sampleTimesOverflow();
            s.descriptionIndex = defaults.descriptionIndex - 1;
            s.sync = (sampleFlags & kNonSync) == 0;
            s.droppable = ((sampleFlags >> 22) & 3) == 2;  // sample_is_depended_on == 2
            samples.push_back(s);
        }
        dataEnd = offset;
        return {};
    }

    const MovieFile& file_;
    const std::vector<std::shared_ptr<TrackData>>& tracks_;
    std::vector<TrackState> states_;
};

// Completes an edit stored without a length now that the fragments are read: it shows the rest of
// the media, to the end of its last picture. With reordered pictures that lies past the end of the
// summed sample durations by the reorder delay, and ends the media just as the writer's own decode
// ends it (a sample table's pictures, if any, come before the fragments'). The edit shows the media
// at its own pace, so its length on the track's timeline is that of the media to the tick, on the
// media's clock: rounded to the movie's coarser one it would stretch or squeeze every time it maps.
Status completeOpenEndedEdit(TrackData& track) {
    if (!track.openEndedEdit || *track.openEndedEdit >= track.segments.size()) return {};
    auto& mapping = track.segments[*track.openEndedEdit].timeMapping;
    if (!mapping.source.start.isNumeric()) return {};
    int64_t end = track.mediaDuration;
    for (const SampleEntry& sample : track.fragmentSamples) {
        int64_t shownEnd = 0;
        if (__builtin_add_overflow(sample.presentationTime, int64_t(sample.duration), &shownEnd))
            return sampleTimesOverflow();
        end = std::max(end, shownEnd);
    }
    const int64_t start = mapping.source.start.value;
    const MediaTime rest = MediaTime::make(std::max<int64_t>(0, end - start), track.timeScale);
    mapping.source.duration = rest;
    mapping.target.duration = rest;
    // Later edits move along with it.
    for (size_t i = *track.openEndedEdit + 1; i < track.segments.size(); ++i) {
        auto& target = track.segments[i].timeMapping.target;
        target.start = track.segments[i - 1].timeMapping.target.end();
        if (!target.start.isNumeric() || !target.end().isNumeric()) return editListOverflows();
    }
    return {};
}

}  // namespace

Status readMovieFragments(const MovieFile& file, const std::vector<BoxHeader>& topLevel,
                          std::span<const uint8_t> mvex,
                          const std::vector<std::shared_ptr<TrackData>>& tracks) {
    auto extends = parseBoxes(mvex);
    if (!extends) return extends.error();
    for (const Box& box : *extends) {
        if (box.type != fourCharCode("trex")) continue;
        if (auto st = readTrex(box, tracks); !st) return st;
    }
    FragmentReader reader(file, tracks);
    for (const BoxHeader& header : topLevel) {
        if (header.type != fourCharCode("moof")) continue;
        auto bytes = readBox(file.fd.get(), header);
        if (!bytes) return bytes.error();
        const auto payload = std::span<const uint8_t>(*bytes).subspan(size_t(header.headerSize));
        if (auto st = reader.readMoof(payload, header.offset); !st) return st;
    }
    for (const auto& track : tracks) {
        if (track->fragmentSamples.empty()) continue;
        // The media lasts as long as its samples' durations add up to (in decode order), as a
        // sample table's would.
        int64_t end = track->mediaDuration;
        const SampleEntry& last = track->fragmentSamples.back();
        if (__builtin_add_overflow(last.decodeTime, int64_t(last.duration), &end))
            return sampleTimesOverflow();
        end = std::max(end, track->mediaDuration);
        track->mediaDuration = end;
        if (track->implicitEdit) {
            const MediaTimeRange whole{MediaTime::make(0, track->timeScale),
                                       MediaTime::make(track->mediaDuration, track->timeScale)};
            track->segments[0] = EditSegment{TimeMapping{whole, whole}, false};
        }
        if (auto st = completeOpenEndedEdit(*track); !st) return st;
    }
    return {};
}

}  // namespace kiv::media::detail
