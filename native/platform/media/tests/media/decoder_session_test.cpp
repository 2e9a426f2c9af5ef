/*
 * Runs real clips, made with ffmpeg, through decoder sessions and checks what reaches the output
 * callback: which samples are answered, with what status, at which times and with which pixels.
 * Most tests follow one path: compressed samples go into a session, a finish and a wait bring out
 * what is still held back, and a collector hands over the deliveries for comparison. Several
 * compare two decodes of the same clip byte for byte, so they rest on decoding being repeatable.
 * Failures are brought about by scoped faults that last as long as their object. Holding limits
 * and thread counts belong to the whole process, so the tests that use them depend on what else
 * runs in it.
 */
#include "kiv/media/decoder_session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "kiv/foundation/fourcc.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "movie_fixtures.hpp"

namespace kiv::media {
namespace {
namespace fs = std::filesystem;
namespace ts = kiv::testsupport;
using foundation::fourCharCode;
using foundation::MediaTime;

using Clip = testing::VideoSamples;
using testing::readVideoSamples;

fs::path makeSolidClip(const fs::path& output, const std::string& color,
                       const std::vector<std::string>& options) {
    // At 30 frames a second, 0.2 seconds make six frames of 64x48. The caller's options go after
    // the input, so ffmpeg applies them to the output.
    std::vector<std::string> args{"-f", "lavfi", "-i",
                                  "color=c=" + color + ":size=64x48:rate=30:duration=0.2"};
    args.insert(args.end(), options.begin(), options.end());
    return ts::runFfmpeg(args, output);
}

// The clips shared by the tests. The directory is a member so that it lives as long as the paths
// into it.
struct Fixtures {
    ts::TempDir dir;
    // Already read into samples, as most tests use it; the other clips are kept as paths and read
    // by the tests that need them.
    Clip h264;  // B-frames, two GOPs
    fs::path hevc, prores, mpeg4;
};

const Fixtures& fixtures() {
    // Made once, on first use, since encoding is slow; later calls return the same clips. Tests
    // must not change them, hence the const reference.
    static const std::unique_ptr<Fixtures> kMade = [] {
        auto f = std::make_unique<Fixtures>();
        ts::ClipOptions clip;
        // B-frames make decoding order differ from presentation order, and a sync sample at least
        // every 12 frames gives the clip a second group. The flush, give-up and decoder reuse
        // tests need both.
        clip.videoOptions = {"-bf", "2", "-g", "12"};
        f->h264 = readVideoSamples(ts::makeClip(f->dir.file("h264.mov"), clip));
        // The one options object is reused, so a setting stays in force until it is replaced: the
        // 0.3 seconds hold for all three clips below.
        clip.seconds = 0.3;
        clip.videoCodec = "libx265";
        clip.videoOptions = {"-tag:v", "hvc1"};
        f->hevc = ts::makeClip(f->dir.file("hevc.mp4"), clip);
        clip.videoCodec = "prores_ks";
        // Cleared because the hvc1 tag set for HEVC would otherwise be passed on to the ProRes
        // encode. The mpeg4 clip after it relies on the list still being empty.
        clip.videoOptions = {};
        f->prores = ts::makeClip(f->dir.file("prores.mov"), clip);
        clip.videoCodec = "mpeg4";
        f->mpeg4 = ts::makeClip(f->dir.file("mpeg4.mp4"), clip);
        return f;
    }();
    return *kMade;
}

// Everything the session's callback said, in order.
struct Collector {
    struct Delivery {
        DecoderStatus status;
        // Empty when the callback got a null pointer, as it does for a failure or a sample decoded
        // without output.
        std::optional<PixelBuffer> buffer;
        MediaTime presentationTime;
        MediaTime duration;
    };
    // Taken by the callback and by take(), because sessions may deliver from their own threads
    // while the test thread reads.
    std::mutex lock;
    std::vector<Delivery> deliveries;

