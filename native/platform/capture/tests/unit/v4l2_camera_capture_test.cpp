// V4L2 cameras in the session: which camera formats record in which layout, the nodes that are no
// camera, and a camera (a scripted driver streaming YUYV) recorded until it is unplugged.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "kiv/capture/linux_camera_session.hpp"
#include "kiv/capture/v4l2_camera_capture.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::capture {
namespace {

using namespace std::chrono_literals;
using foundation::fourCharCode;

TEST(V4l2CameraCapture, RecordedLayoutOfEachCameraFormat) {
    const struct {
        // Four letters and the closing zero of the string literal.
        const char code[5];
        std::optional<V4l2RecordedLayout> recorded;
    } cases[] = {
        {"NV12", V4l2RecordedLayout{media::PixelFormat::yuv420v, V4l2Conversion::copy}},
        {"YUYV", V4l2RecordedLayout{media::PixelFormat::yuv420v, V4l2Conversion::convert}},
        {"UYVY", V4l2RecordedLayout{media::PixelFormat::yuv420v, V4l2Conversion::convert}},
        {"YU12", V4l2RecordedLayout{media::PixelFormat::yuv420v, V4l2Conversion::convert}},
        {"MJPG", V4l2RecordedLayout{media::PixelFormat::yuv420f, V4l2Conversion::decode}},
        {"JPEG", V4l2RecordedLayout{media::PixelFormat::yuv420f, V4l2Conversion::decode}},
        {"BGR4", V4l2RecordedLayout{media::PixelFormat::bgra, V4l2Conversion::copy}},
        {"H264", std::nullopt},
        {"GREY", std::nullopt},
    };
    // The JPEG formats are the ones that give full range (yuv420f); the other YUV formats give
    // video range. No value means that the format cannot be recorded.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(v4l2RecordedLayout(fourCharCode(c.code)), c.recorded);
    }
}

// Builds a list with one camera plugged in, whose single format is also the active one. The node
// is stored as text and not opened here, so a test may name one that is no camera or does not
// exist.
std::unique_ptr<ScriptedCameraList> listing(const std::string& id, const std::filesystem::path& node,
                                            const CameraFormat& format) {
    auto cameras = std::make_unique<ScriptedCameraList>();
    CameraDescription camera;
    camera.uniqueID = id;
    camera.localizedName = "Desk camera";
    camera.formats = {format};
    camera.activeFormat = format;
    camera.devicePath = node.string();
    cameras->plug(camera);
    return cameras;
}

TEST(V4l2CameraCapture, FoldersAndNodesWithoutCamerasGiveNone) {
    testsupport::TempDir dir;
    const auto empty = dir.file("empty");
    std::filesystem::create_directories(empty);
    // An empty folder and a missing one both give an empty list, not an error.
    EXPECT_TRUE(enumerateV4l2Cameras(*kernelV4l2Io(empty)).empty());
    EXPECT_TRUE(enumerateV4l2Cameras(*kernelV4l2Io(dir.file("missing"))).empty());
    // A plain file under a node's name opens but answers no camera query.
    const auto plain = dir.file("plain");
    std::filesystem::create_directories(plain);
    std::ofstream(plain / "video0") << "not a camera";
    EXPECT_TRUE(enumerateV4l2Cameras(*kernelV4l2Io(plain)).empty());

    const CameraFormat format{fourCharCode("YUYV"), 640, 480, {{30, 30}}};
    // Two ways to fail: video0 exists and opens but is a text file, while video9 was never
    // created, so opening it fails with ENOENT and the system's text ends the message.
    for (const auto& [node, message] :
         {std::pair{plain / "video0", (plain / "video0").string() + " is not a camera: it captures no video."},
          std::pair{plain / "video9", "The camera " + (plain / "video9").string() +
                                          " cannot be opened: No such file or directory."}}) {
        SCOPED_TRACE(node.string());
        auto directory = makeCameraListDirectory(listing("desk", node, format));
        auto session = makeLinuxCaptureSession(nullptr, kernelV4l2Io(plain));
        // The node is tried when the input is made, so a bad one is refused here, before any
        // session starts.
        auto input = session->makeInput(directory->camera("desk"));
        ASSERT_FALSE(input);
        EXPECT_EQ(input.error().message, message);
    }
}

// A camera driver streaming at 30 fps through three mapped buffers: YUYV pictures, left half dark
// and right half bright, or the JPEG picture `jpeg` when one is given. After `frames` pictures it is
// unplugged.
class StreamingCamera final : public V4l2Io {
  public:
    // With `jpeg` empty the camera speaks YUYV; any bytes at all switch the accepted format, the
    // sizes and the buffer contents to motion JPEG.
    StreamingCamera(std::filesystem::path folder, int width, int height, int frames, std::vector<uint8_t> jpeg = {})
        : folder_(std::move(folder)), width_(width), height_(height), frames_(frames), jpeg_(std::move(jpeg)) {}

