/*
 * Turns a coded BGRA frame into a subject mask the size of the upright frame, or an empty optional
 * when no pixel counts as subject. Two segmenters share the orientation and device helpers. One
 * stretches the frame to a model's input, runs the session and samples the answer back to the
 * frame's size; the other compares pixels with the border colour and needs no model. The factories
 * at the end build them, after checking a model's features. The model segmenter rewrites its own
 * tensors for each frame, so calls on one object must not overlap.
 */
#include "kiv/ml/subject_segmenter.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "kiv/compute/device.hpp"
#include "kiv/compute/parallel.hpp"
#include "kiv/ml/inference_session.hpp"
#include "kiv/ml/model_bundle.hpp"

namespace kiv::ml {
using foundation::Error;
using foundation::Result;

// The four numbers are a, b, c, d of the mapping used in uprighted: coded (x, y) goes to (a x + c
// y, b x + d y). For left that is (y, -x), which the caller then shifts back into range. A value
// outside the enumeration falls through to the identity.
OrientationMatrix orientationMatrix(ImageOrientation orientation) {
    switch (orientation) {
        case ImageOrientation::up:
            return {1, 0, 0, 1};
        case ImageOrientation::down:
            return {-1, 0, 0, -1};
        case ImageOrientation::left:
            return {0, -1, 1, 0};
        case ImageOrientation::right:
            return {0, 1, -1, 0};
        case ImageOrientation::upMirrored:
            return {-1, 0, 0, 1};
        case ImageOrientation::downMirrored:
            return {1, 0, 0, -1};
        case ImageOrientation::leftMirrored:
            return {0, 1, 1, 0};
        case ImageOrientation::rightMirrored:
            return {0, -1, -1, 0};
    }
    return {1, 0, 0, 1};
}

// Returns a new buffer even for an upright frame, so the result never shares pixels with the coded
// one. The format check comes first, and callers may rely on a successful result being BGRA.
Result<media::PixelBuffer> uprighted(const media::PixelBuffer& coded, ImageOrientation orientation) {
    auto source = compute::PlaneView<compute::BGRA8>::of(coded);
    if (!source) return Error{"Subject lifting needs a 'BGRA' frame."};
    const OrientationMatrix m = orientationMatrix(orientation);
    const int32_t w = coded.width(), h = coded.height();
    // With a at zero, x feeds the vertical axis, so width and height change places.
    const bool turned = m.a == 0;
    auto made = media::PixelBuffer::create(turned ? h : w, turned ? w : h, media::PixelFormat::bgra);
    if (!made) return made.error();
    auto target = *compute::PlaneView<compute::BGRA8>::of(*made);
    // Coded pixel (x, y) lands on upright pixel (a x + c y, b x + d y), moved back onto the grid.
    const int32_t shiftU = (m.a < 0 ? w - 1 : 0) + (m.c < 0 ? h - 1 : 0);
    const int32_t shiftV = (m.b < 0 ? w - 1 : 0) + (m.d < 0 ? h - 1 : 0);
    const auto src = *source;
    // The mapping is one to one, so bands of coded rows never write the same target pixel, even
    // when a turned frame makes them write into the same target rows.
    compute::forEachRowBand(h, int64_t(w) * 2, [&](int32_t first, int32_t end) {
        for (int32_t y = first; y < end; ++y) {
            const compute::BGRA8* row = src.row(y);
            for (int32_t x = 0; x < w; ++x) {
                target.at(m.a * x + m.c * y + shiftU, m.b * x + m.d * y + shiftV) = row[x];
            }
        }
    });
    return std::move(*made);
}

namespace {

constexpr const char* kStage = "segmentation";

// The stage's devices: the CPU, and the compute device unless only the CPU is offered.
std::map<std::string, std::vector<SegmenterDevice>> segmentationStage(bool cpuOnly) {
    std::vector<SegmenterDevice> devices{{SegmenterDeviceKind::cpu, "CPU"}};
    if (!cpuOnly)
        devices.push_back({SegmenterDeviceKind::compute, std::string(compute::ComputeDevice::kName)});
    return {{kStage, std::move(devices)}};
}

// An unknown stage and a device missing from a known stage give the same error. The stage is
// tested first because found must not be dereferenced at the end of the map.
foundation::Status checkDevice(const std::map<std::string, std::vector<SegmenterDevice>>& offered,
                               const std::string& stage, const SegmenterDevice& device) {
    auto found = offered.find(stage);
    if (found == offered.end() ||
        std::find(found->second.begin(), found->second.end(), device) == found->second.end()) {
        return Error{"The segmenter does not offer " + device.description + " for its " + stage + " stage."};
    }
    return {};
}

// Bilinear sampling of a plane of `w` x `h` floats at pixel-centre coordinates, edges extended.
inline float sampleBilinear(const float* plane, int32_t w, int32_t h, double x, double y) {
    // Clamping first makes the integer cast below a floor and keeps the index on the plane. In a
    // row of 4, x = -0.5 reads pixel 0 alone, and x = 3.4 becomes 3, where x0 and x1 are both 3.
    x = std::clamp(x, 0.0, double(w - 1));
    y = std::clamp(y, 0.0, double(h - 1));
    const int32_t x0 = int32_t(x), y0 = int32_t(y);
    const int32_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    const float fx = float(x - x0), fy = float(y - y0);
    const float* r0 = plane + size_t(y0) * size_t(w);
    const float* r1 = plane + size_t(y1) * size_t(w);
    // Blends along x in both rows, then between the rows. At x = 1.25 the weights are 0.75 for
    // pixel 1 and 0.25 for pixel 2.
    const float top = r0[x0] + (r0[x1] - r0[x0]) * fx;
    const float bottom = r1[x0] + (r1[x1] - r1[x0]) * fx;
    return top + (bottom - top) * fy;
}

// Runs one loaded model whose input is a planar 1 x 3 x height x width float tensor. Its output is
// read as one probability for each model pixel.
class ModelSegmenter final : public SubjectSegmenter {
  public:
    ModelSegmenter(InferenceSession session, std::string input, std::string output, int32_t width,
                   int32_t height)
        : session_(std::move(session)),
          inputName_(std::move(input)),
          outputName_(std::move(output)),
          width_(width),
          height_(height),
          input_(Tensor::zeros({1, 3, height, width}, ElementType::float32)) {
        // The lookup compares with outputName_, since the parameter it came from has already been
        // moved from. An output that is absent or an image leaves returned_ empty, which segment
        // reports as an error.
        const auto& outputs = session_.outputs();
        const auto feature = std::find_if(outputs.begin(), outputs.end(),
                                          [&](const FeatureDescription& f) { return f.name == outputName_; });
        if (feature != outputs.end() && !feature->isImage())
            returned_.emplace(Tensor::zeros(feature->shape, feature->elementType));
    }