    DecoderOutputCallback callback() {
        // The callback holds a pointer to this collector, so the collector must stay where it is
        // and outlive the session. The tests declare it before the session for that reason: locals
        // are destroyed in reverse order.
        return [this](DecoderStatus status, const PixelBuffer* buffer, const MediaTime& pts,
                      const MediaTime& duration) {
            std::lock_guard guard(lock);
            // The buffer is copied out of the pointer here, so that nothing depends on the pointer
            // after the callback returns.
            deliveries.push_back(
                {status, buffer ? std::optional<PixelBuffer>(*buffer) : std::nullopt, pts, duration});
        };
    }
    std::vector<Delivery> take() {
        std::lock_guard guard(lock);
        // Leaves the list empty, so a second take() shows only what came after the first. The test
        // of an invalidated session relies on this.
        return std::exchange(deliveries, {});
    }
};

std::unique_ptr<DecoderSession> makeSession(const FormatDescription& format, PixelFormat pixelFormat,
                                            Collector& collector) {
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
    // void. After a failed creation the pointer returned may be null, which is why many callers
    // assert on it before use.
    auto created = DecoderSession::create(format, pixelFormat, collector.callback());
    EXPECT_EQ(created.status, DecoderStatus::ok);
    return std::move(created.session);
}

// Everything the session said once it finished, in presentation order.
std::vector<Collector::Delivery> finishedDeliveries(DecoderSession& session, Collector& collector) {
    // The order matters: finishing makes the decoder hand out the pictures it holds back for
    // reordering, and the wait lets their callbacks run. Taking the deliveries any earlier could
    // miss the last ones.
    EXPECT_EQ(session.finishDelayedFrames(), DecoderStatus::ok);
    EXPECT_EQ(session.waitForAsynchronousFrames(), DecoderStatus::ok);
    auto deliveries = collector.take();
    // Sorted so that two runs can be compared index by index, whatever order their callbacks came
    // in.
    std::sort(deliveries.begin(), deliveries.end(),
              [](const auto& a, const auto& b) { return a.presentationTime < b.presentationTime; });
    return deliveries;
}

// Samples are stored in decoding order, which differs from presentation order when there are
// B-frames, so the times are sorted before they are compared.
std::vector<MediaTime> sortedPresentationTimes(const std::vector<CompressedSample>& samples) {
    std::vector<MediaTime> times;
    for (const auto& sample : samples) times.push_back(sample.presentationTime);
    std::sort(times.begin(), times.end());
    return times;
}

// Counts pictures only: a delivery without a buffer adds no time. Comparing the result with the
// samples' times therefore finds a missing picture as well as a duplicate one, since equal times
// are kept.
std::vector<MediaTime> sortedPictureTimes(const std::vector<Collector::Delivery>& deliveries) {
    std::vector<MediaTime> times;
    for (const auto& delivery : deliveries) {
        if (delivery.buffer) times.push_back(delivery.presentationTime);
    }
    std::sort(times.begin(), times.end());
    return times;
}

TEST(DecoderSession, AnswersTheCapabilityQueryPerCodec) {
    struct Case {
        uint32_t codec;
        bool supported;
    };
    const Case cases[] = {
        {fourCharCode("avc1"), true},  {fourCharCode("avc3"), true},  {fourCharCode("hvc1"), true},
        {fourCharCode("hev1"), true},  {fourCharCode("apcn"), true},  {fourCharCode("ap4h"), true},
        {fourCharCode("mp4v"), false}, {fourCharCode("av01"), false}, {fourCharCode("jpeg"), false}};
    for (const auto& c : cases) {
        EXPECT_EQ(DecoderSession::isHardwareDecodeSupported(c.codec), c.supported)
            << foundation::fourCharCodeText(c.codec);
    }
    // Takes away one codec and leaves the rest: hvc1 must still be supported while avc1 is not.
    // The fault lasts to the end of the test.
    ScopedDecoderSessionFaults faults({.unsupportedCodecs = {fourCharCode("avc1")}});
    EXPECT_FALSE(DecoderSession::isHardwareDecodeSupported(fourCharCode("avc1")));
    EXPECT_TRUE(DecoderSession::isHardwareDecodeSupported(fourCharCode("hvc1")));
}

TEST(DecoderSession, CreationAnswersWithAStatus) {
    // The mp4v clip is a readable file with a proper format description, so the refusal below
    // comes from the codec and not from a clip that failed to load.
    const Clip mpeg4 = readVideoSamples(fixtures().mpeg4);
    ASSERT_TRUE(mpeg4.format);
    ASSERT_EQ(mpeg4.format->codec, fourCharCode("mp4v"));
    Collector collector;
    auto refused = DecoderSession::create(*mpeg4.format, PixelFormat::bgra, collector.callback());
    EXPECT_EQ(refused.status, DecoderStatus::decoderNotFound);
    EXPECT_FALSE(refused.session);

    const FormatDescription& h264 = *fixtures().h264.format;
    // Without a callback there is nowhere to deliver to, so creation is refused before any session
    // exists.
    EXPECT_EQ(DecoderSession::create(h264, PixelFormat::bgra, nullptr).status, DecoderStatus::parameterError);
    {
        // The braces end the fault before the session further down is created, which must succeed
        // with the same format.
        ScopedDecoderSessionFaults faults({.creationStatus = DecoderStatus::notAvailableNow});
        auto injected = DecoderSession::create(h264, PixelFormat::bgra, collector.callback());
        EXPECT_EQ(injected.status, DecoderStatus::notAvailableNow);
        EXPECT_FALSE(injected.session);
    }
    auto session = makeSession(h264, PixelFormat::bgra, collector);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->usingHardwareAcceleratedDecoder(), std::optional<bool>(true));
    {
        // Set after the session was created, so the answer is looked up at each call and not
        // remembered from creation. The result has three states: true, false, and no value when
        // the question goes unanswered.
        ScopedDecoderSessionFaults faults({.hardwareReport = HardwareReport::notAccelerated});
        EXPECT_EQ(session->usingHardwareAcceleratedDecoder(), std::optional<bool>(false));
    }
    {
        ScopedDecoderSessionFaults faults({.hardwareReport = HardwareReport::unanswered});
        EXPECT_EQ(session->usingHardwareAcceleratedDecoder(), std::nullopt);
    }
}

// Every sample of a B-frame stream comes back exactly once, matched to its presentation time and
// duration, in both pixel formats; a sample decoded without output never shows.
TEST(DecoderSession, DeliversOnePicturePerSampleInEitherFormat) {
    const Clip& clip = fixtures().h264;
    // Enough samples for two groups of twelve, so that decoding goes past a second sync sample.
    ASSERT_GE(clip.samples.size(), 24u);
    for (PixelFormat pixelFormat : {PixelFormat::bgra, PixelFormat::x420}) {
        Collector collector;
        auto session = makeSession(*clip.format, pixelFormat, collector);
        ASSERT_TRUE(session);
        const size_t hidden = 5;
        for (size_t i = 0; i < clip.samples.size(); ++i) {
            // The hidden sample is still decoded, because other pictures may be predicted from it;
            // only its output is held back.
            const auto flags = i == hidden ? DecodeFlags::asynchronous | DecodeFlags::doNotOutput
                                           : DecodeFlags::asynchronous;
            ASSERT_EQ(session->decode(clip.samples[i], flags), DecoderStatus::ok);
        }
        ASSERT_EQ(session->finishDelayedFrames(), DecoderStatus::ok);
        ASSERT_EQ(session->waitForAsynchronousFrames(), DecoderStatus::ok);
        const auto deliveries = collector.take();

        // The hidden sample counts too: it gets a delivery with status ok, its own time and
        // duration, and no buffer. So there is one delivery for each sample, but one picture
        // fewer.
        ASSERT_EQ(deliveries.size(), clip.samples.size());
        std::vector<CompressedSample> shown = clip.samples;
        shown.erase(shown.begin() + hidden);
        EXPECT_EQ(sortedPictureTimes(deliveries), sortedPresentationTimes(shown));
        for (const auto& delivery : deliveries) {
            EXPECT_EQ(delivery.status, DecoderStatus::ok);
            // Looked up by presentation time, because deliveries need not come in the order the
            // samples went in.
            const auto sample = std::find_if(clip.samples.begin(), clip.samples.end(), [&](const auto& s) {
                return s.presentationTime == delivery.presentationTime;
            });
            ASSERT_NE(sample, clip.samples.end());
            EXPECT_EQ(delivery.duration, sample->duration);
            // True for all samples but the hidden one, so this also fails if the wrong picture was
            // held back.
            EXPECT_EQ(delivery.buffer.has_value(),
                      sample->presentationTime != clip.samples[hidden].presentationTime);
            if (!delivery.buffer) continue;
            EXPECT_EQ(delivery.buffer->pixelFormat(), pixelFormat);
            EXPECT_EQ(delivery.buffer->width(), 64);
            EXPECT_EQ(delivery.buffer->height(), 48);
        }
    }
}

TEST(DecoderSession, DecodesEachCodecItOffers) {
    for (const fs::path& path : {fixtures().hevc, fixtures().prores}) {
        const Clip clip = readVideoSamples(path);
        ASSERT_TRUE(clip.format) << path;
        Collector collector;
        auto session = makeSession(*clip.format, PixelFormat::bgra, collector);
        ASSERT_TRUE(session) << path;
        for (const auto& sample : clip.samples) {
            ASSERT_EQ(session->decode(sample, DecodeFlags::asynchronous), DecoderStatus::ok);
        }
        ASSERT_EQ(session->finishDelayedFrames(), DecoderStatus::ok);
        ASSERT_EQ(session->waitForAsynchronousFrames(), DecoderStatus::ok);
        // Sorting both sides makes one comparison serve both a stream with reordering and one
        // without.
        EXPECT_EQ(sortedPictureTimes(collector.take()), sortedPresentationTimes(clip.samples))
            << foundation::fourCharCodeText(clip.format->codec);
    }
}

// After a flush the session goes on decoding, and the pictures after it are those of an
// uninterrupted decode, even when the flush falls between two sync samples.
TEST(DecoderSession, KeepsDecodingCorrectlyAfterAFlush) {
    const Clip& clip = fixtures().h264;
    // Decodes the whole clip in a new session, with a flush after the given sample or none at all.
    // It returns a value, so its checks are EXPECTs; the sizes are asserted on the results
    // instead.
    auto decodeAll = [&](std::optional<size_t> flushAfter) {
        Collector collector;
        auto session = makeSession(*clip.format, PixelFormat::bgra, collector);
        for (size_t i = 0; i < clip.samples.size(); ++i) {
            EXPECT_EQ(session->decode(clip.samples[i], DecodeFlags::asynchronous), DecoderStatus::ok);
            if (flushAfter && i == *flushAfter) {
                // A finish and a wait in the middle of the stream. The session is not made anew,
                // so the samples after it must decode although they refer to pictures from before
                // the flush.
                EXPECT_EQ(session->finishDelayedFrames(), DecoderStatus::ok);
                EXPECT_EQ(session->waitForAsynchronousFrames(), DecoderStatus::ok);
            }
        }
        return finishedDeliveries(*session, collector);
    };
    // Guards the premise of the test: a flush right after a sync sample would be an easier case
    // than the one meant here.
    ASSERT_FALSE(clip.samples[7].isFullSync);
    const auto straight = decodeAll(std::nullopt);
    const auto flushed = decodeAll(7);
    ASSERT_EQ(straight.size(), clip.samples.size());
    ASSERT_EQ(flushed.size(), straight.size());
    for (size_t i = 0; i < straight.size(); ++i) {
        ASSERT_EQ(flushed[i].presentationTime, straight[i].presentationTime);
        // Both pictures must exist before they are dereferenced below. A session that lost its
        // references would give an empty delivery here, or different pixels in the comparison.
        ASSERT_TRUE(flushed[i].buffer && straight[i].buffer);
        const PixelBuffer& a = *straight[i].buffer;
        const PixelBuffer& b = *flushed[i].buffer;
        EXPECT_EQ(std::memcmp(a.baseAddress(), b.baseAddress(), a.dataSize()), 0)
            << "picture at " << a.width() << "x" << a.height() << " index " << i;
    }
}

// Past the holding limit an idle session gives its decoder up to a busy one, handing out what the
// decoder held back as a finish would, and, used again, decodes from its last sync sample: the same
// pictures come out, in the middle of a group or at the end of the clip.
TEST(DecoderSession, AnIdleSessionGivesItsDecoderUpAndDeliversTheSamePictures) {
    const Clip& clip = fixtures().h264;
    struct Case {
        size_t givesUpAfter;  // the sample after which another session wants a decoder
    };
    // After sample 7 the session has more to decode and must pick up again from its last sync
    // sample. After the last sample only the finish is left, so nothing may be lost or delivered
    // twice on the way.
    for (const Case& c : {Case{7}, Case{clip.samples.size() - 1}}) {
        SCOPED_TRACE(c.givesUpAfter);
        ASSERT_FALSE(clip.samples[c.givesUpAfter].isFullSync);
        auto decodeAll = [&](bool givesUp) {
            // Two collectors keep the taker's pictures out of the comparison. Both are declared
            // before the sessions that call into them.
            Collector collector, other;
            auto session = makeSession(*clip.format, PixelFormat::bgra, collector);
            std::unique_ptr<DecoderSession> taker;
            for (size_t i = 0; i < clip.samples.size(); ++i) {
                EXPECT_EQ(session->decode(clip.samples[i], DecodeFlags::none), DecoderStatus::ok);
                if (givesUp && i == c.givesUpAfter) {
                    // Still 1 after the second session has decoded, so the decoder changed hands:
                    // had the first session kept its own, there would be 2.
                    EXPECT_EQ(decodersHoldingPictures(), 1u);
                    taker = makeSession(*clip.format, PixelFormat::bgra, other);
                    EXPECT_EQ(taker->decode(clip.samples[0], DecodeFlags::none), DecoderStatus::ok);
                    EXPECT_EQ(decodersHoldingPictures(), 1u);
                    EXPECT_EQ(taker->waitForAsynchronousFrames(), DecoderStatus::ok);
                }
            }
            return finishedDeliveries(*session, collector);
        };
        // Decoded under the normal limits, before they are tightened below, as the reference to
        // compare with.
        const auto straight = decodeAll(false);
        // The limits apply to the whole process, so they are saved and put back. The decode in
        // between uses only non-fatal checks, so a failed one does not skip the restore.
        const DecoderHoldingLimits previous = decoderHoldingLimits();
        // Waiting longer than any run of the test: a session that did not give up would show.
        setDecoderHoldingLimits(
            {1, std::chrono::milliseconds(0), std::chrono::minutes(10), std::chrono::milliseconds(0)});
        const auto resumed = decodeAll(true);
        setDecoderHoldingLimits(previous);
        ASSERT_EQ(straight.size(), clip.samples.size());
        // A picture handed out when the decoder was given up and again after resuming would make
        // this count too large; one dropped on the way would make it too small.
        ASSERT_EQ(resumed.size(), straight.size());
        for (size_t i = 0; i < straight.size(); ++i) {
            ASSERT_EQ(resumed[i].status, DecoderStatus::ok);
            ASSERT_EQ(resumed[i].presentationTime, straight[i].presentationTime);
            ASSERT_TRUE(resumed[i].buffer && straight[i].buffer) << "index " << i;
            const PixelBuffer& a = *straight[i].buffer;
            const PixelBuffer& b = *resumed[i].buffer;
            EXPECT_EQ(std::memcmp(a.baseAddress(), b.baseAddress(), a.dataSize()), 0) << "index " << i;
        }
    }
}

TEST(DecoderSession, ReportsBadDataToTheCallback) {
    const Clip& clip = fixtures().h264;
    Collector collector;
    auto session = makeSession(*clip.format, PixelFormat::bgra, collector);
    // One good sample first, so that the failure happens in a decoder that is already running.
    ASSERT_EQ(session->decode(clip.samples[0], DecodeFlags::none), DecoderStatus::ok);
    // A copy, so the time and duration stay those of a real sample and only the bytes are bad. The
    // shared clip is not touched.
    CompressedSample broken = clip.samples[1];
    // A NAL unit length far beyond the sample's end.
    broken.data = {0x7f, 0xff, 0xff, 0xff, 0x41, 0x9a, 0x00, 0x00};
    // Submitting still answers ok: bad data is found while decoding and reported through the
    // callback, not by this return value.
    ASSERT_EQ(session->decode(broken, DecodeFlags::none), DecoderStatus::ok);
    ASSERT_EQ(session->decode(clip.samples[2], DecodeFlags::none), DecoderStatus::ok);
    ASSERT_EQ(session->finishDelayedFrames(), DecoderStatus::ok);
    ASSERT_EQ(session->waitForAsynchronousFrames(), DecoderStatus::ok);
    const auto deliveries = collector.take();
    // Frame threads report a failure with a later sample, so only the status is certain.
    const bool reported = std::any_of(deliveries.begin(), deliveries.end(), [&](const auto& d) {
        return d.status == DecoderStatus::badData && !d.buffer;
    });
    EXPECT_TRUE(reported);
}

TEST(DecoderSession, InjectedFailuresReachTheirCalls) {
    const Clip& clip = fixtures().h264;
    Collector collector;
    auto session = makeSession(*clip.format, PixelFormat::bgra, collector);
    {
        // A failed submission is answered by the return value alone. It makes no callback, which
        // the count of one delivery below confirms.
        ScopedDecoderSessionFaults faults({.submitStatus = DecoderStatus::malfunction});
        EXPECT_EQ(session->decode(clip.samples[0], DecodeFlags::asynchronous), DecoderStatus::malfunction);
    }
    {
        // The opposite case: the submission succeeds and the failure arrives in the callback, with
        // the sample's own presentation time.
        ScopedDecoderSessionFaults faults({.outputStatus = DecoderStatus::badData});
        EXPECT_EQ(session->decode(clip.samples[0], DecodeFlags::none), DecoderStatus::ok);
    }
    // Taken without a wait: decoded without the asynchronous flag, the sample has been answered by
    // the time decode returns.
    const auto deliveries = collector.take();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].status, DecoderStatus::badData);
    EXPECT_EQ(deliveries[0].presentationTime, clip.samples[0].presentationTime);
    {
        // Two faults at once, each with a different status, so that a mix-up between the wait and
        // the finish would show.
        ScopedDecoderSessionFaults faults(
            {.waitStatus = DecoderStatus::invalidSession, .finishStatus = DecoderStatus::allocationFailed});
        EXPECT_EQ(session->waitForAsynchronousFrames(), DecoderStatus::invalidSession);
        EXPECT_EQ(session->finishDelayedFrames(), DecoderStatus::allocationFailed);
    }
}

