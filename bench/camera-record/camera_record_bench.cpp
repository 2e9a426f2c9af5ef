// Records the synthetic pattern camera for 10 s at 1920 × 1080 and 3840 × 2160, 30 fps, in each
// codec, printing the frames written against the frames captured; then pipes as many pictures of
// the same kind into the ffmpeg program with the same encoder and prints both frame rates.
// Usage: kiv_camera_record_bench [seconds]
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "kiv/capture/linux_camera_session.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/media/format_description.hpp"
#include "kiv/media/movie_reader.hpp"

using namespace kiv;

namespace {

// Turns the recording's finish callback into something the main thread can block on. The callback
// stores the message before it sets done, both under the mutex, so once wait() has returned the
// message can be read without the lock.
struct Finished final : capture::MovieRecordingObserver {
    void recordingStarted(const std::filesystem::path&, const foundation::MediaTime&) override {}
    void recordingFinished(const std::filesystem::path&, const std::optional<foundation::Error>& error,
                           bool) override {
        std::lock_guard lock(mutex);
        if (error) message = error->message;
        done = true;
        changed.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        // The predicate covers spurious wake-ups and also a finish that arrives before wait() is
        // called, which would otherwise be a missed notification.
        changed.wait(lock, [&] { return done; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::string message;
};

// The pattern camera's kind of picture: moving blocks and a row of bright and dark cells.
void paint(std::vector<uint8_t>& pixels, int width, int height, int64_t number) {
    for (int y = 0; y < height; ++y) {
        uint8_t* row = pixels.data() + size_t(y) * width * 4;
        for (int x = 0; x < width; ++x) {
            // The columns slide by 8 pixels a frame, so after 8 frames the pattern has moved by
            // one whole block of 64 pixels.
            const int64_t bx = (x + number * 8) / 64, by = y / 64;
            // Blue forms the checkerboard: in frame 0 the block at the top left is 40 and its
            // right neighbour is 200.
            row[x * 4] = uint8_t(((bx + by) & 1) ? 200 : 40);
            // Green depends on the block row alone and wraps at 256: row 1 gives 83, and row 5
            // gives 295, stored as 39. Red does the same with the moving column number.
            row[x * 4 + 1] = uint8_t((by * 53 + 30) & 255);
            row[x * 4 + 2] = uint8_t((bx * 37 + 20) & 255);
            row[x * 4 + 3] = 255;
        }
    }
    // The frame number is drawn over the blocks as 16 cells, highest bit first. Frame 5 (binary
    // 101) lights cells 13 and 15. The code repeats after 65536 frames.
    for (int bit = 0; bit < 16; ++bit) {
        const uint8_t value = ((number >> (15 - bit)) & 1) ? 255 : 0;
        for (int y = 0; y < std::min(32, height); ++y) {
            // Both limits are clipped to the picture, so one narrower than 512 pixels or lower
            // than 32 loses cells and is not written past its end.
            for (int x = bit * 32; x < std::min((bit + 1) * 32, width); ++x) {
                uint8_t* p = pixels.data() + (size_t(y) * width + x) * 4;
                p[0] = p[1] = p[2] = value;
            }
        }
    }
}

// Frames per second the ffmpeg program encodes `frames` pictures at, piped in as BGRA.
double peerRate(int width, int height, const std::vector<std::string>& encoder, int frames,
                const std::filesystem::path& out) {
    std::string command = "ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s " + std::to_string(width) + "x" +
                          std::to_string(height) + " -r 30 -i - ";
    for (const auto& word : encoder) command += word + " ";
    command += "'" + out.string() + "'";
    // Four bytes a pixel without row padding, as raw video input expects: 8,294,400 bytes at 1920
    // × 1080. The cast comes first so that the product is computed in size_t.
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    // The clock starts before the program is launched, so the rate includes its start-up, the
    // painting and the pipe as well as the encoding.
    const auto start = bench::Clock::now();
    FILE* pipe = ::popen(command.c_str(), "w");
    if (!pipe) return 0;
    for (int n = 0; n < frames; ++n) {
        paint(pixels, width, height, n);
        if (std::fwrite(pixels.data(), 1, pixels.size(), pipe) != pixels.size()) break;
    }
    // pclose waits for the program to exit, so the time also covers the pictures still being
    // encoded after the last write. A failed run counts as a rate of 0.
    if (::pclose(pipe) != 0) return 0;
    return frames / bench::secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    const auto folder = std::filesystem::temp_directory_path() / "kiv-camera-record-bench";
    std::filesystem::create_directories(folder);
    // The code selects the codec in the session and the words select it in ffmpeg, so the two must
    // be changed together.
    struct Codec {
        const char* name;
        uint32_t code;
        std::vector<std::string> peer;
    };
    const std::vector<Codec> codecs{
        {"avc1", foundation::fourCharCode("avc1"), {"-c:v", "libx264", "-pix_fmt", "yuv420p"}},
        {"apcn", foundation::fourCharCode("apcn"), {"-c:v", "prores_ks", "-profile:v", "2", "-pix_fmt", "yuv422p10le"}},
        {"apch", foundation::fourCharCode("apch"), {"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le"}},
    };
    for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
        for (const Codec& codec : codecs) {
            // Each combination of size and codec gets its own camera list, session and output, so
            // no settings carry over from the one before.
            auto directory = capture::makeCameraListDirectory(
                std::shared_ptr<capture::CameraList>(capture::ScriptedCameraList::synthetic("pattern")));
            auto session = capture::makeLinuxCaptureSession();
            auto camera = directory->camera("kiv-test-camera-1-pattern");
            (void)camera->acquireLock();
            camera->selectFormat({foundation::fourCharCode("420v"), width, height, {{1, 30}}});
            // Both durations are 1/30 s, the same rate that ffmpeg is told and that the picture
            // count below is worked out from.
            camera->setFrameDurations(foundation::MediaTime::make(1, 30), foundation::MediaTime::make(1, 30));
            camera->releaseLock();
            auto input = session->makeInput(camera);
            if (!input) return 1;
            auto output = session->makeMovieFileOutput();
            session->addInput(*input);
            session->addOutput(output);
            output->setVideoSettings({codec.code, width, height}, *output->connection(capture::CaptureConnection::Media::video));
            // These are atomic because the preview handler may run on another thread than the one
            // that sleeps and prints.
            std::atomic<int64_t> captured = 0;
            std::atomic<bool> counting = false;
            session->setPreviewHandler([&](const capture::VideoFrameView&) {
                if (counting) ++captured;
            });
            session->start();
            // The camera gets a moment to start delivering, and frames from this time are left out
            // because counting is still off.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const auto movie = folder / (std::string(codec.name) + "-" + std::to_string(height) + ".mov");
            auto finished = std::make_shared<Finished>();
            counting = true;
            output->startRecording(movie, finished);
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            counting = false;
            output->stopRecording();
            // The movie must be finished before it is opened below to count its samples.
            finished->wait();
            // The handler holds references to captured and counting, which end with this loop
            // pass, so it is taken out first.
            session->setPreviewHandler({});
            session->stop();
            // Stays 0 when the movie cannot be opened or has no video track.
            int64_t written = 0;
            if (auto reader = media::MovieReader::open(movie)) {
                const auto tracks = reader->tracks(media::MediaType::video);
                if (!tracks.empty()) written = tracks.front().sampleCount();
            }
            // This rate is tied to the live camera: 300 frames written in 10 s give 30.0, however
            // fast the encoder could go. The ffmpeg figure is free-running, so a peer at 120 gives
            // a ratio of 0.25, and the note marks such lines.
            const double ours = written / seconds;
            const double peer = peerRate(width, height, codec.peer, int(seconds * 30), folder / "peer.mov");
            std::printf("%dx%d %s: captured %lld, written %lld (%s) | ours %.1f fps, ffmpeg %.1f fps, ratio %.2f%s\n",
                        width, height, codec.name, static_cast<long long>(captured.load()),
                        static_cast<long long>(written), finished->message.empty() ? "ok" : finished->message.c_str(),
                        ours, peer, peer > 0 ? ours / peer : 0.0, peer > 30 ? " (ffmpeg unthrottled)" : "");
            // Flushed for each line, so that results show up during the long run even when the
            // output goes to a file or a pipe.
            std::fflush(stdout);
        }
    }
    std::filesystem::remove_all(folder);
    return 0;
}
