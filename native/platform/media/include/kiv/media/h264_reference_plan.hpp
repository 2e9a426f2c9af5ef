#pragma once
// Which reference pictures of an H.264 run no later decoded picture refers to, and the stand-ins that
// take their place. A reader that jumps into a long group of pictures decodes every reference
// picture from the group's start up to its target; pictures that no one after them reads from
// (the reference B pictures of a pyramid, between P pictures that each read the P before) need not
// be decoded, only kept in their place in the decoder's reference lists. Leaving one out would
// open a gap in the frame numbers, which the decoder fills by waiting for and copying the last
// picture; a stand-in instead marks the reference pictures exactly as the original does, and its
// content (the picture before it, unchanged) costs a fraction of the original's.
//
// Only what can be shown safe from the headers is replaced: frame pictures of a stream whose
// parameter sets all sit in its configuration record, references marked by the sliding window or
// by unmarking short-term pictures, and later pictures whose reference lists can be built from
// the headers (short-term references; B slices of streams that code picture order counts directly)
// or that come after the picture has left the reference lists. Everything else is decoded as
// stored.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kiv/media/format_description.hpp"

namespace kiv::media {

// The headers of one coded picture that decide what it refers to and how it marks references.
struct H264Picture {
    struct Modification {
        uint32_t idc = 3;
        uint32_t value = 0;
    };
    struct MarkingOperation {
        uint32_t operation = 0;
        uint32_t difference = 0;     // difference_of_pic_nums_minus1 (operations 1 and 3)
        uint32_t longTerm = 0;       // long_term_pic_num, long_term_frame_idx or its maximum plus 1
        uint32_t longTermIndex = 0;  // long_term_frame_idx of operation 3
    };
    struct Slice {
        uint32_t type = 2;                           // slice_type modulo 5: 0 P, 1 B, 2 I, 3 SP, 4 SI
        uint32_t referenceCount[2] = {0, 0};         // active entries of list 0 and list 1
        std::vector<Modification> modifications[2];  // of each list, the end marker left out
    };

    uint32_t nalReferenceIdc = 0;
    bool instantaneousRefresh = false;
    uint32_t pictureParameterSet = 0;
    uint32_t frameNumber = 0;
    uint32_t orderCountLsb = 0;
    int32_t orderCountBottomDelta = 0;
    int32_t orderCountDelta[2] = {0, 0};
    bool adaptiveMarking = false;
    bool longTermReference = false;  // an IDR picture marked long-term
    std::vector<MarkingOperation> marking;
    std::vector<Slice> slices;

    bool isReference() const { return nalReferenceIdc != 0; }
};

// The parameter sets of an 'avc1' stream, read from its configuration record.
class H264Stream {
  public:
    // Nothing when the format is not H.264 in length-prefixed samples with its parameter sets in
    // the record, or when they use what the plan does not cover (field pictures, slice groups,
    // separate colour planes).
    static std::optional<H264Stream> fromFormat(const FormatDescription& format);

    // The picture's headers; nothing when the sample does not parse, carries parameter sets of its
    // own or uses what the plan does not cover.
    std::optional<H264Picture> parse(std::span<const uint8_t> sample) const;

    // A sample that marks references exactly as `picture` does, refers to one picture and copies
    // it unchanged, and decodes in a fraction of the time.
    std::vector<uint8_t> standIn(const H264Picture& picture) const;

    struct SequenceParameters {
        uint32_t id = 0;
        uint32_t chromaArrayType = 1;
        uint32_t log2MaxFrameNumber = 4;
        uint32_t orderCountType = 0;
        uint32_t log2MaxOrderCountLsb = 4;
        bool deltaOrderAlwaysZero = false;
        uint32_t maximumReferenceFrames = 0;
        bool gapsAllowed = false;
        uint32_t widthInMacroblocks = 0;
        uint32_t heightInMacroblocks = 0;
    };
    struct PictureParameters {
        uint32_t id = 0;
        uint32_t sequence = 0;
        bool bottomFieldOrderPresent = false;
        uint32_t defaultReferenceCount[2] = {1, 1};
        bool weightedPrediction = false;
        uint32_t weightedBipredictionIdc = 0;
        bool deblockingControlPresent = false;
        bool redundantCountPresent = false;
    };

    // The stored set with this identifier; nothing when the record has none the plan can use.
    const PictureParameters* pictureParameters(uint32_t id) const;
    const SequenceParameters* sequenceParameters(uint32_t id) const;

  private:
    // Adds a slice unit's headers to the picture; other units are passed over. False when the unit
    // is one the plan does not cover or does not parse.
    bool readUnit(std::span<const uint8_t> unit, H264Picture& picture) const;

    size_t lengthSize_ = 4;
    std::vector<SequenceParameters> sequences_;
    std::vector<PictureParameters> pictures_;
    uint32_t standInParameterSet_ = 0;  // an identifier no stored picture parameter set uses
};

// One picture of a run, in decode order.
struct PlannedPicture {
    std::optional<H264Picture> headers;  // nothing: it did not parse, and nothing is planned
    bool decoded = true;                 // given to the decoder (not left out, as non-reference pictures
                                         // before the wanted ones are)
    bool replaceable = false;            // may be replaced (a reference picture before the wanted ones)
};

// For a run that starts with an IDR picture: which pictures may be replaced by their stand-ins. A
// picture is replaced only when it leaves the reference lists within the run and no decoded,
// unreplaced picture after it may refer to it meanwhile; pictures after the run may refer to
// anything still listed at its end. All false when the run holds what the plan does not cover.
std::vector<bool> planStandIns(const H264Stream& stream, std::span<const PlannedPicture> run);

}  // namespace kiv::media
