#include "decoder_session_output.hpp"

#include "kiv/media/decoder_session.hpp"
#include "kiv/media/untagged_color.hpp"

#include <initializer_list>
#include <map>
#include <mutex>
#include <tuple>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace kiv::media::detail {
using foundation::Error;
using foundation::Result;
using foundation::Status;

namespace {

// The tag codes are those of ITU-T H.273 on both sides, so a known code maps by value.
template <class Tag>
std::optional<Tag> knownTag(int code, std::initializer_list<Tag> known) {
    for (Tag tag : known) {
        if (int(tag) == code) return tag;
    }
    return std::nullopt;
}

std::optional<ColorPrimaries> primariesOf(int code) {
    using P = ColorPrimaries;
    return knownTag(code, {P::bt709, P::bt470bg, P::smpte170m, P::bt2020, P::p3dci, P::p3d65});
}

std::optional<TransferFunction> transferOf(int code) {
    using T = TransferFunction;
    return knownTag(code, {T::bt709, T::smpte170m, T::linear, T::sRGB, T::bt202010, T::bt202012, T::smpte2084,
                           T::aribStdB67});
}

std::optional<YCbCrMatrix> matrixOf(int code) {
    using M = YCbCrMatrix;
    return knownTag(code, {M::bt709, M::bt470bg, M::smpte170m, M::bt2020NonConstant});
}

template <class Tag>
std::optional<Tag> specified(const std::optional<Tag>& tag) {
    if (tag && *tag != Tag::unspecified) return tag;
    return std::nullopt;
}

// The libswscale coefficient set for an H.273 matrix code; swscale numbers its sets the same way.
// Anything it has no set for, and untagged video, takes the matrix of untagged pictures of that height.
int scalerMatrix(int code, int height) {
    switch (code) {
        case AVCOL_SPC_BT709:
        case AVCOL_SPC_FCC:
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
        case AVCOL_SPC_SMPTE240M:
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return code;
        default:
            return int(untaggedMatrix(height));
    }
}

bool isFullRangeFormat(int format) {
    return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P;
}

// libswscale widens 8-bit samples to 16 bits by repeating their bits; 'x420' keeps the value in
// the upper 10 bits and zeros below.
void clearBelowTenBits(PixelBuffer& buffer) {
    for (size_t index = 0; index < buffer.planeCount(); ++index) {
        const PlaneLayout& plane = buffer.plane(index);
        const size_t samplesPerRow = size_t(plane.width) * (index == 0 ? 1 : 2);
        for (int32_t row = 0; row < plane.height; ++row) {
            auto* samples =
                reinterpret_cast<uint16_t*>(buffer.baseAddress(index) + plane.bytesPerRow * size_t(row));
            for (size_t i = 0; i < samplesPerRow; ++i) samples[i] &= 0xFFC0;
        }
    }
}

// Pools of every size and format the process's sessions deliver, shared by all of them: a picture
// one session hands back serves the next session's picture, so a process with dozens of sessions
// does not keep a set of surfaces for each, and a new session finds surfaces already mapped. Each
// keeps a few free surfaces for reuse and frees the rest.
constexpr size_t kFreeSurfacesKept = 8;

Result<PixelBufferPool> sharedPool(int32_t width, int32_t height, PixelFormat format) {
    struct Pools {
        std::mutex lock;
        std::map<std::tuple<int32_t, int32_t, PixelFormat>, PixelBufferPool> bySize;
    };
    // Never destroyed: pictures may come back while the process exits.
    static auto* const kPools = new Pools;
    std::lock_guard guard(kPools->lock);
    const auto key = std::tuple{width, height, format};
    if (auto found = kPools->bySize.find(key); found != kPools->bySize.end()) return found->second;
    auto pool = PixelBufferPool::create({width, height, format, 0, kFreeSurfacesKept});
    if (!pool) return pool.error();
    kPools->bySize.emplace(key, *pool);
    return std::move(*pool);
}

// A decoded alpha plane of more than 8 bits becomes BGRA alpha by a rounding scale (a * 255 / max),
// the inverse of the bit replication our writer uses; the scaler's own path moves values near the
// top (254 becomes 255), which would turn a partly transparent pixel opaque.
void copyWideAlpha(const AVFrame& picture, PixelBuffer& buffer) {
    const AVPixFmtDescriptor* source = av_pix_fmt_desc_get(AVPixelFormat(picture.format));
    if (!source || !(source->flags & AV_PIX_FMT_FLAG_ALPHA) || !(source->flags & AV_PIX_FMT_FLAG_PLANAR) ||
        (source->flags & AV_PIX_FMT_FLAG_BE) || source->nb_components < 4)
        return;
    const AVComponentDescriptor& alpha = source->comp[3];
    if (alpha.depth <= 8 || alpha.depth > 16 || alpha.step != 2 || alpha.shift != 0) return;
    const uint32_t top = (1u << alpha.depth) - 1;
    for (int y = 0; y < picture.height; ++y) {
        const auto* in = reinterpret_cast<const uint16_t*>(picture.data[alpha.plane] +
                                                           size_t(y) * size_t(picture.linesize[alpha.plane]));
        uint8_t* out = buffer.baseAddress() + size_t(y) * buffer.bytesPerRow();
        for (int x = 0; x < picture.width; ++x) out[4 * x + 3] = uint8_t((in[x] * 255u + top / 2) / top);
    }
}

}  // namespace

