/*
 * Drives the kiv_video_* functions as a host program would and checks the pictures, times and
 * error texts that come back. A test generates a clip in a temporary directory, in some cases
 * patches bytes of its MP4 boxes, opens the file, asks for pictures by time in seconds and reads
 * the frame number burnt into the pixels. Pixels are read while the frame's lease is held; then
 * the lease is released, and the handle is closed last. Error texts pass through ErrorText, which
 * frees them. Two things reach beyond a single handle and are put back before their tests end: the
 * interface hooks and the process's standard error descriptor.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "kiv/video_frames/frames_c_interface.hpp"
#include "kiv_video_frames.h"
#include "video_fixtures.hpp"

namespace kiv::video_frames {
namespace {
namespace ts = kiv::testsupport;

// Owns one error text handed out by the interface and frees it on leaving scope. Pass
// `&error.text` to one failing call only: a second text written there would replace the first
// pointer, which then is never freed. `str()` returns a copy, so its result outlives this object.
struct ErrorText {
    char* text = nullptr;
    ~ErrorText() { kiv_video_free_error(text); }
    std::string str() const { return text ? std::string(text) : std::string("(none)"); }
};

// A C string ends at its first zero byte, so zeros inside a text have to be replaced for the rest
// to survive. The inputs that hold zeros are built with an explicit length: "codec avc", the zero
// and the full stop make 11 bytes, where a plain literal would stop after 9.
TEST(VideoFramesCInterface, CopiesErrorTextsWhole) {
    const struct {
        std::string text;
        std::string copy;
    } cases[] = {
        {"A video path is required.", "A video path is required."},
        {std::string("codec avc\0.", 11), "codec avc\xEF\xBF\xBD."},
        {std::string("\0\0", 2), "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", ""},
        // Bytes that begin no well-formed UTF-8 sequence each become U+FFFD; whole sequences stay.
        {"h\xFF\xFE.mp4", "h\xEF\xBF\xBD\xEF\xBF\xBD.mp4"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                        // overlong '/'
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},        // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
        {"a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},                         // cut short
        {"\x80x", "\xEF\xBF\xBDx"},
    };
    for (const auto& c : cases) {
        char* copy = copyErrorText(c.text);
        ASSERT_NE(copy, nullptr);
        // Reading the copy back as a C string makes a zero byte left inside it show up as a text
        // that is too short.
        EXPECT_EQ(std::string(copy), c.copy);
        kiv_video_free_error(copy);
    }
}

TEST(VideoFramesCInterface, ReportsACodecWithAZeroByteWhole) {
    // The sample entry's codec renamed 'avc\0': no decoder takes it, and its name ends the message.
    ts::TempDir dir;
    const auto clip = testing::makeNumberedClip(dir.file("clip.mp4"), 0.5);
    auto bytes = testing::readFileBytes(clip);
    const auto stsd = testing::findBoxPayload(bytes, {"moov", "trak", "mdia", "minf", "stbl", "stsd"});
    ASSERT_TRUE(stsd);
    // The stsd payload starts with 4 bytes of version and flags and 4 of entry count; the first
    // entry then has its 4-byte size and its type, so the type fills bytes 12 to 15.
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(&bytes[*stsd + 12]), 4), "avc1");
    // Byte 15 is the '1' of 'avc1'. Overwriting it in place changes no box size and moves no
    // sample data, so the rest of the file still parses as before.
    bytes[*stsd + 15] = 0;
    testing::writeFileBytes(dir.file("zero.mp4"), bytes);

    ErrorText error;
    EXPECT_EQ(kiv_video_open(dir.file("zero.mp4").c_str(), &error.text), nullptr);
    EXPECT_EQ(error.str(), "VideoToolbox reports no hardware decoder for source codec avc\xEF\xBF\xBD.");
}

TEST(VideoFramesCInterface, RefusesAFrameWithoutASurface) {
    ts::TempDir dir;
    const auto clip = testing::makeNumberedClip(dir.file("clip.mp4"), 0.5);
    FramesInterfaceHooks hooks;
    // Makes each decoded picture count as one without a surface, a case that an ordinary clip
    // would not bring about.
    hooks.hasSurface = [](const media::PixelBuffer&) { return false; };
    setFramesInterfaceHooks(hooks);
    kiv_video_handle video = kiv_video_open(clip.c_str(), nullptr);
    ASSERT_NE(video, nullptr);
    kiv_surface_ref surface = nullptr;
    kiv_video_lease lease = nullptr;
    int32_t width = 0, height = 0;
    // Starts at a value no picture has, so the check after the failed call can tell an untouched
    // output from one set to 0.
    double timestamp = -1;
    ErrorText error;
    EXPECT_EQ(kiv_video_frame(video, 0.2, &surface, &lease, &width, &height, &timestamp, &error.text), -1);
    EXPECT_EQ(error.str(), "The hardware decoder returned a frame without an IOSurface.");
    EXPECT_EQ(surface, nullptr);
    EXPECT_EQ(lease, nullptr);
    EXPECT_EQ(timestamp, -1);
    // The hooks are set without naming a handle, so they must go back to their defaults here, or
    // the next request on this handle and the tests that follow would still be refused.
    setFramesInterfaceHooks({});
    // The handle is still usable.
    EXPECT_EQ(kiv_video_frame(video, 0.2, &surface, &lease, &width, &height, &timestamp, nullptr), 0);
    EXPECT_EQ(width, 64);
    // At 30 frames a second, 0.2 s is picture 6, whose blocks for bits 1 and 2 are bright (2 + 4).
    // Its start is 6/30 s, the 200000 microseconds expected below. The pixels have to be read
    // before the lease is released.
    EXPECT_EQ(testing::frameNumber(static_cast<const uint8_t*>(kiv_surface_base_address(surface)),
                                   kiv_surface_bytes_per_row(surface)),
              6);
    EXPECT_DOUBLE_EQ(timestamp, 200000);
    kiv_video_release_frame(lease);
    kiv_video_close(video);
}

TEST(VideoFramesCInterface, ReportsAFileWithoutVideo) {
    ts::TempDir dir;
    const auto tone = ts::makeTone(dir.file("tone.m4a"), 0.2);
    ErrorText error;
    EXPECT_EQ(kiv_video_open(tone.c_str(), &error.text), nullptr);
    EXPECT_EQ(error.str(), "The video source has no addressable video samples.");
}

// What a host gets for a request: the picture's number and time, or the error text.
struct Answer {
    // The code and the number start at -1, so a failed request cannot pass for picture 0.
    int32_t rc = -1;
    int number = -1;
    double timestampUs = 0;
    std::string error;
};

// Makes one request and copies all that the caller needs, so no surface or lease outlives the
// call. The number is read with the default layout, so `video` must be a 64x48 clip.
Answer ask(kiv_video_handle video, double seconds) {
    Answer answer;
    kiv_surface_ref surface = nullptr;
    kiv_video_lease lease = nullptr;
    int32_t width = 0, height = 0;
    ErrorText error;
    answer.rc = kiv_video_frame(video, seconds, &surface, &lease, &width, &height, &answer.timestampUs,
                                &error.text);
    // Surface and lease are used only after success. On failure the text is copied before `error`
    // frees it.
    if (answer.rc == 0) {
        answer.number = testing::frameNumber(static_cast<const uint8_t*>(kiv_surface_base_address(surface)),
                                             kiv_surface_bytes_per_row(surface));
        kiv_video_release_frame(lease);
    } else {
        answer.error = error.str();
    }
    return answer;
}

// A picture whose stream names no matrix is converted as decoders and players do: BT.601 up to 576
// lines, BT.709 above; a named matrix wins at any size.
TEST(VideoFramesCInterface, ConvertsUntaggedPicturesByTheirHeight) {
    constexpr int kY = 112, kCb = 90, kCr = 70;  // a green whose RGB differs by 23 levels between the two
    struct Matrix {
        double kr, kb;
    };
    constexpr Matrix kBt601{0.299, 0.114}, kBt709{0.2126, 0.0722};
    // 576 and 578 lie on either side of the limit; odd heights are left out because yuv420p halves
    // the chroma rows. The last case is small enough for BT.601, so only its tag can lead to
    // BT.709.
    const struct {
        int width, height;
        bool tagged709;
        Matrix matrix;
    } cases[] = {
        {320, 240, false, kBt601},  {720, 576, false, kBt601}, {640, 578, false, kBt709},
        {1280, 720, false, kBt709}, {320, 240, true, kBt709},
    };
    ts::TempDir dir;
    for (const auto& c : cases) {
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(size + (c.tagged709 ? " tagged BT.709" : " untagged"));
        std::vector<std::string> args{"-f",
                                      "lavfi",
                                      "-i",
                                      "color=c=black:s=" + size +
                                          ":r=30:d=0.1,format=yuv420p,geq=lum=" + std::to_string(kY) +
                                          ":cb=" + std::to_string(kCb) + ":cr=" + std::to_string(kCr),
                                      "-c:v",
                                      "libx264",
                                      "-crf",
                                      "12",
                                      "-pix_fmt",
                                      "yuv420p"};
        if (c.tagged709) {
            for (const char* option : {"-colorspace", "-color_primaries", "-color_trc"}) {
                args.insert(args.end(), {option, "bt709"});
            }
        }
        // The "-709" suffix keeps the two 320x240 clips in separate files.
        const auto clip = ts::runFfmpeg(args, dir.file(size + (c.tagged709 ? "-709" : "") + ".mp4"));
        ASSERT_FALSE(clip.empty());
        kiv_video_handle video = kiv_video_open(clip.c_str(), nullptr);
        ASSERT_NE(video, nullptr);
        kiv_surface_ref surface = nullptr;
        kiv_video_lease lease = nullptr;
        int32_t width = 0, height = 0;
        double timestampUs = 0;
        ErrorText error;
        ASSERT_EQ(kiv_video_frame(video, 0, &surface, &lease, &width, &height, &timestampUs, &error.text), 0)
            << error.str();
        // The centre pixel, 4 bytes in BGRA order, which is why red is compared with index 2 and
        // blue with index 0.
        const auto* pixel = static_cast<const uint8_t*>(kiv_surface_base_address(surface)) +
                            size_t(height / 2) * kiv_surface_bytes_per_row(surface) + size_t(width / 2) * 4;
        // Video range in, full range out.
        const double y = (kY - 16) * 255.0 / 219, cb = (kCb - 128) * 255.0 / 224,
                     cr = (kCr - 128) * 255.0 / 224;
        // Red and blue follow from the colour differences, and green is what remains of y = kr·R +
        // kg·G + kb·B with kg = 1 - kr - kb. Here y is about 111.8, cb -43.3 and cr -66.0, which
        // gives a green of about 174 with BT.601 and 151 with BT.709.
        const double red = y + 2 * (1 - c.matrix.kr) * cr, blue = y + 2 * (1 - c.matrix.kb) * cb;
        const double green = (y - c.matrix.kr * red - c.matrix.kb * blue) / (1 - c.matrix.kr - c.matrix.kb);
        // Three levels leave room for lossy coding and rounding, yet stay far below the gap of 23
        // in green, so the wrong matrix cannot pass.
        EXPECT_NEAR(pixel[2], red, 3);
        EXPECT_NEAR(pixel[1], green, 3);
        EXPECT_NEAR(pixel[0], blue, 3);
        kiv_video_release_frame(lease);
        kiv_video_close(video);
    }
}

TEST(VideoFramesCInterface, RefusesWhatIsNotAPlainMovieFileWithoutBlocking) {
    ts::TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("pipe.mp4").c_str(), 0600), 0);
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        // Nobody ever writes into the pipe: opening it for reading must not wait for a writer.
        {dir.file("pipe.mp4").string(), "The movie file \"pipe.mp4\" is not a regular file."},
        {dir.path().string(), "The movie file \"" + dir.path().filename().string() + "\" is not a regular file."},
        {"/dev/zero", "The movie file \"zero\" is not a regular file."},
        // The name's raw bytes reach the text as U+FFFD; the file is still looked for by its bytes.
        {dir.file("h\xFF\xFE.mp4").string(),
         "The movie file \"h\xEF\xBF\xBD\xEF\xBF\xBD.mp4\" could not be opened: No such file or directory."},
    };
    for (const auto& c : cases) {
        // The open runs on a thread of its own, so that one waiting for a writer shows up as a
        // timeout of the wait below. The handle is closed there too if the open succeeds against
        // expectation.
        auto opened = std::async(std::launch::async, [&] {
            ErrorText error;
            kiv_video_handle video = kiv_video_open(c.path.c_str(), &error.text);
            if (video) kiv_video_close(video);
            return std::pair{video != nullptr, error.str()};
        });
        ASSERT_EQ(opened.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.path;
        const auto [ok, text] = opened.get();
        EXPECT_FALSE(ok) << c.path;
        EXPECT_EQ(text, c.error);
    }
    // A file whose name is not UTF-8 opens by its bytes.
    const auto clip = testing::makeNumberedClip(dir.file("clip.mp4"), 0.5);
    std::filesystem::copy_file(clip, dir.file("h\xFF\xFE.mp4"));
    kiv_video_handle video = kiv_video_open(dir.file("h\xFF\xFE.mp4").c_str(), nullptr);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(ask(video, 0.2).number, 6);
    kiv_video_close(video);
}

// A fragmented movie's edit without a length shows the rest of its media, whatever stands for "no
// length" (0, all ones): every picture, the last two (shown past the summed sample durations)
// included, at its own time to the tick. An edit whose length overflows is damaged timing.
TEST(VideoFramesCInterface, FollowsAFragmentedMoviesEditWithoutALength) {
    ts::TempDir dir;
    auto options = ts::fragmentedWithEditList();
    // Options given to makeNumberedClip replace its default of 2 B-frames, so the number of
    // B-frames has to be named here.
    options.insert(options.end(), {"-bf", "3"});
    const auto movie = testing::makeNumberedClip(dir.file("fragmented.mp4"), 2, options);
    auto bytes = testing::readFileBytes(movie);
    const auto elst = testing::findBoxPayload(bytes, {"moov", "trak", "edts", "elst"});
    ASSERT_TRUE(elst);
    // In a version 0 edit list, 4 bytes of flags, 4 of count and the first edit's 4-byte length
    // come before its media time, at byte 12. The rewritten lists keep this start, so only the
    // length differs.
    const int32_t start = int32_t(testing::getU32(bytes, *elst + 12));
    const auto ones = ts::withWideEditList(movie, dir.file("ones.mp4"), {{~uint64_t(0), start}});
    for (const auto& file : {movie, ones}) {
        SCOPED_TRACE(file.filename().string());
        kiv_video_handle video = kiv_video_open(file.c_str(), nullptr);
        ASSERT_NE(video, nullptr);
        for (const int picture : {0, 1, 30, 57, 58, 59}) {
            // Asks for the middle of a picture's span, so rounding cannot land on a neighbour:
            // picture 57 is asked for at 57.5/30 s, about 1.917 s.
            const Answer answer = ask(video, (picture + 0.5) / 30);
            ASSERT_EQ(answer.rc, 0) << picture << ": " << answer.error;
            EXPECT_EQ(answer.number, picture);
            // The tolerance is a thousandth of a microsecond. Picture 1 starts at 33333.33, so a
            // time rounded to whole microseconds would already fail.
            EXPECT_NEAR(answer.timestampUs, picture * 1e6 / 30, 1e-3) << picture;
        }
        kiv_video_close(video);
    }

    ErrorText error;
    // Unlike all ones, the largest signed 64-bit value counts as a real length, and opening must
    // fail instead of treating it as open-ended.
    const auto tooLong = ts::withWideEditList(movie, dir.file("long.mp4"), {{uint64_t(INT64_MAX), start}});
    EXPECT_EQ(kiv_video_open(tooLong.c_str(), &error.text), nullptr);
    EXPECT_EQ(error.str(), "The movie file is damaged: the edit list overflows.");
}

// The numbered clip with its edit list replaced: a pause on picture 15 for one second (an edit at
// media rate 0), then the whole clip.
std::filesystem::path writeWithPause(const std::filesystem::path& source, const std::filesystem::path& output) {
    auto bytes = testing::readFileBytes(source);
    const std::vector<std::string> trak{"moov", "trak"};
    const auto mvhd = testing::findBoxPayload(bytes, {"moov", "mvhd"});
    const auto mdhd = testing::findBoxPayload(bytes, {"moov", "trak", "mdia", "mdhd"});
    const auto elst = testing::findBoxPayload(bytes, {"moov", "trak", "edts", "elst"});
    EXPECT_TRUE(mvhd && mdhd && elst);
    // EXPECT_TRUE does not leave the function, so this return keeps the missing offsets from being
    // dereferenced. The caller recognises the empty path as failure.
    if (!mvhd || !mdhd || !elst) return {};
    // In version 0 headers the time scale follows flags, creation time and modification time, 4
    // bytes each. Edit lengths count in the movie's scale and media times in the track's, so both
    // are needed.
    const uint32_t movieScale = testing::getU32(bytes, *mvhd + 12);
    const uint32_t mediaScale = testing::getU32(bytes, *mdhd + 12);
    EXPECT_EQ(testing::getU32(bytes, *elst), 0u) << "a version 0 edit list";
    const uint32_t start = testing::getU32(bytes, *elst + 12);  // the first edit's media time
    const uint32_t length = testing::getU32(bytes, *elst + 8);
    std::vector<uint8_t> edits{0, 0, 0, 0};
    testing::appendU32(edits, 2);
    // Each edit is a length, a media time and a 16.16 rate. The first lasts `movieScale` units,
    // one second, and starts 15 pictures into the media: at a media scale of 15360 that is 15 *
    // 15360 / 30 = 7680 units after `start`. Its rate is 0; 0x10000 in the second edit is normal
    // speed.
    for (uint32_t v : {movieScale, start + 15 * mediaScale / 30, 0u, length, start, 0x10000u})
        testing::appendU32(edits, v);
    testing::replaceBoxPayload(bytes, {"moov", "trak", "edts", "elst"}, edits);
    testing::writeFileBytes(output, bytes);
    return output;
}

TEST(VideoFramesCInterface, HoldsThePictureOfAnEditAtMediaRateZero) {
    ts::TempDir dir;
    const auto paused = writeWithPause(testing::makeNumberedClip(dir.file("clip.mp4"), 2), dir.file("pause.mp4"));
    ASSERT_FALSE(paused.empty());
    kiv_video_handle video = kiv_video_open(paused.c_str(), nullptr);
    ASSERT_NE(video, nullptr);
    // During the pause each request gets picture 15 with the time at which the pause began, 0.
    // After it the clip runs one second late, so picture 20 is stamped 1 s + 20/30 s. The last
    // case goes back into the pause after later pictures were shown.
    const struct {
        double seconds;
        int number;
        double timestampUs;
    } cases[] = {
        {0, 15, 0}, {0.5, 15, 0}, {0.99, 15, 0}, {1.0 + 0.5 / 30, 0, 1e6}, {1.0 + 20.5 / 30, 20, 1e6 + 20e6 / 30},
        {0.3, 15, 0},
    };
    for (const auto& c : cases) {
        const Answer answer = ask(video, c.seconds);
        ASSERT_EQ(answer.rc, 0) << c.seconds << ": " << answer.error;
        EXPECT_EQ(answer.number, c.number) << c.seconds;
        EXPECT_NEAR(answer.timestampUs, c.timestampUs, 1) << c.seconds;
    }
    kiv_video_close(video);
}

TEST(VideoFramesCInterface, WritesNothingOnStandardErrorForDamagedPictures) {
    ts::TempDir dir;
    const auto clip = testing::makeNumberedClip(dir.file("clip.mp4"), 1);
    // Every sample's bytes past its first slice header overwritten: the decoder meets broken data.
    auto bytes = testing::readFileBytes(clip);
    const auto mdat = testing::findBoxPayload(bytes, {"mdat"});
    ASSERT_TRUE(mdat);
    // The box's 4-byte size stands 8 bytes before its payload and counts that header, so the end
    // is the box's start plus its size.
    const size_t end = *mdat - 8 + testing::getU32(bytes, *mdat - 8);
    // Flipping bits with XOR changes each byte it touches, while the file's length and its sample
    // tables stay as they were, so the movie can still be opened and the damage meets the decoder.
    for (size_t at = *mdat + 600; at < end; at += 97) bytes[at] ^= 0x5A;
    testing::writeFileBytes(dir.file("damaged.mp4"), bytes);

    // Text buffered earlier must go out first, or it would land in the captured file.
    fflush(stderr);
    // The redirection works on descriptor 2 itself, so it also catches what libraries write there
    // without going through `stderr`. The duplicate is needed to restore it afterwards.
    const int saved = ::dup(2);
    const int captured = ::open(dir.file("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(captured, 0);
    ::dup2(captured, 2);
    ::close(captured);
    kiv_video_handle video = kiv_video_open(dir.file("damaged.mp4").c_str(), nullptr);
    int answered = 0;
    if (video) {
        // The answers are ignored, since a damaged picture may fail or decode; only the silence
        // counts.
        for (double t = 0; t < 1; t += 0.1, ++answered) ask(video, t);
        kiv_video_close(video);
    }
    // Flushed while descriptor 2 still points to the file, so that no buffered message escapes the
    // check.
    fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // Without this, a file refused at opening would leave the capture empty and pass with nothing
    // decoded.
    EXPECT_GT(answered, 0);
    const auto written = testing::readFileBytes(dir.file("stderr.txt"));
    EXPECT_EQ(std::string(written.begin(), written.end()), "");
}

}  // namespace
}  // namespace kiv::video_frames
