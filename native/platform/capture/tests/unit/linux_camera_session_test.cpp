// The session of this machine with synthetic cameras: what it records in each codec, and how the
// cameras that deliver nothing or never start end their recordings.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "kiv/capture/linux_camera_session.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::capture {
namespace {

using namespace std::chrono_literals;
using foundation::fourCharCode;

class NotedRecording final : public MovieRecordingObserver {
  public:
    void recordingStarted(const std::filesystem::path&, const foundation::MediaTime& time) override {
        std::lock_guard lock(mutex);
        startedAt = time;
    }
    void recordingFinished(const std::filesystem::path&, const std::optional<foundation::Error>& failed,
                           bool) override {
        std::lock_guard lock(mutex);
        finished = true;
        error = failed;
        changed.notify_all();
    }
    bool waitForFinish() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return finished; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<foundation::MediaTime> startedAt;
    bool finished = false;
    std::optional<foundation::Error> error;
};

// "codec,tag,frames" of the movie's first video track.
std::string probe(const std::filesystem::path& movie) {
    const std::string command =
        "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
        "stream=codec_name,codec_tag_string,nb_read_frames,width,height -of csv=p=0 '" +
        movie.string() + "'";
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
        ::pclose(pipe);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ',')) text.pop_back();
    return text;
}

struct Recorded {
    std::shared_ptr<NotedRecording> noted = std::make_shared<NotedRecording>();
    std::filesystem::path movie;
    foundation::MediaTime asked;  // on the session's clock, once startRecording returned
    std::optional<foundation::MediaTime> cutAt;
    foundation::MediaTime stopAsked;  // on the session's clock, as the stop is asked for
};

// How a recording is begun and ended: after the camera ran for `warmSeconds` (its pictures known
// before the recording), prepared and held for `heldSeconds` before it is begun (started at once
// without), and stopped at once or cut `cutAfterSeconds` after the stop.
struct RecordingTimes {
    double warmSeconds = 0;
    std::optional<double> cutAfterSeconds;
    std::optional<double> heldSeconds;
};

// Records `seconds` from the first camera of a synthetic list of `kind` at 1280 × 720, 30 fps.
Recorded record(const testsupport::TempDir& dir, const std::string& kind, uint32_t codec, double seconds,
                const std::optional<std::string>& microphone = std::nullopt, RecordingTimes times = {}) {
    auto directory =
        makeCameraListDirectory(std::shared_ptr<CameraList>(ScriptedCameraList::synthetic(kind)));
    auto session = makeLinuxCaptureSession();
    auto camera = directory->camera("kiv-test-camera-1-" + kind);
    EXPECT_TRUE(camera);
    Recorded recorded;
    if (!camera) return recorded;
    EXPECT_TRUE(camera->acquireLock());
    camera->selectFormat({fourCharCode("420v"), 1280, 720, {{1, 60}}});
    camera->setFrameDurations(foundation::MediaTime::make(1, 30), foundation::MediaTime::make(1, 30));
    camera->releaseLock();
    auto input = session->makeInput(camera);
    EXPECT_TRUE(input);
    auto output = session->makeMovieFileOutput();
    session->beginChanges();
    session->addInput(*input);
    if (microphone) {
        auto sound = session->makeInput(directory->microphone(*microphone));
        EXPECT_TRUE(sound);
        if (sound) {
            EXPECT_TRUE(session->canAddInput(*sound));
            session->addInput(*sound);
        }
    }
    session->addOutput(output);
    session->commitChanges();
    const auto connection = output->connection(CaptureConnection::Media::video);
    EXPECT_TRUE(connection);
    if (connection) output->setVideoSettings({codec, 1280, 720}, *connection);
    session->start();
    std::this_thread::sleep_for(std::chrono::duration<double>(times.warmSeconds));
    recorded.movie = dir.file(kind + "-" + foundation::fourCharCodeText(codec) + ".mov");
    if (times.heldSeconds) {
        output->prepareRecording(recorded.movie, recorded.noted);
        std::this_thread::sleep_for(std::chrono::duration<double>(*times.heldSeconds));
        output->beginRecording();
    } else {
        output->startRecording(recorded.movie, recorded.noted);
    }
    recorded.asked = session->clock()->now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    if (times.cutAfterSeconds) {
        recorded.cutAt =
            session->clock()->now() + foundation::MediaTime::fromSeconds(*times.cutAfterSeconds, 600);
        output->stopRecordingAt(*recorded.cutAt);
    } else {
        recorded.stopAsked = session->clock()->now();
        output->stopRecording();
    }
    EXPECT_TRUE(recorded.noted->waitForFinish());
    session->stop();
    return recorded;
}

