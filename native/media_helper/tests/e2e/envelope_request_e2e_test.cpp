// "audio.envelope" as the host drives it: progress lines, the reply, the cache file, "cancel".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "helper_process.hpp"
#include "kiv/audio/envelope.hpp"
#include "kiv/testsupport/fuse_folder.hpp"
#include "kiv/testsupport/iso_boxes.hpp"
#include "kiv/testsupport/ntfs_disk.hpp"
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

// On a file system without renameat2's flags and hard links (network shares and cloud folders
// mounted through FUSE) the cache is written, new or over an earlier one, and what is not a regular
// file is still refused and left as it was.
TEST_F(EnvelopeRequestE2eTest, TheCacheReachesAFileSystemWithoutRenameFlagsOrLinks) {
    HelperProcess helper(testsupport::withoutRenameFlagsOrLinks());
    std::ofstream(dir_.file("old.env")) << "an earlier cache";
    ASSERT_EQ(::mkfifo(dir_.file("fifo.env").c_str(), 0600), 0);
    std::filesystem::create_symlink(tone_, dir_.file("link.env"));
    for (const std::string name : {"new.env", "old.env"}) {
        helper.send(envelopeRequest(name, tone_, dir_.file(name).string()));
        nlohmann::json reply;
        do reply = helper.nextReply();
        while (!reply.is_null() && !reply.contains("ok"));
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_EQ(std::filesystem::file_size(dir_.file(name)), 16u + 8 * 300) << name;
    }
    for (const auto& [name, refusal] :
         {std::pair<std::string, std::string>{"fifo.env", "is not a regular file."},
          {"link.env", "is a symbolic link, not a regular file."}}) {
        const std::string cache = dir_.file(name).string();
        helper.send(envelopeRequest(name, tone_, cache));
        EXPECT_EQ(helper.nextReply()["error"]["message"],
                  "The envelope cache file \"" + cache + "\" " + refusal);
    }
    helper.closeInput();
    EXPECT_TRUE(helper.waitForExit().success());
    EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(dir_.file("fifo.env"))));
    EXPECT_EQ(std::filesystem::read_symlink(dir_.file("link.env")), tone_);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fifo.env", "link.env", "new.env", "old.env", "tone.wav"}));
}

// Another process that swaps the hidden cache file for a link to a file of its choice just before the
// helper moves it into place never makes the link the cache: the request fails naming the cache, an
// earlier cache stays as it was, and the file the link points to is untouched.
TEST_F(EnvelopeRequestE2eTest, ALinkSwappedInJustBeforeTheMoveNeverBecomesTheCache) {
    const auto victim = dir_.file("victim.txt"), earlier = dir_.file("old.env");
    std::ofstream(victim) << "another user's file";
    std::ofstream(earlier) << "an earlier cache";
    HelperProcess helper(testsupport::racingPartialFileMoves(testsupport::PartialFileRace::swap, victim));
    for (const std::string name : {"new.env", "old.env"}) {
        const std::string cache = dir_.file(name).string();
        helper.send(envelopeRequest(name, tone_, cache));
        nlohmann::json reply;
        do reply = helper.nextReply();
        while (!reply.is_null() && !reply.contains("ok"));
        EXPECT_EQ(reply["error"]["message"],
                  "Could not move the finished file to " + cache + ": No such file or directory")
            << reply.dump();
    }
    helper.closeInput();
    EXPECT_TRUE(helper.waitForExit().success());
    for (const auto& [path, text] :
         {std::pair{victim, "another user's file"}, std::pair{earlier, "an earlier cache"}}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) << path;
        std::ifstream kept(path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), text) << path;
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"old.env", "tone.wav", "victim.txt"}));
}

