// The machine's steps of a take's end keep the main loop free: they read and write on threads of
// their own and hand their answers back on the main thread.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/capture/fake_pointer.hpp"
#include "kiv/recorder/session/take_assembly.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/sleep_notifier.hpp"
#include "kiv/ui/virtual_scheduler.hpp"

namespace kiv::recorder {
namespace {

namespace fs = std::filesystem;
using foundation::MediaTime;
using testsupport::runFfmpeg;
using testsupport::TempDir;

fs::path makeSegment(const fs::path& path, double seconds) {
    const std::string length = std::to_string(seconds);
    return runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=30:duration=" + length, "-f", "lavfi",
                      "-i", "sine=frequency=440:sample_rate=48000:duration=" + length, "-c:v", "libx264",
                      "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"},
                     path);
}

// A step has not finished when its call returns, however little it has to do, and its caller goes
// on on the main thread once the main loop turns.
TEST(MachineTakeAssembly, StepsRunBesideTheMainLoop) {
    TempDir take;
    const std::vector<fs::path> screens{makeSegment(take.file("screen-0.mov"), 2),
                                        makeSegment(take.file("screen-1.mov"), 1)};
    ui::VirtualScheduler scheduler;
    capture::FakePointerSource pointer;
    ui::FakeSleepNotifier sleep;
    CursorRecorder cursor(
        RecordingMouseCollector::Platform{scheduler, pointer, sleep, foundation::HostClock::shared(), {}},
        [](const fs::path&) { return foundation::Result<double>(0.0); });
    const auto steps = makeMachineTakeAssembly(cursor);

    std::optional<foundation::Result<std::vector<MediaTime>>> lengths;
    std::optional<foundation::Status> joined;
    std::optional<foundation::Result<RecorderFile>> probed;
    std::optional<std::thread::id> continuedOn;
    const fs::path movie = take.file("screen.mov");
    const auto finish = [&]() -> ui::Task<> {
        lengths.emplace(co_await steps->lengths(screens));
        joined.emplace(co_await steps->merge(screens, movie, std::nullopt, {}));
        probed.emplace(co_await steps->probe("screen", movie));
        continuedOn = std::this_thread::get_id();
    };
    auto running = finish();
    EXPECT_FALSE(lengths.has_value()) << "the step ran on the main thread";
    ASSERT_TRUE(ui::processEventsUntil([&] { return probed.has_value(); }, std::chrono::seconds(60)));
    EXPECT_EQ(continuedOn, std::this_thread::get_id());
    ASSERT_TRUE(lengths->ok() && joined->ok() && probed->ok());
    EXPECT_NEAR(double((*probed)->durationMs), 3000, 40);
}

}  // namespace
}  // namespace kiv::recorder