PictureConverter::PictureConverter(PixelFormat target, const FormatDescription& format)
    : target_(target),
      containerTags_{specified(format.extensions.colorPrimaries),
                     specified(format.extensions.transferFunction), specified(format.extensions.yCbCrMatrix)},
      containerFullRange_(format.extensions.fullRange) {}

Status PictureConverter::prepare(const AVFrame& picture) {
    ScalerKey key;
    key.width = picture.width;
    key.height = picture.height;
    key.sourceFormat = picture.format;
    key.matrix = scalerMatrix(
        containerTags_.yCbCrMatrix ? int(*containerTags_.yCbCrMatrix) : picture.colorspace, picture.height);
    key.fullRange = isFullRange(picture);
    if (scaler_ && key == scalerKey_) return {};

    scaler_.reset();
    const AVPixelFormat destination = target_ == PixelFormat::bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_P010LE;
    // Same size in and out: no scaling happens, so the filter only matters for chroma siting.
    ffmpeg::ScalerPtr scaler(sws_getContext(picture.width, picture.height, AVPixelFormat(picture.format),
                                            picture.width, picture.height, destination, SWS_BILINEAR, nullptr,
                                            nullptr, nullptr));
    if (!scaler) return Error{"The decoded picture format cannot be converted."};
    const int* coefficients = sws_getCoefficients(key.matrix);
    // RGB out is full range; 'x420' is video range by definition.
    const int destinationFullRange = target_ == PixelFormat::bgra ? 1 : 0;
    sws_setColorspaceDetails(scaler.get(), coefficients, key.fullRange ? 1 : 0, coefficients,
                             destinationFullRange, 0, 1 << 16, 1 << 16);
    scaler_ = std::move(scaler);
    scalerKey_ = key;
    const AVPixFmtDescriptor* source = av_pix_fmt_desc_get(AVPixelFormat(picture.format));
    narrowSource_ = source && source->comp[0].depth < 10;
    return {};
}

bool PictureConverter::isFullRange(const AVFrame& picture) const {
    return containerFullRange_.value_or(picture.color_range == AVCOL_RANGE_JPEG ||
                                        isFullRangeFormat(picture.format));
}

bool PictureConverter::isCompactable(const AVFrame& picture) {
    return picture.format == AV_PIX_FMT_YUV420P || picture.format == AV_PIX_FMT_YUVJ420P;
}

Result<PixelBuffer> PictureConverter::copyCompact(const AVFrame& picture) {
    if (!isCompactable(picture)) return Error{"The decoded picture is not 8-bit 4:2:0."};
    const PixelFormat format = isFullRange(picture) ? PixelFormat::f420 : PixelFormat::y420;
    if (!pool_ || pool_->options().width != picture.width || pool_->options().height != picture.height ||
        pool_->options().format != format) {
        auto pool = sharedPool(picture.width, picture.height, format);
        if (!pool) return pool.error();
        pool_.emplace(std::move(*pool));
    }
    auto buffer = pool_->makeBuffer();
    if (!buffer) return buffer.error();
    for (size_t i = 0; i < 3; ++i) {
        const PlaneLayout& plane = buffer->plane(i);
        av_image_copy_plane(buffer->baseAddress(i), int(plane.bytesPerRow), picture.data[i],
                            picture.linesize[i], plane.width, plane.height);
    }
    attachTags(picture, *buffer);
    return std::move(*buffer);
}