// A cache path whose name is longer than its folder takes is refused before the audio is read (this
// disk counts bytes: 100 CJK characters are 300).
TEST_F(EnvelopeRequestE2eTest, ACacheNameLongerThanItsFolderTakesIsRefusedBeforeTheAnalysis) {
    HelperProcess helper;
    for (const std::string& name : {std::string(256, 'e'), testsupport::cjkName(100)}) {
        const std::string cache = dir_.file(name).string();
        helper.send(envelopeRequest("l", tone_, cache));
        EXPECT_EQ(helper.nextReply(),
                  (nlohmann::json{
                      {"id", "l"},
                      {"ok", false},
                      {"error",
                       {{"code", "envelope-failed"},
                        {"message", "The envelope cache file \"" + cache +
                                        "\" has a name longer than its folder allows (255 bytes)."}}}}));
    }
    helper.closeInput();
    EXPECT_TRUE(helper.waitForExit().success());
}

// NTFS counts a name's length in UTF-16 units: its folders state 255 and take a name of 100 CJK
// characters, 300 bytes. The cache takes such a name there, on a disk of the test's own that only
// the helper's mount namespace sees, and nothing else is left on it.
TEST_F(EnvelopeRequestE2eTest, ACacheNameOfMoreBytesThanItsFolderStatesIsWrittenWhereTheFolderTakesIt) {
    const testsupport::NtfsDisk disk;
    if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
    const std::string name = testsupport::cjkName(100) + ".env";
    const std::string cache = (disk.folder() / name).string();
    HelperProcess helper({}, disk.launcher());
    helper.send(envelopeRequest("n", tone_, cache));
    nlohmann::json reply;
    do reply = helper.nextReply();
    while (!reply.is_null() && !reply.contains("ok"));
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    helper.closeInput();
    EXPECT_TRUE(helper.waitForExit().success());

    const testsupport::ProgramRun listed = disk.run({"ls", "-A", disk.folder().string()});
    EXPECT_EQ(listed.out, name + "\n") << listed.err;
    EXPECT_EQ(disk.run({"stat", "-c", "%s", cache}).out, std::to_string(16 + 8 * 300) + "\n");
}

// sshfs of a local folder numbers a new link apart from its source: a new cache reaches its name
// there all the same, whole, with nothing hidden left beside it.
TEST_F(EnvelopeRequestE2eTest, ANewCacheReachesAFolderWhoseLinksAreNumberedApart) {
    const testsupport::FuseFolder share(testsupport::FuseFolder::Kind::sshfs);
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
    HelperProcess helper({}, share.launcher());
    helper.send(envelopeRequest("n", tone_, (share.folder() / "tone.env").string()));
    nlohmann::json reply;
    do reply = helper.nextReply();
    while (!reply.is_null() && !reply.contains("ok"));
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    helper.closeInput();
    EXPECT_TRUE(helper.waitForExit().success());

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(share.source()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"tone.env"});
    EXPECT_EQ(std::filesystem::file_size(share.source() / "tone.env"), 16u + 8 * 300);
}

// The envelope of a movie covers the movie: where its picture outlasts its sound, the windows after
// the sound are silent, as far as the picture goes.
TEST_F(EnvelopeRequestE2eTest, AMovieWhosePictureOutlastsItsSoundIsMeasuredToItsEnd) {
    auto movie = [&](const std::string& name, double sound) {
        return testsupport::runFfmpeg(
            {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=30:duration=3", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(sound), "-c:v", "libx264",
             "-preset", "ultrafast", "-c:a", "aac"},
            dir_.file(name));
    };
    struct Case {
        std::filesystem::path path;
        size_t sounding;  // windows of sound, give or take a coded block's edge
    };
    const Case cases[] = {{movie("short-sound.mp4", 1), 100}, {movie("even.mp4", 3), 300}};
    HelperProcess helper;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        const auto cache = dir_.file(c.path.filename().string() + ".env");
        helper.send(envelopeRequest("env", c.path.string(), cache.string()));
        nlohmann::json reply;
        do reply = helper.nextReply();
        while (!reply.is_null() && !reply.contains("ok"));
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_EQ(reply["result"]["windows"], 300);
        EXPECT_EQ(reply["result"]["durationSeconds"], 3);
        const auto envelope = audio::Envelope::decode(testsupport::readFileBytes(cache));
        ASSERT_TRUE(envelope);
        ASSERT_EQ(envelope->rms.size(), 300u);
        const auto sounding = size_t(std::count_if(envelope->peak.begin(), envelope->peak.end(),
                                                   [](float peak) { return peak > 0.01f; }));
        EXPECT_NEAR(double(sounding), double(c.sounding), 3);
        const auto silence = envelope->rms.begin() + std::ptrdiff_t(std::min<size_t>(c.sounding + 3, 300));
        EXPECT_TRUE(std::all_of(silence, envelope->rms.end(), [](float rms) { return rms == 0; }));
    }
    helper.closeInput();
    EXPECT_TRUE(helper.waitForExit().success());
}