TEST(DecoderSession, AnInvalidatedSessionRefusesEverythingAndStaysQuiet) {
    const Clip& clip = fixtures().h264;
    Collector collector;
    auto session = makeSession(*clip.format, PixelFormat::bgra, collector);
    // Asynchronous, so some of the six may still be on their way when the session is invalidated.
    for (size_t i = 0; i < 6; ++i) {
        ASSERT_EQ(session->decode(clip.samples[i], DecodeFlags::asynchronous), DecoderStatus::ok);
    }
    session->invalidate();
    // Taken after the invalidation, which may cut off samples not yet delivered: between 0 and 6
    // deliveries are right. It also empties the collector, so the check below sees only what came
    // later.
    const size_t said = collector.take().size();
    EXPECT_LE(said, 6u);
    EXPECT_FALSE(session->isValid());
    EXPECT_EQ(session->decode(clip.samples[6], DecodeFlags::none), DecoderStatus::invalidSession);
    EXPECT_EQ(session->waitForAsynchronousFrames(), DecoderStatus::invalidSession);
    EXPECT_EQ(session->finishDelayedFrames(), DecoderStatus::invalidSession);
    EXPECT_TRUE(collector.take().empty());

    // The session is lost at once, yet creation answers ok and returns an object. A caller cannot
    // take a created session for a valid one and has to check isValid() or the status of its next
    // call.
    ScopedDecoderSessionFaults faults({.invalidatesOnCreation = true});
    auto lost = makeSession(*clip.format, PixelFormat::bgra, collector);
    ASSERT_TRUE(lost);
    EXPECT_FALSE(lost->isValid());
}

