// The cut-out movie written with its alpha and proved by reading it back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "kiv/compute/device.hpp"
#include "kiv/cutout/alpha_movie_writer.hpp"
#include "kiv/cutout/alpha_output_validator.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/video_core/hardware_video_decoder.hpp"
#include "kiv/video_core/video_source.hpp"

namespace kiv::cutout {
namespace {

namespace fs = std::filesystem;
namespace ts = kiv::testsupport;
using foundation::AffineTransform;
using foundation::MediaTime;

// 64 × 48 gives 3072 pixels, which is 12 × 256. A pattern of index modulo 256 therefore passes
// through the whole byte range twelve times, and the ramp test relies on that.
constexpr int kMovieWidth = 64, kMovieHeight = 48, kMoviePixels = kMovieWidth * kMovieHeight;

// Fills the picture pixel by pixel: premultiplied colour from the pixel's alpha byte.
using AlphaOf = std::function<uint8_t(int index)>;

// Bytes go down in blue, green, red, alpha order. Integer division rounds the premultiplied colour
// down: alpha 128 gives 25, 50, 100, while alpha 255 gives exactly 50, 100, 200. The buffer must
// hold at least kMovieWidth by kMovieHeight pixels of four bytes.
void fill(media::PixelBuffer& picture, const AlphaOf& alphaOf) {
    for (int y = 0; y < kMovieHeight; ++y) {
        // Rows are stepped by the buffer's own stride, because a pixel buffer may pad its rows
        // beyond the 4 × 64 = 256 bytes of picture.
        uint8_t* row = picture.baseAddress() + size_t(y) * picture.bytesPerRow();
        for (int x = 0; x < kMovieWidth; ++x) {
            const int a = alphaOf(y * kMovieWidth + x);
            row[4 * x] = uint8_t(50 * a / 255);
            row[4 * x + 1] = uint8_t(100 * a / 255);
            row[4 * x + 2] = uint8_t(200 * a / 255);
            row[4 * x + 3] = uint8_t(a);
        }
    }
}

// Writes one frame per entry at `first` + i/30, ending 1/30 after the last.
void writeMovie(const fs::path& file, const std::vector<AlphaOf>& frames, MediaTime first = MediaTime::zero(),
                int32_t timeScale = 600) {
    // The transform is a quarter turn with an offset equal to the movie height, so files from this
    // helper carry a rotation as well as their pictures.
    auto writer = AlphaMovieWriter::create(file, kMovieWidth, kMovieHeight,
                                           AffineTransform{0, 1, -1, 0, 48, 0}, timeScale);
    // ASSERT macros need a function returning void and leave only that function. When one fails
    // here, the calling test still goes on to its own checks of the file.
    ASSERT_TRUE(writer) << writer.error().errorDescription();
    for (size_t i = 0; i < frames.size(); ++i) {
        auto picture = (*writer)->buffer();
        ASSERT_TRUE(picture) << picture.error().errorDescription();
        fill(*picture, frames[i]);
        // Steps are 20/600 s whatever `timeScale` is, since that argument goes only to the writer.
        // With `first` at 10/600, the second frame lands at 30/600.
        auto appended = (*writer)->append(*picture, first + MediaTime::make(int64_t(i) * 20, 600));
        ASSERT_TRUE(appended) << appended.error().errorDescription();
    }
    // No durations are passed to append here, so the end time is what tells the writer how long
    // the last frame lasts: three frames from zero end at 60/600, leaving 20/600 for the one at
    // 40/600.
    auto finished = (*writer)->finish(first + MediaTime::make(int64_t(frames.size()) * 20, 600));
    ASSERT_TRUE(finished) << finished.error().errorDescription();
}

const AlphaOf kOpaque = [](int) { return uint8_t(255); };
const AlphaOf kClear = [](int) { return uint8_t(0); };
// 128 is neither fully opaque nor fully clear, so such a pixel is counted in both of the
// validator's alpha totals.
const AlphaOf kHalf = [](int) { return uint8_t(128); };

std::shared_ptr<compute::ComputeDevice> device() {
    return compute::ComputeDevice::create();
}

TEST(AlphaMovie, WrittenMovieValidatesWithItsTimelineAndCounts) {
    ts::TempDir dir;
    const fs::path file = dir.file("three.cutout.mov");
    writeMovie(file, {kOpaque, kClear, kHalf});
    auto validated = validateAlphaOutput(file, device());
    ASSERT_TRUE(validated) << validated.error().errorDescription();
    const OutputValidation& report = validated->report;
    EXPECT_EQ(report.codec, "ap4h");
    EXPECT_TRUE(report.containsAlpha);
    EXPECT_EQ(report.alphaMode, "PremultipliedAlpha");
    // These vectors are compared for exact equality, with no tolerance. The expected values are
    // written as a tick count over 600.0 so that they round to the same doubles as the report's.
    EXPECT_EQ(report.presentationSeconds, (std::vector<double>{0, 20 / 600.0, 40 / 600.0}));
    EXPECT_EQ(report.durationSeconds, (std::vector<double>{20 / 600.0, 20 / 600.0, 20 / 600.0}));
    EXPECT_EQ(report.decodedFrameCount, 3);
    // In each entry the time is followed by the number of pixels with alpha below 255, then the
    // number with alpha above 0. Opaque gives 0 and 3072, clear gives 3072 and 0, and half gives
    // 3072 twice.
    EXPECT_EQ(
        report.sampledAlphaFrames,
        (std::vector<AlphaFrameValidation>{
            {0, 0, kMoviePixels}, {20 / 600.0, kMoviePixels, 0}, {40 / 600.0, kMoviePixels, kMoviePixels}}));
    // The size stays 64 by 48 although the movie was written with a quarter turn, so the validator
    // reports the stored picture and not the rotated one.
    EXPECT_EQ(validated->width, kMovieWidth);
    EXPECT_EQ(validated->height, kMovieHeight);
}

// Goes through the video source and decoder directly instead of the validator, so that single
// pixels can be compared with what `fill` wrote.
TEST(AlphaMovie, EveryAlphaByteComesBackThroughTheBgraDecoder) {
    ts::TempDir dir;
    const fs::path file = dir.file("ramp.cutout.mov");
    writeMovie(file, {[](int i) { return uint8_t(i % 256); }});
    auto source = video_core::VideoSource::open(file);
    ASSERT_TRUE(source);
    auto decoder =
        video_core::HardwareVideoDecoder::create(source->format(), video_core::DecodedPixelFormat::alphaBGRA);
    ASSERT_TRUE(decoder);
    auto sample = source->nextSample();
    // Two things are checked: that the read did not fail, and that it delivered a sample at all.
    ASSERT_TRUE(sample && *sample);
    auto frames = (*decoder)->decode(**sample, true, true);
    ASSERT_TRUE(frames);
    // A decoder may hold pictures back until it is told that the input has ended. Joining what
    // `finish` returns to what `decode` returned makes the count of one hold whichever call
    // delivers the frame.
    auto rest = (*decoder)->finish();
    ASSERT_TRUE(rest);
    frames->insert(frames->end(), rest->begin(), rest->end());
    ASSERT_EQ(frames->size(), 1u);
    const media::PixelBuffer& picture = frames->front().buffer;
    for (int i = 0; i < kMoviePixels; ++i) {
        // The index is turned back into a row and a column: pixel 70 is row 1, column 6, so its
        // bytes start 24 past the beginning of the second row.
        const uint8_t* p =
            picture.baseAddress() + size_t(i / kMovieWidth) * picture.bytesPerRow() + 4 * (i % kMovieWidth);
        // Alpha must return bit for bit, while the colour below may differ by 2 because the
        // codec's colour coding is lossy.
        ASSERT_EQ(p[3], i % 256) << "pixel " << i;
        // Colour is checked only at full alpha, where premultiplying leaves 50, 100 and 200
        // unchanged and no rounding from `fill` enters the comparison.
        if (p[3] == 255) {
            EXPECT_NEAR(p[0], 50, 2);
            EXPECT_NEAR(p[1], 100, 2);
            EXPECT_NEAR(p[2], 200, 2);
        }
    }
}

TEST(AlphaMovie, LateFirstFrameKeepsItsTime) {
    ts::TempDir dir;
    const fs::path file = dir.file("late.cutout.mov");
    // Starting at 10/600 s puts the frames at 10 and 30 and the end at 50. The first time must be
    // reported as 1/60 s and not be moved to zero.
    writeMovie(file, {kOpaque, kHalf}, MediaTime::make(10, 600));
    auto validated = validateAlphaOutput(file, device());
    ASSERT_TRUE(validated) << validated.error().errorDescription();
    EXPECT_EQ(validated->report.presentationSeconds.at(0), 0.016666666666666666);
    // ffprobe gives a second reading of the start time that does not depend on the validator. It
    // prints six decimals, 0.016667 here, hence the tolerance of 1e-6. The tool has to be on the
    // search path.
    auto probe = foundation::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "stream=start_time", "-of", "csv=p=0", file.string()});
    ASSERT_TRUE(probe);
    EXPECT_NEAR(std::stod(probe->standardOutput), 1.0 / 60, 1e-6);
}

