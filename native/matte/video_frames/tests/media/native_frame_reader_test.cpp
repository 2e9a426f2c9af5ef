#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "kiv/foundation/clock.hpp"
#include "kiv/foundation/unique_fd.hpp"
#include "kiv/media/decoder_session.hpp"
#include "kiv/video_frames/native_frame_reader.hpp"
#include "video_fixtures.hpp"

namespace kiv::video_frames {
namespace {
namespace fs = std::filesystem;
namespace ts = kiv::testsupport;
using foundation::MediaTime;
using media::DecoderStatus;
using video_core::CutoutError;
using video_core::CutoutResult;
using video_core::DecodedFrame;

struct Fixtures {
    ts::TempDir dir;
    fs::path numbered, gap, described, hlg, rotated, fragmented, pyramid;
};

const Fixtures& fixtures() {
    static const Fixtures* const kF = [] {
        auto* f = new Fixtures;
        f->numbered = testing::makeNumberedClip(f->dir.file("numbered.mp4"));
        // The same pictures after an empty edit of half a second.
        f->gap = ts::runFfmpeg({"-itsoffset", "0.5", "-i", f->numbered.string(), "-c", "copy"},
                               f->dir.file("gap.mp4"));
        const fs::path plain = testing::makeNumberedClip(f->dir.file("plain.mp4"), 2, {"-bf", "0"});
        f->described = f->dir.file("described.mp4");
        testing::writeWithSecondDescription(plain, f->described, 45);
        f->hlg = ts::runFfmpeg({"-f", "lavfi", "-i", "color=c=gray:s=64x48:r=30:d=0.2", "-c:v", "libx265",
                                "-x265-params", "log-level=error", "-pix_fmt", "yuv420p10le", "-color_trc",
                                "arib-std-b67", "-color_primaries", "bt2020", "-colorspace", "bt2020nc"},
                               f->dir.file("hlg.mp4"));
        f->rotated = ts::runFfmpeg({"-i", f->numbered.string(), "-c", "copy", "-metadata:s:v", "rotate=90"},
                                   f->dir.file("rotated.mov"));
        // The same samples in movie fragments, one starting at each key frame, after an empty header.
        f->fragmented =
            ts::runFfmpeg({"-i", f->numbered.string(), "-c", "copy", "-movflags", "frag_keyframe+empty_moov"},
                          f->dir.file("fragmented.mp4"));
        // A moving pattern in long groups of pictures whose reference B pictures no P picture
        // reads from (the encoder's fastest presets).
        f->pyramid = ts::runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x96:rate=30:duration=4", "-c:v",
                                    "libx264", "-preset", "veryfast", "-bf", "3", "-g", "90", "-keyint_min",
                                    "90", "-sc_threshold", "0", "-pix_fmt", "yuv420p"},
                                   f->dir.file("pyramid.mp4"));
        return f;
    }();
    return *kF;
}

// Shared by the decoders a probe's factory makes: what they were asked, and what to inject.
struct DecoderProbe {
    int sessions = 0;
    int submissions = 0;
    int standIns = 0;                   // samples that came with a picture parameter set of their own
    int failures = 0;                   // the next decodes report a malfunction
    std::optional<MediaTime> withhold;  // a picture held back as if reordered deep
    int releaseAfter = -1;              // ...until this many later pictures came out; -1: until finish
};

class ProbingDecoder final : public FrameDecoder {
  public:
    ProbingDecoder(std::unique_ptr<FrameDecoder> inner, DecoderProbe& probe)
        : inner_(std::move(inner)), probe_(probe) {}

    CutoutResult<std::vector<DecodedFrame>> decode(const media::CompressedSample& sample, FrameOutput output,
                                                   bool wait) override {
        ++probe_.submissions;
        if (sample.data.size() > 4 && (sample.data[4] & 0x1F) == 8) ++probe_.standIns;
        if (probe_.failures > 0) {
            --probe_.failures;
            return CutoutError::status("Hardware video decode", DecoderStatus::malfunction);
        }
        return pass(inner_->decode(sample, output, wait));
    }
    CutoutResult<std::vector<DecodedFrame>> drain() override { return pass(inner_->drain()); }
    CutoutResult<std::vector<DecodedFrame>> finish() override {
        auto frames = inner_->finish();
        if (frames && held_) {
            frames->push_back(std::move(*held_));
            held_.reset();
        }
        return frames;
    }