    Result<std::map<std::string, std::vector<SegmenterDevice>>> supportedDevices() const override {
        return segmentationStage(false);
    }

    foundation::Status setDevice(const std::string& stage, const SegmenterDevice& device) override {
        return checkDevice(segmentationStage(false), stage, device);
    }

    // The mask holds soft values from 0 to 1 at the upright frame's size. An empty optional is a
    // success without a subject, distinct from an error.
    Result<std::optional<media::PixelBuffer>> segment(const media::PixelBuffer& coded,
                                                      ImageOrientation orientation) override {
        // An upright frame is read where it is.
        std::optional<media::PixelBuffer> upright;
        if (orientation != ImageOrientation::up) {
            auto turned = uprighted(coded, orientation);
            if (!turned) return turned.error();
            upright.emplace(std::move(*turned));
        }
        // The view points into whichever buffer is chosen, so upright is declared outside the
        // branch above to outlive it. The check below matters for upright frames, which have not
        // passed through uprighted.
        const auto view = compute::PlaneView<compute::BGRA8>::of(upright ? *upright : coded);
        if (!view) return Error{"Subject lifting needs a 'BGRA' frame."};
        const auto picture = *view;
        const int32_t w = picture.width(), h = picture.height();
        // Stretched to the model's size: planar RGB in 0...1, less the mean of one half.
        const size_t plane = size_t(width_) * size_t(height_);
        float* rgb = std::get<Tensor>(input_).float32.data();
        // Frame pixels per model pixel, separately for each axis, so the picture's proportions are
        // not kept.
        const double sx = double(w) / width_, sy = double(h) / height_;
        compute::forEachRowBand(height_, int64_t(width_) * 12, [&](int32_t first, int32_t end) {
            for (int32_t y = first; y < end; ++y) {
                // Maps pixel centre to pixel centre. With 1080 rows and a model height of 270, sy
                // is 4 and row 0 maps to 1.5, halfway between rows 1 and 2. When enlarging, the
                // first rows can fall below 0, hence the clamp.
                const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, double(h - 1));
                const int32_t y0 = int32_t(fy), y1 = std::min(y0 + 1, h - 1);
                const float ty = float(fy - y0);
                const compute::BGRA8* r0 = picture.row(y0);
                const compute::BGRA8* r1 = picture.row(y1);
                for (int32_t x = 0; x < width_; ++x) {
                    const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, double(w - 1));
                    const int32_t x0 = int32_t(fx), x1 = std::min(x0 + 1, w - 1);
                    const float tx = float(fx - x0);
                    // The arguments are upper left, upper right, lower left and lower right. A
                    // byte of 0 ends as -0.5 and 255 as 0.5.
                    auto mix = [&](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
                        const float top = float(a) + (float(b) - float(a)) * tx;
                        const float bottom = float(c) + (float(d) - float(c)) * tx;
                        return (top + (bottom - top) * ty) / 255.0f - 0.5f;
                    };
                    // The three planes follow one another as red, green, blue. For a 4 x 2 model,
                    // plane is 8 and pixel (1, 1) is at 5, so its values go to 5, 13 and 21.
                    const size_t at = size_t(y) * size_t(width_) + size_t(x);
                    rgb[at] = mix(r0[x0].r, r0[x1].r, r1[x0].r, r1[x1].r);
                    rgb[plane + at] = mix(r0[x0].g, r0[x1].g, r1[x0].g, r1[x1].g);
                    rgb[2 * plane + at] = mix(r0[x0].b, r0[x1].b, r1[x0].b, r1[x1].b);
                }
            }
        });
        // Only the mask is asked for: the model's other outputs are neither kept nor copied.
        if (!returned_) return Error{"The segmentation model returned no mask of its input size."};
        if (auto status = session_.predictInto({{inputName_, &input_}}, {{outputName_, &*returned_}});
            !status)
            return status.error();
        // The storage was shaped from the model's own description, which need not match its input
        // size. The type and element count are therefore checked before width_ x height_ floats
        // are read.
        const Tensor* probability = std::get_if<Tensor>(&*returned_);
        if (!probability || probability->elementType != ElementType::float32 ||
            probability->float32.size() != plane) {
            return Error{"The segmentation model returned no mask of its input size."};
        }
        // The pool serves one mask size. A frame of another size, or the same frame turned a
        // quarter, replaces it.
        if (!masks_ || masks_->options().width != w || masks_->options().height != h) {
            auto pool = media::PixelBufferPool::create({w, h, media::PixelFormat::l00f, 0, kKeptMasks});
            if (!pool) return pool.error();
            masks_.emplace(std::move(*pool));
        }
        auto mask = masks_->makeBuffer();
        if (!mask) return mask.error();
        const auto out = *compute::PlaneView<float>::of(*mask);
        const float* values = probability->float32.data();
        // The inverse of the scales used on the way in: model pixels per frame pixel.
        const double mx = double(width_) / w, my = double(height_) / h;
        // One byte per row lets bands record their findings without sharing an element. A vector
        // of bool packs neighbouring rows into one word, which parallel writes would corrupt.
        std::vector<uint8_t> subjectRows(size_t(h), 0);
        compute::forEachRowBand(h, int64_t(w) * 8, [&](int32_t first, int32_t end) {
            for (int32_t y = first; y < end; ++y) {
                float* row = out.row(y);
                bool any = false;
                for (int32_t x = 0; x < w; ++x) {
                    // The model's values are not assumed to stay within 0 and 1, so they are
                    // limited before being stored and compared.
                    const float v = std::clamp(
                        sampleBilinear(values, width_, height_, (x + 0.5) * mx - 0.5, (y + 0.5) * my - 0.5),
                        0.0f, 1.0f);
                    row[x] = v;
                    any = any || v >= 0.5f;
                }
                subjectRows[size_t(y)] = any;
            }
        });
        // A single pixel of at least 0.5 is enough to return the mask; weaker values alone count
        // as no subject.
        if (std::find(subjectRows.begin(), subjectRows.end(), 1) == subjectRows.end()) {
            return std::optional<media::PixelBuffer>();
        }
        return std::optional<media::PixelBuffer>(std::move(*mask));
    }

