// The decoder against a fake FFmpeg: its argument list, the frames and end events of each kind of
// stream, the refusals, and a release that never hangs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "kiv/player/ffmpeg_decoder.hpp"
#include "kiv/player/status_line.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::player {
namespace {

// Collects posted events as the event loop would receive them; can pretend the loop has ended.
class EventLog {
  public:
    EventProxy proxy() {
        return [this](PlayerEvent event) {
            const std::lock_guard guard(lock_);
            if (loopEnded_) return false;
            events_.push_back(std::move(event));
            changed_.notify_all();
            return true;
        };
    }

    // Waits for the `count`-th event (no time limit: a hang is caught by the test's process limit).
    PlayerEvent at(size_t index) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return events_.size() > index; });
        return events_[index];
    }

    void endLoop() {
        const std::lock_guard guard(lock_);
        loopEnded_ = true;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<PlayerEvent> events_;
    bool loopEnded_ = false;
};

class DecoderTest : public ::testing::Test {
  protected:
    static constexpr uint32_t kWidth = 4, kHeight = 2;  // frames of 32 bytes

    DecoderTest() {
        std::ofstream(input_) << "video";
        ::setenv("FAKE_FFMPEG_ARGS", argsFile_.c_str(), 1);
        ::setenv("FAKE_FFMPEG_FRAME_BYTES", std::to_string(kWidth * kHeight * 4).c_str(), 1);
    }
    ~DecoderTest() override {
        ::unsetenv("FAKE_FFMPEG_ARGS");
        ::unsetenv("FAKE_FFMPEG_MODE");
        ::unsetenv("FAKE_FFMPEG_FRAME_BYTES");
    }

    Arguments options() const {
        Arguments arguments;
        arguments.input = input_;
        arguments.ffmpeg = KIV_PLAYER_FAKE_FFMPEG;
        arguments.title = "T";
        arguments.width = kWidth;
        arguments.height = kHeight;
        arguments.fps = 30;
        return arguments;
    }

    std::unique_ptr<FfmpegDecoder> spawn(const std::string& mode, const Arguments& arguments) {
        ::setenv("FAKE_FFMPEG_MODE", mode.c_str(), 1);
        auto decoder = FfmpegDecoder::spawn(arguments, log_->proxy());
        EXPECT_TRUE(decoder.ok()) << (decoder.ok() ? "" : decoder.error().message);
        return decoder.ok() ? std::move(decoder).value() : nullptr;
    }

    // Plays the stream as the event loop does: one frame taken per FrameReady; the status lines the
    // end of the stream gives.
    struct Played {
        std::vector<DecodedVideoFrame> frames;
        std::string statusLines;
    };
    Played play(FfmpegDecoder& decoder) {
        Played played;
        for (size_t i = 0;; ++i) {
            const PlayerEvent event = log_->at(i);
            if (event.kind == PlayerEvent::Kind::frameReady) {
                auto frame = decoder.takeFrame();
                EXPECT_TRUE(frame) << "FrameReady before its frame was queued";
                if (frame) played.frames.push_back(std::move(*frame));
                continue;
            }
            played.statusLines = formatStatusLine(
                event.kind == PlayerEvent::Kind::ended ? StatusLine::ended() : StatusLine::error(event.text));
            return played;
        }
    }

