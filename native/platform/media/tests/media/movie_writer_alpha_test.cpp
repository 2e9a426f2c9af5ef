// The movie writer's ProRes 4444 alpha lane: track matrix, time scale, 'mdta' keys and a track
// without an edit list, read back with our reader and with ffprobe.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kiv/foundation/fourcc.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/media/movie_reader.hpp"
#include "kiv/media/movie_writer.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::media {
namespace {

namespace fs = std::filesystem;
using foundation::AffineTransform;
using foundation::MediaTime;

// Writes three-picture ProRes 4444 movies of 64x48 and checks what is stored beside the pictures:
// matrix, time scale, colour tags, depth, sample times and metadata. An AlphaMovie carries what a
// test may vary; its defaults are what the tests compare against. A test changes a field, passes
// it to writeAlphaMovie, which takes one writer from create to finishWriting, and then opens the
// finished file with MovieReader. Sample times are counted in 600ths of a second whatever time
// scale the track has.
struct AlphaMovie {
    int32_t timeScale = 600;
    // A quarter turn: with x' = a*x + c*y + tx and y' = b*x + d*y + ty, a point (x, y) goes to (48
    // - y, x). The 48 is the picture height and moves the turned picture back to x from 0 to 48.
    AffineTransform transform{0, 1, -1, 0, 48, 0};
    MediaTime first = MediaTime::zero();
    std::vector<std::pair<std::string, std::string>> metadata{
        {"works.kiv.video.alpha-mode", "PremultipliedAlpha"}};
};

void writeAlphaMovie(const fs::path& file, const AlphaMovie& movie) {
    MovieWriterOptions options;
    options.metadata = movie.metadata;
    // With no edit list to hold a delay, a late start has to be carried by the track's own sample
    // times.
    options.videoEditList = false;
    auto writer = MovieWriter::create(file, MovieFileType::quickTimeMovie, options);
    ASSERT_TRUE(writer) << writer.error().message;
    VideoEncodingSettings settings;
    settings.codec = VideoCodecType::proRes4444;
    settings.width = 64;
    settings.height = 48;
    MovieInputOptions input;
    input.mediaTimeScale = movie.timeScale;
    input.transform = movie.transform;
    input.exactAlpha = true;
    auto video = (*writer)->addVideoInput(settings, input);
    ASSERT_TRUE(video) << video.error().message;
    ASSERT_TRUE((*writer)->startWriting());
    (*writer)->startSession(MediaTime::zero());
    for (int i = 0; i < 3; ++i) {
        auto picture = (*video)->pixelBufferPool().makeBuffer();
        ASSERT_TRUE(picture);
        // Fills the pictures with the bytes 0x00, 0x40 and 0x80. Counting by bytesPerRow covers
        // rows that are wider than their pixels.
        std::memset(picture->baseAddress(), 0x40 * i, picture->bytesPerRow() * 48);
        // The pictures start at 0, 20 and 40 ticks of 1/600 after `first`. The session ends at 60,
        // which gives the last one the same 20 ticks as the others.
        ASSERT_TRUE((*video)->append(*picture, movie.first + MediaTime::make(i * 20, 600)));
    }
    (*video)->markAsFinished();
    (*writer)->endSession(movie.first + MediaTime::make(60, 600));
    (*writer)->finishWriting();
    ASSERT_EQ((*writer)->status(), MovieWriter::Status::completed)
        << (*writer)->error().value_or(foundation::Error{}).message;
}

TEST(MovieWriterAlpha, TrackCarriesMatrixTimeScaleTagsDepthAndKeys) {
    testsupport::TempDir dir;
    // Multiples of 600, so a picture's 20/600 s is a whole number of ticks in each: 20, 1000 and
    // 3000. A scale that does not divide evenly would round the times compared below.
    for (int32_t scale : {600, 30000, 90000}) {
        SCOPED_TRACE(scale);
        const fs::path file = dir.file("alpha" + std::to_string(scale) + ".mov");
        AlphaMovie movie;
        movie.timeScale = scale;
        writeAlphaMovie(file, movie);
        auto reader = MovieReader::open(file);
        ASSERT_TRUE(reader) << reader.error().message;
        EXPECT_EQ(reader->metadataValue("works.kiv.video.alpha-mode"), "PremultipliedAlpha");
        const Track track = reader->tracks(MediaType::video).at(0);
        EXPECT_EQ(track.naturalTimeScale(), scale);
        const AffineTransform t = track.preferredTransform();
        EXPECT_EQ((std::vector<double>{t.a, t.b, t.c, t.d, t.tx, t.ty}),
                  (std::vector<double>{0, 1, -1, 0, 48, 0}));
        const auto& format = *track.formatDescriptions().at(0);
        EXPECT_EQ(format.codec, foundation::fourCharCode("ap4h"));
        EXPECT_EQ(format.extensions.depth, 32);
        // The settings name no colours, so these three tags are the ones the writer chooses by
        // itself.
        EXPECT_EQ(format.extensions.colorPrimaries, ColorPrimaries::bt709);
        EXPECT_EQ(format.extensions.transferFunction, TransferFunction::bt709);
        EXPECT_EQ(format.extensions.yCbCrMatrix, YCbCrMatrix::bt709);
        auto cursor = track.makeCursorAtFirstSampleInDecodeOrder();
        ASSERT_TRUE(cursor);
        // ProRes has no pictures that depend on others, so decode order is also display order and
        // the times rise steadily.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(cursor->presentationTimeStamp(), MediaTime::make(i * 20, 600));
            EXPECT_EQ(cursor->currentSampleDuration(), MediaTime::make(20, 600));
            cursor->stepInDecodeOrder(1);
        }
    }
}

TEST(MovieWriterAlpha, LateFirstPictureKeepsItsTimeWithoutAnEditList) {
    testsupport::TempDir dir;
    const fs::path file = dir.file("late.mov");
    AlphaMovie movie;
    // 10/600 s is 1/60 s, half the duration of one picture.
    movie.first = MediaTime::make(10, 600);
    writeAlphaMovie(file, movie);
    auto reader = MovieReader::open(file);
    ASSERT_TRUE(reader) << reader.error().message;
    const Track track = reader->tracks(MediaType::video).at(0);
    // A delay written as an edit would show up as an empty segment before the one with the
    // pictures.
    EXPECT_EQ(track.segments().size(), 1u);
    auto cursor = track.makeCursorAtFirstSampleInDecodeOrder();
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->presentationTimeStamp(), MediaTime::make(10, 600));
    auto probe = foundation::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "stream=start_time", "-of", "csv=p=0", file.string()});
    ASSERT_TRUE(probe);
    // ffprobe prints the bare number with six decimals, 0.016667, which is within 1e-6 of 1/60.
    EXPECT_NEAR(std::stod(probe->standardOutput), 1.0 / 60, 1e-6);
}

TEST(MovieWriterAlpha, MovieWithoutKeysHasNoMetadata) {
    testsupport::TempDir dir;
    const fs::path file = dir.file("plain.mov");
    AlphaMovie movie;
    movie.metadata.clear();
    writeAlphaMovie(file, movie);
    auto reader = MovieReader::open(file);
    ASSERT_TRUE(reader) << reader.error().message;
    // The lookup has to come back without a value, not with an empty text.
    EXPECT_FALSE(reader->metadataValue("works.kiv.video.alpha-mode"));
}

}  // namespace
}  // namespace kiv::media
