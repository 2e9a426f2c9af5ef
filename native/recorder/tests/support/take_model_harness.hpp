#pragma once
// The recorder's model for whole takes on virtual time: a screen engine that writes each segment as
// a small file, the camera engine's double, a take assembly that joins by writing the movie, the
// host's events as short texts, and a wall clock that moves with the scheduler.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio_doubles.hpp"
#include "kiv/capture/fake_pointer.hpp"
#include "kiv/capture/fake_shareable_content.hpp"
#include "kiv/recorder/session/main_recorder_model.hpp"
#include "kiv/recorder/session/take.hpp"
#include "kiv/recorder/session/take_assembly.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/sleep_notifier.hpp"
#include "kiv/ui/virtual_scheduler.hpp"
#include "model_rig.hpp"

namespace kiv::recorder::take {

using Lines = std::vector<std::string>;

// Writes each segment as a small file; notes every call in the shared journal.
class FileScreenRecorder final : public ScreenRecorder {
  public:
    FileScreenRecorder(ui::Scheduler& scheduler, Lines& journal)
        : ScreenRecorder(nullptr, scheduler), journal_(journal) {}

    ui::Task<foundation::Status> start(CaptureSource, std::filesystem::path destination, int,
                                       foundation::Size, std::optional<capture::Microphone>, bool,
                                       std::shared_ptr<RecordingFrameObserver>) override {
        journal_.push_back("screen start(" + destination.filename().string() + ")");
        if (startFailure) co_return foundation::Error{*std::exchange(startFailure, std::nullopt)};
        std::ofstream(destination) << "screen";
        co_return foundation::Status{};
    }
    // A segment ends as the whole recording stops: there is no stream to keep open.
    ui::Task<foundation::Status> endSegment() override { return stop(); }
    ui::Task<foundation::Status> stop() override {
        journal_.push_back("screen stop");
        if (stopFailure) co_return foundation::Error{*std::exchange(stopFailure, std::nullopt)};
        co_return foundation::Status{};
    }
    ui::Task<> cancel(bool removeCopies) override {
        journal_.push_back(std::string("screen cancel(") + (removeCopies ? "true" : "false") + ")");
        if (whileCancelling) co_await whileCancelling();
    }

    std::optional<std::string> startFailure;
    std::function<ui::Task<>()> whileCancelling;
    std::optional<std::string> stopFailure;

  private:
    Lines& journal_;
};

// Joins by writing the destination, after `whileMerging` when set; measures every movie as 10 s.
class WritingTakeAssembly final : public TakeAssembly {
  public:
    ui::Task<foundation::Result<std::vector<foundation::MediaTime>>> lengths(const Paths& segments) override {
        co_return std::vector<foundation::MediaTime>(segments.size(), foundation::MediaTime::make(10, 1));
    }
    ui::Task<CursorRecorder::Result> cursorResult(const Paths&,
                                                  const std::vector<foundation::MediaTime>&) override {
        co_return CursorRecorder::Result{};
    }
    std::vector<StaticAudioRepair::FirstPicture> firstPictures() override { return {}; }
    ui::Task<std::optional<double>> measuredLead(const std::filesystem::path&, const std::filesystem::path&,
                                                 std::optional<double>, const std::optional<AudioCopies>&,
                                                 const StaticAudioRepair::FirstPicture&, long) override {
        co_return std::nullopt;
    }
    double chosenLead(long, double byCallbacks, std::optional<double>) override { return byCallbacks; }
    ui::Task<Override> staticOverride(const std::filesystem::path&, const std::optional<AudioCopies>&,
                                      const StaticAudioRepair::FirstPicture&, long) override {
        co_return std::nullopt;
    }
    ui::Task<Override> oneSidedOverride(const std::filesystem::path&, long) override {
        co_return std::nullopt;
    }
    ui::Task<foundation::Status> merge(const Paths&, const std::filesystem::path& destination,
                                       const std::optional<std::vector<SegmentMerger::Slot>>&,
                                       const std::vector<Override>&) override {
        merges.push_back(destination.filename());
        if (whileMerging) co_await whileMerging();
        std::ofstream(destination) << "joined";
        co_return foundation::Status{};
    }
    ui::Task<foundation::Result<RecorderFile>> probe(const std::string& role,
                                                     const std::filesystem::path& movie) override {
        co_return RecorderFile{role, movie.string(), 1920, 1080, 30, 10000, true};
    }