// A copy of the movie whose header ('mvhd') states 0xFFFFFFFF units of its time scale (1000: about
// 50 days) while its sound lasts as long as it did.
std::filesystem::path withFalseLength(const std::filesystem::path& movie, const std::filesystem::path& copy) {
    auto bytes = testsupport::readFileBytes(movie);
    const auto header = testsupport::findBoxPayload(bytes, {"moov", "mvhd"});
    EXPECT_TRUE(header) << movie;
    if (!header) return {};
    EXPECT_EQ(bytes[*header], 0) << "a version 0 header";
    EXPECT_EQ(testsupport::getU32(bytes, *header + 12), 1000u) << "the time scale";
    testsupport::putU32(bytes, *header + 16, 0xFFFFFFFF);
    testsupport::writeFileBytes(copy, bytes);
    return copy;
}

// The replies (not the progress lines) to `count` requests, by id; fewer when the helper stops
// answering for `timeout`.
std::map<std::string, nlohmann::json> replies(HelperProcess& helper, size_t count,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::map<std::string, nlohmann::json> byId;
    while (byId.size() < count) {
        auto reply = helper.nextReply(timeout);
        if (reply.is_null()) break;
        if (!reply.contains("ok")) continue;
        const std::string id = reply["id"];
        byId[id] = std::move(reply);
    }
    return byId;
}