  private:
    // The frames that came out, less a withheld one until its time.
    CutoutResult<std::vector<DecodedFrame>> pass(CutoutResult<std::vector<DecodedFrame>> frames) {
        if (!frames) return frames;
        std::vector<DecodedFrame> out;
        for (DecodedFrame& frame : *frames) {
            if (probe_.withhold && frame.presentationTime == *probe_.withhold) {
                held_ = std::move(frame);
            } else {
                if (held_) ++passed_;
                out.push_back(std::move(frame));
            }
        }
        if (held_ && probe_.releaseAfter >= 0 && passed_ >= probe_.releaseAfter) {
            out.push_back(std::move(*held_));
            held_.reset();
        }
        return out;
    }

    std::unique_ptr<FrameDecoder> inner_;
    DecoderProbe& probe_;
    std::optional<DecodedFrame> held_;
    int passed_ = 0;
};

// A reader on a private budget and cache, with its decoders probed.
struct Harness {
    explicit Harness(bool tracing = false, int64_t limit = 10) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        traceRead.reset(fds[0]);
        traceWrite.reset(fds[1]);
        DecoderSessionBudgetSettings settings;
        settings.now = [this] { return clock.now(); };
        settings.pause = [](double) {};
        settings.sweepPeriod.reset();
        settings.tracing = tracing;
        settings.limit = limit;
        settings.traceFd = traceWrite.get();
        budget = std::make_unique<DecoderSessionBudget>(std::move(settings));
    }
    NativeFrameReaderEnvironment environment() {
        NativeFrameReaderEnvironment e;
        e.budget = budget.get();
        e.cache = &cache;
        e.makeDecoder = [this, hardware = hardwareDecoderFactory()](
                            auto format, auto pixelFormat) -> CutoutResult<std::unique_ptr<FrameDecoder>> {
            auto decoder = hardware(std::move(format), pixelFormat);
            if (!decoder) return decoder.error();
            ++probe.sessions;
            return std::unique_ptr<FrameDecoder>(
                std::make_unique<ProbingDecoder>(std::move(*decoder), probe));
        };
        return e;
    }
    std::shared_ptr<NativeFrameReader> open(const fs::path& path) {
        auto reader = NativeFrameReader::open(path, environment());
        EXPECT_TRUE(reader.ok()) << reader.error().errorDescription();
        return reader.ok() ? *reader : nullptr;
    }
    std::string trace() {
        std::string text;
        char chunk[1024];
        ssize_t n;
        while ((n = ::read(traceRead.get(), chunk, sizeof chunk)) > 0) text.append(chunk, size_t(n));
        return text;
    }

    foundation::VirtualClock clock{100};
    foundation::UniqueFd traceRead, traceWrite;
    std::unique_ptr<DecoderSessionBudget> budget;
    DecodedFrameCache cache;
    DecoderProbe probe;
};

// The frame at `seconds`, checked to be the picture with `number`, presented at `shown` seconds.
void expectFrame(NativeFrameReader& reader, double seconds, int number, double shown) {
    auto frame = reader.frame(seconds);
    ASSERT_TRUE(frame.ok()) << seconds << ": " << frame.error().errorDescription();
    EXPECT_EQ(testing::frameNumber(frame->buffer), number) << "at " << seconds;
    EXPECT_NEAR(frame->presentationTime.seconds(), shown, 1e-9) << "at " << seconds;
    EXPECT_NEAR(frame->duration.seconds(), 1.0 / 30, 1e-9) << "at " << seconds;
    EXPECT_EQ(frame->buffer.pixelFormat(), media::PixelFormat::bgra);
}

TEST(NativeFrameReader, ReturnsThePictureShownAtATime) {
    Harness h;
    auto reader = h.open(fixtures().numbered);
    ASSERT_TRUE(reader);
    struct Case {
        double seconds;
        int number;
    };
    const Case cases[] = {{1.5, 45},
                          {1.51, 45},
                          {1.5 + 1.0 / 30 - 1e-6, 45},
                          {1.5 + 1.0 / 30, 46},
                          {0, 0},
                          {2.95, 88},
                          {2.99, 89},
                          {5.0, 89},
                          {1e9, 89}};
    for (const Case& c : cases) expectFrame(*reader, c.seconds, c.number, c.number / 30.0);
    // A time before the first picture.
    expectFrame(*reader, -1, 0, 0);
}