// Uses the append call that takes a duration, where `writeMovie` leaves durations out. In the gap
// case the third picture ends at 60 and the next starts at 80, yet its duration stays 20. In the
// overlap case the first asks for 40 but the next starts at 20, so 20 is read back.
TEST(AlphaMovie, SamplesLastTheDurationsGivenWithThem) {
    struct Case {
        std::string name;
        // Both vectors are read with the same index, so they must be equally long and not empty.
        std::vector<int64_t> times, durations;  // in 1/600 s
        std::vector<int64_t> written;           // the durations read back
    };
    const std::vector<Case> cases{
        // A source whose last picture comes after a gap keeps its own durations and times.
        {"gap", {0, 20, 40, 80}, {20, 20, 20, 20}, {20, 20, 20, 20}},
        // A picture is never decoded after its own time: a longer duration gives way.
        {"overlap", {0, 20, 40}, {40, 20, 20}, {20, 20, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ts::TempDir dir;
        const fs::path file = dir.file("timed.cutout.mov");
        {
            // The writer lives in its own block, so it is finished and destroyed before the
            // validator opens the file.
            auto writer = AlphaMovieWriter::create(file, kMovieWidth, kMovieHeight, AffineTransform{}, 600);
            ASSERT_TRUE(writer) << writer.error().errorDescription();
            for (size_t i = 0; i < c.times.size(); ++i) {
                auto picture = (*writer)->buffer();
                ASSERT_TRUE(picture);
                fill(*picture, kOpaque);
                auto appended = (*writer)->append(*picture, MediaTime::make(c.times[i], 600),
                                                  MediaTime::make(c.durations[i], 600));
                ASSERT_TRUE(appended) << appended.error().errorDescription();
            }
            // The end is the last time plus the last duration: 80 + 20 = 100 for the gap case and
            // 40 + 20 = 60 for the overlap case.
            ASSERT_TRUE((*writer)->finish(MediaTime::make(c.times.back() + c.durations.back(), 600)));
        }
        auto validated = validateAlphaOutput(file, device());
        ASSERT_TRUE(validated) << validated.error().errorDescription();
        std::vector<double> times, durations;
        for (const int64_t t : c.times) times.push_back(t / 600.0);
        for (const int64_t d : c.written) durations.push_back(d / 600.0);
        EXPECT_EQ(validated->report.presentationSeconds, times);
        EXPECT_EQ(validated->report.durationSeconds, durations);
        EXPECT_EQ(validated->report.decodedFrameCount, int64_t(c.times.size()));
    }
}

// With fewer than three frames the sampled positions coincide, and each frame is still reported
// once: one entry for one frame, two for two.
TEST(AlphaMovie, ValidatorSamplesFirstMiddleAndLastFrames) {
    ts::TempDir dir;
    struct Case {
        std::vector<AlphaOf> frames;
        std::vector<AlphaFrameValidation> sampled;
    };
    // Only the first three pixels are above 0 and none reaches 255, so the expected totals are
    // 3072 below opaque and 3 above clear. This pins the limits at exactly 255 and 0.
    const AlphaOf edges = [](int i) { return uint8_t(i == 0 ? 254 : i == 1 ? 1 : i == 2 ? 128 : 0); };
    const std::vector<Case> cases{
        {{kHalf}, {{0, kMoviePixels, kMoviePixels}}},
        {{kOpaque, kClear}, {{0, 0, kMoviePixels}, {20 / 600.0, kMoviePixels, 0}}},
        // 254 is not opaque, 1 is not transparent, 128 is both; the rest are transparent.
        {{edges}, {{0, kMoviePixels, 3}}},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        // Each case needs its own file name, because they share one folder and the writer refuses
        // a path that already exists.
        const fs::path file = dir.file("case" + std::to_string(c) + ".mov");
        writeMovie(file, cases[c].frames);
        auto validated = validateAlphaOutput(file, device());
        ASSERT_TRUE(validated) << validated.error().errorDescription();
        EXPECT_EQ(validated->report.sampledAlphaFrames, cases[c].sampled);
    }
}

TEST(AlphaMovie, ValidatorOrdersWhatItReadsAndCountsWhatItDecodes) {
    ts::TempDir dir;
    const fs::path file = dir.file("three.mov");
    writeMovie(file, {kOpaque, kClear, kHalf});

    AlphaValidationTestHooks reversed;
    // The hooks alter the validator's data while it works. Here the times arrive as 40, 20, 0 and
    // each batch of frames is turned round, yet the report must still be in time order.
    reversed.readTimes = [](std::vector<TimedSample>& times) { std::reverse(times.begin(), times.end()); };
    reversed.decodedFrames = [](std::vector<video_core::DecodedFrame>& frames) {
        std::reverse(frames.begin(), frames.end());
    };
    auto validated = validateAlphaOutput(file, device(), reversed);
    ASSERT_TRUE(validated) << validated.error().errorDescription();
    EXPECT_EQ(validated->report.presentationSeconds, (std::vector<double>{0, 20 / 600.0, 40 / 600.0}));
    EXPECT_TRUE(std::is_sorted(
        validated->report.sampledAlphaFrames.begin(), validated->report.sampledAlphaFrames.end(),
        [](auto& a, auto& b) { return a.presentationSeconds < b.presentationSeconds; }));

    AlphaValidationTestHooks dropping;
    // The hook can run for more than one batch, and a batch can be empty. The flag, kept outside
    // the lambda, makes sure exactly one frame is lost in the whole run.
    bool dropped = false;
    dropping.decodedFrames = [&](std::vector<video_core::DecodedFrame>& frames) {
        if (!frames.empty() && !dropped) {
            frames.erase(frames.begin());
            dropped = true;
        }
    };
    auto short_ = validateAlphaOutput(file, device(), dropping);
    ASSERT_FALSE(short_);
    // The 3 counts the samples read from the file and the 2 counts the frames left after the hook,
    // so a lost picture is an error and not a shorter report.
    EXPECT_EQ(short_.error().errorDescription(), "Hardware decoded 2 of 3 alpha frames.");
}

TEST(AlphaMovie, ValidatorReadsMoviesOfOtherWriters) {
    ts::TempDir dir;
    ts::ClipOptions prores;
    prores.videoCodec = "prores_ks";
    prores.seconds = 0.1;
    prores.videoOptions = {"-profile:v", "4444", "-pix_fmt", "yuva444p10le"};
    const fs::path withAlpha = ts::makeClip(dir.file("other.mov"), prores);
    auto validated = validateAlphaOutput(withAlpha, device());
    ASSERT_TRUE(validated) << validated.error().errorDescription();
    // A movie without the alpha mode marking is still accepted: the report says "missing" and
    // validation succeeds.
    EXPECT_EQ(validated->report.alphaMode, "missing");
    EXPECT_EQ(validated->report.codec, "ap4h");

    AlphaValidationTestHooks counting;
    int batches = 0;
    // Counts the decoded batches. It must stay at zero, which shows that a format without alpha is
    // refused before any picture is decoded.
    counting.decodedFrames = [&](std::vector<video_core::DecodedFrame>&) { ++batches; };
    const fs::path h264 = ts::makeClip(dir.file("plain.mov"), ts::quickClip(64, 48, 0.1));
    auto refused = validateAlphaOutput(h264, device(), counting);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().errorDescription(), "The muxa format does not declare an alpha channel.");
    EXPECT_EQ(batches, 0);

    // The temporary stream closes at the end of the statement, so a file of zero bytes exists
    // before validation. Only the failure is checked, not its wording.
    std::ofstream(dir.file("empty.mov")) << "";
    EXPECT_FALSE(validateAlphaOutput(dir.file("empty.mov"), device()));
}

TEST(AlphaMovieWriter, ExistingOutputIsRefusedAndLeftAlone) {
    ts::TempDir dir;
    const fs::path file = dir.file("taken.mov");
    std::ofstream(file) << "keep";
    fs::create_directory(dir.file("folder.mov"));
    // A file and a folder in the way are both refused with the same sentence. The checks after the
    // loop show that neither was emptied, replaced or removed.
    for (const fs::path& path : {file, dir.file("folder.mov")}) {
        auto writer = AlphaMovieWriter::create(path, kMovieWidth, kMovieHeight, {}, 600);
        ASSERT_FALSE(writer);
        EXPECT_EQ(writer.error().errorDescription(), "Refusing to replace existing output: " + path.string());
    }
    std::ifstream in(file);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
    EXPECT_TRUE(fs::is_directory(dir.file("folder.mov")));
}

// A movie written elsewhere for its caller (a bake's, in its hidden staging folder) is named in its
// failures by the path the caller will find it at.
TEST(AlphaMovieWriter, FailuresNameThePathTheCallerAskedFor) {
    ts::TempDir dir;
    const fs::path taken = dir.file("taken.mov");
    std::ofstream(taken) << "keep";
    AlphaMovieWriterOptions options;
    // Nothing is ever created at this path. It serves only as the name in the messages, while the
    // writer works on the path given to `create`.
    options.namedAs = dir.file("Out") / "in.cutout.mov";
    // The first path already exists. The second lies in a folder that was never made, so creating
    // the file fails. Both sentences must give `namedAs` and not the real path.
    const std::vector<std::pair<fs::path, std::string>> cases{
        {taken, "Refusing to replace existing output: " + options.namedAs.string()},
        {dir.file(".hidden") / "in.cutout.mov",
         "Could not create " + options.namedAs.string() + ": No such file or directory."},
    };
    for (const auto& [url, text] : cases) {
        auto writer = AlphaMovieWriter::create(url, kMovieWidth, kMovieHeight, {}, 600, options);
        ASSERT_FALSE(writer);
        EXPECT_EQ(writer.error().errorDescription(), text);
    }
}

TEST(AlphaMovieWriter, EveryRefusalGivesItsSentence) {
    ts::TempDir dir;
    // `Step::create` also decides whether the loop checks that no file was left behind.
    enum class Step { create, buffer, append, finish };
    struct Case {
        std::function<void(AlphaWriterTestHooks&)> set;
        Step step;
        std::string text;
    };
    // Each entry switches on one fault through the test hooks. The two `neverReady` entries differ
    // in how the wait ends: with `failWhileWaiting` the writer's own failure is reported, without
    // it the time limit runs out.
    const std::vector<Case> cases{
        {[](auto& h) { h.refuseSettings = true; }, Step::create,
         "AVAssetWriter rejected hardware HEVC-with-alpha settings."},
        {[](auto& h) { h.refuseInput = true; }, Step::create,
         "The alpha video writer input cannot be added."},
        {[](auto& h) { h.refuseStart = true; }, Step::create, "The alpha video writer did not start."},
        {[](auto& h) { h.noBufferPool = true; }, Step::buffer,
         "The alpha writer did not create a Metal-compatible pixel buffer pool."},
        {[](auto& h) { h.bufferAllocationStatus = -12; }, Step::buffer,
         "The alpha writer could not allocate a pixel buffer: -12."},
        {[](auto& h) { h.neverReady = true, h.failWhileWaiting = true; }, Step::append,
         "The alpha video writer failed."},
        {[](auto& h) { h.neverReady = true; }, Step::append,
         "The alpha video writer was not ready for a frame within 60 seconds."},
        {[](auto& h) { h.refuseFrame = true; }, Step::append, "The alpha frame was not accepted."},
        {[](auto& h) { h.movieWriter.failAfterVideoFrames = 0; }, Step::finish,
         "The test hook stopped the movie after 0 pictures."},
        {[](auto& h) { h.finishIncomplete = true; }, Step::finish, "The alpha movie did not finish."},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(cases[c].text);
        AlphaMovieWriterOptions options;
        // Shortens the wait so that the time-limit case ends quickly. The expected sentence still
        // says 60 seconds, as its wording does not follow this option.
        options.readinessLimitSeconds = 0.2;
        cases[c].set(options.testHooks);
        const auto started = std::chrono::steady_clock::now();
        std::optional<video_core::CutoutError> error;
        auto writer = AlphaMovieWriter::create(dir.file(std::to_string(c) + ".mov"), kMovieWidth,
                                               kMovieHeight, {}, 600, options);
        // Each step runs only if the one before it succeeded, and the first error is kept. A
        // variable declared in an `if` condition stays in scope in the `else` branches after it,
        // which is how `append` can use `picture`.
        if (!writer) {
            error = writer.error();
        } else if (auto picture = (*writer)->buffer(); !picture) {
            error = picture.error();
        } else if (auto appended = (*writer)->append(*picture, MediaTime::zero()); !appended) {
            error = appended.error();
        } else if (auto finished = (*writer)->finish(MediaTime::make(20, 600)); !finished) {
            error = finished.error();
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorDescription(), cases[c].text);
        // A writer refused before it started leaves no file behind.
        if (cases[c].step == Step::create) {
            EXPECT_FALSE(fs::exists(dir.file(std::to_string(c) + ".mov")));
        }
        // Five seconds is well above the 0.2 s limit and well below 60 s, so this fails if the
        // shortened limit is ignored.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
}

TEST(AlphaMovieWriter, ProbeOpensTheEncoderOrSaysWhy) {
    auto probed = requireHardwareAlphaEncoder(kMovieWidth, kMovieHeight);
    // The call's success and the answer it carries are separate, so both are checked.
    ASSERT_TRUE(probed);
    EXPECT_TRUE(*probed);
    AlphaWriterTestHooks status;
    status.probeCreationStatus = -12910;
    auto refused = requireHardwareAlphaEncoder(kMovieWidth, kMovieHeight, status);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().errorDescription(),
              "Hardware HEVC-with-alpha encoder creation failed with OSStatus -12910.");
    // 2^33 does not fit in 32 bits and would become 0 if cut down to them. The cast comes before
    // the shift because shifting a 32-bit int by 33 is undefined. The width must be refused as a
    // status error.
    auto tooLarge = requireHardwareAlphaEncoder(int64_t(1) << 33, kMovieHeight);
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().kind(), video_core::CutoutError::Kind::status);
    AlphaWriterTestHooks software;
    // Covers an encoder that can be created but does not report hardware acceleration, which is a
    // refusal of its own, separate from the failed creation above.
    software.probeWithoutHardware = true;
    auto noHardware = requireHardwareAlphaEncoder(kMovieWidth, kMovieHeight, software);
    ASSERT_FALSE(noHardware);
    EXPECT_EQ(noHardware.error().errorDescription(),
              "The HEVC-with-alpha encoder did not report hardware acceleration.");
}

}  // namespace
}  // namespace kiv::cutout
