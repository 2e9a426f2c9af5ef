/*
 * Runs the hardware decoder on small generated clips and checks which pictures, errors and flushes
 * come back. The clips are read once through VideoSource and shared by the tests, while each test
 * makes its own decoder. Platform failures are injected by scoped fault objects, which act on
 * session calls made while they live. Pictures come out reordered, so the tests compare sorted
 * presentation times instead of the order of arrival.
 */
#include "kiv/video_core/hardware_video_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "kiv/testsupport/testsupport.hpp"
#include "kiv/video_core/video_source.hpp"

namespace kiv::video_core {
namespace {
namespace fs = std::filesystem;
namespace ts = kiv::testsupport;
using foundation::MediaTime;
using media::DecoderSessionFaults;
using media::DecoderStatus;
using media::ScopedDecoderSessionFaults;

struct Movie {
    std::shared_ptr<const media::FormatDescription> format;
    std::vector<media::CompressedSample> samples;  // decode order
};

// A failure is recorded as a test failure and the samples read so far are returned, so callers may
// get an empty movie with a null format.
Movie readMovie(const fs::path& path) {
    Movie movie;
    auto source = VideoSource::open(path);
    EXPECT_TRUE(source.ok()) << (source.ok() ? "" : source.error().errorDescription());
    if (!source.ok()) return movie;
    movie.format = source->format();
    for (;;) {
        auto next = source->nextSample();
        EXPECT_TRUE(next.ok());
        if (!next.ok() || !next->has_value()) break;
        // The first star opens the result, the second the optional inside it.
        movie.samples.push_back(std::move(**next));
    }
    return movie;
}

// The MPEG-4 clip stays a path because it is opened only where its refusal is tested.
struct Fixtures {
    ts::TempDir dir;
    Movie bframes;  // H.264 with B-frames: pictures come out reordered
    Movie other;    // H.264 of another size: a different format description
    fs::path mpeg4;
};

// Built on the first call and kept for the whole run, so clips are encoded once. The same options
// object is changed from clip to clip: the second clip keeps the B-frame options, and the third
// keeps the 32 by 32 size and the 0.2 seconds.
const Fixtures& fixtures() {
    static const std::unique_ptr<Fixtures> kMade = [] {
        auto f = std::make_unique<Fixtures>();
        ts::ClipOptions clip;
        clip.videoOptions = {"-bf", "2", "-g", "12"};
        f->bframes = readMovie(ts::makeClip(f->dir.file("bframes.mov"), clip));
        clip.width = 32;
        clip.height = 32;
        clip.seconds = 0.2;
        f->other = readMovie(ts::makeClip(f->dir.file("other.mov"), clip));
        clip.videoCodec = "mpeg4";
        // Drops the options set for the H.264 clips before the codec changes.
        clip.videoOptions = {};
        f->mpeg4 = ts::makeClip(f->dir.file("mpeg4.mp4"), clip);
        return f;
    }();
    return *kMade;
}

// Returns null after recording the failure, so each caller asserts the pointer before using it.
std::unique_ptr<HardwareVideoDecoder> makeDecoder(
    DecodedPixelFormat pixelFormat = DecodedPixelFormat::alphaBGRA) {
    auto decoder = HardwareVideoDecoder::create(fixtures().bframes.format, pixelFormat);
    EXPECT_TRUE(decoder.ok()) << (decoder.ok() ? "" : decoder.error().errorDescription());
    return decoder.ok() ? std::move(decoder).value() : nullptr;
}

// Sorting removes the effect of reordering but keeps duplicates, so a lost picture and one
// delivered twice both show up as a difference.
std::vector<MediaTime> timesOf(const std::vector<DecodedFrame>& frames) {
    std::vector<MediaTime> times;
    for (const auto& frame : frames) times.push_back(frame.presentationTime);
    std::sort(times.begin(), times.end());
    return times;
}

std::vector<MediaTime> timesOf(const std::vector<media::CompressedSample>& samples) {
    std::vector<MediaTime> times;
    for (const auto& sample : samples) times.push_back(sample.presentationTime);
    std::sort(times.begin(), times.end());
    return times;
}

// A failed assertion leaves only this helper, not the calling test, which goes on with the frames
// it already has.
void append(std::vector<DecodedFrame>& to, CutoutResult<std::vector<DecodedFrame>> frames) {
    ASSERT_TRUE(frames.ok()) << frames.error().errorDescription();
    to.insert(to.end(), frames->begin(), frames->end());
}

// Every sample is submitted with output and waiting on, and finish() collects the pictures still
// held back for reordering.
TEST(HardwareVideoDecoder, DecodesEverySampleOnceInEitherPixelFormat) {
    const Movie& movie = fixtures().bframes;
    // Guards against a clip that came out empty or too short, for which the comparison of times
    // below would prove little.
    ASSERT_GE(movie.samples.size(), 24u);
    for (auto pixelFormat : {DecodedPixelFormat::alphaBGRA, DecodedPixelFormat::sourceHDR}) {
        auto decoder = makeDecoder(pixelFormat);
        ASSERT_TRUE(decoder);
        EXPECT_TRUE(decoder->usingHardware());
        std::vector<DecodedFrame> frames;
        for (const auto& sample : movie.samples) append(frames, decoder->decode(sample, true, true));
        append(frames, decoder->finish());

        EXPECT_EQ(timesOf(frames), timesOf(movie.samples));
        for (const auto& frame : frames) {
            EXPECT_EQ(frame.buffer.pixelFormat(), video_core::pixelFormat(pixelFormat));
            // The clip was made before the fixture options were set to 32 by 32, so it has their
            // default size.
            EXPECT_EQ(frame.buffer.width(), 64);
            EXPECT_EQ(frame.buffer.height(), 48);
            // Comparing with the first sample alone suffices because the clip is expected to have
            // one constant frame duration.
            EXPECT_EQ(frame.duration, movie.samples.front().duration);
        }
        // The first finish() emptied the mailbox and the session has received nothing since, so a
        // second flush succeeds with no frames.
        auto again = decoder->finish();
        ASSERT_TRUE(again.ok());
        EXPECT_TRUE(again->empty());
    }
}

// Without output a sample is decoded for the pictures that depend on it but never delivered;
// without waiting its picture waits in the decoder for the next hand-over.
TEST(HardwareVideoDecoder, EmitAndWaitDecideWhatComesBack) {
    const Movie& movie = fixtures().bframes;
    auto decoder = makeDecoder();
    ASSERT_TRUE(decoder);
    // Sample 4 is submitted without output and without waiting; sample 9 is to be shown, but its
    // call does not wait.
    const size_t hidden = 4, deferred = 9;
    std::vector<DecodedFrame> frames;
    for (size_t i = 0; i < movie.samples.size(); ++i) {
        const bool emit = i != hidden;
        const bool wait = i != hidden && i != deferred;
        auto decoded = decoder->decode(movie.samples[i], emit, wait);
        ASSERT_TRUE(decoded.ok()) << decoded.error().errorDescription();
        // A call that does not wait returns nothing, even if earlier pictures are already in the
        // mailbox.
        if (!wait) {
            EXPECT_TRUE(decoded->empty());
        }
        frames.insert(frames.end(), decoded->begin(), decoded->end());
    }
    append(frames, decoder->finish());

    std::vector<media::CompressedSample> shown = movie.samples;
    // Only the hidden sample's time may be missing. The deferred one must still turn up, through a
    // later waiting call or finish().
    shown.erase(shown.begin() + hidden);
    EXPECT_EQ(timesOf(frames), timesOf(shown));
}

// Each case injects one fault at a different check in create() and expects the exact sentence. The
// last part uses a real MPEG-4 file instead of a fault.
TEST(HardwareVideoDecoder, RefusalsSayWhatFailed) {
    struct Case {
        const char* name;
        DecoderSessionFaults faults;
        std::string text;
    };
    const Case cases[] = {
        {"no hardware decoder for the codec",
         {.unsupportedCodecs = {fixtures().bframes.format->codec}},
         "VideoToolbox reports no hardware decoder for source codec avc1."},
        {"creation fails",
         {.creationStatus = DecoderStatus::notAvailableNow},
         "Hardware decoder creation failed with OSStatus -12913."},
        {"not hardware",
         {.hardwareReport = media::HardwareReport::notAccelerated},
         "VideoToolbox created a decoder but did not report hardware acceleration."},
        {"no answer about hardware",
         {.hardwareReport = media::HardwareReport::unanswered},
         "VideoToolbox created a decoder but did not report hardware acceleration."},
    };
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so no fault reaches the next case or the MPEG-4 check
        // after it.
        ScopedDecoderSessionFaults faults(c.faults);
        auto decoder = HardwareVideoDecoder::create(fixtures().bframes.format, DecodedPixelFormat::alphaBGRA);
        ASSERT_FALSE(decoder.ok()) << c.name;
        EXPECT_EQ(decoder.error().errorDescription(), c.text) << c.name;
    }