  private:
    // Masks kept for reuse once the render has let go of them: about as many as it holds at once.
    static constexpr size_t kKeptMasks = 4;

    InferenceSession session_;
    std::string inputName_;
    std::string outputName_;
    int32_t width_;
    int32_t height_;
    // The model's input and output, and the masks, are made once and written again for each frame.
    FeatureValue input_;
    std::optional<FeatureValue> returned_;  // none when the model has no such output
    // Empty until the first mask is needed.
    std::optional<media::PixelBufferPool> masks_;
};
// The least difference of one colour channel from the border colour that marks the subject.
constexpr int kThreshold = 48;

// Marks a pixel as subject when it differs clearly from the border's median colour, so the same
// frame gives the same mask of ones and zeros.
class DeterministicSegmenter final : public SubjectSegmenter {
  public:
    explicit DeterministicSegmenter(DeterministicSegmenterHooks hooks) : hooks_(hooks) {}

    Result<std::map<std::string, std::vector<SegmenterDevice>>> supportedDevices() const override {
        if (hooks_.noStages) return std::map<std::string, std::vector<SegmenterDevice>>();
        return segmentationStage(hooks_.cpuOnly);
    }

    // With noStages set the offered map is empty, so any choice is refused.
    foundation::Status setDevice(const std::string& stage, const SegmenterDevice& device) override {
        auto offered = supportedDevices();
        if (!offered) return offered.error();
        return checkDevice(*offered, stage, device);
    }

