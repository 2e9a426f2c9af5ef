// The presenter on a real window: what reaches the screen, read back from the X server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "kiv/player/presentation.hpp"
#include "kiv/player/preview_gpu.hpp"

// Xlib's macros (Status, None, Bool) would break the headers above, so it comes last.
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kiv::player {
namespace {

struct Rgb {
    int r, g, b;
};

class PreviewGpuTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // SDL stays up until the process ends: closing its display would unload the GL driver, whose
        // still-referenced blocks the leak checker would then report.
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }

    // The player's window for the video, or one of the size given.
    WindowHandle openWindow(uint32_t videoWidth, uint32_t videoHeight, WindowSize size = {}) {
        PreviewGpu::prepareWindowAttributes();
        if (size.width == 0) size = windowSizeFor(videoWidth, videoHeight);
        SDL_Window* window = SDL_CreateWindow("preview test", 0, 0, static_cast<int>(size.width),
                                              static_cast<int>(size.height), SDL_WINDOW_OPENGL);
        EXPECT_TRUE(window) << SDL_GetError();
        return adoptWindow(window);
    }

    // Draws the uploaded frame. The software rasteriser builds its shader code on the first draw,
    // which on a loaded machine can outlast the GPU wait: only that miss is drawn again.
    static ::testing::AssertionResult draw(PreviewGpu& gpu) {
        for (int attempt = 1;; ++attempt) {
            auto rendered = gpu.render();
            if (rendered.ok()) return ::testing::AssertionSuccess();
            if (attempt == 3 || rendered.error().message.find("did not finish") == std::string::npos) {
                return ::testing::AssertionFailure() << rendered.error().message;
            }
        }
    }

    // The window's pixels as the X server holds them.
    static std::vector<Rgb> screenshot(SDL_Window* window, int& width, int& height) {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        EXPECT_TRUE(SDL_GetWindowWMInfo(window, &info)) << SDL_GetError();
        Display* display = info.info.x11.display;
        XSync(display, False);
        XWindowAttributes attributes;
        XGetWindowAttributes(display, info.info.x11.window, &attributes);
        width = attributes.width;
        height = attributes.height;
        const auto destroy = [](XImage* image) { XDestroyImage(image); };
        std::unique_ptr<XImage, decltype(destroy)> image(
            XGetImage(display, info.info.x11.window, 0, 0, static_cast<unsigned>(width),
                      static_cast<unsigned>(height), AllPlanes, ZPixmap),
            destroy);
        EXPECT_TRUE(image);
        std::vector<Rgb> pixels;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const unsigned long p = XGetPixel(image.get(), x, y);
                pixels.push_back({static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF),
                                  static_cast<int>(p & 0xFF)});
            }
        }
        return pixels;
    }

    static DecodedVideoFrame solidFrame(uint32_t width, uint32_t height, uint8_t value) {
        DecodedVideoFrame frame{std::vector<uint8_t>(uint64_t{width} * height * 4, value), 0};
        for (size_t i = 3; i < frame.bytes.size(); i += 4) frame.bytes[i] = 255;
        return frame;
    }
};

TEST_F(PreviewGpuTest, LetterboxBarsAreClearBlackAroundTheFrame) {
    struct Case {
        uint32_t videoWidth, videoHeight;
        WindowSize window;
        int x, y, width, height;  // where the frame lands in the window
    };
    const std::vector<Case> cases = {
        {1920, 1080, {1280, 800}, 0, 40, 1280, 720},  // the player's window: 40-pixel bars above and below
        {1080, 1920, {1280, 800}, 415, 0, 450, 800},  // portrait: bars left and right
        {1080, 1920, {1080, 800}, 315, 0, 450, 800},  // the player's window for it
        {320, 240, {320, 240}, 0, 0, 320, 240},       // the video's own size: no bars
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.videoWidth) + "x" + std::to_string(c.videoHeight) + " in " +
                     std::to_string(c.window.width) + "x" + std::to_string(c.window.height));
        WindowHandle window = openWindow(c.videoWidth, c.videoHeight, c.window);
        auto created = PreviewGpu::create(window, c.videoWidth, c.videoHeight, {});
        ASSERT_TRUE(created.ok()) << created.error().message;
        EXPECT_EQ(created->backend, "opengl");
        PreviewGpu& gpu = *created->gpu;
        ASSERT_TRUE(gpu.upload(solidFrame(c.videoWidth, c.videoHeight, 255)).ok());
        ASSERT_TRUE(draw(gpu));

        int width = 0, height = 0;
        const auto pixels = screenshot(window.get(), width, height);
        ASSERT_EQ(width, static_cast<int>(c.window.width));
        ASSERT_EQ(height, static_cast<int>(c.window.height));
        int wrong = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const bool inside = x >= c.x && x < c.x + c.width && y >= c.y && y < c.y + c.height;
                const Rgb& p = pixels[static_cast<size_t>(y * width + x)];
                const int want = inside ? 255 : 0;
                if (p.r != want || p.g != want || p.b != want) ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