// A movie whose header states a length far beyond its sound: the envelope follows the samples that
// are there, in bounded memory and at once, the probe reports what the header states, and the end
// of input ends the helper. The same movies whole are the yardstick for the memory.
TEST_F(EnvelopeRequestE2eTest, AMovieThatStatesAFalseLengthIsMeasuredByItsSamples) {
    const std::vector<std::string> tone = {"-f", "lavfi", "-i",
                                           "sine=frequency=440:sample_rate=48000:duration=0.75"};
    std::map<std::string, std::filesystem::path> movies;
    auto add = [&](const std::string& name, std::vector<std::string> arguments) {
        movies[name] = testsupport::runFfmpeg(arguments, dir_.file(name));
    };
    add("sound.m4a", [&] {
        auto arguments = tone;
        arguments.insert(arguments.end(), {"-c:a", "aac"});
        return arguments;
    }());
    movies["picture.mp4"] = testsupport::makeClip(dir_.file("picture.mp4"), [] {
        auto options = testsupport::quickClip(64, 48, 0.75);
        options.audio = true;
        return options;
    }());
    add("fragments.mp4", [&] {
        auto arguments = tone;
        arguments.insert(arguments.end(),
                         {"-c:a", "aac", "-movflags", "frag_keyframe+empty_moov+default_base_moof",
                          "-frag_duration", "200000"});
        return arguments;
    }());

    auto measure = [&](bool falseLength) {
        HelperProcess helper;
        const auto started = std::chrono::steady_clock::now();
        for (const auto& [name, whole] : movies) {
            const auto movie = falseLength ? withFalseLength(whole, dir_.file("false-" + name)) : whole;
            helper.send(envelopeRequest(name, movie.string(), dir_.file(name + ".env").string()));
            helper.send(nlohmann::json{
                {"id", "probe-" + name}, {"method", "probe"}, {"params", {{"path", movie.string()}}}}
                            .dump());
        }
        auto answers = replies(helper, 2 * movies.size());
        const auto answered = std::chrono::steady_clock::now() - started;
        const uint64_t peak = helper.peakResidentBytes();
        helper.closeInput();
        EXPECT_TRUE(helper.waitForExit().success()) << "the end of input did not end the helper";
        std::cout << (falseLength ? "false length" : "whole") << ": answered in "
                  << std::chrono::duration<double>(answered).count() << " s, peak resident memory "
                  << (peak >> 20) << " MiB\n";
        return std::pair{answers, peak};
    };
    const auto [whole, wholePeak] = measure(false);
    const auto [damaged, damagedPeak] = measure(true);
    ASSERT_EQ(damaged.size(), 2 * movies.size());
    ASSERT_EQ(whole.size(), 2 * movies.size());
    for (const auto& [name, movie] : movies) {
        SCOPED_TRACE(name);
        const auto& reply = damaged.at(name);
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        // 0.75 s of sound, give or take the coded blocks' edges.
        EXPECT_NEAR(reply["result"]["windows"].get<double>(), 75, 3);
        EXPECT_EQ(reply["result"]["windows"], whole.at(name)["result"]["windows"]);
        EXPECT_EQ(std::filesystem::file_size(dir_.file(name + ".env")),
                  16u + 8 * reply["result"]["windows"].get<uint64_t>());
        const auto& probed = damaged.at("probe-" + name);
        ASSERT_EQ(probed["ok"], true) << probed.dump();
        // The probe reports the length the container states, as it reports any other.
        EXPECT_EQ(probed["result"]["durationTicks"], int64_t(0xFFFFFFFF) * 1000);
    }
    EXPECT_LT(damagedPeak, wholePeak + (uint64_t(128) << 20))
        << "the false length took " << ((damagedPeak - wholePeak) >> 20) << " MiB more";
}

// A fragmented movie whose fragments state false times: every sample lasting 2^32-1 units of its time
// scale, or every fragment starting 49 days late. No header states a length, so its envelope is sized
// by the samples that are there, each counted for at most 10 s: each is answered at once in about the
// memory of the whole movie's, with minutes at most where the file states weeks, and the end of input
// ends the helper.
TEST_F(EnvelopeRequestE2eTest, FragmentsThatStateFalseTimesAreMeasuredInBoundedMemory) {
    const auto whole =
        testsupport::runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30:duration=2", "-f",
                                "lavfi", "-i", "sine=frequency=440:duration=2", "-c:v", "libx264", "-c:a",
                                "aac", "-movflags", "+frag_keyframe+empty_moov"},
                               dir_.file("whole.mp4"));
    auto patched = [&](const std::string& name, auto patch) {
        auto bytes = testsupport::readFileBytes(whole);
        patch(bytes);
        testsupport::writeFileBytes(dir_.file(name), bytes);
        return dir_.file(name);
    };
    const std::map<std::string, std::filesystem::path> movies = {
        {"durations",
         patched("durations.mp4",
                 [](auto& bytes) { testsupport::setFragmentSampleDurations(bytes, 0xFFFFFFFF); })},
        {"late", patched("late.mp4", [](auto& bytes) { testsupport::delayFragments(bytes, 49 * 86400); })},
    };
    auto measure = [&](const std::map<std::string, std::filesystem::path>& files) {
        HelperProcess helper;
        for (const auto& [name, movie] : files)
            helper.send(envelopeRequest(name, movie.string(), dir_.file(name + ".env").string()));
        auto answers = replies(helper, files.size());
        const uint64_t peak = helper.peakResidentBytes();
        helper.closeInput();
        EXPECT_TRUE(helper.waitForExit().success()) << "the end of input did not end the helper";
        return std::pair{answers, peak};
    };
    const auto [yardstick, wholePeak] = measure({{"whole", whole}});
    ASSERT_EQ(yardstick.at("whole")["ok"], true) << yardstick.at("whole").dump();
    const auto [answers, peak] = measure(movies);
    ASSERT_EQ(answers.size(), movies.size());
    for (const auto& [name, reply] : answers) {
        SCOPED_TRACE(name);
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        // 60 pictures and 88 blocks of sound of 10 s each at most.
        EXPECT_LE(reply["result"]["durationSeconds"].get<double>(), 900);
        EXPECT_EQ(std::filesystem::file_size(dir_.file(name + ".env")),
                  16u + 8 * reply["result"]["windows"].get<uint64_t>());
    }
    EXPECT_LT(peak, wholePeak + (uint64_t(128) << 20))
        << "the false times took " << ((peak - wholePeak) >> 20) << " MiB more";
}