    std::vector<std::string> recordedArguments() const {
        std::ifstream in(argsFile_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    testsupport::TempDir dir_;
    std::filesystem::path input_ = dir_.file("clip.mp4");
    std::filesystem::path argsFile_ = dir_.file("args.txt");
    std::unique_ptr<EventLog> log_ = std::make_unique<EventLog>();
};

TEST_F(DecoderTest, PassesTheFixedArgumentListWithAnAbsoluteInput) {
    Arguments arguments = options();
    arguments.width = 1280;
    arguments.height = 720;
    arguments.start = 12.5;
    // A relative name that FFmpeg would otherwise open as its "concat" protocol.
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    std::ofstream("concat:a|b") << "video";
    arguments.input = "concat:a|b";
    auto decoder = spawn("exit:0", arguments);
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(decoder);
    play(*decoder);
    decoder.reset();

    // FFmpeg, asked first where its seek lands, lists nothing: the seek is left to it.
    const std::vector<std::string> expected = {
        "-hide_banner", "-loglevel", "error",
        "-hwaccel",     "auto",      "-ss",
        "12.500000",    "-i",        (dir_.path() / "concat:a|b").string(),
        "-map",         "0:v:0",     "-an",
        "-sn",          "-dn",       "-fps_mode",
        "passthrough",  "-vf",       "scale=1280:720:flags=bilinear,format=rgba",
        "-f",           "rawvideo",  "-pix_fmt",
        "rgba",         "pipe:1"};
    EXPECT_EQ(recordedArguments(), expected);
    // FFmpeg never reads the host's input as interactive commands.
    std::string standardInput;
    std::getline(std::ifstream(argsFile_.string() + ".stdin"), standardInput);
    EXPECT_EQ(standardInput, "/dev/null");
}

TEST_F(DecoderTest, StartTimeHasSixDecimalsAndNegativeZeroReadsAsZero) {
    // A movie, whose start goes to FFmpeg as it is.
    std::ofstream(input_, std::ios::binary) << std::string("\0\0\0\x10" "ftypisom\0\0\0\0", 16);
    for (const auto& [start, text] : std::vector<std::pair<double, std::string>>{
             {0.0, "0.000000"}, {-0.0, "0.000000"}, {1.0 / 3.0, "0.333333"}, {7200.25, "7200.250000"}}) {
        Arguments arguments = options();
        arguments.start = start;
        EXPECT_EQ(FfmpegDecoder::commandLine(arguments).at(7), text);
    }
}

TEST_F(DecoderTest, EachKindOfStreamEndsWithItsStatusLine) {
    struct Case {
        std::string mode;
        size_t frames;
        std::string statusLine;
    };
    const std::vector<Case> cases = {
        {"frames:5", 5, "{\"type\":\"ended\"}\n"},
        {"frames:0", 0, "{\"type\":\"ended\"}\n"},
        {"partial:2", 2, "{\"type\":\"ended\"}\n"},
        {"error-text:2", 2, "{\"type\":\"error\",\"message\":\"Invalid data found\"}\n"},
        // The hardware probe's lines are no failure; any other error text is, even after a clean exit.
        {"warning-text:3", 3, "{\"type\":\"ended\"}\n"},
        {"hardware-probe:2", 2, "{\"type\":\"ended\"}\n"},
        {"decode-errors:2", 2,
         "{\"type\":\"error\",\"message\":\"[h264 @ 0x55be64453e00] corrupted macroblock 3 2 (total_coeff=-1)\\n"
         "[h264 @ 0x55be64453e00] error while decoding MB 3 2\"}\n"},
        // Error output that is blank or not UTF-8 counts as no text: the exit status is named.
        {"blank-error:0", 0, "{\"type\":\"ended\"}\n"},
        {"invalid-utf8:0", 0, "{\"type\":\"ended\"}\n"},
        {"blank-error:1", 0, "{\"type\":\"error\",\"message\":\"FFmpeg exited with status 1\"}\n"},
        {"invalid-utf8:1", 0, "{\"type\":\"error\",\"message\":\"FFmpeg exited with status 1\"}\n"},
        {"exit:1", 0, "{\"type\":\"error\",\"message\":\"FFmpeg exited with status 1\"}\n"},
        {"signal", 0, "{\"type\":\"error\",\"message\":\"FFmpeg was ended by signal 9 (Killed)\"}\n"},
        {"close-and-wait", 0, "{\"type\":\"error\",\"message\":\"FFmpeg exited with status 1\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        log_ = std::make_unique<EventLog>();
        auto decoder = spawn(c.mode, options());
        ASSERT_TRUE(decoder);
        const Played played = play(*decoder);
        EXPECT_EQ(played.statusLines, c.statusLine);
        ASSERT_EQ(played.frames.size(), c.frames);
        for (size_t i = 0; i < played.frames.size(); ++i) {
            EXPECT_EQ(played.frames[i].index, i);
            EXPECT_EQ(played.frames[i].bytes,
                      std::vector<uint8_t>(kWidth * kHeight * 4, static_cast<uint8_t>(i)));
        }
        // Every frame was announced before the end, so nothing is left behind.
        EXPECT_FALSE(decoder->takeFrame());
    }
}

TEST_F(DecoderTest, ALargeErrorOutputDoesNotStallTheFrames) {
    auto decoder = spawn("big-error:4", options());
    ASSERT_TRUE(decoder);
    const Played played = play(*decoder);
    EXPECT_EQ(played.frames.size(), 4u);
    EXPECT_EQ(played.statusLines, formatStatusLine(StatusLine::error(std::string(1024 * 1024, 'e'))));
}

TEST_F(DecoderTest, ReleaseWithAFullQueueDoesNotHangAndReapsFFmpeg) {
    auto decoder = spawn("endless", options());
    ASSERT_TRUE(decoder);
    // Three frames queued and announced; the thread then waits to send the fourth.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(log_->at(i).kind, PlayerEvent::Kind::frameReady);
    EXPECT_EQ(decoder->queuedFrames(), 3u);
    const pid_t pid = decoder->pid();
    log_->endLoop();
    decoder.reset();  // a hang here is the fault; the test's time limit ends it
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "FFmpeg was not reaped";
}

TEST_F(DecoderTest, ReleaseWhileFFmpegIsStillWorking) {
    auto decoder = spawn("endless", options());
    ASSERT_TRUE(decoder);
    EXPECT_EQ(log_->at(0).kind, PlayerEvent::Kind::frameReady);
    ASSERT_TRUE(decoder->takeFrame());
    decoder.reset();
}

TEST_F(DecoderTest, RefusalsNameWhatFailed) {
    Arguments arguments = options();
    arguments.ffmpeg = dir_.file("no-such-ffmpeg");
    auto missing = FfmpegDecoder::spawn(arguments, log_->proxy());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "Could not launch FFmpeg");
    ASSERT_EQ(missing.error().causes.size(), 1u);
    EXPECT_NE(missing.error().causes[0].find("No such file or directory"), std::string::npos);

    ::setenv("FAKE_FFMPEG_MODE", "endless", 1);
    struct Case {
        DecoderTestHooks hooks;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{true, false, false}, "FFmpeg did not provide decoded video output"},
        {{false, true, false}, "FFmpeg did not provide error output"},
        {{false, false, true},
         "The video decoder thread could not be started: Resource temporarily unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto refused = FfmpegDecoder::spawn(options(), log_->proxy(), c.hooks);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, c.message);
        // The endless FFmpeg was killed and reaped: no child of ours is left.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    }
}

TEST(ErrorOutputTextTest, TrimsUnicodeWhiteSpaceAndRefusesInvalidUtf8) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \n\t\r\n", ""},
        {"  No such file\n", "No such file"},
        {"\u00a0\u3000message\u2028 \u0085", "message"},
        {"a\nb", "a\nb"},
        {"caf\xe9\n", ""},
        {"ok \xe2\x9c\x93", "ok \xe2\x9c\x93"},
        // The hardware probe's lines go, wherever they are; the rest stays as written.
        {"[AVHWDeviceContext @ 0x1] Cannot load libcuda.so.1\nDevice creation failed: -1.\n", ""},
        {"Cannot open the X11 display .\n[h264 @ 0x2] error while decoding MB 3 2\nDevice creation failed: -5",
         "[h264 @ 0x2] error while decoding MB 3 2"},
        {"[h264 @ 0x2] Device creation failed: no", "[h264 @ 0x2] Device creation failed: no"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(errorOutputText(bytes), text) << bytes;
}

}  // namespace
}  // namespace kiv::player