// Colours come out through the source's matrix (BT.601 when a standard-definition source is
// untagged), and alpha survives when the source has it.
TEST(DecoderSession, ConvertsColoursThroughTheSourceMatrix) {
    struct Case {
        const char* name;
        std::string color;
        std::vector<std::string> options;
        // In the byte order of a BGRA pixel in memory, so the four values can be compared with the
        // buffer byte by byte.
        uint8_t b, g, r, a;
    };
    const std::vector<std::string> x264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p"};
    // Puts the case's own options in front of the shared encoder options. The base is taken by
    // value, so the shared list stays as it is for the next case.
    auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
        base.insert(base.begin(), more.begin(), more.end());
        return base;
    };
    // The filter's matrix decides how the colours are stored, and the tag tells the decoder which
    // one was used. The untagged case leaves the tag out and relies on the default for small
    // pictures. Its expected green is 128 because ffmpeg's "green" is half bright, and an alpha
    // factor of 0.5 gives about 128 as well.
    const Case cases[] = {
        {"bt709 tagged", "red",
         with(x264,
              {"-vf", "format=rgb24,scale=out_color_matrix=bt709:out_range=tv", "-colorspace", "bt709"}),
         0, 0, 255, 255},
        {"bt601 tagged", "red",
         with(x264,
              {"-vf", "format=rgb24,scale=out_color_matrix=bt601:out_range=tv", "-colorspace", "smpte170m"}),
         0, 0, 255, 255},
        {"untagged", "green", with(x264, {"-vf", "format=rgb24,scale=out_color_matrix=bt601:out_range=tv"}),
         0, 128, 0, 255},
        {"alpha",
         "red",
         {"-vf",
          "format=rgba,colorchannelmixer=aa=0.5,scale=out_color_matrix=bt601:out_range=tv,format="
          "yuva444p10le",
          "-c:v", "prores_ks", "-profile:v", "4444"},
         0,
         0,
         255,
         128},
    };
    ts::TempDir dir;
    for (const auto& c : cases) {
        const Clip clip =
            readVideoSamples(makeSolidClip(dir.file(std::string(c.name) + ".mov"), c.color, c.options));
        ASSERT_TRUE(clip.format && !clip.samples.empty()) << c.name;
        Collector collector;
        auto session = makeSession(*clip.format, PixelFormat::bgra, collector);
        ASSERT_EQ(session->decode(clip.samples[0], DecodeFlags::none), DecoderStatus::ok);
        // With a single sample submitted, the decoder may keep its picture back for reordering;
        // the finish brings it out.
        ASSERT_EQ(session->finishDelayedFrames(), DecoderStatus::ok);
        ASSERT_EQ(session->waitForAsynchronousFrames(), DecoderStatus::ok);
        const auto deliveries = collector.take();
        ASSERT_EQ(deliveries.size(), 1u) << c.name;
        ASSERT_TRUE(deliveries[0].buffer) << c.name;
        const PixelBuffer& buffer = *deliveries[0].buffer;
        // The middle of the 64x48 picture: row 24, column 32, four bytes a pixel. Rows are stepped
        // by bytesPerRow, which may be more than 64 * 4.
        const uint8_t* pixel = buffer.baseAddress() + buffer.bytesPerRow() * 24 + 4 * 32;
        const uint8_t expected[4] = {c.b, c.g, c.r, c.a};
        // Lossy coding moves a solid colour by a few steps; a wrong matrix moves red by about 20.
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(pixel[i], expected[i], 6) << c.name << " channel " << i;
    }
}