// A 10 s movie whose edit lists show its first moment a million times over, a thousandth of a second
// each, on both its tracks: the envelope spans the 10 s its headers state and follows the edits it
// measures, not all of them, so it is answered in a bounded multiple of the memory the edit list
// itself takes. One whose edits of 1 and 2^63-1 units in turn overflow any length is refused as the
// probe refuses it.
TEST_F(EnvelopeRequestE2eTest, ManyEditsAreMeasuredInBoundedMemory) {
    // With B-frames, whose reordering libavformat's expansion of an edit list repeats for every edit.
    testsupport::ClipOptions options;
    options.seconds = 10;
    options.audio = true;
    options.videoOptions = {"-bf", "3", "-use_editlist", "1"};
    const auto plain = testsupport::makeClip(dir_.file("plain.mp4"), options);
    auto edited = [&](const std::string& name, const std::vector<testsupport::WideEditEntry>& edits) {
        auto bytes = testsupport::readFileBytes(plain);
        for (size_t track : {0, 1}) testsupport::replaceWideEditList(bytes, track, edits);
        testsupport::writeFileBytes(dir_.file(name), bytes);
        return dir_.file(name);
    };
    const auto many = edited("many.mp4", std::vector<testsupport::WideEditEntry>(1000000, {1, 0, 1}));
    std::vector<testsupport::WideEditEntry> overflowing;
    for (int i = 0; i < 100000; ++i) overflowing.push_back({i % 2 ? uint64_t(INT64_MAX) : 1, 0, 1});
    const auto overflow = edited("overflow.mp4", overflowing);

    // The probe after the envelope's answer, so that the peak is the larger of theirs. Reading a
    // million edits takes seconds under the sanitizers, more on a busy machine.
    auto measure = [&](const std::filesystem::path& movie) {
        HelperProcess helper;
        helper.send(envelopeRequest("env", movie.string(), dir_.file("env.env").string()));
        auto answers = replies(helper, 1, std::chrono::minutes(3));
        helper.send(
            nlohmann::json{{"id", "probe"}, {"method", "probe"}, {"params", {{"path", movie.string()}}}}
                .dump());
        answers.merge(replies(helper, 1, std::chrono::minutes(3)));
        const uint64_t peak = helper.peakResidentBytes();
        helper.closeInput();
        EXPECT_TRUE(helper.waitForExit().success()) << "the end of input did not end the helper";
        return std::pair{answers, peak};
    };
    const auto [yardstick, plainPeak] = measure(plain);
    ASSERT_EQ(yardstick.at("env")["ok"], true) << yardstick.at("env").dump();
    const auto [answers, peak] = measure(many);
    ASSERT_EQ(answers.size(), 2u);
    const auto& reply = answers.at("env");
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["result"]["windows"], 1000);
    EXPECT_EQ(reply["result"]["durationSeconds"], 10);
    EXPECT_EQ(answers.at("probe")["ok"], true) << answers.at("probe").dump();
    std::cout << "a million edits: peak resident memory " << (peak >> 20) << " MiB, the plain movie's "
              << (plainPeak >> 20) << " MiB\n";
    EXPECT_LT(peak, plainPeak + (uint64_t(512) << 20))
        << "the edits took " << ((peak - plainPeak) >> 20) << " MiB more";

    const auto [refused, refusedPeak] = measure(overflow);
    ASSERT_EQ(refused.size(), 2u);
    ASSERT_EQ(refused.at("probe")["ok"], false);
    EXPECT_EQ(
        refused.at("env"),
        (nlohmann::json{{"id", "env"},
                        {"ok", false},
                        {"error",
                         {{"code", "envelope-failed"},
                          {"message", "The file could not be opened. " +
                                          refused.at("probe")["error"]["message"].get<std::string>()}}}}));
}