    Lines merges;
    std::function<ui::Task<>()> whileMerging;
};

// The model without the device discovery and area steps, which are not driven here.
class TakeModel : public MainRecorderModel {
  public:
    using MainRecorderModel::MainRecorderModel;
    ui::Task<> refresh() override { co_return; }
    void refreshSelectedCameraFormats() override {}
    void reconcileCameraMode() override { ++reconciled; }
    void syncArea() override {}
    // The take begins at once: the count-in and its review have tests of their own.
    ui::Task<> countInAndBegin() override {
        ui::Task<> take = beginTake([]() -> ui::Task<bool> { co_return true; }, []() -> ui::Task<> { co_return; });
        co_await std::move(take);
    }
    // The camera the harness selects is not listed by any discovery: it counts as usable.
    std::optional<std::string> cameraModeIssue() const override { return std::nullopt; }
    bool supportsCameraQuality(CameraQuality quality) const override {
        return std::find(offered.begin(), offered.end(), quality) != offered.end();
    }

    std::vector<CameraQuality> offered{CameraQuality::hd720, CameraQuality::hd1080};
    int reconciled = 0;
};

// 09:05:07 UTC on 3 March 2025.
inline const std::chrono::system_clock::time_point kTakeTime{std::chrono::seconds(1740992707)};

struct Harness : rig::VirtualDesktop {
    std::shared_ptr<WritingTakeAssembly> steps = std::make_shared<WritingTakeAssembly>();
    FileScreenRecorder* screen = nullptr;
    FakeCameraRecorder* camera = nullptr;
    // The engines' calls, in order.
    Lines journal;
    // The host's events: "recording 250", "paused 2000", "idle 0", "failed: <message>", "finished".
    Lines events;
    int terminations = 0;
    // Wall-clock seconds added to the scheduler's time.
    double clockShift = 0;
    std::unique_ptr<TakeModel> model;

    explicit Harness(RecorderModel::Mode mode = RecorderModel::Mode::screenCamera) {
        setenv("TZ", "UTC0", 1);
        MainRecorderModel::Engines engines = rig::doubledEngines(desktop());
        auto cameraDouble = std::make_unique<FakeCameraRecorder>();
        camera = cameraDouble.get();
        engines.cameraRecorder = std::move(cameraDouble);
        auto screenDouble = std::make_unique<FileScreenRecorder>(scheduler, journal);
        screen = screenDouble.get();
        engines.screenRecorder = std::move(screenDouble);

        MainRecorderModel::Services services = rig::quietServices(scheduler, defaults);
        services.send = [this](const RecorderEvent& event) { events.push_back(describe(event)); };
        // Without a microphone a segment starts at once: no wait for its opening verdict.
        services.defaultMicrophone = [] { return nullptr; };
        services.takeAssembly = steps;
        services.terminate = [this] { ++terminations; };
        services.wallClock = [this] {
            const std::chrono::duration<double> since(scheduler.now() + clockShift);
            return kTakeTime + std::chrono::round<std::chrono::system_clock::duration>(since);
        };
        model = std::make_unique<TakeModel>(folder.file("takes"), RecorderLaunchOptions{}, std::move(engines),
                                            std::move(services));
        scheduler.advance(0);
        model->setMode(mode);
        model->setSelectedSource(CaptureSource::display({7, foundation::Rect::make(0, 0, 1440, 900), 2}));
        model->setSelectedCamera(fakeCamera("c1"));
        events.clear();
    }
    ~Harness() { unsetenv("TZ"); }

    static std::string describe(const RecorderEvent& event) {
        if (const auto* state = std::get_if<RecorderEvent::State>(&event.value))
            return state->phase + " " + std::to_string(state->elapsedMs);
        if (const auto* failed = std::get_if<RecorderEvent::Failed>(&event.value))
            return "failed: " + failed->message;
        if (std::holds_alternative<RecorderEvent::Finished>(event.value)) return "finished";
        if (const auto* setting = std::get_if<RecorderEvent::Setting>(&event.value))
            return "setting " + setting->key;
        return "ready";
    }

    // Starts the task and gives whether it has ended once virtual time moved by `seconds`.
    bool runs(ui::Task<> task, double seconds = 0) {
        auto finished = std::make_shared<bool>(false);
        keep(std::move(task), finished);
        scheduler.advance(seconds);
        return *finished;
    }
    static ui::Task<> keep(ui::Task<> task, std::shared_ptr<bool> finished) {
        co_await std::move(task);
        *finished = true;
    }

    // Starts a take as the count-in does once it has run out, and lets it begin.
    void begin() {
        model->setPhase(RecorderModel::Phase::countdown);
        ASSERT_TRUE(runs(model->countInAndBegin()));
        ASSERT_EQ(model->phase(), RecorderModel::Phase::recording);
    }
    // Takes the events heard so far.
    Lines heard() { return std::exchange(events, {}); }

    const Take::State& kept() const { return model->take().state(); }
    std::filesystem::path takes() const { return model->outputRoot(); }
    // The names of the entries of `path`, sorted.
    static Lines entries(const std::filesystem::path& path) {
        Lines names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(path, error))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace kiv::recorder::take