    std::filesystem::path deviceFolder() const override { return folder_; }
    // The descriptor is a mere token: the other calls ignore it and none reaches the kernel. Any
    // other node fails as a missing file would.
    int open(const std::filesystem::path& node) override {
        if (node != folder_ / "video0") {
            errno = ENOENT;
            return -1;
        }
        return 7;
    }
    void close(int) override {}
    // Follows the system call's contract: 0 on success, -1 with errno set on failure. The mutex
    // guards the queue and the picture count, which poll() reads as well.
    int ioctl(int, unsigned long request, void* argument) override {
        std::lock_guard lock(mutex_);
        switch (request) {
            case VIDIOC_QUERYCAP: {
                auto& capability = *static_cast<v4l2_capability*>(argument);
                capability.capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
                return 0;
            }
            case VIDIOC_S_FMT: {
                auto& format = *static_cast<v4l2_format*>(argument);
                // A real driver may adjust a format it cannot give. This one refuses anything but
                // its exact format and size, so a wrong request shows up as an error.
                if (format.fmt.pix.pixelformat != (jpeg_.empty() ? V4L2_PIX_FMT_YUYV : V4L2_PIX_FMT_MJPEG) ||
                    format.fmt.pix.width != uint32_t(width_) ||
                    format.fmt.pix.height != uint32_t(height_))
                    return fail(EINVAL);
                // YUYV takes two bytes a pixel: 320 pixels make rows of 640 bytes, and 320 by 240
                // makes 153'600 bytes. Compressed pictures have no row length, hence 0.
                format.fmt.pix.bytesperline = jpeg_.empty() ? uint32_t(width_) * 2 : 0;
                format.fmt.pix.sizeimage = uint32_t(width_ * height_) * 2;
                return 0;
            }
            case VIDIOC_S_PARM: return 0;
            case VIDIOC_REQBUFS: {
                auto& buffers = *static_cast<v4l2_requestbuffers*>(argument);
                // A request for more than three buffers is cut to three, as drivers may do, so the
                // caller must use the count it gets back.
                buffers.count = std::min(buffers.count, 3u);
                return 0;
            }
            case VIDIOC_QUERYBUF: {
                auto& buffer = *static_cast<v4l2_buffer*>(argument);
                buffer.length = uint32_t(width_ * height_) * 2;
                // Offsets 0, 4096 and 8192 merely tell the buffers apart. map() ignores them and
                // gives each call memory of its own, so buffers longer than 4096 bytes do not
                // overlap.
                buffer.m.offset = buffer.index * 4096;
                return 0;
            }
            case VIDIOC_QBUF: queued_.push_back(static_cast<v4l2_buffer*>(argument)->index); return 0;
            case VIDIOC_DQBUF: {
                // Asked before the queue is looked at, so that the unplugging is reported even
                // when no buffer is queued. With 45 frames, 45 calls succeed and the 46th fails
                // with ENODEV.
                if (delivered_ >= frames_) return fail(ENODEV);
                // Every buffer is with the reader; one must be queued again before another picture
                // can be had.
                if (queued_.empty()) return fail(EAGAIN);
                auto& buffer = *static_cast<v4l2_buffer*>(argument);
                // Buffers are filled in the order they were queued. The index is all that tells
                // the reader which mapping to look at.
                buffer.index = queued_.front();
                queued_.pop_front();
                // A JPEG picture is usually shorter than its buffer, so the reader must go by this
                // length and not by the buffer's.
                buffer.bytesused = jpeg_.empty() ? uint32_t(width_ * height_) * 2 : uint32_t(jpeg_.size());
                // Says which clock the stamp below was read from. The recording test depends on it
                // when it compares the start time with the host clock.
                buffer.flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                // The stamp is a timeval, which counts microseconds, so nanoseconds are divided by
                // 1000.
                buffer.timestamp = {now.tv_sec, now.tv_nsec / 1000};
                ++delivered_;
                return 0;
            }
            case VIDIOC_STREAMON:
            case VIDIOC_STREAMOFF: return 0;
            default: return fail(ENOTTY);
        }
    }
    // Fills a buffer once; every picture delivered in it later is the same. memory_ owns the bytes
    // and unmap() frees nothing, so the pointers stay good as long as this object lives.
    void* map(int, size_t length, int64_t) override {
        std::lock_guard lock(mutex_);
        auto& memory = memory_.emplace_back(length);
        if (!jpeg_.empty()) {
            // Copies no more than the mapping holds, should the picture be larger.
            std::copy_n(jpeg_.begin(), std::min(length, jpeg_.size()), memory.begin());
            return memory.data();
        }
        for (size_t at = 0; at + 1 < length; at += 2) {
            // Each pair of bytes is one pixel: brightness, then one colour value. At a width of
            // 320, byte 318 belongs to pixel 159 and is dark (50), byte 320 to pixel 160 and is
            // bright (200). Colour values of 128 make the picture grey.
            const size_t x = (at / 2) % size_t(width_);
            memory[at] = x < size_t(width_) / 2 ? 50 : 200;  // Y
            memory[at + 1] = 128;                            // U or V
        }
        return memory.data();
    }
    void unmap(void*, size_t) override {}
    // Sets the pace: each call sleeps 33 ms, about 30 pictures a second, before it takes the lock,
    // so other calls are not held up. The result is the event bits themselves and not a count as
    // from the system's poll(). Once all pictures are out it reports POLLERR.
    int poll(int, short, int) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
        std::lock_guard lock(mutex_);
        return delivered_ >= frames_ ? POLLERR : POLLIN;
    }

  private:
    static int fail(int error) {
        errno = error;
        return -1;
    }

    std::filesystem::path folder_;
    const int width_, height_, frames_;
    const std::vector<uint8_t> jpeg_;
    std::mutex mutex_;
    std::deque<uint32_t> queued_;
    std::deque<std::vector<uint8_t>> memory_;
    int delivered_ = 0;
};

