// The platform masker over the installed segmentation model, per 1080p frame (uprighting, the
// model's input picture, inference, the mask back at the frame's size), beside a plain OpenCV
// forward of the same model file on the same frame (blob making and the forward only). Each figure
// is the median of the timed runs after one warm-up run.
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "kiv/cutoutcore/frame_masker.hpp"

namespace {
using kiv::bench::Clock;
using kiv::bench::secondsSince;
using kiv::compute::BGRA8;
using kiv::compute::PlaneView;

constexpr int32_t kW = 1920, kH = 1080;
constexpr int kRuns = 7;

kiv::media::PixelBuffer figureFrame() {
    auto buffer = kiv::media::PixelBuffer::create(kW, kH, kiv::media::PixelFormat::bgra).value();
    auto view = *PlaneView<BGRA8>::of(buffer);
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            const double dx = (x - kW / 2.0) / 300, dy = (y - kH / 2.0) / 420;
            const auto shade = uint8_t(120 + 100 * x / kW);
            view.at(x, y) = dx * dx + dy * dy <= 1 ? BGRA8{50, 60, 180, 255} : BGRA8{shade, shade, 140, 255};
        }
    return buffer;
}

template <class Body>
double median(Body body) {
    body();
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = Clock::now();
        body();
        times.push_back(secondsSince(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    const auto folder = kiv::cutoutcore::subjectModelFolder();
    const auto model = folder / kiv::ml::kModelFileName;
    if (folder.empty() || !std::filesystem::exists(model)) {
        std::fprintf(stderr, "The segmentation model is not installed: run scripts/install-subject-model.\n");
        return 1;
    }
    ::unsetenv("KIV_TEST_SEGMENTER");
    auto context =
        kiv::cutoutcore::FrameMaskerFactoryContext::make("auto", kW, kH, {}, std::nullopt, "bench");
    auto masker = kiv::cutoutcore::VisionFrameMaskerFactory().make(*context);
    if (!masker) {
        std::fprintf(stderr, "%s\n", kiv::cutoutcore::describe(masker.error()).c_str());
        return 1;
    }
    const auto frame = figureFrame();
    bool failed = false;
    const double ours = median([&] { failed = failed || !(*masker)->mask(frame); });
    if (failed) {
        std::fprintf(stderr, "The masker failed on the frame.\n");
        return 1;
    }

    cv::dnn::Net net = cv::dnn::readNetFromONNX(model.string());
    const cv::Mat bgra(kH, kW, CV_8UC4, frame.baseAddress(), frame.bytesPerRow());
    const double peer = median([&] {
        cv::Mat bgr(kH, kW, CV_8UC3);
        const int fromTo[] = {0, 0, 1, 1, 2, 2};
        cv::mixChannels(&bgra, 1, &bgr, 1, fromTo, 3);
        // RGB in 0...1 less one half, stretched to the model's 1024 x 1024.
        cv::Mat blob = cv::dnn::blobFromImage(bgr, 1.0 / 255, cv::Size(1024, 1024),
                                              cv::Scalar(127.5, 127.5, 127.5), true, false);
        net.setInput(blob);
        cv::Mat out = net.forward("output");
        (void)out;
    });
    std::printf("subject masker, 1080p frame: %.3f s (median of %d)\n", ours, kRuns);
    std::printf("OpenCV forward of the same model: %.3f s\n", peer);
    std::printf("ratio (masker / forward): %.3f\n", ours / peer);

    // Where the forward's time goes, from the runner's own per-layer profile of the last run: the
    // time of each layer type, and the heaviest layers. Layers that the importer fused into the one
    // before them (batch normalisation, activations) take no time of their own here.
    std::vector<double> ticks;
    const double total = double(net.getPerfProfile(ticks)) / cv::getTickFrequency();
    const std::vector<cv::String> names = net.getLayerNames();
    std::map<std::string, std::pair<int, double>> byType;
    std::vector<std::pair<double, std::string>> layers;
    for (size_t i = 0; i < names.size() && i < ticks.size(); ++i) {
        const double seconds = ticks[i] / cv::getTickFrequency();
        const std::string type = net.getLayer(names[i])->type;
        byType[type].first += 1;
        byType[type].second += seconds;
        layers.emplace_back(seconds, names[i] + " (" + type + ")");
    }
    std::printf("last forward by the runner's profile: %.3f s in %zu layers, %d threads\n", total,
                names.size(), cv::getNumThreads());
    for (const auto& [type, share] : byType)
        std::printf("  %-14s %4d layers %7.3f s (%4.1f%%)\n", type.c_str(), share.first, share.second,
                    100 * share.second / total);
    std::sort(layers.rbegin(), layers.rend());
    for (size_t i = 0; i < std::min<size_t>(8, layers.size()); ++i)
        std::printf("  %.3f s %s\n", layers[i].first, layers[i].second.c_str());
    return 0;
}