    Result<std::optional<media::PixelBuffer>> segment(const media::PixelBuffer& coded,
                                                      ImageOrientation orientation) override {
        auto upright = uprighted(coded, orientation);
        if (!upright) return upright.error();
        const auto picture = *compute::PlaneView<compute::BGRA8>::of(*upright);
        const int32_t w = picture.width(), h = picture.height();
        // The median of each channel over the border pixels.
        std::array<std::vector<int>, 3> border;
        // The order blue, green, red fixes the indices of border and median, and the comparison
        // below depends on it.
        auto take = [&](int32_t x, int32_t y) {
            const compute::BGRA8 p = picture.at(x, y);
            border[0].push_back(p.b);
            border[1].push_back(p.g);
            border[2].push_back(p.r);
        };
        for (int32_t x = 0; x < w; ++x) {
            take(x, 0);
            // The size tests here and below, and side rows that skip the corners, take each border
            // pixel once. A 4 x 3 frame gives 4 + 4 + 2 = 10 samples.
            if (h > 1) take(x, h - 1);
        }
        for (int32_t y = 1; y + 1 < h; ++y) {
            take(0, y);
            if (w > 1) take(w - 1, y);
        }
        std::array<int, 3> median{};
        for (size_t c = 0; c < 3; ++c) {
            // For an even count this is the upper of the two middle values: index 5 of 10. The
            // frame must have at least one pixel, or there would be nothing to dereference.
            auto middle = border[c].begin() + std::ptrdiff_t(border[c].size() / 2);
            std::nth_element(border[c].begin(), middle, border[c].end());
            median[c] = *middle;
        }
        const auto format = hooks_.halfFloatMask ? media::PixelFormat::l00h : media::PixelFormat::l00f;
        auto mask = media::PixelBuffer::create(w, h, format);
        if (!mask) return mask.error();
        // Both views are tried, and the one whose element type fits the chosen format is written
        // in the loop.
        const auto halves = compute::PlaneView<compute::Half>::of(*mask);
        const auto floats = compute::PlaneView<float>::of(*mask);
        bool any = false;
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                const compute::BGRA8 p = picture.at(x, y);
                // One channel suffices and the comparison is strict: with a median of 100, values
                // from 52 to 148 are background and 149 is subject.
                const bool subject = std::abs(p.b - median[0]) > kThreshold ||
                                     std::abs(p.g - median[1]) > kThreshold ||
                                     std::abs(p.r - median[2]) > kThreshold;
                any = any || subject;
                const float value = subject ? 1.0f : 0.0f;
                if (halves) halves->at(x, y) = compute::narrow(value);
                if (floats) floats->at(x, y) = value;
            }
        }
        if (!any) return std::optional<media::PixelBuffer>();
        return std::optional<media::PixelBuffer>(std::move(*mask));
    }

  private:
    DeterministicSegmenterHooks hooks_;
};

}  // namespace

// The features are checked before the session is loaded, so an unsuitable model fails with a
// sentence of its own.
Result<std::unique_ptr<SubjectSegmenter>> makeModelSegmenter(const std::filesystem::path& folder) {
    auto bundle = ModelBundle::open(folder);
    if (!bundle) return bundle.error();
    if (bundle->inputs().empty()) return Error{"The segmentation model has no input."};
    const FeatureDescription& input = bundle->inputs().front();
    // The rank is tested first because the indexing after it depends on four dimensions. Sizes
    // below 1 are refused, since the segmenter divides by them.
    if (input.shape.size() != 4 || input.shape[0] != 1 || input.shape[1] != 3 || input.shape[2] < 1 ||
        input.shape[3] < 1 || input.elementType != ElementType::float32 || input.isImage()) {
        return Error{"The segmentation model's input is not one RGB picture of a fixed size."};
    }
    if (!bundle->output("output")) return Error{"The segmentation model has no \"output\"."};
    auto session = InferenceSession::load(*bundle);
    if (!session) return session.error();
    // The shape ends in height, width, while the constructor takes width first: [1, 3, 1024, 768]
    // gives a width of 768 and a height of 1024.
    return std::unique_ptr<SubjectSegmenter>(std::make_unique<ModelSegmenter>(
        std::move(*session), input.name, "output", int32_t(input.shape[3]), int32_t(input.shape[2])));
}

std::unique_ptr<SubjectSegmenter> makeDeterministicSegmenter(DeterministicSegmenterHooks hooks) {
    return std::make_unique<DeterministicSegmenter>(hooks);
}

}  // namespace kiv::ml