TEST(NativeFrameReader, DecodesEverySampleOnceWhenPlayingForwards) {
    Harness h;
    auto reader = h.open(fixtures().numbered);
    ASSERT_TRUE(reader);
    for (int i = 0; i < 90; ++i) expectFrame(*reader, i / 30.0, i, i / 30.0);
    EXPECT_EQ(h.probe.submissions, 90);
    EXPECT_EQ(h.probe.sessions, 1);
    EXPECT_FALSE(reader->cachesReverseFrames());
    EXPECT_EQ(h.cache.count(), 0u);
}

TEST(NativeFrameReader, ReadsAMovieInFragments) {
    Harness h;
    auto reader = h.open(fixtures().fragmented);
    ASSERT_TRUE(reader);
    // The fragments come without an edit list, so the two pictures of B-frame delay stay at the
    // start: picture n is shown from (n + 2) / 30 s, and the first one before that too. The last two
    // pictures lie past the sum of the samples' durations (3 s); the track lasts until the end of
    // the last.
    for (int i = 0; i < 90; ++i) expectFrame(*reader, (i + 2) / 30.0, i, (i + 2) / 30.0);
    expectFrame(*reader, 3.05, 89, 91 / 30.0);
    expectFrame(*reader, 60, 89, 91 / 30.0);
    expectFrame(*reader, 1.5 + 1.0 / 60, 43, 1.5);
    expectFrame(*reader, 0, 0, 2.0 / 30);
}

TEST(NativeFrameReader, AnswersTheSameTimeAgainWithoutDecoding) {
    Harness h;
    auto reader = h.open(fixtures().numbered);
    ASSERT_TRUE(reader);
    expectFrame(*reader, 1.0, 30, 1.0);
    const int submissions = h.probe.submissions;
    expectFrame(*reader, 1.0, 30, 1.0);
    expectFrame(*reader, 1.01, 30, 1.0);
    EXPECT_EQ(h.probe.submissions, submissions);
}

TEST(NativeFrameReader, MapsTimesThroughAnEmptyFirstEdit) {
    Harness h;
    auto reader = h.open(fixtures().gap);
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->edits().size(), 1u);  // the gap is left out
    EXPECT_NEAR(reader->edits()[0].target.start.seconds(), 0.5, 1e-9);
    // Times in the gap use the first picture's edit, and get the first picture.
    expectFrame(*reader, 0.6, 3, 0.6);
    expectFrame(*reader, 0.7, 6, 0.7);
    expectFrame(*reader, 3.6, 89, 0.5 + 89 / 30.0);
    expectFrame(*reader, 0.2, 0, 0.5);
    expectFrame(*reader, 0, 0, 0.5);
}

TEST(NativeFrameReader, SnapsAnEditOntoASampleOnlyWithinAMillisecond) {
    auto movie = media::MovieReader::open(fixtures().numbered);
    ASSERT_TRUE(movie.ok());
    const media::Track track = movie->tracks(media::MediaType::video).front();
    const MediaTime sample = track.makeCursor(MediaTime::make(10, 30).convertScale(track.naturalTimeScale()))
                                 ->presentationTimeStamp();
    struct Case {
        MediaTime offset;
        bool snaps;
    };
    const Case cases[] = {{MediaTime::make(1, 1000), true},
                          {MediaTime::make(-1, 1000), true},
                          {MediaTime::make(2, 1000), false},
                          {MediaTime::make(-2, 1000), false},
                          {MediaTime::make(0, 1), true}};
    for (const Case& c : cases) {
        media::TimeMapping mapping;
        mapping.source = {sample + c.offset, MediaTime::make(1, 1)};
        mapping.target = {MediaTime::make(3, 1), MediaTime::make(1, 1)};
        const media::TimeMapping snapped = snappedToSample(mapping, track);
        EXPECT_EQ(snapped.source.start, c.snaps ? sample : sample + c.offset) << c.offset.value;
        EXPECT_EQ(snapped.source.duration, mapping.source.duration);
        EXPECT_EQ(snapped.target.start, mapping.target.start);
        EXPECT_EQ(snapped.target.duration, mapping.target.duration);
    }
}

