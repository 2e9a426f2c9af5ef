// The listening session's host-clock copy, written from scripted 48 kHz stereo buffers on a session
// clock that runs 1000 s behind the host clock, and read back with ffprobe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/foundation/process.hpp"
#include "kiv/media/aac_file_writer.hpp"
#include "kiv/recorder/audio/microphone_copy_slot.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder {
namespace {

namespace fs = std::filesystem;
using foundation::MediaTime;
using media::AudioSampleBuffer;

// Scripted buffers are run through a MicrophoneCopySlot from start() to finish(), and the
// resulting copy, its length and the log lines are checked. SlotFixture appends on a serial queue
// as the session would, so a test that looks at files or callbacks midway has to call drain()
// first. finish() is called without draining, so the tests expect it to take in the buffers
// already queued. Times are given in samples of the session clock, and the fixture's clock turns
// them into host time.
constexpr int kSlotRate = 48000;
constexpr int64_t kSlotFrames = 1024;

// A slot on a queue of its own, fed buffers as the listening session would.
struct SlotFixture {
    SlotFixture()
        : log(std::make_shared<foundation::MemoryLogSink>()), slot(MicrophoneCopySlot::make(queue, log)) {}

    // One 1024-frame tone buffer starting at `start` samples (1/48000 s) of the session clock.
    void send(int64_t start) {
        std::vector<float> samples(size_t(kSlotFrames) * 2);
        for (int64_t i = 0; i < kSlotFrames; ++i) {
            // The phase follows from the absolute sample number, so buffers sent back to back join
            // without a click.
            const float value = float(0.3 * std::sin(2 * M_PI * 440.0 * double(start + i) / kSlotRate));
            samples[size_t(i) * 2] = value;
            samples[size_t(i) * 2 + 1] = value;
        }
        const AudioSampleBuffer buffer = AudioSampleBuffer::fromFloats(
            samples, 2, kSlotRate, MediaTime::make(start, kSlotRate), media::SampleClock::host);
        // Buffer and clock are copied into the work when it is queued, so changing `clock` affects
        // later sends and not waiting ones. The work also uses the fixture itself, which must
        // still exist when it runs.
        queue.async([this, buffer, clock = clock] { slot->append(buffer, [clock] { return clock; }); });
    }
    // `count` buffers back to back from `start` samples on; returns where the next would start.
    int64_t sendRun(int64_t start, int count) {
        for (int i = 0; i < count; ++i) send(start + i * kSlotFrames);
        return start + count * kSlotFrames;
    }
    void drain() {
        // The queue is serial, so an empty block returns once the work queued before it is done.
        queue.sync([] {});
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& record : log->records()) {
            // Reading the lines also checks the category of every record, in whichever test asks
            // for them.
            EXPECT_EQ(record.category, "microphone");
            out.push_back(record.message);
        }
        return out;
    }

    // Members are built in the order of declaration, and the slot is made from the queue and the
    // log, so both have to stand before it.
    foundation::SerialQueue queue{"works.kiv.video.recorder.mic-level.buffers"};
    // The offset of -1000 puts session time 20 s at 1020 s on the host clock.
    std::shared_ptr<const capture::CaptureClock> clock = capture::CaptureClock::stream(-1000);
    std::shared_ptr<foundation::MemoryLogSink> log;
    std::unique_ptr<MicrophoneCopySlot> slot;
};

double probedDuration(const fs::path& path) {
    auto run = foundation::runProcess({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                       "default=nw=1:nk=1", path.string()});
    // The exit status is checked as well, since std::stod throws on output that holds no number.
    if (!run.ok() || !run->status.success()) return -1;
    return std::stod(std::string(run->standardOutput.begin(), run->standardOutput.end()));
}

TEST(MicrophoneCopySlot, FirstWrittenBufferPlacesTheCopyOnTheHostClock) {
    testsupport::TempDir dir;
    SlotFixture fixture;
    fixture.slot->start(dir.path() / "screen-1.capture-microphone.m4a");
    // The run starts at 20 s, and 47 buffers of 1024 samples are 48128 samples, or about 1.003 s.
    fixture.sendRun(20 * kSlotRate, 47);

    const auto copy = fixture.slot->finish();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->url, dir.path() / "screen-1.capture-microphone.m4a");
    EXPECT_NEAR(copy->hostStart, 1020.0, 1e-6);
    EXPECT_FALSE(copy->endedEarly);
    EXPECT_NEAR(probedDuration(copy->url), 1.0, 0.05);
    EXPECT_EQ(fixture.lines(),
              std::vector<std::string>{"Capture microphone copy written from host 1020.000 s"});
    EXPECT_FALSE(fixture.slot->finish()) << "the slot is empty after finishing";
}