// Keeps what the recording reports for a waiting test. Every field is guarded by the mutex, and
// the condition variable is notified only when the recording finishes, so a wait for the start
// alone would not be woken.
struct Noted final : MovieRecordingObserver {
    void recordingStarted(const std::filesystem::path&, const foundation::MediaTime& time) override {
        std::lock_guard lock(mutex);
        startedAt = time;
    }
    void recordingFinished(const std::filesystem::path&, const std::optional<foundation::Error>& failed,
                           bool cleanly) override {
        std::lock_guard lock(mutex);
        finished = true;
        error = failed;
        finishedCleanly = cleanly;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<foundation::MediaTime> startedAt;
    bool finished = false;
    bool finishedCleanly = false;
    std::optional<foundation::Error> error;
};

TEST(V4l2CameraCapture, RecordsAStreamingCameraUntilItIsUnpluggedMidRecording) {
    testsupport::TempDir dir;
    const CameraFormat format{fourCharCode("YUYV"), 320, 240, {{30, 30}}};
    // 45 pictures at about 33 ms each: the camera goes roughly 1.5 s after streaming begins.
    auto io = std::make_shared<StreamingCamera>(dir.path(), 320, 240, 45);
    auto directory = makeCameraListDirectory(listing("desk", dir.path() / "video0", format));
    // This clock runs 100 s ahead of the host's, which makes a stamp that was not converted easy
    // to spot.
    auto clock = CaptureClock::stream(100);
    auto session = makeLinuxCaptureSession(clock, io);
    auto camera = directory->camera("desk");
    ASSERT_TRUE(camera);
    // The shortest and longest frame durations are equal, which asks for a steady 30 fps.
    camera->setFrameDurations(foundation::MediaTime::make(1, 30), foundation::MediaTime::make(1, 30));
    auto input = session->makeInput(camera);
    ASSERT_TRUE(input) << input.error().message;
    session->addInput(*input);
    auto output = session->makeMovieFileOutput();
    session->addOutput(output);
    output->setVideoSettings({fourCharCode("avc1"), 320, 240}, *output->connection(CaptureConnection::Media::video));

    // The preview sees the pictures once converted: 4:2:0 video range, the halves kept.
    std::mutex previewMutex;
    std::optional<std::tuple<uint32_t, uint8_t, uint8_t>> seen;
    // Keeps the first picture's format and the first and last brightness of its top row, one from
    // each half. The values are copied out, so nothing refers to the frame after the call.
    session->setPreviewHandler([&](const VideoFrameView& frame) {
        std::lock_guard lock(previewMutex);
        if (!seen && !frame.planes.empty())
            seen.emplace(frame.pixelFormat, frame.planes[0].base[0], frame.planes[0].base[frame.planes[0].width - 1]);
    });

    // Read before the session starts, so that every picture's stamp is later than this.
    const double hostBefore = CaptureClock::host()->now().seconds();
    session->start();
    auto noted = std::make_shared<Noted>();
    const auto movie = dir.file("desk.mov");
    output->startRecording(movie, noted);
    {
        // No stop: the camera going ends the recording.
        std::unique_lock lock(noted->mutex);
        // The condition is tested under the lock before the first wait, so a recording that has
        // already finished is not missed.
        ASSERT_TRUE(noted->changed.wait_for(lock, 10s, [&] { return noted->finished; }));
        ASSERT_TRUE(noted->error);
        EXPECT_EQ(noted->error->message, "The camera stopped delivering pictures: it was unplugged or failed.");
        // An error and a clean finish go together here: the camera's loss ended the recording, yet
        // the file was completed, and ffprobe reads it below.
        EXPECT_TRUE(noted->finishedCleanly);
        // Stamped by the driver on the host clock, moved onto the session's clock.
        ASSERT_TRUE(noted->startedAt);
        EXPECT_GT(noted->startedAt->seconds(), hostBefore + 100);
        // Allows 3 s from the first reading of the clock to the first recorded picture.
        EXPECT_LT(noted->startedAt->seconds(), hostBefore + 103);
    }
    EXPECT_FALSE(output->isRecording());
    session->stop();
    {
        std::lock_guard lock(previewMutex);
        ASSERT_TRUE(seen);
        // Brightness comes through as 50 and 200 exactly, so the conversion to 4:2:0 copies it
        // without scaling its range.
        EXPECT_EQ(*seen, std::make_tuple(fourCharCode("420v"), uint8_t(50), uint8_t(200)));
    }
    // Counts frames by decoding them, not by trusting the file's header. The answer is one line
    // such as "h264,320,240,44".
    auto probed = foundation::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                                          "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of",
                                          "csv=p=0", movie.string()});
    ASSERT_TRUE(probed);
    const std::string& text = probed->standardOutput;
    EXPECT_EQ(text.rfind("h264,320,240,", 0), 0u) << text;
    // Takes the number after the last comma; atoi stops at the line break.
    const int frames = std::atoi(text.substr(text.rfind(',') + 1).c_str());
    // The lower bound is loose because pictures may pass before the recording begins. The upper
    // one is what the camera delivered in all, so no picture may be written twice.
    EXPECT_GE(frames, 10) << text;
    EXPECT_LE(frames, 45) << text;

    // A recording started on the camera that went fails at once with the same reason.
    session->start();
    auto later = std::make_shared<Noted>();
    // The same scripted camera is still in use and its count stays at 45, so it remains unplugged
    // however often the session starts.
    output->startRecording(dir.file("later.mov"), later);
    std::unique_lock lock(later->mutex);
    ASSERT_TRUE(later->changed.wait_for(lock, 5s, [&] { return later->finished; }));
    ASSERT_TRUE(later->error);
    EXPECT_EQ(later->error->message, "The camera stopped delivering pictures: it was unplugged or failed.");
    // Let go before stopping, since the observer's callbacks take this mutex and one made during
    // the stop would otherwise wait for it.
    lock.unlock();
    session->stop();
}

