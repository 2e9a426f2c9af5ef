// bench_decode: decode throughput of our hardware decoder path (VideoSource feeding
// HardwareVideoDecoder, which stands on the media module's decoder session) beside a plain
// libavformat + libavcodec loop converting into the same pixel format, run in turns on one file.
//
//   bench_decode [--input movie.mov] [--format bgra|x420] [--rounds N]
//
// Without --input it generates a 10 s 1920x1080 30 fps H.264 clip (B-frames) with the ffmpeg
// program into a temporary folder. Both sides use libavcodec's automatic thread count with frame
// and slice threads and libswscale with the same flags and colour matrix.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "bench_support.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/video_core/hardware_video_decoder.hpp"
#include "kiv/video_core/video_source.hpp"

// The plain side talks to FFmpeg itself, as any program without our layer would.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace {
namespace fs = std::filesystem;
using kiv::bench::median;
using Clock = std::chrono::steady_clock;

// Owners for the plain loop's FFmpeg objects.
struct InputDeleter {
    // FFmpeg's closing functions take the address of the pointer and null it. Here that is the
    // deleter's own copy, which is enough because unique_ptr does not use the pointer again.
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct DecoderDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct ScalerDeleter {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};
struct ImageDeleter {
    // Frees the single block that av_image_alloc makes for all planes, so only the first plane's
    // pointer may be owned this way.
    void operator()(uint8_t* p) const { av_free(p); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// Unreferences a reused packet or frame at the end of a loop turn.
template <class T, void (*Release)(T*)>
struct Unref {
    // Not owned: the guard drops the data the object refers to, while the object itself lives on
    // for the next turn. Being a destructor, it also runs on continue.
    T* object;
    ~Unref() { Release(object); }
};

struct Run {
    long frames = 0;
    double seconds = 0;
    double cpuSeconds = 0;  // all threads of the process
    // A run without time or frames gives 0 here and in the next method instead of a division by
    // zero.
    double fps() const { return seconds > 0 ? double(frames) / seconds : 0; }
    double cpuMillisecondsPerFrame() const { return frames > 0 ? cpuSeconds * 1000 / double(frames) : 0; }
};

// Process CPU time, which a busy machine disturbs less than the wall clock.
double cpuSeconds() {
    // Includes the decoder's worker threads, so the result can exceed the wall time. Callers
    // subtract a reading taken at the start.
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "bench_decode: %s\n", message.c_str());
    std::exit(1);
}

fs::path generateClip(const fs::path& folder) {
    const fs::path clip = folder / "bench-1080p-h264.mov";
    // The clip has 300 frames, 10 s at 30 per second. The noise changes from frame to frame, so
    // that predicted frames still carry detail to decode.
    auto run = kiv::foundation::runProcess({"ffmpeg",     "-hide_banner",
                                            "-loglevel",  "error",
                                            "-nostdin",   "-y",
                                            "-f",         "lavfi",
                                            "-i",         "testsrc2=size=1920x1080:rate=30:duration=10",
                                            "-vf",        "noise=alls=6:allf=t",
                                            "-c:v",       "libx264",
                                            "-preset",    "fast",
                                            "-crf",       "23",
                                            "-bf",        "2",
                                            "-g",         "60",
                                            "-pix_fmt",   "yuv420p",
                                            clip.string()});
    // Two kinds of failure: no result from the run at all, and an ffmpeg that ran but ended with a
    // failing status, where its own error text explains why.
    if (!run.ok()) fail(run.error().message);
    if (!run->status.success()) fail("ffmpeg could not make the clip: " + run->standardError);
    return clip;
}

// The plain loop: demux, decode, convert each picture into one reused buffer. Like our side, the
// clock starts once the file and the decoder are open.
Run plainLoop(const fs::path& path, bool bgra) {
    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0)
        fail("cannot open " + path.string());
    // Ownership is taken only after success, because avformat_open_input frees the context itself
    // when it fails.
    std::unique_ptr<AVFormatContext, InputDeleter> input(opened);
    // Reads some packets to fill in stream parameters that the header may lack; the choice of
    // stream and the decoder's setup below rely on them.
    if (avformat_find_stream_info(input.get(), nullptr) < 0) fail("no stream info");
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream < 0 || !codec) fail("no video stream");
    std::unique_ptr<AVCodecContext, DecoderDeleter> decoder(avcodec_alloc_context3(codec));
    // Hands the decoder the picture size and codec headers from the container, which it needs
    // before it is opened.
    avcodec_parameters_to_context(decoder.get(), input->streams[stream]->codecpar);
    // Threading has to be set before avcodec_open2, which starts the workers.
    decoder->thread_count = 0;
    decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) fail("cannot open the decoder");

    const AVPixelFormat target = bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_P010LE;
    // Scaler and buffer stay empty until the first picture arrives, since its size and pixel
    // format are taken from the decoded frame.
    std::unique_ptr<SwsContext, ScalerDeleter> scaler;
    uint8_t* planes[4] = {};
    int strides[4] = {};
    std::unique_ptr<uint8_t, ImageDeleter> image;
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    Run run;

    // Takes every picture that is ready. Reordering and frame threads mean that one packet may
    // yield none or several, so the loop runs until the decoder returns something other than 0,
    // such as EAGAIN for more input or EOF after the flush.
    auto receive = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            Unref<AVFrame, av_frame_unref> unref{frame.get()};
            // Done once, within the timed part, and kept for all later pictures, so the input must
            // hold one size and pixel format throughout.
            if (!scaler) {
                scaler.reset(sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format),
                                            frame->width, frame->height, target, SWS_BILINEAR, nullptr,
                                            nullptr, nullptr));
                // The source is taken as limited-range BT.709. The output is full range for BGRA
                // and stays limited for the 10-bit format.
                const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
                sws_setColorspaceDetails(scaler.get(), coefficients, 0, coefficients, bgra ? 1 : 0, 0,
                                         1 << 16, 1 << 16);
                if (av_image_alloc(planes, strides, frame->width, frame->height, target, 64) < 0)
                    fail("no memory");
                // The other plane pointers lead into the same block, so this one owner covers them
                // all.
                image.reset(planes[0]);
            }
            // Each picture overwrites the last; only the count is kept.
            sws_scale(scaler.get(), frame->data, frame->linesize, 0, frame->height, planes, strides);
            ++run.frames;
        }
    };

    const auto start = Clock::now();
    const double cpuStart = cpuSeconds();
    // Demuxing is inside the timed part, as reading samples is in ourDecoder. Packets of other
    // streams, such as sound, are read and dropped.
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        Unref<AVPacket, av_packet_unref> unref{packet.get()};
        if (packet->stream_index != stream) continue;
        // The drain that follows each packet keeps room in the decoder, which may refuse input
        // while finished pictures wait.
        avcodec_send_packet(decoder.get(), packet.get());
        receive();
    }
    // A null packet tells the decoder that the input has ended. It then gives out the pictures
    // still held for reordering or in its threads; without this the last few would be missing from
    // the count.
    avcodec_send_packet(decoder.get(), nullptr);
    receive();
    // Read after the flush, so that the late pictures are timed as well as counted.
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpuSeconds = cpuSeconds() - cpuStart;
    return run;
}