// A compact picture is the decoder's own 8-bit 4:2:0 picture, video or full range as the source
// says, and converts into exactly the 'BGRA' the session delivers for it; a picture of any other
// layout (10-bit 4:2:2 ProRes) comes in 'BGRA' whatever is asked.
TEST(DecoderSession, CompactPicturesConvertToTheSessionsBGRA) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        PixelFormat compact;
    };
    const Case cases[] = {
        {"video range", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "2"}, PixelFormat::y420},
        {"full range",
         {"-c:v", "libx264", "-pix_fmt", "yuvj420p", "-colorspace", "smpte170m"},
         PixelFormat::f420},
        {"prores", {"-c:v", "prores_ks"}, PixelFormat::bgra},
    };
    ts::TempDir dir;
    for (const Case& c : cases) {
        ts::ClipOptions options;
        options.seconds = 0.2;
        // The options must start with "-c:v" and the encoder's name: the name goes into its own
        // field and the rest, from index 2, is passed on. For ProRes the rest is empty.
        options.videoCodec = c.options[1];
        options.videoOptions.assign(c.options.begin() + 2, c.options.end());
        const Clip clip = readVideoSamples(ts::makeClip(dir.file(std::string(c.name) + ".mov"), options));
        ASSERT_TRUE(clip.format && clip.samples.size() >= 4) << c.name;
        // Indexed by the flag below: 0 holds the plain decode, 1 the compact one.
        std::vector<Collector::Delivery> decoded[2];
        for (bool compact : {false, true}) {
            Collector collector;
            // Both sessions are asked for BGRA. The compact flag on each sample is all that
            // differs, so it overrides the session's format where a compact layout exists.
            auto session = makeSession(*clip.format, PixelFormat::bgra, collector);
            ASSERT_TRUE(session);
            const auto flags =
                compact ? DecodeFlags::asynchronous | DecodeFlags::compact : DecodeFlags::asynchronous;
            for (const auto& sample : clip.samples)
                ASSERT_EQ(session->decode(sample, flags), DecoderStatus::ok);
            ASSERT_EQ(session->finishDelayedFrames(), DecoderStatus::ok);
            ASSERT_EQ(session->waitForAsynchronousFrames(), DecoderStatus::ok);
            decoded[compact] = collector.take();
            ASSERT_EQ(decoded[compact].size(), clip.samples.size()) << c.name;
        }
        CompactPictureConverter converter;
        // Paired by position in the order of arrival, so both runs must deliver in the same order;
        // the check on presentation times makes sure that they did.
        for (size_t i = 0; i < decoded[0].size(); ++i) {
            const auto& plain = decoded[0][i];
            const auto& kept = decoded[1][i];
            ASSERT_TRUE(plain.buffer && kept.buffer) << c.name;
            EXPECT_EQ(kept.presentationTime, plain.presentationTime) << c.name;
            EXPECT_EQ(kept.buffer->pixelFormat(), c.compact) << c.name;
            // The ProRes pictures are BGRA already and go through the converter too, so it must
            // accept such a picture and give back the same pixels.
            auto shown = converter.toBGRA(*kept.buffer);
            ASSERT_TRUE(shown.ok()) << c.name;
            ASSERT_EQ(shown->pixelFormat(), PixelFormat::bgra) << c.name;
            EXPECT_EQ(shown->attachments(), plain.buffer->attachments()) << c.name;
            for (int32_t row = 0; row < plain.buffer->height(); ++row) {
                // Compared row by row, and only the width * 4 bytes that hold pixels, because the
                // two buffers may have different row lengths and the padding means nothing.
                ASSERT_EQ(std::memcmp(shown->baseAddress() + shown->bytesPerRow() * size_t(row),
                                      plain.buffer->baseAddress() + plain.buffer->bytesPerRow() * size_t(row),
                                      size_t(plain.buffer->width()) * 4),
                          0)
                    << c.name << " picture " << i << " row " << row;
            }
        }
    }
}