TEST(LinuxCameraSession, RecordsThePatternCameraInEachCodec) {
    testsupport::TempDir dir;
    for (const auto& [codec, name] :
         {std::pair{fourCharCode("avc1"), "h264,avc1"}, std::pair{fourCharCode("apcn"), "prores,apcn"},
          std::pair{fourCharCode("apch"), "prores,apch"}}) {
        SCOPED_TRACE(name);
        Recorded recorded = record(dir, "pattern", codec, 2);
        EXPECT_FALSE(recorded.noted->error) << recorded.noted->error->message;
        EXPECT_TRUE(recorded.noted->startedAt);
        const std::string probed = probe(recorded.movie);
        EXPECT_EQ(probed.rfind(std::string(name) + ",1280,720,", 0), 0u) << probed;
        const int frames = std::atoi(probed.substr(probed.rfind(',') + 1).c_str());
        // At most about 60: an encoder behind on a busy or small machine drops pictures (the camera
        // benchmark measures the rate).
        EXPECT_GE(frames, 2) << probed;
        EXPECT_LE(frames, 64) << probed;
        if (codec == fourCharCode("avc1")) {
            // Encoded at the live (real-time) preset, as the screen is: its settings are in the stream.
            std::ifstream file(recorded.movie, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            const size_t options = bytes.find("options: ");
            ASSERT_NE(options, std::string::npos);
            const std::string settings = bytes.substr(options, bytes.find('\0', options) - options);
            EXPECT_NE(settings.find(" subme=2 "), std::string::npos) << settings;
            EXPECT_NE(settings.find(" ref=1 "), std::string::npos) << settings;
        }
    }
}

TEST(LinuxCameraSession, RecordsTheMicrophoneAsAacBesideThePictures) {
    testsupport::ScopedEnvironment microphones("KIV_TEST_MICROPHONE", "tone");
    testsupport::TempDir dir;
    Recorded recorded = record(dir, "pattern", fourCharCode("avc1"), 2, "synthetic-microphone-1");
    EXPECT_FALSE(recorded.noted->error);
    auto sound = foundation::runProcess({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                         "stream=codec_name,sample_rate,channels,duration", "-of", "csv=p=0",
                                         recorded.movie.string()});
    ASSERT_TRUE(sound);
    EXPECT_EQ(sound->standardOutput.rfind("aac,48000,2,", 0), 0u) << sound->standardOutput;
    // The sound runs along the pictures, not from before them.
    EXPECT_NEAR(std::atof(sound->standardOutput.substr(sound->standardOutput.rfind(',') + 1).c_str()), 2.0,
                0.3)
        << sound->standardOutput;
}

// A recording on a camera already running opens its encoders as it is asked to start and begins
// with a picture taken after that; cut at a time, its last picture lasts until the cut, so the movie
// is as long as the time it was asked to record. A prepared recording opens its encoders while it
// is held, on a running camera or at a new one's first picture, and its movie begins with the next
// picture once it is begun: none of the pictures held back is in it.
TEST(LinuxCameraSession, AMovieBeginsAfterItsEncodersOpenAndEndsAtItsCut) {
    struct Case {
        const char* name;
        RecordingTimes times;
    };
    for (const Case& c :
         {Case{"cold, stopped", {0, std::nullopt, std::nullopt}},
          Case{"warm, stopped", {0.3, std::nullopt, std::nullopt}},
          Case{"warm, cut later", {0.3, 0.4, std::nullopt}}, Case{"cold, held", {0, std::nullopt, 0.6}},
          Case{"warm, held, cut later", {0.3, 0.4, 0.6}}}) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        Recorded recorded = record(dir, "pattern", fourCharCode("avc1"), 1, std::nullopt, c.times);
        ASSERT_FALSE(recorded.noted->error) << recorded.noted->error->message;
        ASSERT_TRUE(recorded.noted->startedAt);
        EXPECT_GE(*recorded.noted->startedAt, recorded.asked);
        // Open already, the encoders let the movie begin with one of the next pictures (30 a second).
        if (c.times.heldSeconds) {
            EXPECT_LT((*recorded.noted->startedAt - recorded.asked).seconds(), 0.15);
        }
        auto probed = foundation::runProcess({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                              "-of", "csv=p=0", recorded.movie.string()});
        ASSERT_TRUE(probed);
        const double duration = std::atof(probed->standardOutput.c_str());
        if (recorded.cutAt) {
            EXPECT_NEAR(duration, (*recorded.cutAt - *recorded.noted->startedAt).seconds(), 0.005);
        } else {
            // A picture's length after the last one, which came before the stop was asked for (the
            // test's second of sleep may last longer on a busy machine: the stop bounds the movie).
            EXPECT_GT(duration, 0.5);
            EXPECT_LE(duration, (recorded.stopAsked - *recorded.noted->startedAt).seconds() + 2.0 / 30);
        }
    }
}