    // Opening succeeds because samples are read as stored, without decoding; the refusal comes
    // only from create().
    auto source = VideoSource::open(fixtures().mpeg4);
    ASSERT_TRUE(source.ok());
    auto mpeg4 = HardwareVideoDecoder::create(source->format(), DecodedPixelFormat::alphaBGRA);
    ASSERT_FALSE(mpeg4.ok());
    EXPECT_EQ(mpeg4.error(),
              CutoutError::failed("VideoToolbox reports no hardware decoder for source codec mp4v."));
}

// Two samples are refused before they reach the session, one for its format and one for its
// missing data; a good one must then decode as if they had never been offered.
TEST(HardwareVideoDecoder, RefusesASampleOfAnotherFormatAndDecodesNothing) {
    const Movie& movie = fixtures().bframes;
    auto decoder = makeDecoder();
    ASSERT_TRUE(decoder);
    const auto notReady =
        CutoutError::failed("The compressed sample is not ready or does not match the decoder format.");

    // This clip is 32 by 32 and the decoder's is 64 by 48, so the descriptions differ in value as
    // well as in address.
    auto foreign = decoder->decode(fixtures().other.samples.front(), true, true);
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error(), notReady);
    media::CompressedSample empty = movie.samples.front();
    // The format still matches, so the empty data alone causes this refusal.
    empty.data.clear();
    auto unready = decoder->decode(empty, true, true);
    ASSERT_FALSE(unready.ok());
    EXPECT_EQ(unready.error(), notReady);

