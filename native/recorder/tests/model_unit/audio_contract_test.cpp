/*
 * Checks small rules that the audio side of the recorder relies on: the wording of merge errors,
 * which side copies are deleted, when two microphone signals are equal, and how a stamped time
 * becomes host seconds. The last test runs the fake microphone watch through a copy that is
 * finished and one that is discarded, so that tests built on the fake can rely on its hold and its
 * slot. Files are made in temporary folders, and the tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "../support/audio_doubles.hpp"
#include "kiv/recorder/audio/audio_copies.hpp"
#include "kiv/recorder/audio/camera_alignment.hpp"
#include "kiv/recorder/audio/microphone_signal.hpp"
#include "kiv/recorder/audio/segment_merger.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder {
namespace {

using foundation::MediaTime;

// Makes a small file with some content. The stream is a temporary, so the file is closed before
// the function returns.
void touch(const std::filesystem::path& path) {
    std::ofstream(path) << "sound";
}

TEST(MergeError, DescriptionsAreTheHostsSentences) {
    using MergeError = SegmentMerger::MergeError;
    EXPECT_EQ(MergeError::missing("screen-2.mov").description(),
              "Part of the recording was never written (screen-2.mov).");
    EXPECT_EQ(MergeError::empty().description(), "No recording segments were produced.");
    EXPECT_EQ(MergeError::exporter().error().message, "The recording could not be assembled.");
}

TEST(AudioCopies, RemoveDeletesThePresentCopiesAndSkipsWhatItCannot) {
    testsupport::TempDir dir;
    touch(dir.file("screen-0.microphone.m4a"));
    touch(dir.file("screen-0.capture-microphone.m4a"));
    // No copy names this movie, so it must outlive remove() even though it shares the "screen-0"
    // prefix.
    touch(dir.file("screen-0.mov"));
    // The folder is empty on purpose: std::filesystem::remove deletes an empty folder, so its
    // survival below can't be put down to a delete that failed because of its contents.
    std::filesystem::create_directory(dir.file("folder"));

    AudioCopies copies;
    copies.microphone = AudioCopies::Copy{dir.file("screen-0.microphone.m4a"), 1.5};
    copies.system = AudioCopies::Copy{dir.file("gone.system.m4a"), 1.5};  // never written
    copies.captureMicrophone = AudioCopies::HostCopy{dir.file("screen-0.capture-microphone.m4a"), 9.0, false};
    copies.remove();
    EXPECT_FALSE(std::filesystem::exists(dir.file("screen-0.microphone.m4a")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("screen-0.capture-microphone.m4a")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("screen-0.mov")));

    // A path that names a folder is left alone, and the copies after it are still removed.
    touch(dir.file("screen-1.system.m4a"));
    AudioCopies odd;
    odd.microphone = AudioCopies::Copy{dir.file("folder"), 0};
    odd.system = AudioCopies::Copy{dir.file("screen-1.system.m4a"), 0};
    odd.remove();
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("screen-1.system.m4a")));
}

TEST(MicrophoneSignal, EqualsBySameCaseAndProblem) {
    EXPECT_EQ(MicrophoneSignal::problem(MicProblem::silent), MicrophoneSignal::problem(MicProblem::silent));
    EXPECT_NE(MicrophoneSignal::problem(MicProblem::silent), MicrophoneSignal::problem(MicProblem::noisy));
    EXPECT_NE(MicrophoneSignal::checking(), MicrophoneSignal::ready());
    EXPECT_EQ(MicrophoneSignal::problem(MicProblem::noisyTake).problemFound(), MicProblem::noisyTake);
    // A signal that isn't a problem gives an empty optional, not some default problem.
    EXPECT_FALSE(MicrophoneSignal::ready().problemFound().has_value());
}

TEST(CameraAlignment, HostSecondsConvertsFromTheStampingClock) {
    const auto stream = capture::CaptureClock::stream(-250.5);
    const auto ahead = capture::CaptureClock::stream(1000);
    const auto host = capture::CaptureClock::host();
    // The clock pointer is borrowed from the three clocks above, which must outlive the cases.
    // Null stands for a time whose clock is unknown.
    struct Case {
        MediaTime time;
        const capture::CaptureClock* clock;
        std::optional<double> expected;
    };
    // The stream clock's offset is subtracted: 1000 - (-250.5) = 1250.5, and 2025/2 - 1000 = 12.5.
    // Without a clock, or with a time that is not a number of seconds, there is no result.
    const Case cases[] = {
        {MediaTime::make(1000, 1), stream.get(), 1250.5},
        {MediaTime::make(2025, 2), ahead.get(), 12.5},
        {MediaTime::make(3003, 3000), host.get(), 1.001},  // the host clock's own time comes back unchanged
        {MediaTime::make(1000, 1), nullptr, std::nullopt},
        {MediaTime::invalid(), stream.get(), std::nullopt},
        {MediaTime::indefinite(), stream.get(), std::nullopt},
        {MediaTime::positiveInfinity(), stream.get(), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto seconds = CameraAlignment::hostSeconds(c.time, c.clock);
        // This has to be an ASSERT, since the value is dereferenced below.
        ASSERT_EQ(seconds.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_NEAR(*seconds, *c.expected, 1e-9);
        }
    }
}

TEST(AudioDoubles, TheWatchEndsTheListeningCopyAndReleasesTheHold) {
    testsupport::TempDir dir;
    doubles::FakeSilentMicWatch watch;
    auto& monitor = watch.fakeMonitor();
    // Must be set before startCopy, so that the finished copy reports this host start.
    monitor.nextHostStart = 77.25;

    watch.monitor().startCopy(dir.file("screen-0.capture-microphone.m4a"), "mic-1");
    EXPECT_EQ(monitor.holding(), "mic-1");
    EXPECT_EQ(watch.finishCopy(),
              (AudioCopies::HostCopy{dir.file("screen-0.capture-microphone.m4a"), 77.25, false}));
    EXPECT_FALSE(monitor.holding().has_value());
    EXPECT_FALSE(watch.finishCopy().has_value());  // the slot was emptied

    watch.monitor().startCopy(dir.file("screen-1.capture-microphone.m4a"), "mic-2");
    // The file has to exist before the discard, or its absence afterwards would prove nothing.
    touch(dir.file("screen-1.capture-microphone.m4a"));
    // Unlike finishCopy, which hands the copy to the caller, this deletes the file; both release
    // the hold on the microphone.
    watch.discardCopy();
    EXPECT_FALSE(std::filesystem::exists(dir.file("screen-1.capture-microphone.m4a")));
    EXPECT_FALSE(monitor.holding().has_value());
    EXPECT_FALSE(monitor.slot().holdsCopy());
}

}  // namespace
}  // namespace kiv::recorder
