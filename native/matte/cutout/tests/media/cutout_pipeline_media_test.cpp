// Cut-out renders of real clips with the deterministic segmenter, and the render's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "kiv/compute/device.hpp"
#include "kiv/cutout/cutout_pipeline.hpp"
#include "kiv/media/decoder_session.hpp"
#include "kiv/ml/subject_segmenter.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/video_core/hardware_video_decoder.hpp"
#include "kiv/video_core/video_source.hpp"

namespace kiv::cutout {
namespace {

namespace fs = std::filesystem;
namespace ts = kiv::testsupport;
using compute::BGRA8;
using compute::PlaneView;
using foundation::MediaTime;
using video_core::CutoutError;
using video_core::DecodedFrame;
using video_core::DecodedPixelFormat;

// A light box moving over a plain dark background: what the deterministic segmenter lifts.
fs::path makeBoxClip(const fs::path& output, int width, int height, int frames,
                     const std::vector<std::string>& extra = {}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // Integer sizes: 140 x 135 in a 320 x 240 picture, 28 x 27 in a 64 x 48 one.
    const std::string box = std::to_string(width * 7 / 16) + "x" + std::to_string(height * 9 / 16);
    const std::string seconds = std::to_string(frames / 30.0);
    // The box starts an eighth of the width in and moves a quarter of the width each second: in a
    // 320 wide clip from x = 40 to 60 after a quarter of a second. After 3.5 s it has left the
    // picture, so in the 300 frame clip just the early frames have something to lift. The frame
    // limit fixes the count whatever the rounding of the duration.
    std::vector<std::string> args{"-f",
                                  "lavfi",
                                  "-i",
                                  "color=c=0x203858:s=" + size + ":r=30:d=" + seconds +
                                      "[bg];color=c=0xE8C040:s=" + box + ":r=30:d=" + seconds +
                                      "[fg];[bg][fg]overlay=x='W/8+t*W/4':y=H/5[out0]",
                                  "-frames:v",
                                  std::to_string(frames),
                                  "-c:v",
                                  "libx264",
                                  "-preset",
                                  "veryfast",
                                  "-bf",
                                  "2",
                                  "-g",
                                  "30",
                                  "-pix_fmt",
                                  "yuv420p"};
    args.insert(args.end(), extra.begin(), extra.end());
    return ts::runFfmpeg(args, output);
}

// The paths point into dir, so both live and go together. The sizes and frame counts noted here
// are repeated as plain numbers in the tests below and must change along with them.
struct PipelineFixtures {
    ts::TempDir dir;
    fs::path clip;    // 320 x 240, 30 frames with B-frames
    fs::path small;   // 64 x 48, 6 frames
    fs::path turned;  // the small clip coded upright, shown a quarter turn round
    fs::path sixty;   // 64 x 48, 60 frames
    fs::path long_;   // 64 x 48, 300 frames
};

// Encoded once, on first use, and shared by the tests as read-only input. The small clip has to be
// made before the turned one, which is copied from it.
const PipelineFixtures& pipelineFixtures() {
    static const std::unique_ptr<PipelineFixtures> kMade = [] {
        auto f = std::make_unique<PipelineFixtures>();
        f->clip = makeBoxClip(f->dir.file("clip.mov"), 320, 240, 30);
        f->small = makeBoxClip(f->dir.file("small.mov"), 64, 48, 6);
        // Copying the stream leaves the coded samples as they are and changes only the rotation
        // noted for the track, so the coded size stays 64 x 48 while the picture is shown 48 x 64.
        f->turned = ts::runFfmpeg({"-i", f->small.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"},
                                  f->dir.file("turned.mov"));
        f->sixty = makeBoxClip(f->dir.file("sixty.mov"), 64, 48, 60);
        f->long_ = makeBoxClip(f->dir.file("long.mov"), 64, 48, 300);
        return f;
    }();
    return *kMade;
}

CutoutResult<std::unique_ptr<ml::SubjectSegmenter>> pipelineSegmenter() {
    return ml::makeDeterministicSegmenter();
}

// The platform masker over the deterministic segmenter, counting the maskers it makes.
class CountingFactory final : public FrameMaskerFactory {
  public:
    // The count goes up before the call, so a failed make counts as well. The refusal tests read
    // it to tell whether a render stopped before or after asking for its masker.
    MaskerResult<std::shared_ptr<FrameMasker>> make(const FrameMaskerFactoryContext& context) override {
        ++made;
        return vision_.make(context);
    }
    int made = 0;

  private:
    VisionFrameMaskerFactory vision_{pipelineSegmenter};
};

// What a fake decoder did.
struct DecoderLog {
    // Held through a shared pointer by the test and the decoders, because the render owns the
    // decoder and the test reads the counts after it is gone. They are plain integers, so read
    // them only when the render has returned.
    int decodes = 0;
    int finishes = 0;
};

// The hardware decoder under a test's control: it counts calls, can drop the frame of one stored
// time, and can hold the first frame it decodes back until it has handed out a number of later
// ones, handing out one frame a call meanwhile so that the pending list grows by exactly one a
// sample.
struct DecoderScript {
    // How many later frames go out before the first one does. Empty means no holding back, and
    // then each call passes on all it has.
    std::optional<size_t> holdFirstFor{};
    // A stored time, before the movie's edit, since that is what decoded frames carry. It is
    // compared exactly.
    std::optional<MediaTime> drop{};
};

class ScriptedDecoder final : public SampleDecoder {
  public:
    ScriptedDecoder(std::unique_ptr<SampleDecoder> real, DecoderScript script,
                    std::shared_ptr<DecoderLog> log)
        : real_(std::move(real)), script_(std::move(script)), log_(std::move(log)) {}

    // Real frames first go through queue(), which applies the drop. Without a hold, all of them
    // leave at once. With a hold, a call returns at most one frame: the held one when its time has
    // come, otherwise the next in the queue.
    CutoutResult<std::vector<DecodedFrame>> decode(const media::CompressedSample& sample, bool emitFrame,
                                                   bool waitForOutput) override {
        ++log_->decodes;
        auto frames = real_->decode(sample, emitFrame, waitForOutput);
        if (!frames) return frames.error();
        queue(std::move(*frames));
        if (!script_.holdFirstFor) return takeAll();
        std::vector<DecodedFrame> out;
        // With a hold of 32, the calls first hand out 32 later frames, and the next call returns
        // the held one alone. Since out is then not empty, the loop below takes nothing from the
        // queue in that call.
        if (held_ && handedOut_ >= *script_.holdFirstFor) {
            out.push_back(std::move(*held_));
            held_.reset();
        }
        // Putting the first frame aside does not count as output, so the loop goes on and may
        // still return the second frame in the same call. With an empty queue the call returns no
        // frame, which is not an error.
        while (!queue_.empty() && out.empty()) {
            DecodedFrame frame = std::move(queue_.front());
            queue_.erase(queue_.begin());
            if (!holding_) {
                held_ = std::move(frame);
                holding_ = true;
                continue;
            }
            out.push_back(std::move(frame));
            ++handedOut_;
        }
        return out;
    }
    // The real decoder's last frames join whatever is still queued, and the limit of one frame a
    // call no longer holds: everything left goes out, even if the hold has not run its course.
    CutoutResult<std::vector<DecodedFrame>> finish() override {
        ++log_->finishes;
        auto frames = real_->finish();
        if (!frames) return frames.error();
        queue(std::move(*frames));
        return takeAll();
    }
    bool usingHardware() const override { return real_->usingHardware(); }

  private:
    // Both decode() and finish() feed frames through here, so a dropped time is missing whichever
    // of them delivers it. The drop is silent: the render sees no error, just a frame that does
    // not come.
    void queue(std::vector<DecodedFrame> frames) {
        for (DecodedFrame& frame : frames) {
            if (script_.drop && frame.presentationTime == *script_.drop) continue;
            queue_.push_back(std::move(frame));
        }
    }
    // The held frame is older in decode order than those in the queue, so it goes first. The queue
    // is cleared because its frames have been moved from.
    std::vector<DecodedFrame> takeAll() {
        std::vector<DecodedFrame> out;
        if (held_) out.push_back(std::move(*held_));
        held_.reset();
        for (DecodedFrame& frame : queue_) out.push_back(std::move(frame));
        queue_.clear();
        return out;
    }

    std::unique_ptr<SampleDecoder> real_;
    DecoderScript script_;
    std::shared_ptr<DecoderLog> log_;
    std::vector<DecodedFrame> queue_;
    std::optional<DecodedFrame> held_;
    // Stays true after the held frame has gone. Testing held_ instead would make the decoder hold
    // back another frame after releasing the first.
    bool holding_ = false;
    // Counts the later frames given out one by one, without the held frame itself. It is not kept
    // when there is no hold.
    size_t handedOut_ = 0;
};

// The lambda keeps its own copies of the pointer and the script, so it may outlive the caller's
// variables. Each decoder it makes starts the script afresh, while all of them add to the one log.
SampleDecoderFactory scriptedDecoders(std::shared_ptr<DecoderLog> log, DecoderScript script = {}) {
    return [log, script](std::shared_ptr<const media::FormatDescription> format,
                         DecodedPixelFormat pixelFormat) -> CutoutResult<std::unique_ptr<SampleDecoder>> {
        // When the real decoder cannot be made, its error goes back unchanged, so a render meets
        // the same failure as without the wrapper.
        auto real = makeHardwareSampleDecoder(std::move(format), pixelFormat);
        if (!real) return real.error();
        return std::unique_ptr<SampleDecoder>(
            std::make_unique<ScriptedDecoder>(std::move(*real), script, log));
    };
}

// Sets no range and no frame limit, which asks for the whole clip. Tests add those fields
// afterwards.
CutoutRequest requestFor(const fs::path& input, const fs::path& output) {
    CutoutRequest request;
    request.input = input;
    request.output = output;
    request.model = "vision";
    return request;
}

std::string message(const CutoutFailure& failure) {
    return describe(failure);
}

// Every frame of a movie, decoded to BGRA, by presentation time.
std::map<MediaTime, media::PixelBuffer> decodeAll(const fs::path& file) {
    std::map<MediaTime, media::PixelBuffer> frames;
    auto source = video_core::VideoSource::open(file);
    EXPECT_TRUE(source.ok());
    if (!source) return frames;
    auto decoder = video_core::HardwareVideoDecoder::create(source->format(), DecodedPixelFormat::alphaBGRA);
    EXPECT_TRUE(decoder.ok());
    if (!decoder) return frames;
    // Frames arrive in decoder order and the map sorts them by time. A second frame with the same
    // time is not stored, so a duplicate shows up as a count that is too small.
    auto keep = [&](std::vector<DecodedFrame> decoded) {
        for (DecodedFrame& frame : decoded) frames.emplace(frame.presentationTime, std::move(frame.buffer));
    };
    for (;;) {
        // The end of the movie and a failed read both end the loop. Callers therefore check the
        // number of frames or the presence of a time.
        auto sample = source->nextSample();
        if (!sample || !*sample) break;
        auto decoded = (*decoder)->decode(**sample, true, true);
        EXPECT_TRUE(decoded.ok());
        if (!decoded) return frames;
        keep(std::move(*decoded));
    }
    // A decoder may keep frames back for reordering; without this call the last ones could be
    // missing from the map.
    auto rest = (*decoder)->finish();
    EXPECT_TRUE(rest.ok());
    if (rest) keep(std::move(*rest));
    return frames;
}

// The latest presentation time stored in a movie's samples (before its edit).
MediaTime lastStoredTime(const fs::path& file) {
    // Lower than any real time, so the first sample replaces it. The maximum is needed because,
    // with B-frames, the last sample in the file need not be the last one shown.
    MediaTime latest = MediaTime::negativeInfinity();
    auto source = video_core::VideoSource::open(file);
    EXPECT_TRUE(source.ok());
    // The condition does not change within the loop; it skips the loop when the movie did not
    // open. The way out is the break.
    while (source) {
        auto sample = source->nextSample();
        if (!sample || !*sample) break;
        latest = maxTime(latest, (*sample)->presentationTime);
    }
    return latest;
}

// The pictures in a movie's bytes, finished or not: each ProRes frame starts with its size and the
// marker "icpf".
size_t picturesIn(const fs::path& file) {
    std::ifstream movie(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(movie)), {});
    size_t pictures = 0;
    // The search goes on behind the four letters just found, so each marker counts once. It needs
    // no index, which is why it works on a movie that was not finished.
    for (size_t at = bytes.find("icpf"); at != std::string::npos; at = bytes.find("icpf", at + 4)) ++pictures;
    return pictures;
}

// Whether a movie has its index, which the writer adds when it finishes.
bool isFinished(const fs::path& file) {
    std::ifstream movie(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(movie)), {});
    return bytes.find("moov") != std::string::npos;
}

// Times as shown, after the movie's edit, unlike lastStoredTime. A failure is recorded and leaves
// the list empty, so a comparison with a real timeline fails as well.
std::vector<double> timelineSeconds(const fs::path& file) {
    auto source = video_core::VideoSource::open(file);
    EXPECT_TRUE(source.ok());
    if (!source) return {};
    auto timeline = presentationTimeline(*source);
    EXPECT_TRUE(timeline.ok());
    std::vector<double> seconds;
    if (timeline)
        for (const TimedSample& sample : *timeline) seconds.push_back(sample.time.seconds());
    return seconds;
}

TEST(CutoutPipelineMedia, RendersAClipWithBFramesWholeAndInOrder) {
    const PipelineFixtures& f = pipelineFixtures();
    {
        // The fixture really is reordered: some sample is shown before one decoded earlier.
        auto source = video_core::VideoSource::open(f.clip);
        ASSERT_TRUE(source.ok());
        // Samples come in decode order. With times 0, 3, 1 the latest is already 3 when 1 arrives,
        // and 1 < 3 proves the reordering. Without this check the test could pass on a clip that
        // has no B-frames in effect.
        bool reordered = false;
        MediaTime latest = MediaTime::negativeInfinity();
        while (auto sample = source->nextSample()) {
            if (!*sample) break;
            reordered = reordered || (*sample)->presentationTime < latest;
            latest = maxTime(latest, (*sample)->presentationTime);
        }
        ASSERT_TRUE(reordered);
    }
    ts::TempDir out;
    const fs::path output = out.file("clip.cutout.mov");
    std::vector<std::pair<int64_t, int64_t>> told;
    CutoutPipeline pipeline(std::make_shared<CountingFactory>());
    auto report = pipeline.render(requestFor(f.clip, output), [&](int64_t written, int64_t requested) {
        told.emplace_back(written, requested);
        return CutoutResult<void>{};
    });
    ASSERT_TRUE(report.ok()) << message(report.error());

    EXPECT_EQ(report->input, f.clip.string());
    EXPECT_EQ(report->output, output.string());
    EXPECT_EQ(report->frames, 30);
    EXPECT_EQ(report->firstPresentationSeconds, 0.0);
    // 29/30 s, the time of the last of 30 frames that start at zero.
    EXPECT_EQ(report->lastPresentationSeconds, 0.9666666666666667);
    EXPECT_EQ(report->width, 320);
    EXPECT_EQ(report->height, 240);
    // The code of ProRes 4444, which carries an alpha channel.
    EXPECT_EQ(report->validation.codec, "ap4h");
    EXPECT_EQ(report->validation.decodedFrameCount, 30);
    // Compared as exact doubles: the written movie must show its frames at the very times of the
    // source, not just close to them.
    EXPECT_EQ(report->validation.presentationSeconds, timelineSeconds(f.clip));
    EXPECT_EQ(report->processingFormat, kProcessingFormat);
    EXPECT_EQ(report->colorPolicy, kColorPolicy);
    // One call for each frame written, with the count starting at 1 and the total known from the
    // first call on.
    ASSERT_EQ(told.size(), 30u);
    EXPECT_EQ(told.front(), (std::pair<int64_t, int64_t>{1, 30}));
    EXPECT_EQ(told.back(), (std::pair<int64_t, int64_t>{30, 30}));

    const HardwareEvidence& evidence = report->hardware;
    EXPECT_EQ(evidence.sourceCodec, "avc1");
    EXPECT_TRUE(evidence.decoderCapability);
    EXPECT_TRUE(evidence.decoderSessionUsingHardware);
    EXPECT_TRUE(evidence.alphaEncoderSessionUsingHardware);
    EXPECT_EQ(evidence.metalDevice, compute::ComputeDevice::kName);
    EXPECT_EQ(evidence.metalRegistryID, compute::ComputeDevice::kRegistryID);
    EXPECT_EQ(evidence.maskerComputeDevices.at("segmentation"), compute::ComputeDevice::kName);

    const StageTimings& t = report->timings;
    // With the real clock the lengths vary, so it is enough that each stage took some time. The
    // next test checks the exact sums with a clock of its own.
    EXPECT_GT(t.decodeMilliseconds, 0);
    EXPECT_GT(t.maskerMilliseconds, 0);
    EXPECT_GT(t.colorMilliseconds, 0);
    EXPECT_GT(t.metalMilliseconds, 0);
    EXPECT_GT(t.writerMilliseconds, 0);
    EXPECT_GT(report->elapsedSeconds, 0);

    // The middle frame over black: its alpha is the segmenter's mask of the middle source frame.
    const MediaTime middle = MediaTime::make(15, 30);
    auto written = decodeAll(output);
    auto source = decodeAll(f.clip);
    // Decoded source frames carry their stored times, before the edit that starts the clip at zero.
    auto opened = video_core::VideoSource::open(f.clip);
    ASSERT_TRUE(opened.ok());
    auto timeline = sourceTimeline(*opened);
    ASSERT_TRUE(timeline.ok());
    // Shown time is stored time plus offset. If the stored times began at 2/30 s, the offset would
    // be -2/30 s, and the frame shown at 15/30 s would be found under 17/30 s.
    const MediaTime stored = middle - timeline->offset;
    // Both lookups below use at(), which throws for a time that is not there.
    ASSERT_TRUE(written.count(middle) && source.count(stored));
    auto segmenter = ml::makeDeterministicSegmenter();
    auto mask = segmenter->segment(source.at(stored), ml::ImageOrientation::up);
    ASSERT_TRUE(mask.ok() && mask->has_value());
    auto alpha = *PlaneView<BGRA8>::of(written.at(middle));
    auto expected = *PlaneView<float>::of(**mask);
    auto picture = *PlaneView<BGRA8>::of(source.at(stored));
    int both = 0, either = 0, colourOff = 0;
    for (int32_t y = 0; y < 240; ++y)
        for (int32_t x = 0; x < 320; ++x) {
            // Both sides are cut at half: 128 of 255 for the written alpha, 0.5 for the mask.
            // Small coding losses at soft edges then matter only where they cross that line.
            const bool a = alpha.at(x, y).a >= 128, m = expected.at(x, y) >= 0.5f;
            both += a && m;
            either += a || m;
            // Where the matte is opaque, the frame over black is the source's colour.
            const BGRA8 o = alpha.at(x, y), s = picture.at(x, y);
            // Partly clear pixels are darkened by the black beneath them, so only full alpha can
            // be compared with the source. Both pictures went through lossy coding, hence the room
            // of 6 levels in each channel.
            if (o.a == 255 && std::max({std::abs(o.r - s.r), std::abs(o.g - s.g), std::abs(o.b - s.b)}) > 6)
                ++colourOff;
        }
    // Pixels in both shapes over pixels in either. If both were empty this would be 0/0, not a
    // number, and the check below would fail rather than pass.
    const double iou = double(both) / either;
    RecordProperty("iou", std::to_string(iou));
    EXPECT_GE(iou, 0.99);
    EXPECT_EQ(colourOff, 0);
}

// A clock that moves on by 1/1024 s (exact in binary) at every reading, counted for each reading
// thread apart: the render's stages read it on their own threads at once.
class TickingClock final : public foundation::Clock {
  public:
    // A thread's first reading is 1/1024 s, its second 2/1024 s, and so on. Only differences
    // between readings on one thread mean anything; readings of two threads are unrelated.
    double now() const override {
        std::lock_guard hold(lock);
        return double(++readings[std::this_thread::get_id()]) / 1024;
    }
    // A thread that never read the clock gives 0, and asking does not add it to the map.
    int64_t readingsOn(std::thread::id thread) const {
        std::lock_guard hold(lock);
        auto found = readings.find(thread);
        return found == readings.end() ? 0 : found->second;
    }
    int64_t allReadings() const {
        std::lock_guard hold(lock);
        int64_t all = 0;
        for (const auto& [thread, count] : readings) all += count;
        return all;
    }
    // Mutable, like the map below, because now() is const and still has to count.
    mutable std::mutex lock;
    mutable std::map<std::thread::id, int64_t> readings;
};

TEST(CutoutPipelineMedia, StageTimesAreTheClocksIntervalsAroundEachStage) {
    const PipelineFixtures& f = pipelineFixtures();
    ts::TempDir out;
    TickingClock clock;
    auto log = std::make_shared<DecoderLog>();
    CutoutPipelineHooks hooks;
    hooks.clock = &clock;
    hooks.decoder = scriptedDecoders(log);
    auto report = CutoutPipeline(std::make_shared<CountingFactory>(), hooks)
                      .render(requestFor(f.small, out.file("timed.mov")));
    ASSERT_TRUE(report.ok()) << message(report.error());
    // Every timed interval is two readings in a row on one thread: one tick.
    const double tick = 1000.0 / 1024;
    const StageTimings& t = report->timings;
    EXPECT_EQ(t.decodeMilliseconds, log->decodes * tick);
    // The small clip has six frames, with one timed interval for each in this stage and the next
    // three.
    EXPECT_EQ(t.maskerMilliseconds, 6 * tick);
    EXPECT_EQ(t.colorMilliseconds, 6 * tick);
    EXPECT_EQ(t.correctionMilliseconds, 6 * tick);
    EXPECT_EQ(t.metalMilliseconds, 6 * tick);
    EXPECT_EQ(t.writerMilliseconds, 7 * tick);  // six appends and the finish
    // Start, two readings a decode, ten a frame, finish and validation start, end.
    EXPECT_EQ(clock.allReadings(), 1 + 2 * log->decodes + 6 * 10 + 2 + 1);
    // The caller's thread: start, corrections, matte and writer of each frame, finish, end.
    const int64_t caller = clock.readingsOn(std::this_thread::get_id());
    // Six a frame here against ten in all: the other four, for the masker and the colour stage,
    // are read on other threads. The sum is 40.
    EXPECT_EQ(caller, 1 + 6 * 6 + 2 + 1);
    // The caller's first reading is 1 and its last is 40, so the time between them is 39 ticks.
    EXPECT_EQ(report->elapsedSeconds, double(caller - 1) / 1024);
}

TEST(CutoutPipelineMedia, RangesAndLimits) {
    const PipelineFixtures& f = pipelineFixtures();
    ts::TempDir out;
    CutoutPipeline pipeline(std::make_shared<CountingFactory>());

    CutoutRequest one = requestFor(f.small, out.file("one.mov"));
    one.frameLimit = 1;
    auto single = pipeline.render(one);
    ASSERT_TRUE(single.ok()) << message(single.error());
    EXPECT_EQ(single->frames, 1);
    // With one frame written, the first and the last are the same frame, so the times are equal
    // exactly.
    EXPECT_EQ(single->firstPresentationSeconds, single->lastPresentationSeconds);
    EXPECT_EQ(single->validation.presentationSeconds, std::vector<double>{0.0});

    // Exactly half a frame from two samples snaps to neither: the first frame is written 1/60 s
    // into the movie, and the read-back agrees.
    CutoutRequest late = requestFor(f.clip, out.file("late.mov"));
    // 15.5/30 s, midway between frames 15 and 16. Frame 16 is the first inside the range, and
    // 16/30 - 15.5/30 leaves the 1/60 s expected below.
    late.fromSeconds = 0.5 + 1.0 / 60;
    // 0.7 s is 21/30 s. The end does not belong to the range, so frame 20 is the last.
    late.toSeconds = 0.7;
    auto shifted = pipeline.render(late);
    ASSERT_TRUE(shifted.ok()) << message(shifted.error());
    EXPECT_DOUBLE_EQ(*shifted->firstPresentationSeconds, 1.0 / 60);
    EXPECT_EQ(shifted->frames, 5);  // 16/30 ... 20/30
    EXPECT_DOUBLE_EQ(shifted->validation.presentationSeconds.front(), 1.0 / 60);
}

TEST(CutoutPipelineMedia, QuarterTurnKeepsTheCodedSizeAndTheTransform) {
    const PipelineFixtures& f = pipelineFixtures();
    ts::TempDir out;
    const fs::path output = out.file("turned.cutout.mov");
    auto report = CutoutPipeline(std::make_shared<CountingFactory>()).render(requestFor(f.turned, output));
    ASSERT_TRUE(report.ok()) << message(report.error());
    EXPECT_EQ(report->width, 64);
    EXPECT_EQ(report->height, 48);
    auto source = video_core::VideoSource::open(f.turned);
    auto written = video_core::VideoSource::open(output);
    ASSERT_TRUE(source.ok() && written.ok());
    const foundation::AffineTransform turn = source->track().preferredTransform();
    // Makes sure that the fixture really is turned. If the rotation had been lost when it was
    // made, the comparison below would hold for two identity transforms and prove nothing.
    EXPECT_NE(turn, foundation::AffineTransform{});
    EXPECT_EQ(written->track().preferredTransform(), turn);
    EXPECT_EQ(written->width(), 64);
}

TEST(CutoutPipelineMedia, StopsReadingOnceTheLastRequestedFrameIsWritten) {
    const PipelineFixtures& f = pipelineFixtures();
    ts::TempDir out;
    auto log = std::make_shared<DecoderLog>();
    CutoutPipelineHooks hooks;
    hooks.decoder = scriptedDecoders(log);
    CutoutRequest request = requestFor(f.long_, out.file("three.mov"));
    request.frameLimit = 3;
    auto report = CutoutPipeline(std::make_shared<CountingFactory>(), hooks).render(request);
    ASSERT_TRUE(report.ok()) << message(report.error());
    EXPECT_EQ(report->frames, 3);
    // More than three samples are read, because frames are reordered and the earlier stages run
    // ahead of the writer. The bound leaves room for that while staying far from the whole clip.
    EXPECT_LE(log->decodes, 16);  // of 300
    // Finishing the decoder belongs to the end of the input, which this render does not reach.
    EXPECT_EQ(log->finishes, 0);
}

TEST(CutoutPipelineMedia, AFailingProgressCallbackLeavesTheUnfinishedMovie) {
    const PipelineFixtures& f = pipelineFixtures();
    ts::TempDir out;
    const fs::path output = out.file("partial.mov");
    int64_t calls = 0;
    auto report =
        CutoutPipeline(std::make_shared<CountingFactory>())
            .render(requestFor(f.clip, output), [&](int64_t written, int64_t) -> CutoutResult<void> {
                ++calls;
                // The callback runs after its frame has been written, so refusing at 3 still
                // leaves three pictures in the movie.
                if (written == 3) return CutoutError::failed("The progress line could not be written.");
                return {};
            });
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(message(report.error()), "The progress line could not be written.");
    EXPECT_EQ(calls, 3);
    // The movie was never finished, but the three pictures are in it.
    EXPECT_EQ(picturesIn(output), 3u);
    EXPECT_FALSE(isFinished(output));
}

// A masker of its own for the pipeline's tests: frame n (counted from 1) gets one value over the
// whole frame, opaque for odd n and clear for even n, written into the one buffer that it keeps
// and overwrites at every call, as a masker may. It can fail at a given frame.
class ScriptedMasker final : public FrameMasker {
  public:
    explicit ScriptedMasker(std::optional<int64_t> failAt = std::nullopt) : failAt_(failAt) {}
    const std::map<std::string, std::string>& computeDevices() const override { return devices_; }
    MaskerResult<FrameMask> mask(const media::PixelBuffer& frame) override {
        // exchange() returns the old value, so true means that another call is still inside. Each
        // way out of this method has to clear the flag again, or the next call would be taken for
        // an overlap.
        if (inside_.exchange(true)) overlapped = true;
        // Read without the lock because only this method changes calls_, one call at a time. The
        // lock further down is for waitForCalls(), which reads it from another thread.
        const int64_t n = calls_ + 1;
        // An empty failAt_ equals no number, so by default the masker does not fail. A failing
        // call returns before it is counted.
        if (n == failAt_) {
            inside_ = false;
            return FrameMaskerFailure(CutoutError::failed("The masker found nothing in frame 3."));
        }
        // Made at the first call with that frame's size and kept, so all frames given to one
        // masker must have the same size.
        if (!buffer_)
            buffer_ = media::PixelBuffer::create(frame.width(), frame.height(), kFrameMaskFormat).value();
        const auto plane = *PlaneView<float>::of(*buffer_);
        for (int32_t y = 0; y < plane.height(); ++y)
            std::fill_n(plane.row(y), plane.width(), n % 2 ? 1.0f : 0.0f);
        inside_ = false;
        {
            std::lock_guard hold(lock_);
            // Counted when the mask is complete, so waitForCalls(3) means that three masks have
            // been made, not that a third has begun.
            calls_ = n;
        }
        called_.notify_all();
        return *buffer_;
    }
    // Whether the masker has been called `n` times within a generous limit.
    bool waitForCalls(int64_t n) {
        // The count is checked under the lock and again at every wake-up, so calls made before the
        // wait started are seen too. After 30 seconds it gives up with false, and a render that
        // does not run ahead fails its test instead of hanging.
        std::unique_lock hold(lock_);
        return called_.wait_for(hold, std::chrono::seconds(30), [&] { return calls_ >= n; });
    }
    // Atomic because the masker's thread sets it and the test reads it.
    std::atomic<bool> overlapped = false;

