/*
 * Runs makeThumbnails on real clips and checks picture sizes, frame times, error texts,
 * cancellation and encoder failures. The fixture makes two clips once for the suite and shares
 * their paths through static members; the tests read those clips and write further files under
 * other names in the same temporary directory. Pictures come back as data URLs, so a size is
 * measured by decoding the URL and reading the JPEG itself. Times are counted in ticks of a
 * microsecond: the frame at 0.4 s has tick 400000.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/foundation/base64.hpp"
#include "kiv/media_helper/messages.hpp"
#include "kiv/media_helper/thumbnails.hpp"
#include "kiv/testsupport/iso_boxes.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::media_helper {
namespace {

using testsupport::ClipOptions;
using testsupport::TempDir;

constexpr std::string_view kPrefix = "data:image/jpeg;base64,";

// A wrong prefix or undecodable base64 gives {0, 0}, so a broken data URL shows up as a size
// mismatch in the calling test instead of reading through an empty result.
std::pair<int, int> pictureSize(const Thumbnail& thumbnail) {
    if (thumbnail.dataUrl.rfind(kPrefix, 0) != 0) return {0, 0};
    auto bytes = foundation::base64Decode(std::string_view(thumbnail.dataUrl).substr(kPrefix.size()));
    return bytes ? testsupport::jpegSize(*bytes) : std::pair{0, 0};
}

class Thumbnails : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        // A tenth of a second at 30 frames a second keeps the large clip to about three frames.
        hd = testsupport::makeClip(dir->file("hd.mp4"), testsupport::quickClip(1920, 1080, 0.1, "30"))
                 .string();
        // Ten frames a second, a key frame every second.
        gop = testsupport::makeClip(dir->file("gop.mov"),
                                    testsupport::quickClip(64, 48, 2.0, "10", {"-g", "10"}))
                  .string();
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static TempDir* dir;
    static std::string hd, gop;
};
TempDir* Thumbnails::dir = nullptr;
std::string Thumbnails::hd;
std::string Thumbnails::gop;

TEST_F(Thumbnails, FitTheBoxAndReachTheWireAsJpegDataUrls) {
    struct Case {
        int64_t width, height;
        std::pair<int, int> size;
    };
    // The aspect ratio is kept inside the box. 1920x1080 in 320x320 is limited by the width,
    // 320/1920 = 1/6, and 1080/6 gives 180; 160x90 has the same shape as the source and is filled
    // completely.
    for (const Case& c : {Case{160, 90, {160, 90}}, Case{320, 320, {320, 180}}}) {
        auto made = makeThumbnails(hd, {0}, c.width, c.height, true);
        ASSERT_TRUE(made.ok()) << made.error().message;
        ASSERT_EQ(made->size(), 1u);
        EXPECT_EQ(pictureSize(made->front()), c.size) << c.width << "x" << c.height;
        auto line = encodeResponse(Response::success("t", ThumbnailsResult{*made}));
        ASSERT_TRUE(line.ok());
        // The JSON writer escapes the slash, so the line holds image\/jpeg although dataUrl itself
        // has a plain slash.
        EXPECT_NE(line->find(R"("dataUrl":"data:image\/jpeg;base64,)"), std::string::npos);
    }
}

TEST_F(Thumbnails, ExactAndTolerantTimes) {
    // Exact mode gives the frame on screen at the time asked, which is the last one starting at or
    // before it. Frames start every 100000 ticks, so 450000 gives 400000 and 1999000 gives
    // 1900000. Results keep the order of the request, repeats included, and a box of 0 x 0 leaves
    // the picture at its own 64x48.
    auto exact = makeThumbnails(gop, {450000, 0, 0, 1999000}, 0, 0, true);
    ASSERT_TRUE(exact.ok()) << exact.error().message;
    ASSERT_EQ(exact->size(), 4u);
    const int64_t expected[] = {400000, 0, 0, 1900000};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ((*exact)[i].actualTicks, expected[i]) << i;
    EXPECT_EQ((*exact)[0].requestedTicks, 450000);
    EXPECT_EQ((*exact)[1].dataUrl, (*exact)[2].dataUrl);  // [0, 0] gives the same picture twice
    EXPECT_EQ(pictureSize((*exact)[0]), std::make_pair(64, 48));

    // Key frames lie at 0 and 1000000, so a tolerant read may answer 450000 with 0 and 1300000
    // with 1000000, 450000 and 300000 ticks away. Both are inside the half second allowed.
    auto loose = makeThumbnails(gop, {450000, 1300000}, 0, 0, false);
    ASSERT_TRUE(loose.ok()) << loose.error().message;
    ASSERT_EQ(loose->size(), 2u);
    for (const Thumbnail& t : *loose) EXPECT_LE(std::llabs(t.actualTicks - t.requestedTicks), 500000);
    EXPECT_EQ((*loose)[0].actualTicks, 0);  // the key frame, within half a second
}

// Damage in a movie's sound, for which libavformat refuses the whole file, takes nothing from its
// pictures: the thumbnails read them as the movie reader does, exact or not.
TEST_F(Thumbnails, MoviesWhoseSoundIsDamagedGiveTheirPictures) {
    for (const std::string_view damage : testsupport::kSoundDamages) {
        SCOPED_TRACE(damage);
        const auto path =
            testsupport::makeMovieWithDamagedSound(dir->file(std::string(damage) + ".mp4"), damage);
        for (const bool exact : {true, false}) {
            auto made = makeThumbnails(path.string(), {0, 500000, 966667}, 32, 24, exact);
            ASSERT_TRUE(made.ok()) << made.error().message;
            ASSERT_EQ(made->size(), 3u);
            // Tolerant reads may land on another frame, so for them just the number of pictures is
            // checked.
            if (!exact) continue;
            const int64_t expected[] = {0, 500000, 966667};
            for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*made)[i].actualTicks, expected[i]) << i;
        }
    }
}

TEST_F(Thumbnails, PortraitRecordingsComeOutPortrait) {
    // ffmpeg's "rotate=270" stores the matrix (0, 1, -1, 0): a quarter turn clockwise on screen.
    const auto turned = testsupport::runFfmpeg({"-i", gop, "-c", "copy", "-metadata:s:v:0", "rotate=270"},
                                               dir->file("turned.mov"));
    auto made = makeThumbnails(turned.string(), {0}, 160, 32, false);
    ASSERT_TRUE(made.ok()) << made.error().message;
    ASSERT_EQ(made->size(), 1u);
    // The turn has to come before the fit: 48x64 in 160x32 is limited by the height and gives
    // 24x32, while fitting the unturned 64x48 would give a picture about 43 wide.
    EXPECT_EQ(pictureSize(made->front()), std::make_pair(24, 32));  // 48 x 64 upright, halved
}

TEST_F(Thumbnails, EmptyTicksNeverOpenTheFile) {
    // The path does not exist, so a successful empty answer shows that the list of times is looked
    // at before the file.
    auto made = makeThumbnails(dir->file("missing.mov").string(), {}, 160, 90, false);
    ASSERT_TRUE(made.ok());
    EXPECT_TRUE(made->empty());
}

TEST_F(Thumbnails, MissingFileFailsWithItsErrorText) {
    auto made = makeThumbnails(dir->file("missing.mov").string(), {0}, 160, 90, false);
    ASSERT_FALSE(made.ok());
    // The text names the file without its directory, which here is a temporary one that changes
    // from run to run.
    EXPECT_EQ(made.error().message,
              "The media file \"missing.mov\" could not be opened: No such file or directory.");

    const auto tone = testsupport::makeTone(dir->file("tone.m4a"), 0.2);
    auto audio = makeThumbnails(tone.string(), {0}, 160, 90, false);
    ASSERT_FALSE(audio.ok());
    EXPECT_EQ(audio.error().message, "The media file \"tone.m4a\" has no video track.");
}

TEST_F(Thumbnails, CancellationStopsBeforeTheNextTime) {
    // Marked before the request: nothing is made, not even for a file that is missing.
    auto none =
        makeThumbnails(dir->file("missing.mov").string(), {0, 1}, 160, 90, false, [] { return true; });
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    int asked = 0;
    // The callback is asked once before each time. The first call makes asked 1 and goes on, the
    // second makes it 2 and stops, so one picture is returned as a success and the third time is
    // never asked about.
    auto some = makeThumbnails(gop, {0, 500000, 1000000}, 32, 32, true, [&] { return ++asked > 1; });
    ASSERT_TRUE(some.ok()) << some.error().message;
    EXPECT_EQ(some->size(), 1u);
    EXPECT_EQ(asked, 2);
}

TEST_F(Thumbnails, AnEncoderFailureSkipsThatTime) {
    int calls = 0;
    const ThumbnailEncoder failingSecond =
        [&](const media::RgbImage&) -> foundation::Result<std::vector<uint8_t>> {
        // The second call belongs to tick 500000. Its error drops that picture alone, so the
        // caller has to match results by requestedTicks and not by position.
        if (++calls == 2) return foundation::Error{"The JPEG destination could not be finalised."};
        return std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9};
    };
    auto made = makeThumbnails(gop, {0, 500000, 1000000}, 32, 32, true, {}, failingSecond);
    ASSERT_TRUE(made.ok()) << made.error().message;
    ASSERT_EQ(made->size(), 2u);
    EXPECT_EQ((*made)[0].requestedTicks, 0);
    EXPECT_EQ((*made)[1].requestedTicks, 1000000);
    // The four bytes FF D8 FF D9 encode as /9j/ for the first three and 2Q== for the last, which
    // shows that the given encoder's output is passed on unchanged.
    EXPECT_EQ((*made)[0].dataUrl, "data:image/jpeg;base64,/9j/2Q==");
}

TEST_F(Thumbnails, NegativeSizeIsRefused) {
    // Each pair has one negative side, so the width and the height are each shown to be checked.
    // Zero is not refused: other tests pass 0 x 0.
    for (auto [w, h] : {std::pair<int64_t, int64_t>{-1, 90}, {160, -90}}) {
        auto made = makeThumbnails(gop, {0}, w, h, true);
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().message, "A thumbnail cannot have a negative width or height.");
    }
}

}  // namespace
}  // namespace kiv::media_helper
