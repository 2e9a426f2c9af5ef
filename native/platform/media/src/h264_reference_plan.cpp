#include "kiv/media/h264_reference_plan.hpp"

#include <algorithm>
#include <limits>

#include "kiv/foundation/fourcc.hpp"
#include "length_prefixed_units.hpp"

namespace kiv::media {
using foundation::fourCharCode;

namespace {

// No slice header of a stream the plan covers is longer (list modifications, weight tables and
// marking operations of 32 references take under 3 KB); a longer one does not parse.
constexpr size_t kLongestSliceHeader = 4096;

// Raw byte sequence payload: the unit's bytes after its header, without emulation prevention, up
// to `limit` bytes.
std::vector<uint8_t> payloadOf(std::span<const uint8_t> unit, size_t limit = SIZE_MAX) {
    std::vector<uint8_t> out;
    out.reserve(std::min(unit.size(), limit));
    int zeros = 0;
    for (size_t i = 1; i < unit.size() && out.size() < limit; ++i) {
        const uint8_t byte = unit[i];
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.push_back(byte);
    }
    return out;
}

class BitReader {
  public:
    explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    bool ok() const { return ok_; }

    uint32_t bit() {
        if (position_ >= bytes_.size() * 8) {
            ok_ = false;
            return 0;
        }
        const uint32_t value = (bytes_[position_ >> 3] >> (7 - (position_ & 7))) & 1;
        ++position_;
        return value;
    }
    uint32_t bits(uint32_t count) {
        uint32_t value = 0;
        for (uint32_t i = 0; i < count; ++i) value = (value << 1) | bit();
        return value;
    }
    // ue(v); values past 2^31 count as damage.
    uint32_t unsignedCode() {
        uint32_t zeros = 0;
        while (ok_ && bit() == 0) {
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        if (!ok_) return 0;
        const uint64_t value = (uint64_t(1) << zeros) - 1 + bits(zeros);
        if (value > uint64_t(std::numeric_limits<int32_t>::max())) ok_ = false;
        return uint32_t(value);
    }
    int32_t signedCode() {
        const uint32_t code = unsignedCode();
        return (code & 1) ? int32_t((code + 1) / 2) : -int32_t(code / 2);
    }
    // An unsigned code at most `maximum`; past it the data counts as damaged.
    uint32_t unsignedCode(uint32_t maximum) {
        const uint32_t value = unsignedCode();
        if (value > maximum) ok_ = false;
        return value;
    }

  private:
    std::span<const uint8_t> bytes_;
    size_t position_ = 0;
    bool ok_ = true;
};

class BitWriter {
  public:
    void bit(uint32_t value) {
        if (count_ % 8 == 0) bytes_.push_back(0);
        if (value) bytes_.back() |= uint8_t(0x80 >> (count_ % 8));
        ++count_;
    }
    void bits(uint32_t value, uint32_t count) {
        for (uint32_t i = count; i > 0; --i) bit((value >> (i - 1)) & 1);
    }
    void unsignedCode(uint32_t value) {
        const uint64_t coded = uint64_t(value) + 1;
        uint32_t length = 0;
        while ((coded >> length) > 1) ++length;
        bits(0, length);
        for (uint32_t i = length + 1; i > 0; --i) bit(uint32_t(coded >> (i - 1)) & 1);
    }
    void signedCode(int32_t value) {
        unsignedCode(value > 0 ? uint32_t(value) * 2 - 1 : uint32_t(-int64_t(value)) * 2);
    }
    // rbsp_trailing_bits
    std::vector<uint8_t> finish() {
        bit(1);
        while (count_ % 8 != 0) bit(0);
        return std::move(bytes_);
    }