TEST(LinuxCameraSession, CamerasThatDeliverNothingOrNeverStart) {
    testsupport::TempDir dir;
    Recorded none = record(dir, "none", fourCharCode("avc1"), 0.5);
    EXPECT_FALSE(none.noted->startedAt);
    ASSERT_TRUE(none.noted->error);
    EXPECT_EQ(none.noted->error->message, "The camera delivered no pictures to record.");

    Recorded silent = record(dir, "never-starts", fourCharCode("avc1"), 0.5);
    EXPECT_FALSE(silent.noted->startedAt);
    EXPECT_FALSE(silent.noted->error);
}

TEST(LinuxCameraSession, FrameOutputsDeliverEachOfferedLayout) {
    auto directory =
        makeCameraListDirectory(std::shared_ptr<CameraList>(ScriptedCameraList::synthetic("pattern")));
    auto session = makeLinuxCaptureSession();
    auto camera = directory->camera("kiv-test-camera-1-pattern");
    ASSERT_TRUE(camera);
    // The camera makes video-range 4:2:0; the output converts on its queue for the other layouts.
    camera->selectFormat({fourCharCode("420v"), 1280, 720, {{1, 60}}});
    auto input = session->makeInput(camera);
    ASSERT_TRUE(input);
    session->addInput(*input);
    auto output = session->makeFrameOutput();
    EXPECT_EQ(output->pixelFormats(),
              (std::vector<uint32_t>{fourCharCode("420v"), fourCharCode("420f"), fourCharCode("BGRA")}));
    session->addOutput(output);
    session->start();
    foundation::SerialQueue queue("camera frames");
    // The top-left cell holds the frame number's highest bit, which is clear: black in each range.
    const struct {
        uint32_t format;
        size_t planes;
        uint8_t firstByte;
    } cases[] = {{fourCharCode("420v"), 2, 16}, {fourCharCode("420f"), 2, 0}, {fourCharCode("BGRA"), 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(foundation::fourCharCodeText(c.format));
        output->setPixelFormat(c.format);
        EXPECT_EQ(output->pixelFormat(), c.format);
        std::mutex mutex;
        std::condition_variable arrived;
        std::optional<std::tuple<uint32_t, size_t, uint8_t, int32_t>> seen;
        output->setFrameHandler(
            [&](const VideoFrameView& frame) {
                std::lock_guard lock(mutex);
                if (frame.planes.empty()) return;
                seen.emplace(frame.pixelFormat, frame.planes.size(), frame.planes[0].base[0],
                             frame.planes[0].width);
                arrived.notify_all();
            },
            &queue);
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, 5s, [&] { return seen.has_value(); }));
        EXPECT_EQ(*seen, std::make_tuple(c.format, c.planes, c.firstByte, int32_t(1280)));
        lock.unlock();
        output->setFrameHandler({}, nullptr);
        queue.sync([] {});
    }
    session->stop();
}

TEST(LinuxCameraSession, OnlySyntheticCamerasOpen) {
    auto session = makeLinuxCaptureSession();
    EXPECT_FALSE(session->makeInput(nullptr));
    auto directory =
        makeCameraListDirectory(std::shared_ptr<CameraList>(ScriptedCameraList::synthetic("pattern")));
    EXPECT_FALSE(directory->camera("no-such-camera"));
    EXPECT_FALSE(directory->microphone("any"));
    // One camera and one microphone at most.
    testsupport::ScopedEnvironment microphones("KIV_TEST_MICROPHONE", "tone,silent");
    auto camera = session->makeInput(directory->camera("kiv-test-camera-1-pattern"));
    auto first = session->makeInput(directory->microphone("synthetic-microphone-1"));
    auto second = session->makeInput(directory->microphone("synthetic-microphone-2"));
    ASSERT_TRUE(camera && first && second);
    session->addInput(*first);
    EXPECT_FALSE(session->canAddInput(*second));
    EXPECT_TRUE(session->canAddInput(*camera));
}

}  // namespace
}  // namespace kiv::capture
