// Every reader of the helper (probe, thumbnails exact or fast, the envelope) reads a file by what
// its first bytes hold, never by its name, and so answers alike: a container is read as what it is
// whatever it is called, a file that holds no movie is "not a movie" to each, and a movie whose
// tables are damaged is refused by each in the movie reader's words.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kiv/foundation/unique_fd.hpp"
#include "kiv/media_helper/loudness.hpp"
#include "kiv/media_helper/probe.hpp"
#include "kiv/media_helper/thumbnails.hpp"
#include "kiv/testsupport/iso_boxes.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::media_helper {
namespace {

using testsupport::TempDir;

// What the envelope request answers for a file: its summary and cache file, or its failure.
struct EnvelopeAnswer {
    foundation::Result<EnvelopeResult> result;
    std::vector<uint8_t> cache;
};

EnvelopeAnswer envelopeOf(const std::filesystem::path& file, const std::filesystem::path& cache) {
    const foundation::UniqueFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ResponseWriter writer(sink.get());
    JobRegistry registry;
    auto result =
        Loudness::run({file.string(), std::nullopt, std::nullopt, cache.string()}, "job", writer, registry);
    EnvelopeAnswer answer{std::move(result), {}};
    if (answer.result) answer.cache = testsupport::readFileBytes(cache);
    return answer;
}

std::filesystem::path copied(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    return to;
}

// Probe, exact and fast thumbnails and the envelope all refuse the file with `message` (the
// envelope's words lead with its own sentence).
void expectRefusedAlike(const std::filesystem::path& file, const std::string& message, TempDir& dir) {
    const auto probed = Probe::run(file.string());
    ASSERT_FALSE(probed.ok());
    EXPECT_EQ(probed.error().message, message);
    for (const bool exact : {true, false}) {
        const auto made = makeThumbnails(file.string(), {0, 500000}, 32, 24, exact);
        ASSERT_FALSE(made.ok()) << "exact " << exact;
        EXPECT_EQ(made.error().message, message) << "exact " << exact;
    }
    const auto envelope = envelopeOf(file, dir.file("refused.env"));
    ASSERT_FALSE(envelope.result.ok());
    EXPECT_EQ(envelope.result.error().message, "The file could not be opened. " + message);
}

TEST(ReadByContent, AContainerIsReadAlikeWhateverItIsCalled) {
    TempDir dir;
    testsupport::ClipOptions options = testsupport::quickClip(64, 48, 2.0, "30", {"-g", "15"});
    options.audio = true;
    for (const std::string own : {"clip.mkv", "clip.ts"}) {
        SCOPED_TRACE(own);
        const auto original = testsupport::makeClip(dir.file(own), options);
        const auto probed = Probe::run(original.string());
        ASSERT_TRUE(probed.ok()) << probed.error().message;
        ASSERT_TRUE(probed->video && probed->audio);
        const auto pictures = makeThumbnails(original.string(), {500000, 1000000}, 32, 24, true);
        ASSERT_TRUE(pictures.ok()) << pictures.error().message;
        const auto envelope = envelopeOf(original, dir.file(own + ".env"));
        ASSERT_TRUE(envelope.result.ok()) << envelope.result.error().message;

        for (const std::string other : {"named.mp4", "named.mov", "named.m4a", "named"}) {
            SCOPED_TRACE(other);
            const auto renamed = copied(original, dir.file(other));
            const auto probedAgain = Probe::run(renamed.string());
            ASSERT_TRUE(probedAgain.ok()) << probedAgain.error().message;
            EXPECT_EQ(*probedAgain, *probed);
            for (const bool exact : {true, false}) {
                const auto again = makeThumbnails(renamed.string(), {500000, 1000000}, 32, 24, exact);
                ASSERT_TRUE(again.ok()) << again.error().message;
                if (exact) {
                    EXPECT_EQ(*again, *pictures);
                }
            }
            const auto envelopeAgain = envelopeOf(renamed, dir.file(other + ".env"));
            ASSERT_TRUE(envelopeAgain.result.ok()) << envelopeAgain.result.error().message;
            EXPECT_EQ(envelopeAgain.result->windows, envelope.result->windows);
            EXPECT_EQ(envelopeAgain.result->meanDb, envelope.result->meanDb);
            EXPECT_EQ(envelopeAgain.cache, envelope.cache);
        }
    }
}

TEST(ReadByContent, WhatHoldsNoMovieIsNotAMovieToEveryReaderWhateverItIsCalled) {
    TempDir dir;
    const auto picture = testsupport::runFfmpeg(
        {"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1", "-f", "image2", "-c:v", "png"},
        dir.file("picture.png"));
    std::ofstream(dir.file("text"), std::ios::binary) << "Notes for the take, not a movie at all.\n";
    std::ofstream(dir.file("zeros"), std::ios::binary) << std::string(100000, '\0');
    for (const std::string kind : {"picture.png", "text", "zeros"}) {
        for (const std::string name : {"a.mp4", "a.mkv", "a.txt"}) {
            SCOPED_TRACE(kind + " named " + name);
            const auto file = copied(dir.file(kind), dir.file(name));
            expectRefusedAlike(
                file, "The file \"" + name + "\" is not a movie: it does not begin with a movie's box.", dir);
        }
    }
}

// The video track's sample size table claims all ones (2^32 - 1) samples, or 100 more than it lists.
TEST(ReadByContent, AMovieWithDamagedTablesIsRefusedInTheMovieReadersWordsByEveryReader) {
    TempDir dir;
    testsupport::ClipOptions options = testsupport::quickClip(64, 48, 1.0);
    options.audio = true;
    const auto movie = testsupport::makeClip(dir.file("whole.mp4"), options);
    const std::vector<std::string> sizes = {"moov", "trak", "mdia", "minf", "stbl", "stsz"};
    struct Case {
        std::string name;
        bool allOnes;
    };
    for (const Case& c : {Case{"all-ones.mp4", true}, Case{"hundred-more.mp4", false}}) {
        SCOPED_TRACE(c.name);
        auto bytes = testsupport::readFileBytes(movie);
        const auto stsz = testsupport::findBoxPayload(bytes, sizes);
        ASSERT_TRUE(stsz);
        ASSERT_EQ(testsupport::getU32(bytes, *stsz + 4), 0u) << "the fixture lists its sizes";
        const uint32_t count = testsupport::getU32(bytes, *stsz + 8);
        testsupport::putU32(bytes, *stsz + 8, c.allOnes ? 0xFFFFFFFFu : count + 100);
        const auto damaged = dir.file(c.name);
        testsupport::writeFileBytes(damaged, bytes);
        expectRefusedAlike(damaged, "The movie file is damaged: the box 'stsz' is cut off.", dir);
    }
}

}  // namespace
}  // namespace kiv::media_helper
