#pragma once
// What a sync sample promises a decoder that starts there, and which pictures no other picture
// refers to. A sync sample of an open group of pictures (an H.264 I picture with a recovery point, an
// HEVC CRA) is followed in decode order by leading pictures: shown before it, and possibly referring
// to pictures of the group before it. A decoder started at such a sample drops or damages those
// leading pictures, while every picture shown from the sync sample on comes out right.
#include <cstdint>
#include <span>

#include "kiv/foundation/result.hpp"
#include "kiv/media/format_description.hpp"
#include "kiv/media/movie_reader.hpp"

namespace kiv::media {

enum class SyncKind : uint8_t {
    none,     // not a sync sample: decoding cannot start here
    full,     // every picture after it in decode order decodes right (IDR, or no leading pictures)
    partial,  // only the pictures shown from it on decode right; its leading pictures need the group before
};

// How far after a sync sample its leading pictures are looked for, in decode order: no decoder
// reorders deeper than this.
inline constexpr int64_t kLeadingPictureSearch = 34;

// The kind of the cursor's sample. Looks at the sample tables, and at the sample's bytes for H.264
// and HEVC when the sample has leading pictures (an IDR picture refreshes fully even with them).
SyncKind syncKind(const SampleCursor& cursor);

// Whether `sample` is a leading picture of the sync sample at `sync`: after it in decode order and
// shown before it.
bool isLeadingPicture(const SampleCursor& sync, const SampleCursor& sample);

// Whether the coded picture in `data` (length-prefixed units, as stored in MPEG-4 files) is one no
// other picture refers to, so a decoder may skip it when its picture is not wanted. Known for
// H.264 ('avc1', 'avc3': nal_ref_idc 0) and HEVC ('hvc1', 'hev1': sub-layer non-reference unit
// types of the highest temporal sub-layer the configuration record names); false for every other
// codec and for data it cannot parse.
bool isNonReferencePicture(const FormatDescription& format, std::span<const uint8_t> data);

// Whether the coded picture is an instantaneous decoder refresh (H.264 IDR; HEVC IDR or BLA).
bool isInstantaneousRefresh(const FormatDescription& format, std::span<const uint8_t> data);

// Why no sample serves a decoder as the start for a picture.
enum class RefreshFailure : uint8_t {
    missingRefreshSamples,  // the track's 'roll' group asks for more samples than come before it
    noSyncSample,           // no sync sample before it serves it
};

// Where a decoder starts so that the picture at `target` comes out right: as many samples before it
// in decode order as its 'roll' group asks for, or else the last sync sample at or before it that
// serves it (a full one, or a partial one of which it is not a leading picture). Every reader of
// pictures starts there, so that they decode a picture from the same samples.
foundation::Expected<SampleCursor, RefreshFailure> refreshPoint(const SampleCursor& target);

}  // namespace kiv::media