  private:
    std::map<std::string, std::string> devices_{{"segmentation", std::string(compute::ComputeDevice::kName)}};
    std::optional<int64_t> failAt_;
    std::optional<media::PixelBuffer> buffer_;
    std::atomic<bool> inside_ = false;
    std::mutex lock_;
    std::condition_variable called_;
    int64_t calls_ = 0;
};

class FixedFactory final : public FrameMaskerFactory {
  public:
    explicit FixedFactory(std::shared_ptr<FrameMasker> masker) : masker_(std::move(masker)) {}
    // Hands out the same masker at every call. Its frame count would carry on into a second
    // render, so tests make a new masker for each one.
    MaskerResult<std::shared_ptr<FrameMasker>> make(const FrameMaskerFactoryContext&) override {
        return masker_;
    }

  private:
    std::shared_ptr<FrameMasker> masker_;
};

// Decoding and masking go on with later frames while a frame is written, the masker is never
// called twice at once, and each frame is written with its own mask although the masker
// overwrites its one buffer meanwhile.
TEST(CutoutPipelineMedia, StagesWorkOnLaterFramesWhileAFrameIsWritten) {
    const PipelineFixtures& f = pipelineFixtures();
    ts::TempDir out;
    const fs::path output = out.file("overlapped.mov");
    auto masker = std::make_shared<ScriptedMasker>();
    bool ranAhead = false;
    auto report =
        CutoutPipeline(std::make_shared<FixedFactory>(masker))
            .render(requestFor(f.small, output), [&](int64_t written, int64_t) -> CutoutResult<void> {
                // One frame after the other would mask frame 3 only after this returns.
                if (written == 1) ranAhead = masker->waitForCalls(3);
                return {};
            });
    ASSERT_TRUE(report.ok()) << message(report.error());
    EXPECT_TRUE(ranAhead);
    EXPECT_FALSE(masker->overlapped);
    EXPECT_EQ(report->frames, 6);
    auto written = decodeAll(output);
    ASSERT_EQ(written.size(), 6u);
    int64_t n = 1;
    // The map is in order of time, so n is the frame's number as the masker counted it. Frame 1
    // must be opaque; had it been written with the mask of frame 2, its alpha would be 0.
    for (const auto& [time, picture] : written) {
        SCOPED_TRACE(n);
        const auto alpha = *PlaneView<BGRA8>::of(picture);
        EXPECT_EQ(alpha.at(32, 24).a, n % 2 ? 255 : 0);
        ++n;
    }
}

// Whichever stage fails, the render ends with the failure that one frame after the other meets
// first, after every earlier frame was written and told, and the later frames are not written.
TEST(CutoutPipelineMedia, AFailureEndsTheRenderInItsFramesPlace) {
    const PipelineFixtures& f = pipelineFixtures();
    ts::TempDir out;
    // Frame numbers count from 1, and an empty one means no failure there. written is both the
    // number of pictures in the movie and the number of progress calls.
    struct Case {
        const char* name;
        std::optional<int64_t> maskerFailsAt;
        std::optional<int64_t> progressFailsAt;
        const char* error;
        int64_t written;
    };
    // In the second case progress refuses frame 2, which comes before the masker's failure at 3
    // even if the masker got there earlier in real time. In the third, frame 4 is not reached, so
    // its refusal plays no part.
    const std::vector<Case> cases{
        {"masker at frame 3", 3, std::nullopt, "The masker found nothing in frame 3.", 2},
        {"progress at frame 2, masker at frame 3", 3, 2, "The progress line could not be written.", 2},
        {"progress at frame 4, masker at frame 3", 3, 4, "The masker found nothing in frame 3.", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path output = out.file(std::string(c.name) + ".mov");
        std::vector<int64_t> told;
        auto report =
            CutoutPipeline(std::make_shared<FixedFactory>(std::make_shared<ScriptedMasker>(c.maskerFailsAt)))
                .render(requestFor(f.clip, output), [&](int64_t written, int64_t) -> CutoutResult<void> {
                    // Noted before the failure is returned, so the refused frame is in the list as
                    // well.
                    told.push_back(written);
                    if (written == c.progressFailsAt)
                        return CutoutError::failed("The progress line could not be written.");
                    return {};
                });
        ASSERT_FALSE(report.ok());
        EXPECT_EQ(message(report.error()), c.error);
        std::vector<int64_t> expected;
        for (int64_t n = 1; n <= c.written; ++n) expected.push_back(n);
        EXPECT_EQ(told, expected);
        EXPECT_EQ(picturesIn(output), size_t(c.written));
        EXPECT_FALSE(isFinished(output));
    }
}

TEST(CutoutPipelineMedia, RefusalsBeforeAnyFrame) {
    const PipelineFixtures& f = pipelineFixtures();
    ts::TempDir out;

    // An existing output: refused and untouched, after the masker was made, before any decode.
    {
        const fs::path existing = out.file("existing.mov");
        // The unnamed stream closes at the end of the statement, so the text is in the file before
        // the render looks at it.
        std::ofstream(existing) << "keep me";
        auto log = std::make_shared<DecoderLog>();
        auto factory = std::make_shared<CountingFactory>();
        CutoutPipelineHooks hooks;
        hooks.decoder = scriptedDecoders(log);
        auto report = CutoutPipeline(factory, hooks).render(requestFor(f.small, existing));
        ASSERT_FALSE(report.ok());
        EXPECT_EQ(message(report.error()), "Refusing to replace existing output: " + existing.string());
        std::ifstream kept(existing);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
        // Together with the next check this fixes the order: the masker is made first, then the
        // output is refused, and no sample has been decoded by then.
        EXPECT_EQ(log->decodes, 0);
        EXPECT_EQ(factory->made, 1);
    }
    // No hardware decoder for the codec, and no alpha encoder: nothing loaded, nothing written.
    {
        const fs::path output = out.file("no-decoder.mov");
        auto factory = std::make_shared<CountingFactory>();
        media::ScopedDecoderSessionFaults faults({.unsupportedCodecs = {foundation::fourCharCode("avc1")}});
        auto report = CutoutPipeline(factory).render(requestFor(f.small, output));
        ASSERT_FALSE(report.ok());
        EXPECT_EQ(message(report.error()), "VideoToolbox reports no hardware decoder for source codec avc1.");
        // The decoder check comes before the masker is made, so a clip that cannot be decoded does
        // not cost the loading of a model.
        EXPECT_EQ(factory->made, 0);
        EXPECT_FALSE(fs::exists(output));
    }
    {
        const fs::path output = out.file("no-encoder.mov");
        auto factory = std::make_shared<CountingFactory>();
        CutoutPipelineHooks hooks;
        // Makes the encoder probe report this status. The same number must come back in the
        // message below.
        hooks.writer.testHooks.probeCreationStatus = -12908;
        auto report = CutoutPipeline(factory, hooks).render(requestFor(f.small, output));
        ASSERT_FALSE(report.ok());
        EXPECT_EQ(message(report.error()),
                  "Hardware HEVC-with-alpha encoder creation failed with OSStatus -12908.");
        EXPECT_EQ(factory->made, 0);
        EXPECT_FALSE(fs::exists(output));
    }
}

TEST(CutoutPipelineMedia, ReorderBufferAndMissingFrames) {
    const PipelineFixtures& f = pipelineFixtures();
    ts::TempDir out;
    // An empty error means that all 60 frames must come through.
    struct Case {
        const char* name;
        DecoderScript script;
        std::optional<std::string> error;
    };
    // While the first frame is missing, the later ones wait, since frames are written in order of
    // time. A list of 32 waiting frames is accepted and the 33rd ends the render. The clip's 60
    // frames are enough to reach either count. The last case drops the frame with the latest
    // stored time, so the lack of it shows only once the input has ended.
    const std::vector<Case> cases{
        {"32 pending", {.holdFirstFor = 32}, std::nullopt},
        {"33 pending", {.holdFirstFor = 33}, kReorderBufferExceeded},
        {"last never decoded", {.drop = lastStoredTime(f.sixty)}, kMissingPresentationTimes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<DecoderLog>();
        CutoutPipelineHooks hooks;
        hooks.decoder = scriptedDecoders(log, c.script);
        auto report = CutoutPipeline(std::make_shared<CountingFactory>(), hooks)
                          .render(requestFor(f.sixty, out.file(std::string(c.name) + ".mov")));
        if (!c.error) {
            ASSERT_TRUE(report.ok()) << message(report.error());
            EXPECT_EQ(report->frames, 60);
        } else {
            ASSERT_FALSE(report.ok());
            EXPECT_EQ(message(report.error()), *c.error);
        }
    }
}

TEST(CutoutPipelineMedia, ReadBackIsComparedWithTheSource) {
    const PipelineFixtures& f = pipelineFixtures();
    ts::TempDir out;
    using Change = std::function<void(ValidatedAlphaOutput&)>;
    // Builds a change that lengthens the last frame, or shortens it for a negative number. The
    // number is captured by value because the change is called after this function has returned.
    auto lastDurationBy = [](int64_t microseconds) -> Change {
        return [microseconds](ValidatedAlphaOutput& v) {
            v.timeline.back().duration = v.timeline.back().duration + MediaTime::make(microseconds, 1000000);
        };
    };
    // A change edits what validation reported, not the movie, so each case tests the comparison
    // alone. An empty error means that the difference is within bounds.
    struct Case {
        const char* name;
        Change change;
        std::optional<std::string> error;
    };
    // Only the last frame's duration has any room: 1 ms either way passes and 1.5 ms does not. For
    // an earlier frame even a microsecond is refused, as are a moved time, a missing frame and a
    // size that is off by one.
    const std::vector<Case> cases{
        {"wider", [](ValidatedAlphaOutput& v) { ++v.width; }, kResolutionNotPreserved},
        {"taller", [](ValidatedAlphaOutput& v) { --v.height; }, kResolutionNotPreserved},
        {"last 1 ms longer", lastDurationBy(1000), std::nullopt},
        {"last 1 ms shorter", lastDurationBy(-1000), std::nullopt},
        {"last 1.5 ms longer", lastDurationBy(1500), kTimelineNotPreserved},
        {"earlier 1 us longer",
         [](ValidatedAlphaOutput& v) {
             // The second of six frames, so the room given to the last one does not apply.
             v.timeline[1].duration = v.timeline[1].duration + MediaTime::make(1, 1000000);
         },
         kTimelineNotPreserved},
        {"a frame moved",
         [](ValidatedAlphaOutput& v) { v.timeline[2].time = v.timeline[2].time + MediaTime::make(1, 1000); },
         kTimelineNotPreserved},
        {"a frame missing", [](ValidatedAlphaOutput& v) { v.timeline.pop_back(); }, kTimelineNotPreserved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CutoutPipelineHooks hooks;
        // Called with the result of the read-back before it is compared with the source.
        hooks.validated = c.change;
        const fs::path output = out.file(std::string(c.name) + ".mov");
        auto report =
            CutoutPipeline(std::make_shared<CountingFactory>(), hooks).render(requestFor(f.small, output));
        if (!c.error) {
            EXPECT_TRUE(report.ok()) << message(report.error());
        } else {
            ASSERT_FALSE(report.ok());
            EXPECT_EQ(message(report.error()), *c.error);
            // The movie itself was complete: it stays, whole.
            EXPECT_EQ(decodeAll(output).size(), 6u);
        }
    }
}

}  // namespace
}  // namespace kiv::cutout