    // An equal description in another object is the same format.
    media::CompressedSample copied = movie.samples.front();
    // A new object makes the pointer comparison fail, which forces the comparison by value.
    copied.format = std::make_shared<media::FormatDescription>(*movie.format);
    std::vector<DecodedFrame> frames;
    append(frames, decoder->decode(copied, true, true));
    append(frames, decoder->finish());
    // Exactly one picture shows that neither refused sample left anything behind.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].presentationTime, copied.presentationTime);
}

// A failure the session reports for a picture stays: every later waiting call fails with it, even
// after clean samples, and a later failure replaces it.
TEST(HardwareVideoDecoder, ADecodeFailureIsSticky) {
    const Movie& movie = fixtures().bframes;
    auto decoder = makeDecoder();
    ASSERT_TRUE(decoder);
    std::vector<DecodedFrame> frames;
    append(frames, decoder->decode(movie.samples[0], true, true));
    append(frames, decoder->decode(movie.samples[1], true, true));
    {
        // This status arrives through the callback, not from the submission, so it is stored in
        // the mailbox and outlives the scope of the fault.
        ScopedDecoderSessionFaults faults({.outputStatus = DecoderStatus::badData});
        auto failed = decoder->decode(movie.samples[2], true, true);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().errorDescription(), "Hardware video decode failed with OSStatus -12909.");
    }
    const auto sticky = CutoutError::status("Hardware video decode", DecoderStatus::badData);
    for (size_t i = 3; i < 9; ++i) {
        // Odd samples wait and must fail; even ones (4, 6 and 8) never look at the mailbox and so
        // succeed with no frames.
        const bool wait = i % 2 == 1;
        auto later = decoder->decode(movie.samples[i], true, wait);
        if (!wait) {
            EXPECT_TRUE(later.ok());
            continue;
        }
        ASSERT_FALSE(later.ok());
        EXPECT_EQ(later.error(), sticky);
    }
    // The flush and its wait succeed here; the error comes from the stored failure that take()
    // finds.
    auto finished = decoder->finish();
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error(), sticky);

    {
        // The mailbox keeps one failure, so the new status overwrites badData instead of being
        // added to it.
        ScopedDecoderSessionFaults faults({.outputStatus = DecoderStatus::malfunction});
        auto replaced = decoder->decode(movie.samples[9], true, true);
        ASSERT_FALSE(replaced.ok());
        EXPECT_EQ(replaced.error(), CutoutError::status("Hardware video decode", DecoderStatus::malfunction));
    }
    // No fault is active any more, so this status can only be the stored one.
    auto last = decoder->finish();
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error(), CutoutError::status("Hardware video decode", DecoderStatus::malfunction));
}

// Bytes the decoder cannot parse fail as bad data; the decoder may notice a few samples later,
// but from then on every waiting call says so.
TEST(HardwareVideoDecoder, UndecodableDataFailsAsBadData) {
    const Movie& movie = fixtures().bframes;
    auto decoder = makeDecoder();
    ASSERT_TRUE(decoder);
    // Copying a real sample keeps its format and times, so decode()'s own checks pass and the bad
    // bytes reach the session.
    media::CompressedSample broken = movie.samples[1];
    broken.data = {0x7f, 0xff, 0xff, 0xff, 0x41, 0x9a, 0x00, 0x00};  // a NAL length far past the end
    // Results are collected first and judged afterwards, since the call on which the failure
    // appears is not fixed.
    std::vector<CutoutResult<std::vector<DecodedFrame>>> results;
    results.push_back(decoder->decode(movie.samples[0], true, true));
    results.push_back(decoder->decode(broken, true, true));
    for (size_t i = 2; i < 6; ++i) results.push_back(decoder->decode(movie.samples[i], true, true));
    results.push_back(decoder->finish());
    // Sample 0 was submitted and waited for before the broken one, so it must have succeeded.
    ASSERT_TRUE(results[0].ok());
    const auto failed = std::find_if(results.begin(), results.end(), [](const auto& r) { return !r.ok(); });
    ASSERT_NE(failed, results.end());
    // From the first failure to the closing finish(), each result must carry the same error, which
    // shows that the later intact samples do not clear it.
    for (auto it = failed; it != results.end(); ++it) {
        ASSERT_FALSE(it->ok());
        EXPECT_EQ(it->error().errorDescription(), "Hardware video decode failed with OSStatus -12909.");
    }
}

