// The AAC file writer: exact length and position of what was written, the timeline of the stamps,
// conversions from any PCM layout, and the failures that leave nothing behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "kiv/foundation/process.hpp"
#include "kiv/media/aac_file_writer.hpp"
#include "kiv/media/audio_mix_reader.hpp"
#include "kiv/testsupport/audio_fixtures.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::media {
namespace {

namespace fs = std::filesystem;
using foundation::MediaTime;
using testsupport::TempDir;
using namespace audiofixtures;

// ASSERT macros cannot be used in a function that returns a value, so a failure is recorded here
// and null returned. Each caller has to check the pointer before using it.
std::unique_ptr<AacFileWriter> createOrFail(const fs::path& file, const AacFileSettings& settings = {}) {
    auto created = AacFileWriter::create(file, settings);
    if (!created) {
        ADD_FAILURE() << created.error().message;
        return nullptr;
    }
    return std::move(created).value();
}

// Appends `samples` (interleaved) in buffers of `block` frames, the first stamped at `start` seconds.
void appendStretch(AacFileWriter& writer, const std::vector<float>& samples, int channels, double start,
                   int64_t block = 1000) {
    const int64_t frames = int64_t(samples.size()) / channels;
    // The last buffer takes what is left: 2500 frames in blocks of 1000 go out as 1000, 1000 and
    // 500.
    for (int64_t at = 0; at < frames; at += block) {
        const int64_t count = std::min(block, frames - at);
        // The start is rounded to a frame once and whole frames are added to it, so the stamps of
        // one stretch follow each other without gaps: 1.2 s starts at frame 57600 and the second
        // block of 1000 at 58600.
        const auto buffer = AudioSampleBuffer::fromFloats(
            std::span(samples).subspan(size_t(at * channels), size_t(count * channels)), uint32_t(channels),
            48000, MediaTime::make(std::llround(start * 48000) + at, 48000));
        ASSERT_TRUE(writer.append(buffer));
    }
}

// The first channel of the whole file as the mixed reader gives it.
std::vector<float> readBack(const fs::path& file) {
    AudioMixOptions options;
    options.channels = 1;
    auto reader = AudioMixReader::open(file, options);
    // Opening can succeed and still hold no reader, which is reported as a file without a track.
    if (!reader || !*reader) {
        ADD_FAILURE() << (reader ? "no track" : reader.error().message);
        return {};
    }
    auto block = (*reader)->readAll();
    if (!block) {
        ADD_FAILURE() << block.error().message;
        return {};
    }
    // The tests use positions in the result as frames of the file's timeline, which holds only
    // when the block starts at zero.
    EXPECT_EQ(block->start, MediaTime::zero());
    return block->samples;
}

// Both ends are clamped to the vector, so a file that came out too short gives a short or empty
// slice and a failed expectation instead of a read past the end.
std::vector<float> slice(const std::vector<float>& samples, size_t from, size_t count) {
    from = std::min(from, samples.size());
    return {samples.begin() + std::ptrdiff_t(from),
            samples.begin() + std::ptrdiff_t(std::min(samples.size(), from + count))};
}

// An empty input gives 0, the same as silence. A test that expects silence therefore has to check
// the length as well.
double rms(const std::vector<float>& samples) {
    double sum = 0;
    for (const float s : samples) sum += double(s) * s;
    return samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
}

TEST(AacFileWriter, WritesExactlyTheFramesAppendedFromTimeZero) {
    TempDir dir;
    const fs::path file = dir.file("take.m4a");
    auto writer = createOrFail(file);
    ASSERT_TRUE(writer);
    EXPECT_TRUE(writer->isReadyForMoreMediaData());
    const std::vector<float> written = clickTone(2.0, 2);
    // Stamped on the host clock, far from zero: the first sample becomes the file's zero.
    const int64_t frames = 96000;
    for (int64_t at = 0; at < frames; at += 1000) {
        const int64_t count = std::min<int64_t>(1000, frames - at);
        ASSERT_TRUE(writer->append(
            AudioSampleBuffer::fromFloats(std::span(written).subspan(size_t(at * 2), size_t(count * 2)), 2,
                                          48000, MediaTime::make(123456789 + at, 48000), SampleClock::host)));
    }
    EXPECT_EQ(writer->finish(), AacFileWriter::Status::completed);
    EXPECT_FALSE(writer->error().has_value());

    const std::vector<float> read = readBack(file);
    // AAC codes units of 1024 frames, and 96000 frames are 93.75 of them. The exact count comes
    // back only if the padding of the last unit and the coder's priming are left out on reading.
    EXPECT_EQ(read.size(), 96000u);
    // A lag of 0 shows that the coder's delay has not shifted the sound; the length alone would
    // not tell.
    EXPECT_EQ(bestLag(clickTone(2.0), read, 2100), 0);
    // The ffmpeg program plays it, as long as it was written.
    auto probe = foundation::runProcess({"ffprobe", "-v", "error", "-show_entries",
                                         "stream=codec_name,duration", "-of", "csv=p=0", file.string()});
    ASSERT_TRUE(probe.ok() && probe->status.success());
    EXPECT_EQ(probe->standardOutput, "aac,2.000000\n");
}

TEST(AacFileWriter, KeepsTheTimelineOfTheStamps) {
    TempDir dir;
    const std::vector<float> part = clickTone(1.0);
    {
        SCOPED_TRACE("0.2 s of buffers lost");
        const fs::path file = dir.file("gap.m4a");
        auto writer = createOrFail(file, {48000, 1, 96000});
        ASSERT_TRUE(writer);
        appendStretch(*writer, part, 1, 0.0);
        appendStretch(*writer, part, 1, 1.2);
        ASSERT_EQ(writer->finish(), AacFileWriter::Status::completed);
        const std::vector<float> read = readBack(file);
        // The second stretch starts at 1.2 s, frame 57600, and adds 48000 frames: 105600. Had the
        // writer joined the stretches without the gap, there would be 96000.
        EXPECT_EQ(read.size(), 105600u);
        EXPECT_EQ(bestLag(part, slice(read, 57600, 48000), 2100), 0);
        // The gap covers frames 48000 to 57600. The window from 50400 to 55200 stays 2400 frames
        // away from both edges, where lossy coding can spread some of the neighbouring sound.
        EXPECT_LT(rms(slice(read, 50400, 4800)), 0.01);  // silence in the gap
    }
    {
        SCOPED_TRACE("a buffer overlapping what was written");
        const fs::path file = dir.file("overlap.m4a");
        auto writer = createOrFail(file, {48000, 1, 96000});
        ASSERT_TRUE(writer);
        appendStretch(*writer, part, 1, 0.0);
        // The first 0.5 s of the second copy overlap and are dropped; its click at 0.7 s plays at 1.2 s.
        appendStretch(*writer, part, 1, 0.5, 48000);
        ASSERT_EQ(writer->finish(), AacFileWriter::Status::completed);
        const std::vector<float> read = readBack(file);
        // The second copy covers frames 24000 to 72000, of which the first 24000 are already
        // written. It comes as a single buffer, so the overlap has to be cut inside a buffer and
        // cannot be met by skipping whole ones.
        EXPECT_EQ(read.size(), 72000u);
        EXPECT_EQ(bestLag(slice(part, 24000, 24000), slice(read, 48000, 24000), 2100), 0);
    }
}

// A file written in fragments holds the same samples at the same times as one written whole, so
// whatever reads the file sample by sample (alignment, repairs, joins) cannot tell them apart.
TEST(AacFileWriter, AFileWrittenInFragmentsReadsBackLikeAWholeOne) {
    TempDir dir;
    const std::vector<float> part = clickTone(1.5, 2);
    struct Case {
        std::string name;
        // Channels of the file. The sound handed over stays stereo in each case, so the mono case
        // also mixes down.
        int channels;
        double fragmentSeconds;
    };
    const std::vector<Case> cases{{"stereo, one-second fragments", 2, 1.0},
                                  {"mono, one-second fragments", 1, 1.0},
                                  {"stereo, fragments of a fifth of a second", 2, 0.2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<float>> reads;
        std::vector<std::vector<float>> played;  // as the ffmpeg program decodes it
        std::vector<std::string> durations;
        // Zero writes the file whole. It comes first, so index 0 of the vectors above is the whole
        // file and index 1 the fragmented one.
        for (const double fragments : {0.0, c.fragmentSeconds}) {
            const fs::path file = dir.file(fragments > 0 ? "fragmented.m4a" : "whole.m4a");
            fs::remove(file);  // the writer makes a new file, never empties one
            auto writer = createOrFail(file, {48000, c.channels, 128000, fragments});
            ASSERT_TRUE(writer);
            // A gap of 0.3 s between two stretches: the silence is placed the same way in both.
            appendStretch(*writer, part, 2, 10.0, 960);
            appendStretch(*writer, part, 2, 11.8, 480);
            ASSERT_EQ(writer->finish(), AacFileWriter::Status::completed)
                << writer->error().value_or(foundation::Error{}).message;
            reads.push_back(readBack(file));
            played.push_back(decodeSoundToMono(file));
            auto probe = foundation::runProcess({"ffprobe", "-v", "error", "-show_entries", "stream=duration",
                                                 "-of", "csv=p=0", file.string()});
            ASSERT_TRUE(probe.ok() && probe->status.success());
            durations.push_back(probe->standardOutput);
        }
        EXPECT_EQ(durations[1], durations[0]);
        // Stops the test on unequal lengths, since the loop below indexes both reads by the length
        // of the first.
        ASSERT_EQ(reads[1].size(), reads[0].size());
        // The sound lasts 1.5 s, a gap of 0.3 s and 1.5 s again: 158400 frames. The 10 s before
        // the first stamp do not count, because the first sample becomes the file's zero.
        EXPECT_EQ(reads[1].size(), size_t(48000 * 3.3));
        EXPECT_EQ(bestLag(reads[0], reads[1], 2100), 0);
        double largest = 0;
        for (size_t i = 0; i < reads[0].size(); ++i)
            largest = std::max(largest, double(std::abs(reads[1][i] - reads[0][i])));
        EXPECT_LT(largest, 1e-6) << "the samples differ";
        // Exact equality, with no tolerance: one decoder given the same coded units with the same
        // trimming has to produce the same values.
        EXPECT_EQ(played[1], played[0]);
    }
}

// What a file in fragments holds before it is complete (a killed process, a full disk) plays up to
// its last whole fragment, with the same samples at the same times as the complete file.
TEST(AacFileWriter, AFileCutOffWhileWrittenInFragmentsPlaysItsWholeFragments) {
    TempDir dir;
    const std::vector<float> part = clickTone(3.5, 2);
    const fs::path whole = dir.file("whole.m4a");
    {
        auto writer = createOrFail(whole, {48000, 2, 128000});
        ASSERT_TRUE(writer);
        appendStretch(*writer, part, 2, 4.0);
        ASSERT_EQ(writer->finish(), AacFileWriter::Status::completed);
    }
    const std::vector<float> complete = readBack(whole);
    const fs::path growing = dir.file("growing.m4a");
    const fs::path cut = dir.file("cut.m4a");
    auto writer = createOrFail(growing, {48000, 2, 128000, 1.0});
    ASSERT_TRUE(writer);
    // The writer is not finished here. Of the 3.5 s appended, three whole one-second fragments can
    // reach the file, while the last half second stays short of a fragment.
    appendStretch(*writer, part, 2, 4.0);
    // The writer encodes on its own thread; its first three fragments reach the file in time.
    std::optional<double> played;
    // Polls up to 600 times with 50 ms between, so at least 30 s pass before the test gives up.
    // The bound of 2.9 s lies just under the length of three fragments.
    for (int i = 0; i < 600 && !(played && *played >= 2.9); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Probing a copy gives a file that no longer changes, as a killed process would leave it.
        // The copy may end inside a fragment that is still being written.
        fs::copy_file(growing, cut, fs::copy_options::overwrite_existing);
        auto probe = foundation::runProcess(
            {"ffprobe", "-v", "error", "-show_entries", "stream=duration", "-of", "csv=p=0", cut.string()});
        // An early copy may not play yet. That is no failure: `played` keeps its earlier value and
        // the next round tries again.
        if (probe.ok() && probe->status.success() && !probe->standardOutput.empty())
            played = std::atof(probe->standardOutput.c_str());
    }
    ASSERT_TRUE(played.has_value()) << "the file in fragments never played";
    EXPECT_GE(*played, 2.9);
    // Cancelling removes the growing file, while the last copy stays for the comparison below.
    writer->cancel();
    EXPECT_FALSE(fs::exists(growing));

    const std::vector<float> read = readBack(cut);
    ASSERT_GE(read.size(), 2 * 48000u);
    // The loop below indexes the complete file by the length of the cut one, so the cut one must
    // not be longer.
    ASSERT_LE(read.size(), complete.size());
    double largest = 0;
    for (size_t i = 0; i < read.size(); ++i)
        largest = std::max(largest, double(std::abs(read[i] - complete[i])));
    EXPECT_LT(largest, 1e-6) << "the samples differ";
}

// Interleaved or planar buffers of other layouts, made by hand.
AudioSampleBuffer integerBuffer(const std::vector<float>& interleaved, uint32_t channels, double rate,
                                uint32_t bits, bool bigEndian, bool planar) {
    AudioSampleBuffer buffer;
    buffer.format = AudioStreamDescription::signedInteger(rate, channels, bits, !planar);
    buffer.format.isBigEndian = bigEndian;
    buffer.frameCount = int64_t(interleaved.size() / channels);
    const uint32_t bytes = bits / 8;
    // Planar sound gets one plane per channel, interleaved sound a single plane for all channels.
    // One second of 24-bit planar stereo at 48000 Hz makes two planes of 144000 bytes.
    buffer.planes.assign(planar ? channels : 1,
                         std::vector<std::byte>(size_t(buffer.frameCount) * bytes * (planar ? 1 : channels)));
    for (size_t i = 0; i < interleaved.size(); ++i) {
        const size_t frame = i / channels;
        const size_t c = i % channels;
        // Scales by half the integer range: 0.4 in 16 bits is 0.4 * 32768, rounded to 13107. The
        // input has to stay below 1.0, which would give 32768, one more than 16 signed bits hold.
        const auto value = int64_t(std::lround(double(interleaved[i]) * double(int64_t{1} << (bits - 1))));
        std::byte* at =
            planar ? buffer.planes[c].data() + frame * bytes : buffer.planes[0].data() + i * bytes;
        // Takes the bytes from the lowest up and mirrors their place for big-endian. The 16-bit
        // value -2 has the bytes FE and FF: FE goes to at[0] in little-endian and to at[1] in
        // big-endian. Shifting the unsigned form keeps the two's complement bits of negative
        // values.
        for (uint32_t b = 0; b < bytes; ++b) {
            const auto byte = std::byte(uint8_t(uint64_t(value) >> (8 * b)));
            at[bigEndian ? bytes - 1 - b : b] = byte;
        }
    }
    buffer.presentationTime = MediaTime::zero();
    buffer.duration = MediaTime::make(buffer.frameCount, int32_t(rate));
    return buffer;
}

TEST(AacFileWriter, IsNotReadyOnlyWhileMoreThanTwoSecondsWait) {
    TempDir dir;
    auto writer = createOrFail(dir.file("queue.m4a"));
    ASSERT_TRUE(writer);
    // Four seconds queued at once take the encoder far longer than the copying takes.
    appendStretch(*writer, clickTone(4.0, 2), 2, 0.0, 4800);
    EXPECT_FALSE(writer->isReadyForMoreMediaData());
    // Waits up to about 10 s for the encoder to work off the queue; the loop ends as soon as the
    // writer is ready again.
    for (int i = 0; i < 1000 && !writer->isReadyForMoreMediaData(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(writer->isReadyForMoreMediaData());
    EXPECT_EQ(writer->finish(), AacFileWriter::Status::completed);
    // Nothing waits any more, but a finished writer takes no more sound, so it is not ready
    // either.
    EXPECT_FALSE(writer->isReadyForMoreMediaData());
}

TEST(AacFileWriter, TakesAnyReadablePcmLayout) {
    TempDir dir;
    struct Case {
        std::string name;
        uint32_t channels;
        double rate;
        uint32_t bits;
        bool bigEndian;
        bool planar;
        int fileChannels;
    };
    const std::vector<Case> cases{
        {"s16 mono 44.1 kHz into stereo", 1, 44100, 16, false, false, 2},
        {"s24 big-endian planar stereo", 2, 48000, 24, true, true, 2},
        {"s32 six channels mixed down", 6, 48000, 32, false, false, 2},
        {"s16 stereo into mono", 2, 48000, 16, false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.file("layout.m4a");
        fs::remove(file);  // the writer makes a new file, never empties one
        auto writer = createOrFail(file, {48000, c.fileChannels, 128000});
        ASSERT_TRUE(writer);
        std::vector<float> tone(size_t(c.rate) * c.channels);
        // The integer division i / channels gives the frame, so every channel carries the same
        // value at the same time. Channels in phase cannot cancel each other when they are mixed
        // down.
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = float(0.4 * std::sin(2 * std::numbers::pi * 1000 * double(i / c.channels) / c.rate));
        ASSERT_TRUE(writer->append(integerBuffer(tone, c.channels, c.rate, c.bits, c.bigEndian, c.planar)));
        ASSERT_EQ(writer->finish(), AacFileWriter::Status::completed)
            << writer->error().value_or(foundation::Error{}).message;
        const std::vector<float> read = readBack(file);
        // The case at 44100 Hz is resampled to 48000 Hz, where the length can round by a frame or
        // so; hence the small tolerance around one second.
        EXPECT_NEAR(double(read.size()), 48000.0, 2.0);
        // A sine of amplitude 0.4 has an RMS of 0.4 / sqrt(2), about 0.28. Misread bytes or planes
        // would change the level or length; the window leaves out the first and last 0.1 s.
        EXPECT_GT(rms(slice(read, 4800, 38400)), 0.2);
    }
}

TEST(AacFileWriter, FailedAndCancelledFilesLeaveNothingBehind) {
    TempDir dir;
    const std::vector<float> second = clickTone(1.0, 2);
    const auto buffer = AudioSampleBuffer::fromFloats(second, 2, 48000, MediaTime::zero());
    {
        SCOPED_TRACE("refused append");
        // Made before the writer, so it is destroyed after it and the fault stays in force for the
        // writer's whole life. The other fault cases keep the same order.
        const ScopedAacFileWriterFaults faults({.refuseAppend = true});
        auto writer = createOrFail(dir.file("refused.m4a"));
        ASSERT_TRUE(writer);
        EXPECT_FALSE(writer->append(buffer));
        EXPECT_EQ(writer->finish(), AacFileWriter::Status::failed);
        EXPECT_EQ(writer->error().value_or(foundation::Error{}).message,
                  "The AAC file writer refused the sound.");
        EXPECT_FALSE(fs::exists(dir.file("refused.m4a")));
    }
    {
        SCOPED_TRACE("not completing");
        const ScopedAacFileWriterFaults faults({.failFinishing = true});
        auto writer = createOrFail(dir.file("unfinished.m4a"));
        ASSERT_TRUE(writer);
        // The sound is taken without complaint here, so the failure can only show when the file is
        // finished.
        EXPECT_TRUE(writer->append(buffer));
        EXPECT_EQ(writer->finish(), AacFileWriter::Status::failed);
        EXPECT_EQ(writer->error().value_or(foundation::Error{}).message,
                  "The AAC file unfinished.m4a could not be completed.");
        EXPECT_FALSE(fs::exists(dir.file("unfinished.m4a")));
    }
    {
        SCOPED_TRACE("not ready");
        const ScopedAacFileWriterFaults faults({.neverReady = true});
        auto writer = createOrFail(dir.file("busy.m4a"));
        ASSERT_TRUE(writer);
        EXPECT_FALSE(writer->isReadyForMoreMediaData());
    }
    {
        SCOPED_TRACE("an unreadable format");
        auto writer = createOrFail(dir.file("compressed.m4a"));
        ASSERT_TRUE(writer);
        AudioSampleBuffer compressed = buffer;
        // Only the format's ID changes; the data stays float PCM. The refusal thus rests on the
        // declared format.
        compressed.format.formatId = kAacFormat;
        EXPECT_FALSE(writer->append(compressed));
        // The refused append alone fails the writer and removes its file, without a call to
        // finish().
        EXPECT_EQ(writer->status(), AacFileWriter::Status::failed);
        EXPECT_FALSE(fs::exists(dir.file("compressed.m4a")));
    }
    {
        SCOPED_TRACE("cancelled, with a symbolic link put in the file's place");
        const fs::path kept = dir.file("kept.txt");
        std::ofstream(kept) << "kept";
        auto writer = createOrFail(dir.file("cancelled.m4a"));
        ASSERT_TRUE(writer);
        EXPECT_TRUE(writer->append(buffer));
        // On POSIX systems a file can be removed while a writer has it open, which frees its name
        // for the link made next.
        fs::remove(dir.file("cancelled.m4a"));
        fs::create_symlink(kept, dir.file("cancelled.m4a"));
        writer->cancel();
        EXPECT_EQ(writer->status(), AacFileWriter::Status::cancelled);
        // symlink_status() looks at the link itself. Without it, exists() would follow the link to
        // kept.txt and find a file even where the link was to be gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("cancelled.m4a"))));
        // Cancelling must remove the link and not what it points to.
        EXPECT_TRUE(fs::exists(kept));
        EXPECT_FALSE(writer->append(buffer));
    }
}

// A file the disk cannot take is named in the failure: the recorder tells it to the host as the
// take's end. The process here may write no file past 4 KiB, which the first fragment passes.
TEST(AacFileWriter, AFileTheDiskCannotTakeIsNamedInItsFailure) {
    TempDir dir;
    const fs::path file = dir.file("screen-1.microphone.m4a");
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends a process by default; with the signal
    // ignored, the write fails with EFBIG instead. The object is declared before the writer, so
    // the limit still holds when the writer is destroyed.
    struct FileSizeLimit {
        rlimit before{};
        FileSizeLimit() {
            ::signal(SIGXFSZ, SIG_IGN);
            ::getrlimit(RLIMIT_FSIZE, &before);
            // Lowers only the soft limit. The hard limit stays as it was, so the destructor is
            // allowed to raise the soft one again.
            const rlimit limited{4096, before.rlim_max};
            ::setrlimit(RLIMIT_FSIZE, &limited);
        }
        ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &before); }
    } limit;
    auto writer = createOrFail(file, {.fragmentSeconds = 1});
    ASSERT_TRUE(writer);
    const std::vector<float> seconds = clickTone(3.0, 2);
    // The failure comes up while the file is written, not at a known buffer, so the result of
    // append() is ignored and the loop stops once the status is no longer `writing`. The 144000
    // frames divide into 30 buffers of 4800, so no subspan runs past the end.
    for (int64_t at = 0; at < 3 * 48000 && writer->status() == AacFileWriter::Status::writing; at += 4800) {
        const auto buffer = AudioSampleBuffer::fromFloats(
            std::span(seconds).subspan(size_t(at) * 2, 4800 * 2), 2, 48000, MediaTime::make(at, 48000));
        (void)writer->append(buffer);
    }
    // "File too large" is the system's text for EFBIG, so the message carries the cause of the
    // failed write through to finish().
    EXPECT_EQ(writer->finish(), AacFileWriter::Status::failed);
    EXPECT_EQ(writer->error().value_or(foundation::Error{}).message,
              "The AAC file screen-1.microphone.m4a cannot be written: File too large.");
}

TEST(AacFileWriter, RefusesSettingsAacCannotWrite) {
    TempDir dir;
    // Each case breaks a single setting and keeps the others valid, so the message can only come
    // from that one. 44000 is close to 44100 but is not one of AAC's standard sample rates.
    const std::vector<std::pair<AacFileSettings, std::string>> cases{
        {{44000, 2, 128000}, "AAC cannot be written at 44000 Hz."},
        {{48000, 3, 128000}, "An AAC file holds 1 or 2 channels, not 3."},
        {{48000, 2, 0}, "An AAC file needs a positive bit rate."},
    };
    for (const auto& [settings, message] : cases) {
        auto created = AacFileWriter::create(dir.file("refused.m4a"), settings);
        ASSERT_FALSE(created.ok());
        EXPECT_EQ(created.error().message, message);
    }
    // The settings are the defaults here, so the missing folder is what fails, already in
    // create(). The message names the file without its folders.
    auto missingFolder = AacFileWriter::create(dir.file("no/such/folder.m4a"));
    ASSERT_FALSE(missingFolder.ok());
    EXPECT_EQ(missingFolder.error().message,
              "The file folder.m4a cannot be created: No such file or directory.");
}

}  // namespace
}  // namespace kiv::media
