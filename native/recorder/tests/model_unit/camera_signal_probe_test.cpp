// The camera signal probe on small frames made in memory, with the time of a virtual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <list>

#include "kiv/capture/fake_camera_session.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/recorder/capture/camera_signal_probe.hpp"

namespace kiv::recorder {
namespace {

using foundation::fourCharCode;
using SignalVerdict = CameraSignalTracker::Result;

constexpr uint32_t kBGRA = fourCharCode("BGRA");
constexpr uint32_t k420v = fourCharCode("420v");
constexpr uint32_t k420f = fourCharCode("420f");

// A frame whose every plane lies in a heap buffer of exactly its byte size, so that any read past
// a plane is a sanitizer error. Bytes between the end of a row's pixels and the next row are 0xEE.
class TestFrame {
  public:
    using Pixel = std::function<uint8_t(int x, int y, int byte)>;

    explicit TestFrame(uint32_t format) { view_.pixelFormat = format; }

    // A plane of `pixelBytes` bytes a pixel; `byteSize` defaults to every row in full.
    TestFrame& plane(int32_t width, int32_t height, size_t pixelBytes, const Pixel& pixel,
                     size_t bytesPerRow = 0, std::optional<size_t> byteSize = std::nullopt) {
        // Zero stands for tight rows. An explicit value may be larger than the pixels, which
        // leaves padding, or smaller, which cuts off the last pixels of the row.
        if (bytesPerRow == 0) bytesPerRow = static_cast<size_t>(width) * pixelBytes;
        // The buffer gets its final size here, and view_ keeps a raw pointer to its bytes, so it
        // must not be resized afterwards. Moving the frame leaves the bytes where they are; a
        // copied frame would still point into the first one's buffers.
        auto& buffer =
            buffers_.emplace_back(byteSize.value_or(bytesPerRow * static_cast<size_t>(height)), 0xEE);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // The second condition keeps a pixel from spilling into the next row when rows are
                // too short: with 188 bytes a row, BGRA pixel 47 would begin at byte 188 and is
                // not written.
                for (size_t b = 0; b < pixelBytes && x * pixelBytes + b < bytesPerRow; ++b) {
                    const size_t at = y * bytesPerRow + x * pixelBytes + b;
                    if (at < buffer.size()) buffer[at] = pixel(x, y, static_cast<int>(b));
                }
            }
        }
        view_.planes.push_back({buffer.data(), width, height, bytesPerRow, buffer.size()});
        return *this;
    }

    const capture::VideoFrameView& view() const { return view_; }

  private:
    std::list<std::vector<uint8_t>> buffers_;
    capture::VideoFrameView view_;
};

TestFrame::Pixel flat(uint8_t value) {
    return [value](int, int, int) { return value; };
}

// A 48 × 32 BGRA frame: its grid cells are the pixels of odd x and odd y.
TestFrame bgra(const TestFrame::Pixel& pixel, size_t bytesPerRow = 0) {
    TestFrame frame(kBGRA);
    frame.plane(48, 32, 4, pixel, bytesPerRow);
    return frame;
}

// A 48 × 32 4:2:0 frame with a 24 × 16 plane of chroma pairs.
TestFrame yuv(uint32_t format, const TestFrame::Pixel& luma, size_t lumaRow = 0, size_t chromaRow = 0) {
    TestFrame frame(format);
    frame.plane(48, 32, 1, luma, lumaRow);
    // Chroma runs from 0 to 39 whatever the luma is. With a luma of 12 some chroma bytes are above
    // 12 and the frame is still expected to be black, so the verdict rests on luma.
    frame.plane(
        24, 16, 2, [](int x, int y, int b) { return static_cast<uint8_t>(x + y + b); }, chromaRow);
    return frame;
}