void PictureConverter::attachTags(const AVFrame& picture, PixelBuffer& buffer) const {
    ColorAttachments tags = containerTags_;
    if (!tags.colorPrimaries) tags.colorPrimaries = primariesOf(picture.color_primaries);
    if (!tags.transferFunction) tags.transferFunction = transferOf(picture.color_trc);
    if (!tags.yCbCrMatrix) tags.yCbCrMatrix = matrixOf(picture.colorspace);
    buffer.setAttachments(tags, AttachmentMode::shouldPropagate);
}

Result<PixelBuffer> PictureConverter::convert(const AVFrame& picture) {
    if (target_ == PixelFormat::y420) return copyCompact(picture);
    if (auto prepared = prepare(picture); !prepared) return prepared.error();
    if (!pool_ || pool_->options().width != picture.width || pool_->options().height != picture.height) {
        auto pool = sharedPool(picture.width, picture.height, target_);
        if (!pool) return pool.error();
        pool_.emplace(std::move(*pool));
    }
    auto buffer = pool_->makeBuffer();
    if (!buffer) return buffer.error();

    uint8_t* planes[4] = {};
    int strides[4] = {};
    for (size_t i = 0; i < buffer->planeCount(); ++i) {
        planes[i] = buffer->baseAddress(i);
        strides[i] = int(buffer->bytesPerRow(i));
    }
    const int rows =
        sws_scale(scaler_.get(), picture.data, picture.linesize, 0, picture.height, planes, strides);
    if (rows != picture.height) return Error{"The decoded picture could not be converted."};
    if (target_ == PixelFormat::x420 && narrowSource_) clearBelowTenBits(*buffer);
    if (target_ == PixelFormat::bgra) copyWideAlpha(picture, *buffer);
    attachTags(picture, *buffer);
    return std::move(*buffer);
}

}  // namespace kiv::media::detail

namespace kiv::media {

struct CompactPictureConverter::State {
    // Made for the tags and range of the last buffer converted.
    ColorAttachments tags;
    bool fullRange = false;
    std::optional<detail::PictureConverter> converter;
    ffmpeg::FramePtr view = ffmpeg::makeFrame();
};

CompactPictureConverter::CompactPictureConverter() : state_(std::make_unique<State>()) {}
CompactPictureConverter::~CompactPictureConverter() = default;

foundation::Result<PixelBuffer> CompactPictureConverter::toBGRA(const PixelBuffer& buffer) {
    const PixelFormat format = buffer.pixelFormat();
    if (format != PixelFormat::y420 && format != PixelFormat::f420) return buffer;
    if (!state_->view) return foundation::Error{"The decoded picture could not be converted."};
    // The session took the tags for the buffer from the container first and the picture second;
    // as the container's they give the converter the same matrix and the same tags again.
    const ColorAttachments tags = buffer.attachments();
    const bool fullRange = format == PixelFormat::f420;
    if (!state_->converter || state_->tags != tags || state_->fullRange != fullRange) {
        FormatDescription description;
        description.mediaType = MediaType::video;
        description.extensions.colorPrimaries = tags.colorPrimaries;
        description.extensions.transferFunction = tags.transferFunction;
        description.extensions.yCbCrMatrix = tags.yCbCrMatrix;
        description.extensions.fullRange = fullRange;
        state_->converter.emplace(PixelFormat::bgra, description);
        state_->tags = tags;
        state_->fullRange = fullRange;
    }
    AVFrame& view = *state_->view;
    view.format = AV_PIX_FMT_YUV420P;
    view.width = buffer.width();
    view.height = buffer.height();
    for (size_t i = 0; i < 3; ++i) {
        view.data[i] = buffer.baseAddress(i);
        view.linesize[i] = int(buffer.bytesPerRow(i));
    }
    return state_->converter->convert(view);
}

}  // namespace kiv::media
