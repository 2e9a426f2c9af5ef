// The platform masker over the installed segmentation model, per 1080p frame (uprighting, the
// model's input picture, inference, the mask back at the frame's size), beside a plain OpenCV
// forward of the same model file on the same frame (blob making and the forward only), each with
// the convolutions computed by oneDNN and by OpenCV itself. Each figure is the median of the timed
// runs after one warm-up run; the two ways take turns, so a change in the machine's load falls on
// both.
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "kiv/cutout/frame_masker.hpp"
#include "kiv/ml/onednn_convolution.hpp"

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

// The medians of two bodies timed in turns.
template <class First, class Second>
std::pair<double, double> medians(First first, Second second) {
    first();
    second();
    std::vector<double> firstTimes, secondTimes;
    for (int i = 0; i < kRuns; ++i) {
        auto start = Clock::now();
        first();
        firstTimes.push_back(secondsSince(start));
        start = Clock::now();
        second();
        secondTimes.push_back(secondsSince(start));
    }
    std::sort(firstTimes.begin(), firstTimes.end());
    std::sort(secondTimes.begin(), secondTimes.end());
    return {firstTimes[firstTimes.size() / 2], secondTimes[secondTimes.size() / 2]};
}

std::shared_ptr<kiv::cutout::FrameMasker> makeMasker(bool openCvConvolutions) {
    if (openCvConvolutions)
        ::setenv("KIV_ML_CONVOLUTION", "opencv", 1);
    else
        ::unsetenv("KIV_ML_CONVOLUTION");
    auto context = kiv::cutout::FrameMaskerFactoryContext::make("auto", kW, kH, {}, std::nullopt, "bench");
    auto masker = kiv::cutout::VisionFrameMaskerFactory().make(*context);
    ::unsetenv("KIV_ML_CONVOLUTION");
    if (!masker) {
        std::fprintf(stderr, "%s\n", kiv::cutout::describe(masker.error()).c_str());
        std::exit(1);
    }
    return std::move(*masker);
}

cv::dnn::Net readNet(const std::filesystem::path& model, bool oneDnn) {
    std::optional<kiv::ml::OneDnnConvolutionScope> scope;
    if (oneDnn) scope.emplace();
    cv::dnn::Net net = cv::dnn::readNetFromONNX(model.string());
    for (const cv::String& name : net.getLayerNames()) net.getLayer(name);
    return net;
}

// Where a forward's time goes, from the runner's own per-layer profile of its last run: the time
// of each layer type, and the heaviest layers. Layers fused into the one before them (batch
// normalisation, activations) take no time of their own here.
void printProfile(cv::dnn::Net& net, const char* title) {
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
    std::printf("%s, last forward by the runner's profile: %.3f s in %zu layers, %d threads\n", title, total,
                names.size(), cv::getNumThreads());
    for (const auto& [type, share] : byType)
        std::printf("  %-14s %4d layers %7.3f s (%4.1f%%)\n", type.c_str(), share.first, share.second,
                    100 * share.second / total);
    std::sort(layers.rbegin(), layers.rend());
    for (size_t i = 0; i < std::min<size_t>(5, layers.size()); ++i)
        std::printf("  %.3f s %s\n", layers[i].first, layers[i].second.c_str());
}

}  // namespace

int main() {
    const auto folder = kiv::cutout::subjectModelFolder();
    const auto model = folder / kiv::ml::kModelFileName;
    if (folder.empty() || !std::filesystem::exists(model)) {
        std::fprintf(stderr, "The segmentation model is not installed: run scripts/install-subject-model.\n");
        return 1;
    }
    ::unsetenv("KIV_TEST_SEGMENTER");
    auto fast = makeMasker(false);
    auto reference = makeMasker(true);
    const auto frame = figureFrame();
    bool failed = false;
    const auto [fastMasker, referenceMasker] = medians([&] { failed = failed || !fast->mask(frame); },
                                                       [&] { failed = failed || !reference->mask(frame); });
    if (failed) {
        std::fprintf(stderr, "The masker failed on the frame.\n");
        return 1;
    }

    cv::dnn::Net fastNet = readNet(model, true), referenceNet = readNet(model, false);
    const cv::Mat bgra(kH, kW, CV_8UC4, frame.baseAddress(), frame.bytesPerRow());
    cv::Mat bgr(kH, kW, CV_8UC3);
    const int fromTo[] = {0, 0, 1, 1, 2, 2};
    cv::Mat fastOut, referenceOut;
    const auto forward = [&](cv::dnn::Net& net, cv::Mat& out) {
        cv::mixChannels(&bgra, 1, &bgr, 1, fromTo, 3);
        // RGB in 0...1 less one half, stretched to the model's 1024 x 1024.
        cv::Mat blob = cv::dnn::blobFromImage(bgr, 1.0 / 255, cv::Size(1024, 1024),
                                              cv::Scalar(127.5, 127.5, 127.5), true, false);
        net.setInput(blob);
        out = net.forward("output").clone();
    };
    const auto [fastForward, referenceForward] =
        medians([&] { forward(fastNet, fastOut); }, [&] { forward(referenceNet, referenceOut); });
    const double difference = cv::norm(fastOut, referenceOut, cv::NORM_INF);

    std::printf(
        "subject masker, 1080p frame (median of %d): %.3f s with oneDNN's convolutions, %.3f s with "
        "OpenCV's (%.2fx)\n",
        kRuns, fastMasker, referenceMasker, referenceMasker / fastMasker);
    std::printf("forward only: %.3f s with oneDNN's convolutions, %.3f s with OpenCV's (%.2fx)\n",
                fastForward, referenceForward, referenceForward / fastForward);
    std::printf("ratio (masker / forward), oneDNN: %.3f\n", fastMasker / fastForward);
    std::printf("largest difference of the model's output between the two: %.2e\n", difference);
    printProfile(fastNet, "oneDNN's convolutions");
    printProfile(referenceNet, "OpenCV's convolutions");
    return 0;
}
