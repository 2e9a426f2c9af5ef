#include "kiv/media/sync_samples.hpp"

#include <optional>

#include "kiv/foundation/fourcc.hpp"
#include "length_prefixed_units.hpp"

namespace kiv::media {
using foundation::fourCharCode;

namespace {

enum class Family : uint8_t { other, h264, hevc };

Family familyOf(uint32_t codec) {
    switch (codec) {
        case fourCharCode("avc1"):
        case fourCharCode("avc3"):
            return Family::h264;
        case fourCharCode("hvc1"):
        case fourCharCode("hev1"):
            return Family::hevc;
        default:
            return Family::other;
    }
}

// Calls `visit` with the first byte(s) of every video coding unit of the sample until it returns
// true; false when none did or the data does not parse.
template <class Visit>
bool anyUnit(const FormatDescription& format, std::span<const uint8_t> data, Visit visit) {
    const Family family = familyOf(format.codec);
    if (family == Family::other) return false;
    const auto prefix = detail::unitLengthSize(format.configuration, family == Family::h264 ? 4 : 21);
    if (!prefix) return false;
    return detail::walkUnits(data, *prefix, [&](std::span<const uint8_t> unit) {
               return visit(family, unit);
           }) == detail::UnitWalk::stopped;
}

int h264Type(std::span<const uint8_t> unit) {
    return unit[0] & 0x1F;
}

int hevcType(std::span<const uint8_t> unit) {
    return (unit[0] >> 1) & 0x3F;
}

bool isSliceUnit(Family family, std::span<const uint8_t> unit) {
    if (family == Family::h264) {
        const int type = h264Type(unit);
        return type == 1 || type == 5;
    }
    return unit.size() >= 2 && hevcType(unit) <= 31;
}

}  // namespace

bool isNonReferencePicture(const FormatDescription& format, std::span<const uint8_t> data) {
    // 'hvcC' counts the temporal sub-layers (0: not said).
    const int layers = format.configuration.size() > 21 ? (format.configuration[21] >> 3) & 7 : 0;
    bool sawSlice = false;
    const bool referenced = anyUnit(format, data, [&](Family family, std::span<const uint8_t> unit) {
        if (!isSliceUnit(family, unit)) return false;
        sawSlice = true;
        if (family == Family::h264) return (unit[0] & 0x60) != 0;  // nal_ref_idc
        // The sub-layer non-reference types are the even ones up to 14. Pictures of a higher
        // temporal sub-layer may still refer to one, so only the highest sub-layer's count.
        const int type = hevcType(unit);
        if (type > 14 || type % 2 == 1) return true;
        const int temporalId = (unit[1] & 7) - 1;
        return layers == 0 || temporalId != layers - 1;
    });
    return sawSlice && !referenced;
}

bool isInstantaneousRefresh(const FormatDescription& format, std::span<const uint8_t> data) {
    return anyUnit(format, data, [](Family family, std::span<const uint8_t> unit) {
        if (family == Family::h264) return h264Type(unit) == 5;
        const int type = hevcType(unit);
        return unit.size() >= 2 && type >= 16 && type <= 20;  // BLA, IDR
    });
}

bool isLeadingPicture(const SampleCursor& sync, const SampleCursor& sample) {
    return sample.comparePositionInDecodeOrder(sync) == 1 &&
           sample.presentationTimeStamp() < sync.presentationTimeStamp();
}

SyncKind syncKind(const SampleCursor& cursor) {
    if (!cursor.isFullSync()) return SyncKind::none;
    bool leading = false;
    SampleCursor next = cursor;
    for (int64_t i = 0; i < kLeadingPictureSearch && next.stepInDecodeOrder(1) == 1; ++i) {
        if (isLeadingPicture(cursor, next)) {
            leading = true;
            break;
        }
        // Leading pictures come straight after their sync sample, before any later sync sample.
        if (next.isFullSync()) break;
    }
    if (!leading) return SyncKind::full;
    const auto& format = cursor.formatDescription();
    if (!format) return SyncKind::partial;
    auto data = cursor.readData();
    if (data && isInstantaneousRefresh(*format, *data)) return SyncKind::full;
    return SyncKind::partial;
}

foundation::Expected<SampleCursor, RefreshFailure> refreshPoint(const SampleCursor& target) {
    SampleCursor refresh = target;
    const int32_t required = refresh.samplesRequiredForDecoderRefresh();
    if (required >= 1) {
        if (refresh.stepInDecodeOrder(-int64_t(required)) == -int64_t(required)) return refresh;
        return RefreshFailure::missingRefreshSamples;
    }
    // A sync sample of an open group of pictures serves every picture except its own leading ones,
    // which may refer to the group before it.
    for (;;) {
        const SyncKind kind = syncKind(refresh);
        if (kind == SyncKind::full) return refresh;
        if (kind == SyncKind::partial && !isLeadingPicture(refresh, target)) return refresh;
        if (refresh.stepInDecodeOrder(-1) != -1) return RefreshFailure::noSyncSample;
    }
}

}  // namespace kiv::media
