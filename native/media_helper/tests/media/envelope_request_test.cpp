/*
 * Runs the loudness request on a generated tone and checks its three results together: the
 * returned summary, the cache file on disk and the progress lines sent to a descriptor. The tone
 * and its folder are made once for the suite, while the pipe and the job registry are new for each
 * test. A test gives the pipe's write end to a ResponseWriter, runs its requests and then drains
 * the pipe, which closes the write end and so has to come after the last request. The failure
 * tests check that an existing cache file keeps its bytes and that no new folder is left behind.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/audio/envelope.hpp"
#include "kiv/foundation/files.hpp"
#include "kiv/foundation/unique_fd.hpp"
#include "kiv/media_helper/loudness.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::media_helper {
namespace {

using testsupport::TempDir;

// Stands in for standard output; holds far more than one request's progress lines.
class Pipe {
  public:
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_.reset(fds[0]);
        write_.reset(fds[1]);
    }
    int writeEnd() const { return write_.get(); }
    std::vector<std::string> lines() {
        // The write end must be closed first: read() returns 0 only when no writer is left, and
        // with it open the loop would block once the pipe is empty.
        write_.reset();
        std::string text;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(read_.get(), buffer, sizeof buffer)) > 0) text.append(buffer, size_t(got));
        std::vector<std::string> result;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

  private:
    foundation::UniqueFd read_, write_;
};

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty vector, so a missing cache file shows as a
    // mismatch in the comparison rather than as an error here.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class EnvelopeRequestTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        // 3 s at 8000 samples a second are 24000 samples; windows of 0.01 s hold 80 samples, or
        // ten whole periods of 1000 Hz, which makes 300 equal windows.
        tone = testsupport::runFfmpeg(
            {"-f", "lavfi", "-i", "aevalsrc=0.1*sin(2*PI*1000*t):s=8000:d=3", "-c:a", "pcm_f32le"},
            dir->file("tone.wav"));
    }
    static void TearDownTestSuite() { delete dir; }

    static TempDir* dir;
    static std::filesystem::path tone;
    Pipe pipe_;
    JobRegistry registry_;
};

TempDir* EnvelopeRequestTest::dir = nullptr;
std::filesystem::path EnvelopeRequestTest::tone;

TEST_F(EnvelopeRequestTest, WritesTheCacheFileIntoNewFoldersAndSummarisesIt) {
    const auto cache = dir->file("new/folders/tone.env");
    ResponseWriter writer(pipe_.writeEnd());
    const auto result =
        Loudness::run({tone.string(), std::nullopt, std::nullopt, cache.string()}, "job", writer, registry_);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->window, 0.01);
    EXPECT_EQ(result->windows, 300);
    EXPECT_DOUBLE_EQ(result->durationSeconds, 3.0);
    // The RMS of a sine is its amplitude over the square root of two: 0.1 / 1.41421 = 0.07071, and
    // 20 * log10(0.07071) = -23.0103 dB.
    EXPECT_NEAR(result->meanDb, -23.0103, 0.01);
    EXPECT_EQ(result->suggestedThresholdDb, -32);

    const std::vector<uint8_t> bytes = readFile(cache);
    // 16 bytes come before the windows and 8 bytes follow for each one, 2416 in all for 300
    // windows.
    ASSERT_EQ(bytes.size(), 16u + 8 * 300);
    const auto envelope = audio::Envelope::decode(bytes);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->rms.size(), 300u);
    // Window 150 begins at 1.5 s, in the middle of the tone. The peak is the amplitude itself, 20
    // * log10(0.1) = -20 dB, about 3 dB above the RMS.
    EXPECT_NEAR(audio::Envelope::dB(envelope->peak[150]), -20, 0.01);

    const auto lines = pipe_.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"id":"job","progress":1})");
    for (const std::string& line : lines) EXPECT_EQ(line.rfind(R"({"id":"job","progress":)", 0), 0u) << line;
    // 300 windows may give at most 52 lines, so progress has to be reported in steps and not once
    // per window.
    EXPECT_LE(lines.size(), 52u);
}

TEST_F(EnvelopeRequestTest, EmptyRangeWritesSixteenBytesAndNoProgress) {
    const auto cache = dir->file("empty.env");
    ResponseWriter writer(pipe_.writeEnd());
    // The range starts at 2.0 s and ends at 1.0 s. This counts as an empty range and succeeds with
    // the summary of no windows; it is not an error.
    const auto result = Loudness::run({tone.string(), 2.0, 1.0, cache.string()}, "e", writer, registry_);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->window, 0.01);
    EXPECT_EQ(result->windows, 0);
    EXPECT_EQ(result->durationSeconds, 0);
    EXPECT_EQ(result->meanDb, -120);
    EXPECT_EQ(result->suggestedThresholdDb, -40);
    EXPECT_EQ(readFile(cache), audio::Envelope(0.01, {}, {}).encoded());
    EXPECT_TRUE(pipe_.lines().empty());
}

TEST_F(EnvelopeRequestTest, FailuresLeaveTheCacheFileAsItWas) {
    const auto cache = dir->file("kept.env");
    { std::ofstream(cache) << "before"; }
    // The job is cancelled before it is started. The registry has to remember the id, so that the
    // run with "c" below ends as cancelled while "m", on the same registry, fails for its own
    // reason.
    registry_.cancel("c");
    ResponseWriter writer(pipe_.writeEnd());
    struct Case {
        std::string path;
        std::string id;
        std::string message;  // the start of it
    };
    const Case cases[] = {
        {tone.string(), "c", "Cancelled."},
        {dir->file("missing.wav").string(), "m", "The file could not be opened. "},
    };
    for (const Case& c : cases) {
        const auto result =
            Loudness::run({c.path, std::nullopt, std::nullopt, cache.string()}, c.id, writer, registry_);
        ASSERT_FALSE(result);
        // rfind with position 0 matches at the start alone, so this compares the beginning of the
        // message and leaves the reason after it free.
        EXPECT_EQ(result.error().message.rfind(c.message, 0), 0u) << result.error().message;
        EXPECT_EQ(readFile(cache), (std::vector<uint8_t>{'b', 'e', 'f', 'o', 'r', 'e'}));
    }
    // A cache path whose folder is a file cannot be written.
    const auto blocked = Loudness::run(
        {tone.string(), std::nullopt, std::nullopt, (cache / "x.env").string()}, "b", writer, registry_);
    ASSERT_FALSE(blocked);
    EXPECT_FALSE(blocked.error().message.empty());
    EXPECT_EQ(readFile(cache), (std::vector<uint8_t>{'b', 'e', 'f', 'o', 'r', 'e'}));
}

// A cache name its folder refuses (a server behind sshfs answers "Bad message"), in a folder not made
// yet too, is refused with that reason before the analysis: no progress is reported.
TEST_F(EnvelopeRequestTest, ANameTheFolderRefusesIsRefusedBeforeTheAnalysis) {
    const std::string name = std::string(97, 'n') + ".env";  // 101 bytes
    ResponseWriter writer(pipe_.writeEnd());
    // The hook states a limit of 100 bytes for whichever folder is asked about, so the name of 101
    // is one byte too long. EBADMSG supplies the "Bad message" expected below.
    foundation::setNameLimitTestHooks({.statedLimit = {},
                                       .takenLimit = [](const std::filesystem::path&) { return size_t(100); },
                                       .refusal = EBADMSG});
    for (const auto& cache : {dir->file(name), dir->file("later") / name}) {
        const auto result = Loudness::run({tone.string(), std::nullopt, std::nullopt, cache.string()}, "r",
                                          writer, registry_);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "The envelope cache file \"" + cache.string() +
                                              "\" has a name its folder refuses: Bad message.");
        EXPECT_FALSE(std::filesystem::exists(cache.parent_path() / name));
    }
    // The hooks outlive the requests above, so they are put back to their defaults before the test
    // ends.
    foundation::setNameLimitTestHooks({});
    // A successful request makes missing folders, as the first test shows; a refused one must
    // leave none behind.
    EXPECT_FALSE(std::filesystem::exists(dir->file("later")));
    EXPECT_TRUE(pipe_.lines().empty());
}

}  // namespace
}  // namespace kiv::media_helper