class PaddedRowsTest : public PreviewGpuTest, public ::testing::WithParamInterface<bool> {};

// On an sRGB surface and on a linear one (where the shader encodes), the same bytes reach the screen.
TEST_P(PaddedRowsTest, ReachTheScreenUnsheared) {
    // 65 texels a row: 260 bytes, padded to 512 in the upload buffer.
    constexpr uint32_t kWidth = 65, kHeight = 40;
    WindowHandle window = openWindow(kWidth, kHeight);
    GpuTestHooks hooks;
    hooks.linearSurface = GetParam();
    auto created = PreviewGpu::create(window, kWidth, kHeight, hooks);
    ASSERT_TRUE(created.ok()) << created.error().message;
    PreviewGpu& gpu = *created->gpu;
    EXPECT_EQ(gpu.paddedBytesPerRow(), 512u);

    DecodedVideoFrame frame = solidFrame(kWidth, kHeight, 0);
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            uint8_t* p = &frame.bytes[(uint64_t{y} * kWidth + x) * 4];
            p[0] = static_cast<uint8_t>(x * 3);
            p[1] = static_cast<uint8_t>(y * 6);
            p[2] = 200;
        }
    }
    ASSERT_TRUE(gpu.upload(frame).ok());
    ASSERT_TRUE(draw(gpu));
    int width = 0, height = 0;
    const auto pixels = screenshot(window.get(), width, height);
    ASSERT_EQ(width, static_cast<int>(kWidth));
    ASSERT_EQ(height, static_cast<int>(kHeight));
    int wrong = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb& p = pixels[static_cast<size_t>(y * width + x)];
            // Drawn 1:1, so sampling returns the texel itself; sRGB decode and encode round-trip.
            if (std::abs(p.r - x * 3) > 1 || std::abs(p.g - y * 6) > 1 || std::abs(p.b - 200) > 1) ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0);
}
INSTANTIATE_TEST_SUITE_P(Surfaces, PaddedRowsTest, ::testing::Values(false, true));

TEST_F(PreviewGpuTest, UploadRefusalsLeaveTheNextFramePresentable) {
    constexpr uint32_t kWidth = 64, kHeight = 32;
    WindowHandle window = openWindow(kWidth, kHeight);
    GpuTestHooks hooks;
    hooks.viewFailsAt = 2;  // fails after mapping
    hooks.mapDiscardedAt = 3;
    auto created = PreviewGpu::create(window, kWidth, kHeight, hooks);
    ASSERT_TRUE(created.ok()) << created.error().message;
    PreviewGpu& gpu = *created->gpu;

    DecodedVideoFrame wrongLength = solidFrame(kWidth, kHeight, 10);
    wrongLength.bytes.pop_back();
    auto refused = gpu.upload(wrongLength);  // upload 1
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Decoded frame byte length does not match its dimensions");
    auto viewFailed = gpu.upload(solidFrame(kWidth, kHeight, 20));  // upload 2
    ASSERT_FALSE(viewFailed.ok());
    auto discarded = gpu.upload(solidFrame(kWidth, kHeight, 30));  // upload 3
    ASSERT_FALSE(discarded.ok());
    EXPECT_EQ(discarded.error().message, "GPU upload mapping did not complete");

    // Before any frame reached the buffer a redraw draws its zeros: transparent black on black.
    ASSERT_TRUE(draw(gpu));
    int width = 0, height = 0;
    auto pixels = screenshot(window.get(), width, height);
    EXPECT_EQ(pixels[0].r, 0);

    ASSERT_TRUE(gpu.upload(solidFrame(kWidth, kHeight, 255)).ok());  // upload 4
    ASSERT_TRUE(draw(gpu));
    pixels = screenshot(window.get(), width, height);
    EXPECT_EQ(pixels[static_cast<size_t>(width * height / 2)].g, 255);

    // A zero side (a minimised window) is ignored.
    gpu.resize(0, 600);
    EXPECT_EQ(gpu.surfaceWidth(), kWidth);
    gpu.resize(640, 480);
    EXPECT_EQ(gpu.surfaceWidth(), 640u);
    EXPECT_EQ(gpu.surfaceHeight(), 480u);
}

TEST_F(PreviewGpuTest, CreateRefusals) {
    WindowHandle window = openWindow(64, 32);
    GpuTestHooks noAdapter;
    noAdapter.noAdapter = true;
    auto refused = PreviewGpu::create(window, 64, 32, noAdapter);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "No compatible GPU adapter was found");
    GpuTestHooks noFormat;
    noFormat.noFormat = true;
    refused = PreviewGpu::create(window, 64, 32, noFormat);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "The GPU surface has no compatible format");
}

}  // namespace
}  // namespace kiv::player