TEST(NativeFrameReader, CachesPicturesWhenScrubbingBackwards) {
    Harness h;
    auto reader = h.open(fixtures().numbered);
    ASSERT_TRUE(reader);
    expectFrame(*reader, 2.0, 60, 2.0);
    EXPECT_FALSE(reader->cachesReverseFrames());
    EXPECT_EQ(h.cache.count(), 0u);
    // Frame 42: its group of pictures starts at 30; the quarter second up to it (35..42) is kept.
    const int sessions = h.probe.sessions;
    expectFrame(*reader, 1.4, 42, 1.4);
    EXPECT_TRUE(reader->cachesReverseFrames());
    EXPECT_EQ(h.probe.sessions, sessions + 1);  // restarted at the refresh point
    EXPECT_EQ(h.cache.count(), 8u);
    // Waiting in the cache, a picture is the session's compact copy; handed out, it is BGRA.
    auto waiting = h.cache.frame(reader->cacheOwner(), foundation::MediaTime::make(41, 30));
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->buffer.pixelFormat(), media::PixelFormat::y420);
    int submissions = h.probe.submissions;
    for (int step = 1; step <= 7; ++step)
        expectFrame(*reader, (42 - step) / 30.0, 42 - step, (42 - step) / 30.0);
    EXPECT_EQ(h.probe.submissions, submissions);
    // One more step back needs a new pass, which fills the cache again.
    expectFrame(*reader, 34 / 30.0, 34, 34 / 30.0);
    EXPECT_GT(h.probe.submissions, submissions);
    submissions = h.probe.submissions;
    expectFrame(*reader, 33 / 30.0, 33, 33 / 30.0);
    EXPECT_EQ(h.probe.submissions, submissions);
    // Forward again, reverse caching stays on.
    expectFrame(*reader, 2.5, 75, 2.5);
    EXPECT_TRUE(reader->cachesReverseFrames());
    const std::string owner = reader->cacheOwner();
    EXPECT_FALSE(h.cache.times(owner).empty());
    reader.reset();
    EXPECT_TRUE(h.cache.times(owner).empty());
}

TEST(NativeFrameReader, RestartsAtTheRefreshPointOfAForwardJump) {
    Harness h(true);
    auto reader = h.open(fixtures().numbered);
    ASSERT_TRUE(reader);
    EXPECT_EQ(h.trace(), "[decoder-sessions] opened live=1 peak=1 evictions=0 retries=0\n");
    expectFrame(*reader, 0.1, 3, 0.1);
    expectFrame(*reader, 0.3, 9, 0.3);  // same group of pictures: goes on
    EXPECT_EQ(h.probe.sessions, 1);
    const int before = h.probe.submissions;
    expectFrame(*reader, 2.5, 75, 2.5);
    EXPECT_EQ(h.probe.sessions, 2);
    // From the key frame at 2.5 s, not from 0.3 s; and that sample alone: after a jump the target
    // is drained out of the decoder instead of feeding the samples its threads would wait for.
    EXPECT_EQ(h.probe.submissions - before, 1);
    EXPECT_EQ(h.trace(),
              "[decoder-sessions] closed live=0 peak=1 evictions=0 retries=0\n"
              "[decoder-sessions] opened live=1 peak=1 evictions=0 retries=0\n");
    // After the budget's sweep closed the idle session, the next request opens a new one.
    h.clock.advance(5);
    EXPECT_EQ(h.budget->sweepIdle(), 1);
    EXPECT_FALSE(reader->hasSession());
    expectFrame(*reader, 2.6, 78, 2.6);
    EXPECT_TRUE(reader->hasSession());
    EXPECT_EQ(h.probe.sessions, 3);
}