TEST(V4l2CameraCapture, JpegCamerasRecordInFullRange) {
    testsupport::TempDir dir;
    const auto picture = dir.file("white.jpg");
    ASSERT_TRUE(foundation::runProcess({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=white:s=320x240",
                                        "-frames:v", "1", "-f", "mjpeg", picture.string()}));
    std::ifstream file(picture, std::ios::binary);
    std::vector<uint8_t> jpeg{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // An empty picture would turn the scripted camera into a YUYV one, so the file must have real
    // content before it is handed over.
    ASSERT_GT(jpeg.size(), 100u);

    const CameraFormat format{fourCharCode("MJPG"), 320, 240, {{30, 30}}};
    auto directory = makeCameraListDirectory(listing("desk", dir.path() / "video0", format));
    // 1000 pictures last over 30 s, so the camera is not unplugged during the wait of 5 s at most.
    auto session = makeLinuxCaptureSession(nullptr, std::make_shared<StreamingCamera>(dir.path(), 320, 240, 1000, jpeg));
    auto input = session->makeInput(directory->camera("desk"));
    ASSERT_TRUE(input) << input.error().message;
    session->addInput(*input);
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<std::pair<uint32_t, uint8_t>> seen;
    // Only the first picture with planes counts. The brightness is taken from the middle of the
    // top row, though any place would do in an all-white picture.
    session->setPreviewHandler([&](const VideoFrameView& frame) {
        std::lock_guard lock(mutex);
        if (seen || frame.planes.empty()) return;
        seen.emplace(frame.pixelFormat, frame.planes[0].base[frame.planes[0].width / 2]);
        arrived.notify_all();
    });
    session->start();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, 5s, [&] { return seen.has_value(); }));
        EXPECT_EQ(seen->first, fourCharCode("420f"));
        // White is 255 in full range and 235 in video range, so 250 tells them apart and leaves a
        // little room for JPEG rounding.
        EXPECT_GE(seen->second, 250);
    }
    // Stopped while the mutex and the other variables used by the preview handler still exist:
    // they were declared after the session and are destroyed before it.
    session->stop();
}

}  // namespace
}  // namespace kiv::capture
