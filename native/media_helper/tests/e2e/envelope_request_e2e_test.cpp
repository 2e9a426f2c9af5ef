// "audio.envelope" as the host drives it: progress lines, the reply, the cache file, "cancel".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "helper_process.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::media_helper::e2e {
namespace {

std::string envelopeRequest(const std::string& id, const std::string& path, const std::string& cachePath) {
    return nlohmann::json{
        {"id", id}, {"method", "audio.envelope"}, {"params", {{"path", path}, {"cachePath", cachePath}}}}
        .dump();
}

class EnvelopeRequestE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tone_ = testsupport::runFfmpeg(
                    {"-f", "lavfi", "-i", "aevalsrc=0.1*sin(2*PI*1000*t):s=8000:d=3", "-c:a", "pcm_f32le"},
                    dir_.file("tone.wav"))
                    .string();
    }
    testsupport::TempDir dir_;
    std::string tone_;
};

TEST_F(EnvelopeRequestE2eTest, StreamsProgressThenRepliesWithTheSummary) {
    HelperProcess helper;
    const auto cache = dir_.file("cache/deeper/tone.env");
    helper.send(envelopeRequest("env", tone_, cache.string()));
    nlohmann::json reply;
    int progressLines = 0;
    double lastProgress = -1;
    for (;;) {
        reply = helper.nextReply();
        ASSERT_FALSE(reply.is_null());
        EXPECT_EQ(reply["id"], "env");
        if (reply.contains("ok")) break;
        ASSERT_TRUE(reply.contains("progress")) << reply.dump();
        EXPECT_GE(reply["progress"].get<double>(), lastProgress);
        lastProgress = reply["progress"];
        ++progressLines;
    }
    EXPECT_GE(progressLines, 1);
    EXPECT_EQ(lastProgress, 1.0);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    const auto& result = reply["result"];
    EXPECT_EQ(result["window"], 0.01);
    EXPECT_EQ(result["windows"], 300);
    EXPECT_EQ(result["durationSeconds"], 3);
    EXPECT_NEAR(result["meanDb"].get<double>(), -23.01, 0.01);
    EXPECT_EQ(result["suggestedThresholdDb"], -32);
    EXPECT_EQ(std::filesystem::file_size(cache), 16u + 8 * 300);
    helper.closeInput();
    EXPECT_TRUE(helper.waitForExit().success());
}

TEST_F(EnvelopeRequestE2eTest, CancelledRequestWritesNoFileAndClearsItsMark) {
    HelperProcess helper;
    const auto cache = dir_.file("cancelled.env");
    // A mark set before the request stops it at its first question.
    helper.send(R"({"id":"c","method":"cancel","params":{"jobId":"x"}})");
    EXPECT_EQ(helper.nextLine(), R"({"id":"c","ok":true,"result":null})");
    helper.send(envelopeRequest("x", tone_, cache.string()));
    EXPECT_EQ(helper.nextLine(),
              R"({"id":"x","ok":false,"error":{"code":"envelope-failed","message":"Cancelled."}})");
    EXPECT_FALSE(std::filesystem::exists(cache));

    // The request removed its mark when it ended: the same id runs again.
    helper.send(envelopeRequest("x", tone_, cache.string()));
    nlohmann::json reply;
    do reply = helper.nextReply();
    while (!reply.is_null() && !reply.contains("ok"));
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_TRUE(std::filesystem::exists(cache));

    helper.send(envelopeRequest("m", dir_.file("missing.wav").string(), cache.string()));
    reply = helper.nextReply();
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"]["code"], "envelope-failed");
    helper.closeInput();
    EXPECT_TRUE(helper.waitForExit().success());
}

// A cache path that names a FIFO is refused before the analysis, and the FIFO stays a FIFO.
TEST_F(EnvelopeRequestE2eTest, ACachePathThatIsNoRegularFileIsRefusedAndLeftAsItIs) {
    HelperProcess helper;
    const auto fifo = dir_.file("tone.env");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    helper.send(envelopeRequest("f", tone_, fifo.string()));
    EXPECT_EQ(helper.nextReply(), (nlohmann::json{{"id", "f"},
                                                  {"ok", false},
                                                  {"error",
                                                   {{"code", "envelope-failed"},
                                                    {"message", "The envelope cache file \"" + fifo.string() +
                                                                    "\" is not a regular file."}}}}));
    EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(fifo)));
    helper.closeInput();
    EXPECT_TRUE(helper.waitForExit().success());
}

}  // namespace
}  // namespace kiv::media_helper::e2e