TEST(NativeFrameReader, GivesUpAnIdleSessionForAnotherReader) {
    Harness h(false, 1);
    auto a = h.open(fixtures().numbered);
    ASSERT_TRUE(a);
    expectFrame(*a, 0.5, 15, 0.5);
    h.clock.advance(2);
    auto b = h.open(fixtures().numbered);  // at the limit: a has rested long enough to be closed
    ASSERT_TRUE(b);
    EXPECT_FALSE(a->hasSession());
    EXPECT_EQ(h.budget->evictions(), 1);
    EXPECT_EQ(h.budget->liveSessions(), 1);
    // a comes back at once, while b was just used: both live, above the soft limit.
    expectFrame(*a, 0.6, 18, 0.6);
    EXPECT_TRUE(b->hasSession());
    EXPECT_EQ(h.budget->liveSessions(), 2);
    EXPECT_EQ(h.budget->peakSessions(), 2);
    b.reset();
    EXPECT_EQ(h.budget->liveSessions(), 1);
}

// Readers taking turns while a single decoder may hold pictures: every request takes it from the
// other reader, whose next request decodes again from its refresh point, and every picture is
// still the one shown at its time.
// Jumps into long groups of pictures decode some reference pictures as stand-ins: every picture
// handed out is the one playing forward gives, byte for byte, whatever the order of the requests.
TEST(NativeFrameReader, JumpsGiveThePicturesOfPlayingForward) {
    Harness h;
    auto playing = h.open(fixtures().pyramid);
    auto jumping = h.open(fixtures().pyramid);
    ASSERT_TRUE(playing && jumping);
    constexpr int kFrames = 120;
    std::vector<std::vector<uint8_t>> forward;
    for (int i = 0; i < kFrames; ++i) {
        auto frame = playing->frame(i / 30.0);
        ASSERT_TRUE(frame.ok()) << i;
        const auto& buffer = frame->buffer;
        forward.emplace_back(buffer.baseAddress(), buffer.baseAddress() + buffer.dataSize());
    }
    const int standInsPlaying = h.probe.standIns;
    std::vector<int> order(kFrames);
    for (int i = 0; i < kFrames; ++i) order[size_t(i)] = (i * 37 + 11) % kFrames;
    for (int i : order) {
        auto frame = jumping->frame(i / 30.0);
        ASSERT_TRUE(frame.ok()) << i;
        const auto& buffer = frame->buffer;
        ASSERT_EQ(buffer.dataSize(), forward[size_t(i)].size());
        EXPECT_EQ(std::memcmp(buffer.baseAddress(), forward[size_t(i)].data(), buffer.dataSize()), 0)
            << "picture " << i;
    }
    EXPECT_EQ(standInsPlaying, 0);
    EXPECT_GT(h.probe.standIns, 0);
}

TEST(NativeFrameReader, StaysExactWhileReadersTakeTurnsOnOneDecoder) {
    const media::DecoderHoldingLimits previous = media::decoderHoldingLimits();
    // A reader that did not give its decoder up would hold the other back for the whole wait.
    media::setDecoderHoldingLimits(
        {1, std::chrono::milliseconds(0), std::chrono::minutes(10), std::chrono::milliseconds(0)});
    {
        Harness h;
        auto playing = h.open(fixtures().numbered);
        auto scrubbing = h.open(fixtures().numbered);
        auto jumping = h.open(fixtures().numbered);
        ASSERT_TRUE(playing && scrubbing && jumping);
        const int jumps[] = {75, 3, 59, 88, 31, 46, 60, 14, 89, 0, 44, 71};
        for (int i = 0; i < 12; ++i) {
            expectFrame(*playing, (40 + i) / 30.0, 40 + i, (40 + i) / 30.0);
            expectFrame(*scrubbing, (70 - i) / 30.0, 70 - i, (70 - i) / 30.0);
            expectFrame(*jumping, jumps[i] / 30.0, jumps[i], jumps[i] / 30.0);
            EXPECT_EQ(media::decodersHoldingPictures(), 1u);
        }
    }
    media::setDecoderHoldingLimits(previous);
}

TEST(NativeFrameReader, ReplacesALostSessionOncePerRequest) {
    Harness h;
    auto reader = h.open(fixtures().numbered);
    ASSERT_TRUE(reader);
    expectFrame(*reader, 0.1, 3, 0.1);
    EXPECT_EQ(h.probe.sessions, 1);
    h.probe.failures = 1;
    expectFrame(*reader, 0.2, 6, 0.2);
    EXPECT_EQ(h.probe.sessions, 2);  // the malfunctioning session was replaced once

    h.probe.failures = 2;
    auto failed = reader->frame(0.3);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().errorDescription(), "Hardware video decode failed with OSStatus -12911.");
    EXPECT_EQ(h.probe.sessions, 3);
    EXPECT_EQ(h.probe.failures, 0);
    // The reader goes on serving.
    expectFrame(*reader, 0.3, 9, 0.3);
    EXPECT_EQ(h.probe.sessions, 3);
}