TEST(CameraSignalProbeSampling, ABGRAFrameIsBlackBelowThreeBrightCells) {
    struct Case {
        int litCells;
        uint8_t value;
        bool black;
    };
    // Three cells are needed, and a channel must exceed 12: three cells of 12 are still black,
    // three of 13 are not, and two of 255 are too few.
    const Case cases[] = {{0, 255, true}, {2, 255, true}, {3, 255, false}, {3, 12, true}, {3, 13, false}};
    for (const auto& c : cases) {
        // Lit cells along the first grid row, one channel each; pixels between the cells are lit too
        // and never count.
        const auto frame = bgra([&](int x, int y, int b) -> uint8_t {
            if (y != 1) return 0;
            if (x % 2 == 0) return 255;
            // x / 2 numbers the cell, so pixels 1, 3 and 5 are cells 0, 1 and 2 and light bytes 0,
            // 1 and 2 in turn. The verdict thus has to look at all three colour bytes; byte 3
            // stays 0 in these cells.
            return x / 2 < c.litCells && b == x / 2 % 3 ? c.value : 0;
        });
        const auto sampled = CameraSignalProbe::sample(frame.view());
        ASSERT_TRUE(sampled);
        // 24 × 16 cells of three bytes: the fourth byte of a BGRA pixel is left out.
        EXPECT_EQ(sampled->fingerprint.size(), 1152u);
        EXPECT_EQ(sampled->black, c.black) << c.litCells << " cells of " << int(c.value);
    }
}

TEST(CameraSignalProbeSampling, LumaIsBrightAboveTheThresholdOfItsRange) {
    struct Case {
        uint32_t format;
        uint8_t luma;
        bool black;
    };
    // Video-range luma runs from 16 to 235, so 12 of 255 lands at 16 + 12 × 219 / 255, about 26.3,
    // between the first two cases. Full-range luma uses 12 itself.
    const Case cases[] = {{k420v, 26, true}, {k420v, 27, false}, {k420f, 12, true}, {k420f, 13, false}};
    for (const auto& c : cases) {
        // The frame is a temporary that dies with this statement, so what sample() returns has to
        // own its fingerprint.
        const auto sampled = CameraSignalProbe::sample(yuv(c.format, flat(c.luma)).view());
        ASSERT_TRUE(sampled);
        // 384 luma bytes and 384 chroma pairs: 384 + 768.
        EXPECT_EQ(sampled->fingerprint.size(), 1152u);
        EXPECT_EQ(sampled->fingerprint[0], c.luma);
        EXPECT_EQ(sampled->black, c.black) << foundation::fourCharCodeText(c.format) << " " << int(c.luma);
    }
}

TEST(CameraSignalProbeSampling, PaddedRowsSampleTheSameCells) {
    // Values depend on position and byte, so a row offset worked out from the width instead of
    // bytesPerRow would change the fingerprint. Pixel (1, 1) starts at 5 + 3 = 8 and pixel (3, 1)
    // at 15 + 3 = 18.
    const auto pattern = [](int x, int y, int b) { return static_cast<uint8_t>(x * 5 + y * 3 + b); };
    const auto tight = CameraSignalProbe::sample(bgra(pattern).view());
    const auto padded = CameraSignalProbe::sample(bgra(pattern, 48 * 4 + 20).view());
    ASSERT_TRUE(tight && padded);
    EXPECT_EQ(tight->fingerprint, padded->fingerprint);
    // The first cell is pixel (1, 1), then (3, 1).
    EXPECT_EQ((std::vector<uint8_t>(tight->fingerprint.begin(), tight->fingerprint.begin() + 6)),
              (std::vector<uint8_t>{8, 9, 10, 18, 19, 20}));

    const auto tightYuv = CameraSignalProbe::sample(yuv(k420v, pattern).view());
    const auto paddedYuv = CameraSignalProbe::sample(yuv(k420v, pattern, 64, 64).view());
    ASSERT_TRUE(tightYuv && paddedYuv);
    EXPECT_EQ(tightYuv->fingerprint, paddedYuv->fingerprint);
}