TEST(MicrophoneCopySlot, ClockJumpsBeyondTwoTenthsOfASecondEndTheCopy) {
    struct Case {
        int64_t offset;  // samples between the expected start and the late buffer's
        std::optional<std::string> line;
    };
    // An offset divided by 48000 gives the jump in seconds: 12000 is 0.250 and -14400 is -0.300.
    // At 9600 the jump equals the limit in either direction, and the copy still goes on.
    const std::vector<Case> cases = {
        {0, std::nullopt},
        {12000, "Capture microphone copy ends here: its clock jumped 0.250 s"},
        {-14400, "Capture microphone copy ends here: its clock jumped -0.300 s"},
        {9600, std::nullopt},  // exactly 0.2 s
        {-9600, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        testsupport::TempDir dir;
        SlotFixture fixture;
        fixture.slot->start(dir.path() / "copy.m4a");
        // The first run ends at sample 984576, which is where the slot expects the next buffer to
        // start.
        const int64_t next = fixture.sendRun(20 * kSlotRate, 24);
        fixture.sendRun(next + c.offset, 24);

        const auto copy = fixture.slot->finish();
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->endedEarly, c.line.has_value());
        std::vector<std::string> expected;
        if (c.line) expected.push_back(*c.line);
        // This line comes last because it is logged by finish(), while the jump is logged when the
        // late buffer is appended.
        expected.push_back(c.line ? "Capture microphone copy written from host 1020.000 s, ending early"
                                  : "Capture microphone copy written from host 1020.000 s");
        EXPECT_EQ(fixture.lines(), expected);
        // An ended copy keeps only the 24 buffers before the jump (0.512 s); one that goes on
        // holds both runs, overlapping by at most 0.2 s.
        const double seconds = probedDuration(copy->url);
        if (c.line)
            EXPECT_LT(seconds, 0.6);
        else
            EXPECT_GT(seconds, 0.8);
    }
}

TEST(MicrophoneCopySlot, ReopenedSessionEndsOnlyABegunCopy) {
    testsupport::TempDir dir;
    {
        SlotFixture fixture;
        fixture.slot->start(dir.path() / "before.m4a");
        // No buffer has been written yet, so there is nothing to cut off and the copy that follows
        // is whole.
        fixture.slot->sessionRestarting();
        fixture.sendRun(20 * kSlotRate, 24);
        const auto copy = fixture.slot->finish();
        ASSERT_TRUE(copy);
        EXPECT_FALSE(copy->endedEarly);
    }
    {
        SlotFixture fixture;
        fixture.slot->start(dir.path() / "after.m4a");
        const int64_t next = fixture.sendRun(20 * kSlotRate, 24);
        fixture.slot->sessionRestarting();
        // The second run continues exactly where the first stopped, so no clock jump can end the
        // copy; the restart alone keeps these buffers out.
        fixture.sendRun(next, 24);
        const auto copy = fixture.slot->finish();
        ASSERT_TRUE(copy);
        EXPECT_TRUE(copy->endedEarly);
        EXPECT_LT(probedDuration(copy->url), 0.6);
        EXPECT_EQ(fixture.lines(),
                  (std::vector<std::string>{
                      "Capture microphone copy ends here: the listening session was opened afresh",
                      "Capture microphone copy written from host 1020.000 s, ending early"}));
    }
}