// Each platform call's failure names its stage; a failed call leaves the decoder working.
TEST(HardwareVideoDecoder, EachStageReportsItsOwnStatus) {
    const Movie& movie = fixtures().bframes;
    auto decoder = makeDecoder();
    ASSERT_TRUE(decoder);
    {
        // The submission itself is refused, so sample 0 is not decoded and can be submitted again
        // below.
        ScopedDecoderSessionFaults faults({.submitStatus = DecoderStatus::malfunction});
        auto submitted = decoder->decode(movie.samples[0], true, true);
        ASSERT_FALSE(submitted.ok());
        EXPECT_EQ(submitted.error(),
                  CutoutError::status("Hardware video decode", DecoderStatus::malfunction));
    }
    {
        // Here the submission succeeds and only the wait fails, so decode() returns before it
        // takes the picture from the mailbox.
        ScopedDecoderSessionFaults faults({.waitStatus = DecoderStatus::invalidSession});
        auto waited = decoder->decode(movie.samples[0], true, true);
        ASSERT_FALSE(waited.ok());
        EXPECT_EQ(waited.error(),
                  CutoutError::status("Hardware video decode wait", DecoderStatus::invalidSession));
        // The same fault lets finish() get past its flush and fail at its wait, which has a stage
        // name of its own.
        auto flushWait = decoder->finish();
        ASSERT_FALSE(flushWait.ok());
        EXPECT_EQ(flushWait.error(),
                  CutoutError::status("Hardware decoder flush wait", DecoderStatus::invalidSession));
    }
    {
        // With the flush failing, finish() returns before its wait, so the error names the flush
        // stage.
        ScopedDecoderSessionFaults faults({.finishStatus = DecoderStatus::allocationFailed});
        auto flushed = decoder->finish();
        ASSERT_FALSE(flushed.ok());
        EXPECT_EQ(flushed.error(),
                  CutoutError::status("Hardware decoder flush", DecoderStatus::allocationFailed));
    }
    // The sample whose wait failed was still decoded: its picture comes with the next hand-over.
    std::vector<DecodedFrame> frames;
    append(frames, decoder->decode(movie.samples[1], true, true));
    append(frames, decoder->finish());
    // Sample 0 was submitted twice but accepted once, so its time appears once. None of the three
    // faults was stored, or these calls would have failed too.
    EXPECT_EQ(timesOf(frames), timesOf({movie.samples[0], movie.samples[1]}));
}

// Creation still succeeds, because create() checks the status and the hardware report but not
// whether the session is valid. Afterwards decode() reports the lost session, while finish()
// treats it as nothing left to flush.
TEST(HardwareVideoDecoder, ALostSessionDecodesNothingAndFlushesEmpty) {
    ScopedDecoderSessionFaults faults({.invalidatesOnCreation = true});
    auto decoder = makeDecoder();
    ASSERT_TRUE(decoder);
    auto decoded = decoder->decode(fixtures().bframes.samples[0], true, true);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), CutoutError::failed("The hardware decoder is unavailable."));
    auto finished = decoder->finish();
    ASSERT_TRUE(finished.ok());
    EXPECT_TRUE(finished->empty());
}

// Dropping a decoder with pictures still in flight ends its session cleanly; frames already handed
// out stay valid.
TEST(HardwareVideoDecoder, FramesOutliveTheirDecoder) {
    const Movie& movie = fixtures().bframes;
    std::vector<DecodedFrame> frames;
    {
        auto decoder = makeDecoder();
        ASSERT_TRUE(decoder);
        // Only the twelfth call waits, so the first eleven return nothing and the last hands over
        // what has been delivered by then. finish() is never called, so pictures held back for
        // reordering are still in the session when the decoder goes.
        for (size_t i = 0; i < 12; ++i) append(frames, decoder->decode(movie.samples[i], true, i == 11));
    }
    ASSERT_FALSE(frames.empty());
    // Each frame holds its own reference to its buffer, so size and memory stay readable after the
    // session and mailbox are gone.
    for (const auto& frame : frames) {
        EXPECT_EQ(frame.buffer.width(), 64);
        EXPECT_NE(frame.buffer.baseAddress(), nullptr);
    }
}

}  // namespace
}  // namespace kiv::video_core