  private:
    std::vector<uint8_t> bytes_;
    size_t count_ = 0;
};

// A length-prefixed unit: its header byte, then its payload with emulation prevention.
void appendUnit(std::vector<uint8_t>& sample, size_t lengthSize, uint8_t header,
                const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> unit{header};
    int zeros = 0;
    for (uint8_t byte : payload) {
        if (zeros >= 2 && byte <= 3) {
            unit.push_back(3);
            zeros = 0;
        }
        unit.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    for (size_t i = lengthSize; i > 0; --i) sample.push_back(uint8_t(unit.size() >> (8 * (i - 1))));
    sample.insert(sample.end(), unit.begin(), unit.end());
}

bool hasChromaFormat(uint32_t profile) {
    switch (profile) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
            return true;
        default:
            return false;
    }
}

void skipScalingList(BitReader& r, int size) {
    int32_t last = 8;
    int32_t next = 8;
    for (int i = 0; i < size && r.ok(); ++i) {
        if (next != 0) next = (last + r.signedCode() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

std::optional<H264Stream::SequenceParameters> parseSequence(std::span<const uint8_t> unit) {
    const std::vector<uint8_t> payload = payloadOf(unit);
    BitReader r(payload);
    H264Stream::SequenceParameters s;
    const uint32_t profile = r.bits(8);
    r.bits(16);  // constraint flags, level
    s.id = r.unsignedCode(31);
    if (hasChromaFormat(profile)) {
        const uint32_t chroma = r.unsignedCode(3);
        bool separatePlanes = false;
        if (chroma == 3) separatePlanes = r.bit();
        if (separatePlanes) return std::nullopt;
        s.chromaArrayType = chroma;
        r.unsignedCode(14);  // bit depths
        r.unsignedCode(14);
        r.bit();
        if (r.bit()) {
            for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i)
                if (r.bit()) skipScalingList(r, i < 6 ? 16 : 64);
        }
    }
    s.log2MaxFrameNumber = r.unsignedCode(12) + 4;
    s.orderCountType = r.unsignedCode(2);
    if (s.orderCountType == 0) {
        s.log2MaxOrderCountLsb = r.unsignedCode(12) + 4;
    } else if (s.orderCountType == 1) {
        s.deltaOrderAlwaysZero = r.bit();
        r.signedCode();
        r.signedCode();
        const uint32_t cycle = r.unsignedCode(255);
        for (uint32_t i = 0; i < cycle && r.ok(); ++i) r.signedCode();
    }
    s.maximumReferenceFrames = r.unsignedCode(16);
    s.gapsAllowed = r.bit();
    s.widthInMacroblocks = r.unsignedCode(1024) + 1;
    s.heightInMacroblocks = r.unsignedCode(1024) + 1;
    const bool frameMacroblocksOnly = r.bit();
    if (!r.ok() || !frameMacroblocksOnly) return std::nullopt;
    return s;
}

std::optional<H264Stream::PictureParameters> parsePictureParameters(std::span<const uint8_t> unit) {
    const std::vector<uint8_t> payload = payloadOf(unit);
    BitReader r(payload);
    H264Stream::PictureParameters p;
    p.id = r.unsignedCode(255);
    p.sequence = r.unsignedCode(31);
    r.bit();  // entropy_coding_mode_flag
    p.bottomFieldOrderPresent = r.bit();
    if (r.unsignedCode(7) != 0) return std::nullopt;  // slice groups
    p.defaultReferenceCount[0] = r.unsignedCode(31) + 1;
    p.defaultReferenceCount[1] = r.unsignedCode(31) + 1;
    p.weightedPrediction = r.bit();
    p.weightedBipredictionIdc = r.bits(2);
    r.signedCode();
    r.signedCode();
    r.signedCode();
    p.deblockingControlPresent = r.bit();
    r.bit();
    p.redundantCountPresent = r.bit();
    if (!r.ok()) return std::nullopt;
    return p;
}

bool isSlice(uint32_t type) {
    return type == 1 || type == 5;
}

}  // namespace

std::optional<H264Stream> H264Stream::fromFormat(const FormatDescription& format) {
    if (format.codec != fourCharCode("avc1")) return std::nullopt;
    const auto& record = format.configuration;
    if (record.size() < 7 || record[0] != 1) return std::nullopt;
    H264Stream stream;
    const auto lengthSize = detail::unitLengthSize(record, 4);
    if (!lengthSize) return std::nullopt;
    stream.lengthSize_ = *lengthSize;
    size_t at = 5;
    auto units = [&](size_t count, auto add) {
        for (size_t i = 0; i < count; ++i) {
            if (record.size() - at < 2) return false;
            const size_t length = (size_t(record[at]) << 8) | record[at + 1];
            at += 2;
            if (length == 0 || record.size() - at < length) return false;
            if (!add(std::span<const uint8_t>(record).subspan(at, length))) return false;
            at += length;
        }
        return true;
    };
    const bool sequencesRead = units(record[at++] & 0x1F, [&](std::span<const uint8_t> unit) {
        if ((unit[0] & 0x1F) != 7) return false;
        auto parsed = parseSequence(unit);
        if (parsed) stream.sequences_.push_back(*parsed);
        return true;  // a set the plan cannot use leaves its pictures unplanned
    });
    if (!sequencesRead || at >= record.size()) return std::nullopt;
    const bool picturesRead = units(record[at++], [&](std::span<const uint8_t> unit) {
        if ((unit[0] & 0x1F) != 8) return false;
        auto parsed = parsePictureParameters(unit);
        if (parsed) stream.pictures_.push_back(*parsed);
        return true;
    });
    if (!picturesRead || stream.pictures_.empty()) return std::nullopt;
    // Stand-ins bring a picture parameter set of their own, under an identifier the stream's
    // record leaves free. Streams that send parameter sets in their samples are not planned.
    uint32_t free = 0;
    while (free < 256 && std::any_of(stream.pictures_.begin(), stream.pictures_.end(),
                                     [&](const PictureParameters& p) { return p.id == free; }))
        ++free;
    if (free == 256) return std::nullopt;
    stream.standInParameterSet_ = free;
    return stream;
}

const H264Stream::PictureParameters* H264Stream::pictureParameters(uint32_t id) const {
    for (const auto& p : pictures_)
        if (p.id == id) return &p;
    return nullptr;
}

const H264Stream::SequenceParameters* H264Stream::sequenceParameters(uint32_t id) const {
    for (const auto& s : sequences_)
        if (s.id == id) return &s;
    return nullptr;
}

std::optional<H264Picture> H264Stream::parse(std::span<const uint8_t> sample) const {
    H264Picture picture;
    bool read = true;
    const auto walk = detail::walkUnits(sample, lengthSize_, [&](std::span<const uint8_t> unit) {
        read = readUnit(unit, picture);
        return !read;
    });
    if (walk == detail::UnitWalk::damaged || !read || picture.slices.empty()) return std::nullopt;
    return picture;
}

bool H264Stream::readUnit(std::span<const uint8_t> unit, H264Picture& picture) const {
    const uint32_t type = unit[0] & 0x1F;
    // Parameter sets, partitioned or extended slices: left to the decoder as they are.
    if ((type >= 2 && type <= 4) || type == 7 || type == 8 || type == 13 || type == 15 || type >= 20)
        return false;
    if (!isSlice(type)) return true;

    const std::vector<uint8_t> payload = payloadOf(unit, kLongestSliceHeader);
    BitReader r(payload);
    H264Picture::Slice slice;
    r.unsignedCode();  // first_mb_in_slice
    slice.type = r.unsignedCode(9) % 5;
    const uint32_t parameterSet = r.unsignedCode(255);
    const PictureParameters* pps = pictureParameters(parameterSet);
    const SequenceParameters* sps = pps ? sequenceParameters(pps->sequence) : nullptr;
    if (!sps) return false;
    const bool first = picture.slices.empty();
    const uint32_t frameNumber = r.bits(sps->log2MaxFrameNumber);
    const bool refresh = type == 5;
    if (refresh) r.unsignedCode(65535);  // idr_pic_id
    uint32_t lsb = 0;
    int32_t bottomDelta = 0;
    int32_t deltas[2] = {0, 0};
    if (sps->orderCountType == 0) {
        lsb = r.bits(sps->log2MaxOrderCountLsb);
        if (pps->bottomFieldOrderPresent) bottomDelta = r.signedCode();
    } else if (sps->orderCountType == 1 && !sps->deltaOrderAlwaysZero) {
        deltas[0] = r.signedCode();
        if (pps->bottomFieldOrderPresent) deltas[1] = r.signedCode();
    }
    if (pps->redundantCountPresent && r.unsignedCode(127) != 0) return false;
    const bool predicted = slice.type == 0 || slice.type == 3;
    const bool bipredicted = slice.type == 1;
    if (bipredicted) r.bit();  // direct_spatial_mv_pred_flag
    if (predicted || bipredicted) {
        slice.referenceCount[0] = pps->defaultReferenceCount[0];
        if (bipredicted) slice.referenceCount[1] = pps->defaultReferenceCount[1];
        if (r.bit()) {
            slice.referenceCount[0] = r.unsignedCode(31) + 1;
            if (bipredicted) slice.referenceCount[1] = r.unsignedCode(31) + 1;
        }
    }
    for (int list = 0; list < (bipredicted ? 2 : predicted ? 1 : 0); ++list) {
        if (!r.bit()) continue;
        for (int steps = 0; r.ok(); ++steps) {
            H264Picture::Modification m;
            m.idc = r.unsignedCode(5);
            if (m.idc == 3) break;
            if (m.idc > 2 || steps > 32) return false;
            m.value = r.unsignedCode();
            slice.modifications[list].push_back(m);
        }
    }
    if ((pps->weightedPrediction && predicted) || (pps->weightedBipredictionIdc == 1 && bipredicted)) {
        r.unsignedCode(7);
        if (sps->chromaArrayType != 0) r.unsignedCode(7);
        for (int list = 0; list < (bipredicted ? 2 : 1); ++list) {
            for (uint32_t i = 0; i < slice.referenceCount[list] && r.ok(); ++i) {
                if (r.bit()) {
                    r.signedCode();
                    r.signedCode();
                }
                if (sps->chromaArrayType != 0 && r.bit()) {
                    for (int c = 0; c < 4; ++c) r.signedCode();
                }
            }
        }
    }
    const uint32_t referenceIdc = (unit[0] >> 5) & 3;
    bool adaptive = false;
    bool longTerm = false;
    std::vector<H264Picture::MarkingOperation> marking;
    if (referenceIdc != 0) {
        if (refresh) {
            r.bit();  // no_output_of_prior_pics_flag
            longTerm = r.bit();
        } else if ((adaptive = r.bit())) {
            for (int steps = 0; r.ok(); ++steps) {
                H264Picture::MarkingOperation op;
                op.operation = r.unsignedCode(6);
                if (op.operation == 0) break;
                if (steps > 66) return false;
                if (op.operation == 1 || op.operation == 3) op.difference = r.unsignedCode();
                if (op.operation == 2 || op.operation == 4 || op.operation == 6)
                    op.longTerm = r.unsignedCode();
                if (op.operation == 3) op.longTermIndex = r.unsignedCode();
                marking.push_back(op);
            }
        }
    }
    if (!r.ok()) return false;
    if (first) {
        picture.nalReferenceIdc = referenceIdc;
        picture.instantaneousRefresh = refresh;
        picture.pictureParameterSet = parameterSet;
        picture.frameNumber = frameNumber;
        picture.orderCountLsb = lsb;
        picture.orderCountBottomDelta = bottomDelta;
        picture.orderCountDelta[0] = deltas[0];
        picture.orderCountDelta[1] = deltas[1];
        picture.adaptiveMarking = adaptive;
        picture.longTermReference = longTerm;
        picture.marking = std::move(marking);
    } else if (frameNumber != picture.frameNumber || refresh != picture.instantaneousRefresh ||
               (referenceIdc != 0) != picture.isReference()) {
        return false;
    }
    picture.slices.push_back(std::move(slice));
    return true;
}

std::vector<uint8_t> H264Stream::standIn(const H264Picture& picture) const {
    const PictureParameters* pps = pictureParameters(picture.pictureParameterSet);
    const SequenceParameters* sps = pps ? sequenceParameters(pps->sequence) : nullptr;
    if (!sps) return {};

    // Its picture parameter set: entropy coding by variable-length codes (a picture of skipped
    // macroblocks is one code), one reference, no weights, and a filter the slice can switch off.
    BitWriter set;
    set.unsignedCode(standInParameterSet_);
    set.unsignedCode(pps->sequence);
    set.bit(0);  // entropy_coding_mode_flag
    set.bit(pps->bottomFieldOrderPresent);
    set.unsignedCode(0);  // num_slice_groups_minus1
    set.unsignedCode(0);  // num_ref_idx_l0_default_active_minus1
    set.unsignedCode(0);
    set.bit(0);  // weighted_pred_flag
    set.bits(0, 2);
    set.signedCode(0);  // pic_init_qp_minus26
    set.signedCode(0);
    set.signedCode(0);
    set.bit(1);  // deblocking_filter_control_present_flag
    set.bit(0);
    set.bit(0);  // redundant_pic_cnt_present_flag

    // One P slice over the whole picture, every macroblock skipped: a copy of its one reference.
    BitWriter slice;
    slice.unsignedCode(0);  // first_mb_in_slice
    slice.unsignedCode(5);  // P, every slice of the picture
    slice.unsignedCode(standInParameterSet_);
    slice.bits(picture.frameNumber, sps->log2MaxFrameNumber);
    if (sps->orderCountType == 0) {
        slice.bits(picture.orderCountLsb, sps->log2MaxOrderCountLsb);
        if (pps->bottomFieldOrderPresent) slice.signedCode(picture.orderCountBottomDelta);
    } else if (sps->orderCountType == 1 && !sps->deltaOrderAlwaysZero) {
        slice.signedCode(picture.orderCountDelta[0]);
        if (pps->bottomFieldOrderPresent) slice.signedCode(picture.orderCountDelta[1]);
    }
    slice.bit(0);  // num_ref_idx_active_override_flag
    slice.bit(0);  // ref_pic_list_modification_flag_l0
    if (picture.isReference()) {
        slice.bit(picture.adaptiveMarking);
        if (picture.adaptiveMarking) {
            for (const auto& op : picture.marking) {
                slice.unsignedCode(op.operation);
                if (op.operation == 1 || op.operation == 3) slice.unsignedCode(op.difference);
                if (op.operation == 2 || op.operation == 4 || op.operation == 6)
                    slice.unsignedCode(op.longTerm);
                if (op.operation == 3) slice.unsignedCode(op.longTermIndex);
            }
            slice.unsignedCode(0);
        }
    }
    slice.signedCode(0);                                                     // slice_qp_delta
    slice.unsignedCode(1);                                                   // disable_deblocking_filter_idc
    slice.unsignedCode(sps->widthInMacroblocks * sps->heightInMacroblocks);  // mb_skip_run

    std::vector<uint8_t> sample;
    appendUnit(sample, lengthSize_, 0x68, set.finish());
    appendUnit(sample, lengthSize_, uint8_t((picture.nalReferenceIdc << 5) | 1), slice.finish());
    return sample;
}

namespace {

constexpr size_t kNoPicture = std::numeric_limits<size_t>::max();

// A short-term reference picture in the decoder's lists while the run is planned.
struct Listed {
    size_t index;
    uint32_t frameNumber;
    int64_t orderCount;  // valid with picture order count type 0
};

// What the picture being planned knows of its place.
struct Current {
    int64_t frameNumber;
    int64_t maximumFrameNumber;
    int64_t orderCount;
    bool orderCounted;

    int64_t pictureNumber(const Listed& listed) const {
        return int64_t(listed.frameNumber) > frameNumber ? int64_t(listed.frameNumber) - maximumFrameNumber
                                                         : int64_t(listed.frameNumber);
    }
};

// The pictures a slice may read from: its active reference list entries, built as the decoder
// builds them (initial order, then the modifications); nothing when they cannot be told from the
// headers, which counts as reading from every listed picture.
std::optional<std::vector<size_t>> referencesOf(const H264Picture::Slice& slice,
                                                const std::vector<Listed>& listed, const Current& current) {
    if (slice.type == 2 || slice.type == 4) return std::vector<size_t>{};
    const bool bipredicted = slice.type == 1;
    if (bipredicted && !current.orderCounted) return std::nullopt;
    std::vector<size_t> lists[2];
    if (!bipredicted) {
        std::vector<Listed> order = listed;
        std::sort(order.begin(), order.end(), [&](const Listed& a, const Listed& b) {
            return current.pictureNumber(a) > current.pictureNumber(b);
        });
        for (const Listed& l : order) lists[0].push_back(l.index);
    } else {
        std::vector<Listed> before, after;
        for (const Listed& l : listed) (l.orderCount < current.orderCount ? before : after).push_back(l);
        std::sort(before.begin(), before.end(),
                  [](const Listed& a, const Listed& b) { return a.orderCount > b.orderCount; });
        std::sort(after.begin(), after.end(),
                  [](const Listed& a, const Listed& b) { return a.orderCount < b.orderCount; });
        for (const Listed& l : before) lists[0].push_back(l.index);
        for (const Listed& l : after) lists[0].push_back(l.index);
        for (const Listed& l : after) lists[1].push_back(l.index);
        for (const Listed& l : before) lists[1].push_back(l.index);
        if (lists[1].size() > 1 && lists[1] == lists[0]) std::swap(lists[1][0], lists[1][1]);
    }
    std::vector<size_t> references;
    for (int list = 0; list < (bipredicted ? 2 : 1); ++list) {
        const size_t active = slice.referenceCount[list];
        std::vector<size_t> entries = lists[list];
        entries.resize(active + 1, kNoPicture);
        entries[active] = kNoPicture;
        size_t at = 0;
        int64_t predicted = current.frameNumber;
        for (const auto& m : slice.modifications[list]) {
            if (m.idc > 1) return std::nullopt;  // long-term pictures
            const int64_t step = int64_t(m.value) + 1;
            int64_t noWrap = m.idc == 0 ? predicted - step : predicted + step;
            if (noWrap < 0) noWrap += current.maximumFrameNumber;
            if (noWrap >= current.maximumFrameNumber) noWrap -= current.maximumFrameNumber;
            predicted = noWrap;
            const int64_t number =
                noWrap > current.frameNumber ? noWrap - current.maximumFrameNumber : noWrap;
            auto found = std::find_if(listed.begin(), listed.end(),
                                      [&](const Listed& l) { return current.pictureNumber(l) == number; });
            if (found == listed.end() || at >= active) return std::nullopt;
            entries.insert(entries.begin() + long(at), found->index);
            entries.resize(active + 1);
            ++at;
            size_t kept = at;
            for (size_t c = at; c <= active; ++c)
                if (entries[c] != found->index) entries[kept++] = entries[c];
            for (; kept <= active; ++kept) entries[kept] = kNoPicture;
        }
        for (size_t i = 0; i < active; ++i) {
            if (entries[i] == kNoPicture) return std::nullopt;
            references.push_back(entries[i]);
        }
    }
    return references;
}

}  // namespace

std::vector<bool> planStandIns(const H264Stream& stream, std::span<const PlannedPicture> run) {
    const size_t count = run.size();
    std::vector<bool> plan(count, false);
    if (count < 2 || !run[0].headers || !run[0].headers->instantaneousRefresh ||
        run[0].headers->longTermReference)
        return plan;
    const H264Stream::SequenceParameters* sps = nullptr;
    std::vector<Listed> listed;
    std::vector<size_t> leaves(count, kNoPicture);
    std::vector<std::vector<size_t>> refersTo(count);
    std::vector<bool> refersToAny(count, false);
    std::vector<bool> followsListed(count, false);
    uint32_t previousFrameNumber = 0;
    int64_t previousMsb = 0;
    int64_t previousLsb = 0;

    for (size_t i = 0; i < count; ++i) {
        if (!run[i].headers) return std::vector<bool>(count, false);
        const H264Picture& picture = *run[i].headers;
        const auto* pps = stream.pictureParameters(picture.pictureParameterSet);
        const auto* own = pps ? stream.sequenceParameters(pps->sequence) : nullptr;
        // Every picture of the run uses one sequence parameter set.
        if (!own || (sps && own != sps)) return std::vector<bool>(count, false);
        sps = own;
        const uint32_t maximumFrameNumber = uint32_t(1) << sps->log2MaxFrameNumber;
        if (i > 0 && (picture.instantaneousRefresh ||
                      picture.frameNumber != (previousFrameNumber + 1) % maximumFrameNumber))
            return std::vector<bool>(count, false);

        Current current{picture.frameNumber, maximumFrameNumber, 0, sps->orderCountType == 0};
        if (current.orderCounted) {
            // The picture order count of a frame, from the last reference picture's.
            const int64_t maximumLsb = int64_t(1) << sps->log2MaxOrderCountLsb;
            const int64_t lsb = picture.orderCountLsb;
            int64_t msb = previousMsb;
            if (lsb < previousLsb && previousLsb - lsb >= maximumLsb / 2)
                msb += maximumLsb;
            else if (lsb > previousLsb && lsb - previousLsb > maximumLsb / 2)
                msb -= maximumLsb;
            const int64_t top = msb + lsb;
            current.orderCount = std::min(top, top + picture.orderCountBottomDelta);
            if (picture.isReference()) {
                previousMsb = msb;
                previousLsb = lsb;
            }
        }
        followsListed[i] = !listed.empty();

        if (run[i].decoded) {
            for (const auto& slice : picture.slices) {
                auto references = referencesOf(slice, listed, current);
                if (!references) {
                    refersToAny[i] = true;
                    break;
                }
                refersTo[i].insert(refersTo[i].end(), references->begin(), references->end());
            }
        }

        if (!picture.isReference()) continue;
        previousFrameNumber = picture.frameNumber;
        const size_t capacity = std::max<size_t>(1, sps->maximumReferenceFrames);
        if (picture.instantaneousRefresh) {
            listed.clear();
        } else if (picture.adaptiveMarking) {
            for (const auto& op : picture.marking) {
                if (op.operation != 1) return std::vector<bool>(count, false);
                const int64_t number = current.frameNumber - (int64_t(op.difference) + 1);
                auto found = std::find_if(listed.begin(), listed.end(), [&](const Listed& l) {
                    return current.pictureNumber(l) == number;
                });
                if (found == listed.end()) return std::vector<bool>(count, false);
                leaves[found->index] = i;
                listed.erase(found);
            }
        } else if (listed.size() >= capacity) {
            auto oldest =
                std::min_element(listed.begin(), listed.end(), [&](const Listed& a, const Listed& b) {
                    return current.pictureNumber(a) < current.pictureNumber(b);
                });
            leaves[oldest->index] = i;
            listed.erase(oldest);
        }
        listed.push_back({i, picture.frameNumber, current.orderCount});
        if (listed.size() > capacity) return std::vector<bool>(count, false);
    }

    // From the end: a picture is replaced when nothing decoded as stored reads from it while it is
    // listed; pictures replaced later in the run read from nothing that matters.
    for (size_t i = count - 1; i > 0; --i) {
        if (!run[i].replaceable || !run[i].decoded || !run[i].headers->isReference() ||
            leaves[i] == kNoPicture || !followsListed[i])
            continue;
        bool read = false;
        for (size_t j = i + 1; j <= leaves[i] && !read; ++j) {
            if (!run[j].decoded || plan[j]) continue;
            read =
                refersToAny[j] || std::find(refersTo[j].begin(), refersTo[j].end(), i) != refersTo[j].end();
        }
        plan[i] = !read;
    }
    return plan;
}

}  // namespace kiv::media