TEST(MicrophoneCopySlot, CopiesThatCannotBeMadeFinishAsNone) {
    testsupport::TempDir dir;
    {
        SCOPED_TRACE("empty slot");
        SlotFixture fixture;
        EXPECT_FALSE(fixture.slot->finish());
        EXPECT_TRUE(fixture.lines().empty());
    }
    {
        SCOPED_TRACE("no clock");
        SlotFixture fixture;
        // The clock is cleared before the first send, so every buffer of this case arrives without
        // one.
        fixture.clock = nullptr;
        fixture.slot->start(dir.path() / "unclocked.m4a");
        fixture.sendRun(0, 10);
        EXPECT_FALSE(fixture.slot->finish());
        // Without a placed buffer not even an empty file may be left behind.
        EXPECT_FALSE(fs::exists(dir.path() / "unclocked.m4a"));
        ASSERT_EQ(fixture.log->records().size(), 1u);
        EXPECT_EQ(fixture.log->records()[0].level, foundation::LogLevel::error);
        EXPECT_EQ(
            fixture.lines()[0],
            "Capture microphone copy has nothing in it: no buffer came that could be put on the host clock");
    }
    {
        SCOPED_TRACE("failing writer");
        SlotFixture fixture;
        // The parent folder is never created, so the writer cannot make its file. Unlike the case
        // above, the buffers do have a clock, and the log line names the other reason.
        const fs::path url = dir.path() / "missing-folder" / "copy.m4a";
        fixture.slot->start(url);
        fixture.sendRun(0, 10);
        EXPECT_FALSE(fixture.slot->finish());
        EXPECT_FALSE(fs::exists(url));
        EXPECT_EQ(fixture.lines(), std::vector<std::string>{
                                       "Capture microphone copy has nothing in it: it could not be written"});
    }
}

TEST(MicrophoneCopySlot, ACopyThatCannotBeWrittenIsReportedOnceWhileItIsWritten) {
    testsupport::TempDir dir;
    SlotFixture fixture;
    std::vector<std::pair<fs::path, std::string>> failures;
    // The callback runs on the slot's queue. The test reads `failures` after a drain or a finish,
    // so the list needs no lock.
    fixture.slot->onWriteFailure([&](const fs::path& copy, const std::string& failure) {
        EXPECT_TRUE(fixture.queue.isCurrent());
        failures.emplace_back(copy, failure);
    });
    const fs::path url = dir.path() / "screen-0.capture-microphone.m4a";
    fixture.slot->start(url);
    int64_t next = fixture.sendRun(0, 10);
    fixture.drain();
    EXPECT_TRUE(failures.empty());
    {
        // The fault lasts as long as this object, and appends run later on the queue. Draining
        // inside the block makes sure that these ten buffers meet it.
        const media::ScopedAacFileWriterFaults refuse({.refuseAppend = true});
        next = fixture.sendRun(next, 10);
        fixture.drain();
    }
    // The writer would accept sound again by now, but a failed copy stays failed: there is no
    // second report, and finish() gives nothing.
    next = fixture.sendRun(next, 10);
    fixture.drain();
    EXPECT_EQ(
        failures,
        (std::vector<std::pair<fs::path, std::string>>{{url, "The AAC file writer refused the sound."}}));
    EXPECT_FALSE(fixture.slot->finish());
    EXPECT_EQ(failures.size(), 1u);
}

TEST(MicrophoneCopySlot, ANewCopyOrADiscardDeletesTheCopyInProgress) {
    testsupport::TempDir dir;
    SlotFixture fixture;
    fixture.slot->start(dir.path() / "first.m4a");
    int64_t next = fixture.sendRun(0, 10);
    // The file is made by work on the queue, so looking for it before the drain could come too
    // early.
    fixture.drain();
    ASSERT_TRUE(fs::exists(dir.path() / "first.m4a"));
    // Starting again without finish() drops the first copy, and its file must go with it.
    fixture.slot->start(dir.path() / "second.m4a");
    next = fixture.sendRun(next, 10);
    fixture.drain();
    EXPECT_FALSE(fs::exists(dir.path() / "first.m4a"));
    ASSERT_TRUE(fs::exists(dir.path() / "second.m4a"));

    // The file is checked right after this call with no drain, so discard() must have deleted it
    // by the time it returns.
    fixture.slot->discard();
    EXPECT_FALSE(fs::exists(dir.path() / "second.m4a"));
    EXPECT_FALSE(fixture.slot->finish());
    // Dropped copies are not failures, so neither the restart nor the discard writes to the log.
    EXPECT_TRUE(fixture.lines().empty());
}

}  // namespace
}  // namespace kiv::recorder