TEST(DecoderSession, WritesVideoRangeTenBitSamplesForX420) {
    ts::TempDir dir;
    const Clip clip =
        readVideoSamples(makeSolidClip(dir.file("white.mov"), "white",
                                       {"-vf", "format=rgb24,scale=out_color_matrix=bt709:out_range=tv",
                                        "-c:v", "libx264", "-pix_fmt", "yuv420p"}));
    ASSERT_TRUE(clip.format);
    Collector collector;
    auto session = makeSession(*clip.format, PixelFormat::x420, collector);
    ASSERT_EQ(session->decode(clip.samples[0], DecodeFlags::none), DecoderStatus::ok);
    ASSERT_EQ(session->finishDelayedFrames(), DecoderStatus::ok);
    ASSERT_EQ(session->waitForAsynchronousFrames(), DecoderStatus::ok);
    const auto deliveries = collector.take();
    ASSERT_EQ(deliveries.size(), 1u);
    const PixelBuffer& buffer = *deliveries[0].buffer;
    // Plane 0 holds luma and plane 1 holds Cb and Cr interleaved, as the offsets below assume.
    ASSERT_EQ(buffer.planeCount(), 2u);
    uint16_t luma = 0, cb = 0, cr = 0;
    // Luma sample (10, 10), two bytes each. In 4:2:0 its chroma pair is at (5, 5), where a pair
    // takes four bytes: Cb first, Cr two bytes later. Copying avoids reading a uint16_t through a
    // byte pointer.
    std::memcpy(&luma, buffer.baseAddress(0) + buffer.bytesPerRow(0) * 10 + 2 * 10, 2);
    std::memcpy(&cb, buffer.baseAddress(1) + buffer.bytesPerRow(1) * 5 + 4 * 5, 2);
    std::memcpy(&cr, buffer.baseAddress(1) + buffer.bytesPerRow(1) * 5 + 4 * 5 + 2, 2);
    // White in video range: luma 235 and neutral chroma 128, as 10-bit values in the upper bits.
    EXPECT_NEAR(luma >> 6, 940, 8);
    // Shifting by 6 drops the unused low bits: an 8-bit 235 is 940 in ten bits, stored as 60160,
    // and 128 becomes 512. The tolerance of 8 allows for lossy coding.
    EXPECT_NEAR(cb >> 6, 512, 8);
    EXPECT_NEAR(cr >> 6, 512, 8);
    // The ten bits fill the top of the 16-bit word, so the low six must be zero.
    EXPECT_EQ(luma & 0x3f, 0);
}