TEST(NativeFrameReader, RefusesAReorderDeeperThanThirtyTwoPictures) {
    {
        Harness h;
        auto reader = h.open(fixtures().numbered);
        ASSERT_TRUE(reader);
        h.probe.withhold = reader->edits().front().source.start;  // the first picture, in media time
        h.probe.releaseAfter = 31;  // 31 later pictures and the target: 32 buffered
        expectFrame(*reader, 0, 0, 0);
    }
    {
        Harness h;
        auto reader = h.open(fixtures().numbered);
        ASSERT_TRUE(reader);
        h.probe.withhold = reader->edits().front().source.start;
        h.probe.releaseAfter = 32;
        auto frame = reader->frame(0);
        ASSERT_FALSE(frame.ok());
        EXPECT_EQ(frame.error().errorDescription(),
                  "The video exceeds the supported hardware frame reorder buffer.");
        // The full buffer is pruned by the next request.
        expectFrame(*reader, 0.2, 6, 0.2);
    }
}

TEST(NativeFrameReader, FollowsAChangeOfSampleDescription) {
    Harness h;
    {
        // Decoding forward across the change (at frame 45) reaches a sample the session was not
        // made for. The decoder may hold a few pictures back, so the request for 44 can already
        // be the one that submits sample 45.
        auto reader = h.open(fixtures().described);
        ASSERT_TRUE(reader);
        expectFrame(*reader, 35 / 30.0, 35, 35 / 30.0);
        auto before = reader->frame(44 / 30.0);
        auto after = before.ok() ? reader->frame(46 / 30.0) : std::move(before);
        if (before.ok()) {
            EXPECT_EQ(testing::frameNumber(before->buffer), 44);
        }
        ASSERT_FALSE(after.ok());
        EXPECT_EQ(after.error().errorDescription(),
                  "The compressed sample is not ready or does not match the decoder format.");
    }
    {
        // A refresh point after the change restarts with a session for the new description.
        auto reader = h.open(fixtures().described);
        ASSERT_TRUE(reader);
        expectFrame(*reader, 0.1, 3, 0.1);
        expectFrame(*reader, 50 / 30.0, 50, 50 / 30.0);
    }
}

TEST(NativeFrameReader, TurnsAndToneMapsWhatTheTrackAsks) {
    Harness h;
    auto rotated = h.open(fixtures().rotated);
    ASSERT_TRUE(rotated);
    auto turned = rotated->frame(1.0);
    ASSERT_TRUE(turned.ok()) << turned.error().errorDescription();
    EXPECT_EQ(turned->buffer.width(), 48);
    EXPECT_EQ(turned->buffer.height(), 64);

    auto hlg = h.open(fixtures().hlg);
    ASSERT_TRUE(hlg);
    auto frame = hlg->frame(0.1);
    ASSERT_TRUE(frame.ok()) << frame.error().errorDescription();
    ASSERT_EQ(frame->buffer.pixelFormat(), media::PixelFormat::bgra);
    const uint8_t* p = frame->buffer.baseAddress() + 20 * frame->buffer.bytesPerRow() + 20 * 4;
    EXPECT_NEAR(p[0], p[1], 3);
    EXPECT_NEAR(p[2], p[1], 3);
    EXPECT_GT(p[1], 40);
    EXPECT_LT(p[1], 240);
}

TEST(NativeFrameReader, ReportsFilesWithoutVideo) {
    ts::TempDir dir;
    const fs::path tone = ts::makeTone(dir.file("tone.m4a"), 0.2);
    Harness h;
    auto reader = NativeFrameReader::open(tone, h.environment());
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(reader.error().errorDescription(), "The video source has no addressable video samples.");
    auto missing = NativeFrameReader::open(dir.file("missing.mp4"), h.environment());
    ASSERT_FALSE(missing.ok());
    EXPECT_FALSE(missing.error().errorDescription().empty());
    EXPECT_EQ(h.budget->liveSessions(), 0);
}

}  // namespace
}  // namespace kiv::video_frames
