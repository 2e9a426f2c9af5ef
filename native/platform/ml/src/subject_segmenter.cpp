#include "kiv/ml/subject_segmenter.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "kiv/compute/device.hpp"
#include "kiv/compute/parallel.hpp"

namespace kiv::ml {
using foundation::Error;
using foundation::Result;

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

Result<media::PixelBuffer> uprighted(const media::PixelBuffer& coded, ImageOrientation orientation) {
    auto source = compute::PlaneView<compute::BGRA8>::of(coded);
    if (!source) return Error{"Subject lifting needs a 'BGRA' frame."};
    const OrientationMatrix m = orientationMatrix(orientation);
    const int32_t w = coded.width(), h = coded.height();
    const bool turned = m.a == 0;
    auto made = media::PixelBuffer::create(turned ? h : w, turned ? w : h, media::PixelFormat::bgra);
    if (!made) return made.error();
    auto target = *compute::PlaneView<compute::BGRA8>::of(*made);
    // Coded pixel (x, y) lands on upright pixel (a x + c y, b x + d y), moved back onto the grid.
    const int32_t shiftU = (m.a < 0 ? w - 1 : 0) + (m.c < 0 ? h - 1 : 0);
    const int32_t shiftV = (m.b < 0 ? w - 1 : 0) + (m.d < 0 ? h - 1 : 0);
    const auto src = *source;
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
// The least difference of one colour channel from the border colour that marks the subject.
constexpr int kThreshold = 48;

class DeterministicSegmenter final : public SubjectSegmenter {
  public:
    explicit DeterministicSegmenter(DeterministicSegmenterHooks hooks) : hooks_(hooks) {}

    Result<std::map<std::string, std::vector<SegmenterDevice>>> supportedDevices() const override {
        std::map<std::string, std::vector<SegmenterDevice>> stages;
        if (hooks_.noStages) return stages;
        std::vector<SegmenterDevice> devices{{SegmenterDeviceKind::cpu, "CPU"}};
        if (!hooks_.cpuOnly) {
            devices.push_back({SegmenterDeviceKind::compute, std::string(compute::ComputeDevice::kName)});
        }
        stages.emplace(kStage, std::move(devices));
        return stages;
    }

    foundation::Status setDevice(const std::string& stage, const SegmenterDevice& device) override {
        auto offered = supportedDevices();
        if (!offered) return offered.error();
        auto found = offered->find(stage);
        if (found == offered->end() ||
            std::find(found->second.begin(), found->second.end(), device) == found->second.end()) {
            return Error{"The segmenter does not offer " + device.description + " for its " + stage + " stage."};
        }
        return {};
    }

    Result<std::optional<media::PixelBuffer>> segment(const media::PixelBuffer& coded,
                                                      ImageOrientation orientation) override {
        auto upright = uprighted(coded, orientation);
        if (!upright) return upright.error();
        const auto picture = *compute::PlaneView<compute::BGRA8>::of(*upright);
        const int32_t w = picture.width(), h = picture.height();
        // The median of each channel over the border pixels.
        std::array<std::vector<int>, 3> border;
        auto take = [&](int32_t x, int32_t y) {
            const compute::BGRA8 p = picture.at(x, y);
            border[0].push_back(p.b);
            border[1].push_back(p.g);
            border[2].push_back(p.r);
        };
        for (int32_t x = 0; x < w; ++x) {
            take(x, 0);
            if (h > 1) take(x, h - 1);
        }
        for (int32_t y = 1; y + 1 < h; ++y) {
            take(0, y);
            if (w > 1) take(w - 1, y);
        }
        std::array<int, 3> median{};
        for (size_t c = 0; c < 3; ++c) {
            auto middle = border[c].begin() + std::ptrdiff_t(border[c].size() / 2);
            std::nth_element(border[c].begin(), middle, border[c].end());
            median[c] = *middle;
        }
        const auto format = hooks_.halfFloatMask ? media::PixelFormat::l00h : media::PixelFormat::l00f;
        auto mask = media::PixelBuffer::create(w, h, format);
        if (!mask) return mask.error();
        const auto halves = compute::PlaneView<compute::Half>::of(*mask);
        const auto floats = compute::PlaneView<float>::of(*mask);
        bool any = false;
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                const compute::BGRA8 p = picture.at(x, y);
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

std::unique_ptr<SubjectSegmenter> makeDeterministicSegmenter(DeterministicSegmenterHooks hooks) {
    return std::make_unique<DeterministicSegmenter>(hooks);
}

}  // namespace kiv::ml
