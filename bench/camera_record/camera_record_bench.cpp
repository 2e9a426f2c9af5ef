// The camera recording's two questions, at 1920 × 1080 and 3840 × 2160, 30 fps, in each codec:
// 1. live: the synthetic pattern camera recorded for 10 s through the camera session, printing the
//    frames written against the frames captured (a difference is dropped pictures);
// 2. speed: as many pictures of the same kind (the camera's 4:2:0 video-range layout) encoded as
//    fast as they go through the movie writer as the session drives it, and, in the same run,
//    piped into the ffmpeg program with the same encoder settings; both frame rates and their ratio.
// Usage: kiv_camera_record_bench [seconds]
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "kiv/capture/linux_camera_session.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/media/movie_writer.hpp"

using namespace kiv;

namespace {

// Lets the main thread block until the session reports the end of a recording. The message is set
// before done under the same mutex, so it may be read freely after wait() returns, and an empty
// message means that no error was reported.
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
        // Checking done under the lock makes this return at once when the recording has already
        // finished, and go back to sleep after a spurious wake-up.
        changed.wait(lock, [&] { return done; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::string message;
};

// The pattern camera's kind of picture in 4:2:0 video range (two planes, `lumaStride` and
// `chromaStride` bytes a row): moving blocks and the frame number in bright and dark cells.
void paint(uint8_t* luma, size_t lumaStride, uint8_t* chroma, size_t chromaStride, int width, int height,
           int64_t number) {
    for (int y = 0; y < height; ++y) {
        uint8_t* row = luma + size_t(y) * lumaStride;
        // Only the first row of each 64-row block is computed and the others copy the row above,
        // which keeps painting cheap beside the encoding being timed. Row 0 is always computed, so
        // the copy never reads before the plane.
        if (y % 64 != 0) {
            std::memcpy(row, row - lumaStride, size_t(width));
            continue;
        }
        // The luma values 170 and 60 both lie inside the video range of 16 to 235. The pattern
        // moves 8 pixels a frame, so a pixel changes its block every 8 frames.
        for (int x = 0; x < width; ++x) row[x] = uint8_t((((x + number * 8) / 64 + y / 64) & 1) ? 170 : 60);
    }
    // The chroma plane has half the rows, so its blocks are 32 rows high to line up with the 64
    // luma rows. A row holds width / 2 pairs of bytes, which is again width bytes to copy.
    for (int y = 0; y < height / 2; ++y) {
        uint8_t* row = chroma + size_t(y) * chromaStride;
        if (y % 32 != 0) {
            std::memcpy(row, row - chromaStride, size_t(width));
            continue;
        }
        for (int x = 0; x < width / 2; ++x) {
            // The remainder keeps the value between 64 and 191. Block row 1 gives 64 + 53 = 117,
            // and row 3 gives 64 + 159 % 128 = 95.
            row[x * 2] = uint8_t(64 + (y / 32 * 53) % 128);
            // x * 2 turns the chroma column back into a luma column, so the colour edges travel
            // together with the luma edges.
            row[x * 2 + 1] = uint8_t(64 + ((x * 2 + number * 8) / 64 * 37) % 128);
        }
    }
    // The cells are drawn last because the block rows are copies of one another: drawn earlier,
    // they would be overwritten. Nothing is clipped here, so the picture must be at least 512
    // pixels wide and 32 high.
    for (int y = 0; y < 32; ++y) {
        for (int bit = 0; bit < 16; ++bit) {
            // The highest bit comes first, so frame 5 (binary 101) has cells 13 and 15 at 235, the
            // white of the video range, and the others at 16, its black.
            std::memset(luma + size_t(y) * lumaStride + bit * 32, ((number >> (15 - bit)) & 1) ? 235 : 16, 32);
        }
    }
}

// One codec as its three users name it: the code for the capture session, the type for the movie
// writer and the words for the ffmpeg command line. All three must mean the same codec for the
// ratio to compare like with like.
struct Codec {
    const char* name;
    uint32_t code;
    media::VideoCodecType type;
    std::vector<std::string> peer;
};

// Frames per second the movie writer encodes `frames` pictures at, with the session's options (its
// own writing thread, pictures in the camera's layout); appends wait while the writer is not ready.
double ourRate(int width, int height, const Codec& codec, int frames, const std::filesystem::path& out) {
    media::MovieWriterOptions options;
    options.ownWritingThread = true;
    // One-second fragments match the -frag_duration of 1000000 microseconds in peerRate and the
    // interval of 600/600 s set on the live output.
    options.fragmentSeconds = 1;
    options.queuedPictures = 8;
    auto writer = media::MovieWriter::create(out, media::MovieFileType::quickTimeMovie, options);
    if (!writer) return 0;
    media::VideoEncodingSettings settings;
    settings.codec = codec.type;
    settings.width = width;
    settings.height = height;
    settings.expectedFrameRate = 30;
    media::MovieInputOptions input;
    input.pictureFormat = media::PixelFormat::yuv420v;
    // The input is added before writing starts, and the session is opened at time zero before the
    // first append. A failure in any of these steps returns 0, which is printed as 0 fps.
    auto video = (*writer)->addVideoInput(settings, input);
    if (!video || !(*writer)->startWriting()) return 0;
    (*writer)->startSession(foundation::MediaTime::zero());
    auto pool = media::PixelBufferPool::create({width, height, media::PixelFormat::yuv420v, 8});
    if (!pool) return 0;
    // Creating the writer and the pool is left out of the time, while painting, waiting and
    // finishing the file are inside it.
    const auto start = bench::Clock::now();
    for (int n = 0; n < frames; ++n) {
        std::optional<media::PixelBuffer> picture;
        // A buffer that cannot be had yet is asked for again after 1 ms, with no limit on the
        // tries, so the loop slows to the pace at which pictures come free.
        while (!picture) {
            if (auto made = pool->makeBuffer()) {
                picture.emplace(std::move(*made));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // The row strides are taken from the buffer, since they may be larger than the picture
        // width.
        paint(picture->baseAddress(0), picture->bytesPerRow(0), picture->baseAddress(1), picture->bytesPerRow(1),
              width, height, n);
        while (!(*video)->isReadyForMoreMediaData()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Picture n is shown at n/30 s, so number 45 falls at 1.5 s. The session is later ended at
        // frames/30, where the last picture's time is up.
        if (!(*video)->append(*picture, foundation::MediaTime::make(n, 30))) return 0;
    }
    (*video)->markAsFinished();
    (*writer)->endSession(foundation::MediaTime::make(frames, 30));
    (*writer)->finishWriting();
    // The rate counts only when the file was completed. An encode that broke off would otherwise
    // look fast.
    if ((*writer)->status() != media::MovieWriter::Status::completed) return 0;
    return frames / bench::secondsSince(start);
}

// Frames per second the ffmpeg program encodes `frames` such pictures at, piped in as NV12.
double peerRate(int width, int height, const Codec& codec, int frames, const std::filesystem::path& out) {
    std::string command = "ffmpeg -v error -y -f rawvideo -pix_fmt nv12 -s " + std::to_string(width) + "x" +
                          std::to_string(height) + " -r 30 -i - ";
    for (const auto& word : codec.peer) command += word + " ";
    command += "-movflags +empty_moov+delay_moov -frag_duration 1000000 '" + out.string() + "'";
    const size_t lumaBytes = size_t(width) * height;
    // Luma takes one byte a pixel and the interleaved chroma half as much again: 2,073,600 +
    // 1,036,800 = 3,110,400 bytes at 1920 × 1080.
    std::vector<uint8_t> pixels(lumaBytes * 3 / 2);
    const auto start = bench::Clock::now();
    FILE* pipe = ::popen(command.c_str(), "w");
    if (!pipe) return 0;
    for (int n = 0; n < frames; ++n) {
        // Raw video on the pipe has no row padding, so both strides equal the width and the chroma
        // starts right after the luma.
        paint(pixels.data(), size_t(width), pixels.data() + lumaBytes, size_t(width), width, height, n);
        if (std::fwrite(pixels.data(), 1, pixels.size(), pipe) != pixels.size()) break;
    }
    // Waiting for the program to exit puts its remaining encoding and the closing of the file
    // inside the time. A failing status gives 0.
    if (::pclose(pipe) != 0) return 0;
    return frames / bench::secondsSince(start);
}

// The first number in the file is the average over the last minute. It stays 0 when the file
// cannot be read. Printed with the results, it shows whether other work was competing for the
// cores.
double loadAverage() {
    std::ifstream file("/proc/loadavg");
    double load = 0;
    file >> load;
    return load;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    const auto folder = std::filesystem::temp_directory_path() / "kiv-camera-record-bench";
    std::filesystem::create_directories(folder);
    // The writer's settings: H.264 High at the encoder's default rate control with a key frame every
    // 2 s, ProRes 422 and 422 HQ from prores_ks in 10-bit 4:2:2; one encoder thread a core.
    const std::vector<Codec> codecs{
        {"avc1", foundation::fourCharCode("avc1"), media::VideoCodecType::h264,
         {"-c:v", "libx264", "-profile:v", "high", "-g", "60", "-color_range", "tv", "-colorspace", "bt709",
          "-color_primaries", "bt709", "-color_trc", "bt709"}},
        {"apcn", foundation::fourCharCode("apcn"), media::VideoCodecType::proRes422,
         {"-c:v", "prores_ks", "-profile:v", "standard", "-pix_fmt", "yuv422p10le", "-vtag", "apcn"}},
        {"apch", foundation::fourCharCode("apch"), media::VideoCodecType::proRes422HQ,
         {"-c:v", "prores_ks", "-profile:v", "hq", "-pix_fmt", "yuv422p10le", "-vtag", "apch"}},
    };
    std::printf("machine: %u cores, load %.1f at the start\n", std::thread::hardware_concurrency(), loadAverage());
    for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
        for (const Codec& codec : codecs) {
            // A new camera list, session and output for every pass keep one codec's settings from
            // reaching the next.
            auto directory = capture::makeCameraListDirectory(
                std::shared_ptr<capture::CameraList>(capture::ScriptedCameraList::synthetic("pattern")));
            auto session = capture::makeLinuxCaptureSession();
            auto camera = directory->camera("kiv-test-camera-1-pattern");
            (void)camera->acquireLock();
            camera->selectFormat({foundation::fourCharCode("420v"), width, height, {{1, 30}}});
            // With both durations at 1/30 s the camera runs at the rate that ourRate and peerRate
            // give their pictures.
            camera->setFrameDurations(foundation::MediaTime::make(1, 30), foundation::MediaTime::make(1, 30));
            camera->releaseLock();
            auto input = session->makeInput(camera);
            if (!input) return 1;
            auto output = session->makeMovieFileOutput();
            session->addInput(*input);
            session->addOutput(output);
            output->setVideoSettings({codec.code, width, height},
                                     *output->connection(capture::CaptureConnection::Media::video));
            output->setFragmentInterval(foundation::MediaTime::make(600, 600));
            // The handler may run on a thread of the session while this one sleeps, hence the
            // atomics. The flag keeps frames of the 300 ms lead-in out of the count.
            std::atomic<int64_t> captured = 0;
            std::atomic<bool> counting = false;
            session->setPreviewHandler([&](const capture::VideoFrameView&) {
                if (counting) ++captured;
            });
            session->start();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const auto movie = folder / (std::string(codec.name) + "-" + std::to_string(height) + ".mov");
            auto finished = std::make_shared<Finished>();
            counting = true;
            output->startRecording(movie, finished);
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            counting = false;
            output->stopRecording();
            // The sample count below is right only once the recording has been finished, so this
            // wait comes before the movie is opened.
            finished->wait();
            // The handler refers to captured and counting, which are gone at the end of this pass.
            session->setPreviewHandler({});
            session->stop();
            int64_t written = 0;
            if (auto reader = media::MovieReader::open(movie)) {
                const auto tracks = reader->tracks(media::MediaType::video);
                if (!tracks.empty()) written = tracks.front().sampleCount();
            }
            // Counting stops just before the recording does, so a frame in between can be written
            // without being counted. The difference is therefore held at 0 or more: 299 captured
            // and 300 written print 0 dropped, while 300 and 297 print 3.
            std::printf("%dx%d %s live: captured %lld, written %lld, dropped %lld (%s)\n", width, height, codec.name,
                        static_cast<long long>(captured.load()), static_cast<long long>(written),
                        static_cast<long long>(std::max<int64_t>(0, captured.load() - written)),
                        finished->message.empty() ? "ok" : finished->message.c_str());
            std::fflush(stdout);

            // The speed runs start after the session has stopped, so they do not share the cores
            // with the live recording. Ten seconds make 300 pictures for each side.
            const int frames = int(seconds * 30);
            const double ours = ourRate(width, height, codec, frames, folder / "ours.mov");
            const double peer = peerRate(width, height, codec, frames, folder / "peer.mov");
            // A peer rate of 0 stands for a failed ffmpeg run, and the ratio is then printed as 0
            // instead of dividing by it. Otherwise 90 against 120 fps gives 0.75.
            std::printf("%dx%d %s speed: ours %.1f fps, ffmpeg %.1f fps, ratio %.2f (load %.1f)\n", width, height,
                        codec.name, ours, peer, peer > 0 ? ours / peer : 0.0, loadAverage());
            std::fflush(stdout);
        }
    }
    std::filesystem::remove_all(folder);
    return 0;
}