// A cancel reaches a request on a movie of a false length as any other, and the end of input with
// such a request running ends the helper once it has answered.
TEST_F(EnvelopeRequestE2eTest, AFalseLengthNeitherOutlivesACancelNorTheEndOfInput) {
    const auto sound =
        withFalseLength(testsupport::makeTone(dir_.file("sound.m4a"), 0.75), dir_.file("false.m4a"));
    HelperProcess helper;
    helper.send(envelopeRequest("x", sound.string(), dir_.file("x.env").string()));
    helper.send(R"({"id":"c","method":"cancel","params":{"jobId":"x"}})");
    helper.send(envelopeRequest("y", sound.string(), dir_.file("y.env").string()));
    helper.closeInput();
    auto answers = replies(helper, 3);
    ASSERT_EQ(answers.size(), 3u);
    // Cancelled, or done before the cancel came: either way answered.
    EXPECT_TRUE(answers["x"]["ok"] == true || answers["x"]["error"]["message"] == "Cancelled.")
        << answers["x"].dump();
    EXPECT_EQ(answers["y"]["ok"], true);
    EXPECT_TRUE(helper.waitForExit().success());
}

// The Nth thread the helper starts refused, for every N up to 10 (start-up, the reader, the
// dispatcher, a request's thread, the envelope's own): the helper either says in one line that it
// could not start and exits 71, or answers every request once (those that get no thread for want of
// memory) and ends, never by a signal. (It once ended by SIGABRT at start-up.)
TEST_F(EnvelopeRequestE2eTest, ARefusedThreadLeavesNoRequestUnansweredAndTheHelperNeverEndsBySignal) {
    for (int number = 1; number <= 10; ++number) {
        SCOPED_TRACE("thread " + std::to_string(number) + " refused");
        HelperProcess helper(testsupport::withoutThreadNumber(number));
        helper.send(nlohmann::json{{"id", "p"}, {"method", "probe"}, {"params", {{"path", tone_}}}}.dump());
        helper.send(envelopeRequest("e", tone_, dir_.file("e.env").string()));
        helper.send(R"({"id":"q","method":"shutdown"})");
        std::map<std::string, nlohmann::json> answers;
        while (const auto line = helper.nextLine(20s)) {
            const auto reply = nlohmann::json::parse(*line);
            if (reply.contains("progress")) continue;
            const std::string id = reply["id"];
            EXPECT_FALSE(answers.count(id)) << *line;
            answers[id] = reply;
        }
        const auto status = helper.waitForExit(20s);
        EXPECT_EQ(status.signal, 0);
        if (answers.empty()) {
            EXPECT_EQ(status.code, 71);
            const auto lines = helper.errorLines();
            EXPECT_FALSE(lines.empty());
            if (!lines.empty()) {
                EXPECT_EQ(lines.back().rfind("[kiv-media] could not start: ", 0), 0u) << lines.back();
            }
            continue;
        }
        EXPECT_TRUE(status.success());
        EXPECT_EQ(answers.size(), 3u);
        for (const char* id : {"p", "e"}) {
            if (!answers.count(id) || answers[id]["ok"] == true) continue;
            EXPECT_EQ(answers[id]["error"]["message"], "There is not enough memory for this request.")
                << answers[id].dump();
        }
        EXPECT_EQ(answers["q"]["ok"], true);
    }
}

}  // namespace
}  // namespace kiv::media_helper::e2e