// Our path, as the cut-out programs drive it: each sample decoded and waited for.
Run ourDecoder(const fs::path& path, bool bgra) {
    using namespace kiv::video_core;
    auto source = VideoSource::open(path);
    if (!source) fail(source.error().errorDescription());
    auto decoder = HardwareVideoDecoder::create(
        source->format(), bgra ? DecodedPixelFormat::alphaBGRA : DecodedPixelFormat::sourceHDR);
    if (!decoder) fail(decoder.error().errorDescription());
    Run run;
    const auto start = Clock::now();
    const double cpuStart = cpuSeconds();
    for (;;) {
        // The result has two levels: the outer one fails on an error, the inner one is empty at
        // the end of the file.
        auto sample = source->nextSample();
        if (!sample) fail(sample.error().errorDescription());
        if (!*sample) break;
        auto frames = (*decoder)->decode(**sample, true, true);
        if (!frames) fail(frames.error().errorDescription());
        // Adds what the call returned and not one per sample, as frames may come out later than
        // the sample they belong to.
        run.frames += long(frames->size());
    }
    // Collects the frames still held, the counterpart of the plain loop's null packet. It has to
    // come before the clocks are read.
    auto rest = (*decoder)->finish();
    if (!rest) fail(rest.error().errorDescription());
    run.frames += long(rest->size());
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpuSeconds = cpuSeconds() - cpuStart;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path input;
    std::string format = "bgra";
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that lacks its value matches no branch and ends in the usage message.
        if (arg == "--input" && i + 1 < argc) {
            input = argv[++i];
        } else if (arg == "--format" && i + 1 < argc) {
            format = argv[++i];
        } else if (arg == "--rounds" && i + 1 < argc) {
            // Text that is no number reads as 0 and is raised to 1, so at least one round runs and
            // the medians and maxima below never see an empty list.
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: bench_decode [--input movie] [--format bgra|x420] [--rounds N]\n");
            return 64;
        }
    }
    if (format != "bgra" && format != "x420") fail("the format is bgra or x420");
    const bool bgra = format == "bgra";

    // Stays empty when the user names an input. The clean-up at the end tests this, so it removes
    // only a folder made here.
    fs::path folder;
    if (input.empty()) {
        // The process id keeps simultaneous runs out of each other's folder.
        folder = fs::temp_directory_path() / ("bench_decode." + std::to_string(::getpid()));
        fs::create_directories(folder);
        std::fprintf(stderr, "bench_decode: generating a 1080p H.264 clip...\n");
        input = generateClip(folder);
    }

    // One untimed pass of each warms the file cache and the libraries.
    plainLoop(input, bgra);
    ourDecoder(input, bgra);
    std::vector<double> plain, ours, plainCpu, ourCpu;
    long plainFrames = 0, ourFrames = 0;
    for (int round = 0; round < rounds; ++round) {
        // The sides alternate within each round, so that a slow change in the machine's load falls
        // on both.
        const Run a = plainLoop(input, bgra);
        const Run b = ourDecoder(input, bgra);
        // The counts are those of the last round. Printed side by side, they show whether both
        // sides decoded the same number of frames, without which the rates do not compare.
        plainFrames = a.frames;
        ourFrames = b.frames;
        plain.push_back(a.fps());
        ours.push_back(b.fps());
        plainCpu.push_back(a.cpuMillisecondsPerFrame());
        ourCpu.push_back(b.cpuMillisecondsPerFrame());
        std::printf("round %d: plain %.1f fps (%.2f CPU ms/frame), session %.1f fps (%.2f CPU ms/frame)\n",
                    round + 1, a.fps(), a.cpuMillisecondsPerFrame(), b.fps(), b.cpuMillisecondsPerFrame());
    }
    const double plainMedian = median(plain), ourMedian = median(ours);
    std::printf("%s, %s, %d rounds\n", input.filename().c_str(), format.c_str(), rounds);
    std::printf(
        "plain libavcodec loop: %ld frames, median %.1f fps, best %.1f fps, median %.2f CPU ms/frame\n",
        plainFrames, plainMedian, *std::max_element(plain.begin(), plain.end()), median(plainCpu));
    std::printf(
        "decoder session:       %ld frames, median %.1f fps, best %.1f fps, median %.2f CPU ms/frame\n",
        ourFrames, ourMedian, *std::max_element(ours.begin(), ours.end()), median(ourCpu));
    // Above 1 the session is faster: 330 fps against 300 prints 1.100.
    std::printf("ratio (session / plain, median fps): %.3f\n", ourMedian / plainMedian);
    if (!folder.empty()) fs::remove_all(folder);
    return 0;
}