TEST(CameraSignalProbeSampling, ReadsOnlyInsideEachPlane) {
    const auto lit = flat(200);
    const size_t bgraRow = 48 * 4;
    // The last byte the grid reads in a tight 48 × 32 BGRA plane: row 31, pixel 47, red.
    const size_t bgraLast = 31 * bgraRow + 47 * 4 + 2;
    // In the 24 × 16 chroma plane: row 15, pair 23, second byte.
    const size_t chromaLast = 15 * 48 + 23 * 2 + 1;

    struct Case {
        const char* name;
        std::function<TestFrame()> make;
        std::optional<size_t> fingerprint;  // none: the frame is skipped
    };
    // Some cases turn on a single byte. bgraLast is 31 × 192 + 188 + 2 = 6142, so a plane of 6142
    // bytes is refused and one of 6143 accepted, although the full plane has 6144. chromaLast is
    // 15 × 48 + 46 + 1 = 767, so there the full 768 bytes are needed.
    const Case cases[] = {
        {"rows shorter than the pixels",
         [&] {
             TestFrame f(kBGRA);
             // 188 bytes hold 47 whole pixels, and the grid's last column is pixel 47, counted
             // from 0.
             f.plane(48, 32, 4, lit, 47 * 4);
             return f;
         },
         std::nullopt},
        {"plane shorter than its rows",
         [&] {
             TestFrame f(kBGRA);
             f.plane(48, 32, 4, lit, 0, bgraLast);
             return f;
         },
         std::nullopt},
        {"plane just holding the grid",
         [&] {
             TestFrame f(kBGRA);
             f.plane(48, 32, 4, lit, 0, bgraLast + 1);
             return f;
         },
         1152},
        {"luma rows shorter than the pixels",
         [&] {
             TestFrame f(k420v);
             f.plane(48, 32, 1, lit, 40);
             return f;
         },
         std::nullopt},
        {"short chroma plane",
         [&] {
             TestFrame f(k420v);
             f.plane(48, 32, 1, lit);
             // Missing chroma does not lose the frame: the 24 × 16 luma cells are kept alone,
             // which gives 384 bytes.
             f.plane(24, 16, 2, lit, 0, chromaLast);
             return f;
         },
         384},
        {"chroma rows shorter than the pairs",
         [&] {
             TestFrame f(k420f);
             f.plane(48, 32, 1, lit);
             f.plane(24, 16, 2, lit, 46);
             return f;
         },
         384},
        {"chroma plane just holding the grid",
         [&] {
             TestFrame f(k420f);
             f.plane(48, 32, 1, lit);
             f.plane(24, 16, 2, lit, 0, chromaLast + 1);
             return f;
         },
         1152},
        {"no chroma plane",
         [&] {
             TestFrame f(k420v);
             f.plane(48, 32, 1, lit);
             return f;
         },
         384},
        {"empty plane",
         [&] {
             TestFrame f(kBGRA);
             // The row size is given because the default would be 0 × 4. The buffer then has 128
             // bytes, and the width alone makes the plane empty.
             f.plane(0, 32, 4, lit, 4);
             return f;
         },
         std::nullopt},
        {"no planes", [] { return TestFrame(kBGRA); }, std::nullopt},
        {"other pixel format",
         [&] {
             TestFrame f(fourCharCode("YUYV"));
             f.plane(48, 32, 2, lit);
             return f;
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto frame = c.make();
        const auto sampled = CameraSignalProbe::sample(frame.view());
        if (c.fingerprint) {
            ASSERT_TRUE(sampled) << c.name;
            EXPECT_EQ(sampled->fingerprint.size(), *c.fingerprint) << c.name;
            EXPECT_FALSE(sampled->black) << c.name;
        } else {
            EXPECT_FALSE(sampled) << c.name;
        }
    }

    TestFrame noBase(kBGRA);
    noBase.plane(48, 32, 4, lit);
    // A copy, since the frame hands out its view as const. Sizes and strides stay plausible and
    // just the pointer is missing.
    auto view = noBase.view();
    view.planes[0].base = nullptr;
    EXPECT_FALSE(CameraSignalProbe::sample(view));
}

// Feeds a probe frames on a virtual clock.
struct ProbeRun {
    // Declared before the probe, which is constructed from it: members are built in this order.
    foundation::VirtualClock clock;
    CameraSignalProbe probe{clock};

    void frame(double at, uint8_t value) {
        // The clock is set first because the probe takes a frame's time from it. The pixels are
        // gone once receive() returns, so the probe has to take what it needs within the call.
        clock.set(at);
        probe.receive(bgra(flat(value)).view());
    }
    // Frames every tenth of a second from `from` to `to`, changing each time unless `still`.
    void frames(double from, double to, bool still = false, uint8_t base = 100) {
        // Counting whole tenths avoids the drift of adding 0.1 again and again. Both ends are
        // included: 0 to 1.3 gives 14 frames, with values 100 to 113 when the picture changes.
        const auto first = std::lround(from * 10);
        for (auto k = first; k <= std::lround(to * 10); ++k) {
            frame(static_cast<double>(k) / 10, static_cast<uint8_t>(still ? base : base + (k - first)));
        }
    }
    // Asking has an effect of its own: the first request starts the three seconds after which the
    // probe gives up, so the moment of the first call matters.
    SignalVerdict at(double now, bool finalFrame = false) {
        clock.set(now);
        return probe.result(finalFrame);
    }
};

TEST(CameraSignalProbe, JudgesARunOnlyAfterItHasLasted) {
    {
        ProbeRun run;
        run.frames(0, 1.3, true);
        EXPECT_EQ(run.at(1.3), SignalVerdict::frozen);
    }
    {
        ProbeRun run;
        run.frames(0, 1.3, true, 0);
        EXPECT_EQ(run.at(1.3), SignalVerdict::black);  // a black picture stands still too
    }
    {
        ProbeRun run;
        run.frames(0, 1.1);
        EXPECT_EQ(run.at(1.1), SignalVerdict::pending);
        // The run reaches 1.2 s with this frame and is judged. A flat 7 is black by the sampling
        // threshold, yet one dark frame after changing ones leaves the verdict at live.
        run.frame(1.2, 7);
        EXPECT_EQ(run.at(1.2), SignalVerdict::live);
    }
}

TEST(CameraSignalProbe, ExaminesAtMostAFrameEveryTenthOfASecond) {
    ProbeRun run;
    for (int k = 0; k <= 20; ++k) {
        run.frame(k / 20.0, static_cast<uint8_t>(100 + k));
        // Frames come every 0.05 s and the odd ones are passed over. Integer division gives the
        // expected time: at 0.25 s k is 5, and 5 / 2 × 0.1 leaves the last examined frame at 0.2
        // s.
        EXPECT_NEAR(*run.probe.tracker().lastFrameAt, (k / 2) * 0.1, 1e-9) << k;
    }
}

TEST(CameraSignalProbe, APauseEndsTheRun) {
    ProbeRun run;
    run.frames(0, 1.5);
    EXPECT_EQ(run.at(1.5), SignalVerdict::live);
    // The last frame came at 1.5 s: 0.9 s later the verdict still stands, and after a full second
    // the run is over.
    EXPECT_EQ(run.at(2.4), SignalVerdict::live);
    EXPECT_EQ(run.at(2.5), SignalVerdict::noFrames);
    run.frame(2.6, 50);
    EXPECT_EQ(run.at(2.6), SignalVerdict::pending);
    EXPECT_EQ(run.probe.tracker().firstFrameAt, 2.6);
}

TEST(CameraSignalProbe, GivesUpThreeSecondsAfterTheFirstRequest) {
    {
        ProbeRun run;
        EXPECT_EQ(run.at(10), SignalVerdict::pending);
        // The wait is measured from the first request at 10 s, not from the start of the clock, so
        // it ends at 13 s.
        EXPECT_EQ(run.at(12.9), SignalVerdict::pending);
        EXPECT_EQ(run.at(13), SignalVerdict::noFrames);
    }
    {
        ProbeRun run;
        EXPECT_EQ(run.at(0), SignalVerdict::pending);
        run.frames(2.5, 3.0);
        // Frames do arrive, but their run of 0.5 s is too short to judge when the three seconds
        // are up. That gives unverified rather than noFrames.
        EXPECT_EQ(run.at(3.0), SignalVerdict::unverified);
    }
}

TEST(CameraSignalProbe, TheFinalFrameCheckWaitsForAChangingPictureThatIsNotBlack) {
    {
        ProbeRun run;
        run.frames(0, 1.5);
        run.frame(1.6, 0);
        EXPECT_EQ(run.at(1.6), SignalVerdict::live);
        // The latest frame is black: the ordinary verdict looks past it, the final check does not.
        EXPECT_EQ(run.at(1.6, true), SignalVerdict::pending);
        EXPECT_EQ(run.at(5, true), SignalVerdict::noFrames);  // the pause ends the run, final check or not
    }
    {
        ProbeRun run;
        run.frames(0, 1.5);
        EXPECT_EQ(run.at(1.5, true), SignalVerdict::live);
        run.frames(1.6, 1.7, true, 200);
        EXPECT_EQ(run.at(1.7, true), SignalVerdict::live);  // unchanged since 1.6: 0.1 s
        run.frame(1.9, 200);
        EXPECT_EQ(run.at(1.9), SignalVerdict::live);
        EXPECT_EQ(run.at(1.9, true), SignalVerdict::pending);  // 0.3 s
        EXPECT_EQ(run.at(4, true), SignalVerdict::noFrames);
    }
}

TEST(CameraSignalProbe, TakesTheFramesOfAFrameOutputOnItsQueue) {
    foundation::VirtualClock clock(5);
    CameraSignalProbe probe(clock);
    foundation::SerialQueue queue("camera");
    capture::FakeFrameOutput output({k420v, kBGRA});
    bool onQueue = false;
    output.setFrameHandler(
        [&](const capture::VideoFrameView& frame) {
            onQueue = queue.isCurrent();
            probe.receive(frame);
        },
        &queue);
    // The handler's results are read right after this line without waiting, so deliver() has to
    // finish the handler on the queue before it returns. That also keeps the temporary frame alive
    // while it is read.
    EXPECT_TRUE(output.deliver(bgra(flat(90)).view()));
    EXPECT_TRUE(onQueue);
    EXPECT_EQ(probe.tracker().lastFrameAt, 5.0);

    // An empty handler detaches the probe, and deliver() then reports that the frame was not
    // taken.
    output.setFrameHandler({}, &queue);
    EXPECT_FALSE(output.deliver(bgra(flat(90)).view()));
}

TEST(CameraStartupIssue, MessagesNameTheCamera) {
    EXPECT_EQ(CameraStartupIssue::black().message("Desk"), "Desk is showing a black image.");
    EXPECT_EQ(CameraStartupIssue::frozen().message("Desk"), "The image from Desk hasn\u2019t changed.");
    EXPECT_EQ(CameraStartupIssue::noFrames().message("Desk"), "No video from Desk.");
    EXPECT_EQ(CameraStartupIssue::unverified().message("Desk"), "Couldn\u2019t check the video from Desk.");
    // This issue carries its own text and leaves the camera's name out. The text also takes part
    // in equality, as the next two lines show.
    EXPECT_EQ(CameraStartupIssue::unavailable("Gone.").message("Desk"), "Gone.");
    EXPECT_EQ(CameraStartupIssue::unavailable("A."), CameraStartupIssue::unavailable("A."));
    EXPECT_NE(CameraStartupIssue::unavailable("A."), CameraStartupIssue::unavailable("B."));
    EXPECT_EQ(cameraStartupIssue(SignalVerdict::frozen), CameraStartupIssue::frozen());
    EXPECT_EQ(cameraStartupIssue(SignalVerdict::live), std::nullopt);
}

}  // namespace
}  // namespace kiv::recorder