// The process's threads named like the sessions' runners and frame threads' owner.
int decoderThreadCount() {
    int count = 0;
    // Linux lists each thread of the process as a directory here, with its name in comm. Reading
    // by line drops the newline, so the names can be compared whole.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == "kiv-decoder";
    }
    return count;
}

int processThreadCount() {
    // Counts every thread, the calling one included, so only the difference between two calls says
    // something about the sessions.
    return int(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

TEST(DecoderSession, ManySessionsShareTheirThreadsAndEndedDecodersComeBackClean) {
    const Clip& clip = fixtures().h264;
    // hardware_concurrency() may return 0 when the number is unknown; the limits below need at
    // least 1.
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    const int threadsBefore = processThreadCount();
    // Three sessions a core, so that a thread for each session would break the limit. The vector
    // gets its full size at once because a collector holds a mutex and cannot be moved, and the
    // sessions' callbacks point to it.
    std::vector<Collector> collectors(size_t(3 * cores));
    std::vector<std::unique_ptr<DecoderSession>> sessions;
    for (auto& collector : collectors) {
        sessions.push_back(makeSession(*clip.format, PixelFormat::bgra, collector));
        ASSERT_TRUE(sessions.back());
        for (const auto& sample : clip.samples)
            ASSERT_EQ(sessions.back()->decode(sample, DecodeFlags::asynchronous), DecoderStatus::ok);
    }
    // Counted before any finish or wait, while the queued samples may still be decoding. On 8
    // cores, 24 sessions may use 8 runners and add at most 24 threads in all.
    EXPECT_LE(decoderThreadCount(), cores);
    // Runners, one a core at most, and frame threads from a share of twice the cores.
    EXPECT_LE(processThreadCount() - threadsBefore, 3 * cores);
    // The sessions are finished one by one, though they decode together. Each must answer for its
    // own samples only, which the times compared below show.
    for (auto& session : sessions) {
        ASSERT_EQ(session->finishDelayedFrames(), DecoderStatus::ok);
        ASSERT_EQ(session->waitForAsynchronousFrames(), DecoderStatus::ok);
    }
    // One picture for each presentation time, from whichever session comes first, as emplace keeps
    // the entry that is already there.
    std::map<MediaTime, PixelBuffer> straight;
    for (auto& collector : collectors) {
        auto deliveries = collector.take();
        EXPECT_EQ(sortedPictureTimes(deliveries), sortedPresentationTimes(clip.samples));
        for (auto& delivery : deliveries)
            if (delivery.buffer) straight.emplace(delivery.presentationTime, *delivery.buffer);
    }

    // A session ended in the middle of the clip leaves its decoder to the next one, which starts
    // at the second group and says nothing of the first: its pictures are the ones a straight
    // decode gives.
    Collector first, second;
    auto ended = makeSession(*clip.format, PixelFormat::bgra, first);
    for (size_t i = 0; i < 5; ++i)
        ASSERT_EQ(ended->decode(clip.samples[i], DecodeFlags::none), DecoderStatus::ok);
    // Destroyed before the next session is created, so that its decoder is free to be taken over
    // with five samples already in it.
    ended.reset();
    auto next = makeSession(*clip.format, PixelFormat::bgra, second);
    // Starts from the second sample, since the first is itself a sync sample and would be found at
    // once.
    const auto from = std::find_if(clip.samples.begin() + 1, clip.samples.end(),
                                   [](const CompressedSample& sample) { return sample.isFullSync; });
    ASSERT_NE(from, clip.samples.end());
    std::vector<CompressedSample> rest(from, clip.samples.end());
    // Beginning at a sync sample, these can be decoded without anything from the first group. A
    // picture left over from the ended session would add a time that the comparison below does not
    // expect.
    for (const auto& sample : rest) ASSERT_EQ(next->decode(sample, DecodeFlags::none), DecoderStatus::ok);
    ASSERT_EQ(next->finishDelayedFrames(), DecoderStatus::ok);
    ASSERT_EQ(next->waitForAsynchronousFrames(), DecoderStatus::ok);
    const auto deliveries = second.take();
    EXPECT_EQ(sortedPictureTimes(deliveries), sortedPresentationTimes(rest));
    for (const auto& delivery : deliveries) {
        ASSERT_TRUE(delivery.buffer && straight.contains(delivery.presentationTime));
        const PixelBuffer& a = straight.at(delivery.presentationTime);
        EXPECT_EQ(std::memcmp(a.baseAddress(), delivery.buffer->baseAddress(), a.dataSize()), 0);
    }
}

// Clock ticks since boot, the unit of a thread's start time in /proc.
int64_t ticksSinceBoot() {
    std::ifstream uptime("/proc/uptime");
    double seconds = 0;
    // The first number in the file is the uptime in seconds. At 100 ticks a second, 123.45 seconds
    // become 12345 ticks.
    uptime >> seconds;
    return int64_t(seconds * double(sysconf(_SC_CLK_TCK)));
}

// Threads carrying a name that started at or after `since` (clock ticks since boot).
int threadsNamedSince(const std::string& wanted, int64_t since) {
    int count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The start time is the 22nd field; the name in parentheses before it may hold spaces.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        // The text after the parenthesis starts at field 3. The loop reads and drops fields 3 to
        // 21, which leaves field 22 as the next one to read.
        for (int index = 3; index < 22 && fields >> field; ++index) {
        }
        int64_t started = -1;
        fields >> started;
        // The name must match in full. Linux keeps at most 15 characters of a thread's name, so a
        // longer name passed in would match nothing.
        count += name == wanted && started >= since;
    }
    return count;
}

TEST(DecoderSession, KeptDecodersGiveTheirFrameThreadsToANewSession) {
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    if (cores < 2) GTEST_SKIP() << "one core: decoders have no frame threads";
    // Two ended sessions of other formats keep their decoders, and with them the whole share.
    for (const fs::path& path : {fixtures().hevc, fixtures().prores}) {
        const Clip other = readVideoSamples(path);
        Collector collector;
        // Each session is destroyed at the end of its turn without decoding anything: creating it
        // is enough to get a decoder with its threads.
        auto session = makeSession(*other.format, PixelFormat::bgra, collector);
        ASSERT_TRUE(session);
    }
    // A format no earlier session had, so that no kept decoder serves it.
    ts::TempDir dir;
    // 80x64 instead of the 64x48 or default size of the other clips, in a file used by this test
    // alone.
    const Clip clip = readVideoSamples(ts::makeClip(dir.file("fresh.mp4"), ts::quickClip(80, 64, 0.2)));
    Collector collector;
    // The new decoder's frame threads (named for their work) are those started after this point.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // Start times are whole ticks, so a thread started just before could share the tick read here.
    // The pause above puts several ticks between them: at 100 a second, 60 ms are six.
    const int64_t since = ticksSinceBoot();
    auto session = makeSession(*clip.format, PixelFormat::bgra, collector);
    ASSERT_TRUE(session);
    // Checked right after creation, with no sample decoded, so the threads must come with the
    // decoder. Fewer than two would mean that the kept decoders had held on to the whole share.
    EXPECT_GE(threadsNamedSince("kiv-decode-work", since), 2);
}

}  // namespace
}  // namespace kiv::media
