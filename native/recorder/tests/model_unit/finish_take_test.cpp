// Finishing a take on the model with stand-ins for the joins, the repairs, the alignment, the
// pointer data and the probe: what is joined with which placement and sound, what the manifest says,
// what is deleted and kept, the dropped-camera warning and the end of the application.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../support/audio_doubles.hpp"
#include "../support/model_rig.hpp"
#include "kiv/capture/fake_pointer.hpp"
#include "kiv/capture/fake_shareable_content.hpp"
#include "kiv/foundation/json.hpp"
#include "kiv/recorder/session/main_recorder_model.hpp"
#include "kiv/recorder/session/take.hpp"
#include "kiv/recorder/session/take_assembly.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/sleep_notifier.hpp"
#include "kiv/ui/virtual_scheduler.hpp"

namespace kiv::recorder {
namespace {

namespace fs = std::filesystem;
using foundation::Error;
using foundation::MediaTime;
using foundation::Result;
using foundation::Status;
using Mode = RecorderModel::Mode;
using Slot = SegmentMerger::Slot;
using Lines = std::vector<std::string>;

// The model is expected to hand out camera leads on a timescale of 600000, so expected values are
// built on it too: 0.35 s becomes 210000 units.
MediaTime at600k(double seconds) {
    return MediaTime::fromSeconds(seconds, 600000);
}

// Notes every step in the journal and answers as the test sets it up. A join writes its destination.
class ScriptedTakeAssembly final : public TakeAssembly {
  public:
    // Holds the arguments of one join. A placement of nullopt means that none was passed, which
    // the tests tell apart from a list of slots.
    struct Merge {
        Paths segments;
        fs::path destination;
        std::optional<std::vector<Slot>> placement;
        std::vector<Override> audio;
    };

    ui::Task<Result<std::vector<MediaTime>>> lengths(const Paths& segments) override {
        // The journal entry comes before the failure check, so a failing step still shows up in
        // the journal. The other scripted steps that can fail do the same.
        journal.push_back("lengths(" + std::to_string(segments.size()) + ")");
        if (lengthsFailure) co_return Error{*lengthsFailure};
        std::vector<MediaTime> result;
        // A segment without a scripted length counts as 10 s. With segmentLengths = {5 s} and two
        // segments the answer is 5 s and 10 s.
        for (size_t i = 0; i < segments.size(); ++i)
            result.push_back(i < segmentLengths.size() ? segmentLengths[i] : MediaTime::make(10, 1));
        co_return result;
    }
    ui::Task<CursorRecorder::Result> cursorResult(const Paths&, const std::vector<MediaTime>&) override {
        journal.push_back("cursor");
        co_return pointer;
    }
    std::vector<StaticAudioRepair::FirstPicture> firstPictures() override { return pictures; }
    // A missing index and an index mapped to nullopt both answer "nothing measured". The journal
    // names the screen segment, not the camera's.
    ui::Task<std::optional<double>> measuredLead(const fs::path& screen, const fs::path&,
                                                 std::optional<double>, const std::optional<AudioCopies>&,
                                                 const StaticAudioRepair::FirstPicture&,
                                                 long index) override {
        journal.push_back("measure(" + screen.filename().string() + ")");
        const auto found = measured.find(index);
        co_return found == measured.end() ? std::nullopt : found->second;
    }
    // A measured lead wins over the one from the start callbacks, even when it is 0 or NaN,
    // because only the presence of a value is tested. This step leaves no journal entry.
    double chosenLead(long, double byCallbacks, std::optional<double> lead) override {
        return lead ? *lead : byCallbacks;
    }
    // An index in staticRepairs needs a segment with a microphone side copy, since the repair
    // reads copies->microphone without a check. A test that scripts such a repair therefore sets
    // copies = true.
    ui::Task<Override> staticOverride(const fs::path& segment, const std::optional<AudioCopies>& copies,
                                      const StaticAudioRepair::FirstPicture&, long index) override {
        journal.push_back("static(" + segment.filename().string() + (copies ? ", copies" : "") + ")");
        if (!staticRepairs.count(index)) co_return std::nullopt;
        SegmentMerger::AudioOverride repair;
        repair.tracks.push_back({copies->microphone->url, 0, std::nullopt, MediaTime::zero()});
        co_return repair;
    }
    // Unlike the static repair, this one points back at the segment's own file and asks for
    // channel 0 to be duplicated, so it works without side copies.
    ui::Task<Override> oneSidedOverride(const fs::path& segment, long index) override {
        journal.push_back("oneSided(" + segment.filename().string() + ")");
        if (!oneSidedRepairs.count(index)) co_return std::nullopt;
        SegmentMerger::AudioOverride repair;
        repair.tracks.push_back({segment, 0, std::nullopt, MediaTime::zero()});
        repair.duplicateChannel = 0;
        co_return repair;
    }
    // The order matters: the call is recorded first, then whileMerging may look around or suspend,
    // then a scripted failure returns, and the destination is written last. A failed join thus
    // leaves no file, and a test that pauses the join sees the folder without it.
    ui::Task<Status> merge(const Paths& segments, const fs::path& destination,
                           const std::optional<std::vector<Slot>>& placement,
                           const std::vector<Override>& audio) override {
        const std::string name = destination.filename();
        journal.push_back("merge(" + name + ")");
        merges.push_back({segments, destination, placement, audio});
        if (whileMerging) co_await whileMerging();
        if (mergeFailures.count(name)) co_return Error{mergeFailures[name]};
        // The temporary stream closes at the end of this statement, so the file is complete on
        // disk before the join reports success.
        std::ofstream(destination) << "joined";
        co_return Status{};
    }
    // A role that is not in durations gets 0, because the map's operator[] adds the missing entry.
    ui::Task<Result<RecorderFile>> probe(const std::string& role, const fs::path& movie) override {
        journal.push_back("probe(" + role + ")");
        if (probeFailures.count(role)) co_return Error{probeFailures[role]};
        co_return RecorderFile{role, movie.string(), 1920, 1080, 30, durations[role], true};
    }

    Lines journal;
    std::vector<MediaTime> segmentLengths;
    std::optional<std::string> lengthsFailure;
    CursorRecorder::Result pointer;
    std::vector<StaticAudioRepair::FirstPicture> pictures;
    // Keyed by segment index, in seconds.
    std::map<long, std::optional<double>> measured;
    std::set<long> staticRepairs;
    std::set<long> oneSidedRepairs;
    std::map<std::string, std::string> mergeFailures;  // by destination name
    std::map<std::string, std::string> probeFailures;  // by role
    // The two lengths differ on purpose of the checks: a manifest duration of 30000 can be traced
    // to the screen movie and 29000 to the camera movie.
    std::map<std::string, int64_t> durations{{"screen", 30000}, {"camera", 29000}};
    // Runs inside each join after it is recorded. When left empty, the join goes through without
    // suspending.
    std::function<ui::Task<>()> whileMerging;
    std::vector<Merge> merges;
};

// Turns the model's refreshing, camera reconciling and area syncing into no-ops, so that setting a
// mode or camera does no such work, and lets a test choose the camera delay.
class FinishingModel : public MainRecorderModel {
  public:
    using MainRecorderModel::MainRecorderModel;
    ui::Task<> refresh() override { co_return; }
    void refreshSelectedCameraFormats() override {}
    void reconcileCameraMode() override {}
    void syncArea() override {}
    int64_t cameraDelayMilliseconds() const override { return storedDelay; }
    // In milliseconds, while leads are in seconds: 200 here takes 0.2 off a measured lead.
    int64_t storedDelay = 0;
};

// Builds a model whose take already has its segments, so a test can go straight to finishing. The
// raw pointers warnings and screen do not own their doubles, whose ownership moves into the
// engines. The model is declared after events and terminations, which its callbacks write to, so
// it is destroyed before them.
struct FinishHarness : rig::VirtualDesktop {
    std::shared_ptr<ScriptedTakeAssembly> steps = std::make_shared<ScriptedTakeAssembly>();
    doubles::FakeWarning* warnings = nullptr;
    CopyKeepingScreenRecorder* screen = nullptr;
    std::vector<RecorderEvent> events;
    int terminations = 0;
    std::unique_ptr<FinishingModel> model;
    fs::path take;

    // Tests fill this with designated initialisers, which must follow the order of declaration.
    // Moving a field can break their compilation.
    struct Take {
        Mode mode = Mode::screenCamera;
        int screens = 1;
        int cameras = 0;
        std::vector<double> leads = {};  // by start callbacks; 0 for each camera segment when empty
        bool microphone = true;
        bool copies = false;  // side copies for each screen segment
        bool sync = true;
        bool revealsInFinder = false;
    };

    explicit FinishHarness(const Take& setup) {
        MainRecorderModel::Engines engines = rig::doubledEngines(desktop());
        auto warningDouble = std::make_unique<doubles::FakeWarning>();
        // The pointer has to be taken before the move on the next line, which leaves warningDouble
        // empty. The screen recorder below follows the same pattern.
        warnings = warningDouble.get();
        engines.warning = std::move(warningDouble);
        auto screenDouble = std::make_unique<CopyKeepingScreenRecorder>(nullptr, scheduler);
        screen = screenDouble.get();
        engines.screenRecorder = std::move(screenDouble);

        MainRecorderModel::Services services = rig::quietServices(scheduler, defaults);
        services.send = [this](const RecorderEvent& event) { events.push_back(event); };
        // The callback outlives the constructor, while setup is usually a temporary in the test's
        // declaration. It therefore captures a copy of the flag and not the reference.
        const bool microphone = setup.microphone;
        services.defaultMicrophone = [microphone] { return microphone ? fakeMicrophone("m1") : nullptr; };
        services.takeAssembly = steps;
        // Counts the requests to end the application, so the test process keeps running and can
        // check the number.
        services.terminate = [this] { ++terminations; };
        RecorderLaunchOptions options;
        options.syncsCameraToVoice = setup.sync;
        options.revealsInFinder = setup.revealsInFinder;
        model = std::make_unique<FinishingModel>(folder.file("takes"), options, std::move(engines),
                                                 std::move(services));
        scheduler.advance(0);
        model->setMode(setup.mode);
        model->setSelectedCamera(fakeCamera("c1"));
        // Drops whatever the set-up sent. manifest() accepts exactly one event, so a leftover
        // would make it return null.
        events.clear();

        take = folder.file("take");
        fs::create_directories(take);
        // The segments are written straight into the take's state, with a real file behind each,
        // so that deletions can be checked on disk.
        auto& kept = model->take().state();
        kept.takeDirectory = take;
        for (int i = 0; i < setup.screens; ++i) {
            const fs::path segment = touch("screen-" + std::to_string(i) + ".mov");
            kept.screenSegments.push_back(segment);
            if (setup.copies) {
                AudioCopies copies;
                copies.microphone =
                    AudioCopies::Copy{touch("screen-" + std::to_string(i) + ".microphone.m4a"), 0};
                // Registers the side copy with the recorder double as well as on disk. Tests check
                // both places, since a finish has to clear the file and the recorder's entry.
                screen->keep(segment, copies);
            }
        }
        for (int i = 0; i < setup.cameras; ++i) {
            kept.cameraSegments.push_back(touch("camera-" + std::to_string(i) + ".mov"));
            // The three camera lists run in parallel, one entry for each segment, so they must be
            // filled together. With leads = {0.35} and two cameras the leads become 0.35 and 0.
            kept.cameraLeads.push_back(size_t(i) < setup.leads.size() ? setup.leads[size_t(i)] : 0.0);
            kept.cameraCaptureStarts.push_back(std::nullopt);
        }
    }
    fs::path touch(const std::string& name) {
        std::ofstream(take / name) << name;
        return take / name;
    }

    // Runs the finish for some virtual seconds. The outer optional is empty when it is still
    // waiting, for instance on the warning; otherwise the Status says whether it succeeded. That
    // is why tests check both "status" and "*status".
    std::optional<Status> finish(double seconds = 1) {
        // Shared ownership is needed because the finish may still be suspended when this function
        // returns and writes its result on a later advance.
        auto result = std::make_shared<std::optional<Status>>();
        keep(model->take().finishTake(), result);
        scheduler.advance(seconds);
        return *result;
    }
    // Static and with parameters by value, so the coroutine's frame holds the task and the result
    // itself and depends on no local of the caller. The result is filled only when the finish has
    // ended.
    static ui::Task<> keep(ui::Task<Status> task, std::shared_ptr<std::optional<Status>> result) {
        result->emplace(co_await std::move(task));
    }

    Lines files() const {
        Lines names;
        for (const auto& entry : fs::directory_iterator(take)) names.push_back(entry.path().filename());
        // Directory iteration has no specified order, so the names are sorted to make comparisons
        // stable.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Gives null unless exactly one event was sent and it is a Finished one, so a non-null answer
    // also proves that nothing else was sent. The pointer refers into events.
    const RecorderManifest* manifest() const {
        if (events.size() != 1) return nullptr;
        const auto* finished = std::get_if<RecorderEvent::Finished>(&events[0].value);
        return finished ? &finished->manifest : nullptr;
    }
    // Needs a manifest, as it is used without a null check. The order of the files is kept, so
    // comparisons also cover the order of the roles.
    Lines roles() const {
        Lines result;
        for (const auto& file : manifest()->files) result.push_back(file.role);
        return result;
    }
    // Returns the first join to that file name, or null when there was none. The pointer refers
    // into steps->merges and is valid until another join is recorded.
    const ScriptedTakeAssembly::Merge* merged(const std::string& name) const {
        for (const auto& merge : steps->merges) {
            if (merge.destination.filename() == name) return &merge;
        }
        return nullptr;
    }
};

TEST(FinishTake, ScreenOnlyTakeOfOneSegment) {
    FinishHarness h({.mode = Mode::screen, .screens = 1});
    const auto status = h.finish();
    ASSERT_TRUE(status && *status) << (status ? status->error().message : "still running");
    const auto* merge = h.merged("screen.mov");
    ASSERT_NE(merge, nullptr);
    EXPECT_EQ(merge->segments, std::vector<fs::path>{h.take / "screen-0.mov"});
    EXPECT_FALSE(merge->placement);
    // The screen join gets one entry for each segment even when no sound is replaced: here a
    // single nullopt, not an empty list.
    EXPECT_EQ(merge->audio, std::vector<TakeAssembly::Override>{std::nullopt});
    ASSERT_NE(h.manifest(), nullptr);
    EXPECT_EQ(h.roles(), Lines{"screen"});
    EXPECT_EQ(h.manifest()->files[0].filePath, (h.take / "screen.mov").string());
    EXPECT_EQ(h.manifest()->cameraOffsetMs, 0);
    EXPECT_EQ(h.manifest()->pauses, 0);
    EXPECT_EQ(h.manifest()->durationMs, 30000);
    // 36 characters is the length of a UUID in text form, 32 hex digits and 4 hyphens. The next
    // check wants its letters in upper case.
    EXPECT_EQ(h.manifest()->sessionId.size(), 36u);
    EXPECT_EQ(h.manifest()->sessionId, [&] {
        std::string upper = h.manifest()->sessionId;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        return upper;
    }());
    EXPECT_EQ(h.files(), Lines{"screen.mov"});
    EXPECT_EQ(h.terminations, 1);
    EXPECT_TRUE(h.warnings->shown.empty());
}

// A camera that starts after the screen in the first segment is expressed through the manifest's
// offset, not through the slot: the slot starts at 0 and is shortened by the lead. A negative lead
// stays in the slot, and the offset is then 0.
TEST(FinishTake, CameraSlotsAndOffset) {
    struct Case {
        const char* name;
        FinishHarness::Take take;
        std::map<long, std::optional<double>> measured;
        int64_t storedDelay;
        int64_t offset;
        Slot first;
    };
    // The length the scripted assembly gives a segment when the test sets none.
    const MediaTime len0 = MediaTime::make(10, 1);
    // Worked values: a lead of 0.35 s gives offset 350 and a slot of 10 - 0.35 = 9.65 s. 0.0625 s
    // is 62.5 ms and exact in binary, so it really tests the tie and gives 63. A measured 0 less a
    // delay of 200 ms gives a lead of -0.2 s with the full 10 s. With sync off, the measurement
    // and the delay are both ignored and the callback's 0.35 s counts again.
    const Case cases[] = {
        {"camera started after the screen",
         {.cameras = 1, .leads = {0.35}, .sync = false},
         {},
         0,
         350,
         {at600k(0), len0 - at600k(0.35)}},
        {"camera started before the screen",
         {.cameras = 1, .leads = {0}, .sync = false},
         {},
         0,
         0,
         {at600k(0), len0}},
        {"half a millisecond rounds away from zero",
         {.cameras = 1, .leads = {0.0625}, .sync = false},
         {},
         0,
         63,
         {at600k(0), len0 - at600k(0.0625)}},
        {"measured lead less the stored delay",
         {.cameras = 1, .leads = {0.35}},
         {{0, 0.0}},
         200,
         0,
         {at600k(-0.2), len0}},
        {"without camera sync no delay",
         {.cameras = 1, .leads = {0.35}, .sync = false},
         {{0, 0.0}},
         200,
         350,
         {at600k(0), len0 - at600k(0.35)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FinishHarness h(c.take);
        h.steps->measured = c.measured;
        h.model->storedDelay = c.storedDelay;
        const auto status = h.finish();
        ASSERT_TRUE(status && *status);
        const auto* merge = h.merged("camera.mov");
        ASSERT_NE(merge, nullptr);
        ASSERT_TRUE(merge->placement);
        ASSERT_EQ(merge->placement->size(), 1u);
        EXPECT_EQ(merge->placement->front().lead, c.first.lead);
        EXPECT_EQ(merge->placement->front().length, c.first.length);
        // The timescale is checked on its own, so the test does not depend on whether equal times
        // on different timescales compare equal.
        EXPECT_EQ(merge->placement->front().lead.timescale, 600000);
        ASSERT_NE(h.manifest(), nullptr);
        EXPECT_EQ(h.manifest()->cameraOffsetMs, c.offset);
        EXPECT_EQ(h.roles(), (Lines{"screen", "camera"}));
        EXPECT_EQ(h.manifest()->durationMs, 30000);
    }
}

// Only the first segment's lead moves into the offset: 0.1 s becomes 100 ms and its slot shrinks
// to 4.9 s. The later leads, 0.2 and -0.3, stay in their slots with the full 6 s and 7 s.
TEST(FinishTake, ThreeSegmentsWithACamera) {
    FinishHarness h({.screens = 3, .cameras = 3, .leads = {0.1, 0.2, -0.3}, .sync = false});
    h.steps->segmentLengths = {MediaTime::make(5, 1), MediaTime::make(6, 1), MediaTime::make(7, 1)};
    const auto status = h.finish();
    ASSERT_TRUE(status && *status);
    const auto* merge = h.merged("camera.mov");
    ASSERT_TRUE(merge && merge->placement);
    EXPECT_EQ(*merge->placement, (std::vector<Slot>{{at600k(0), MediaTime::make(5, 1) - at600k(0.1)},
                                                    {at600k(0.2), MediaTime::make(6, 1)},
                                                    {at600k(-0.3), MediaTime::make(7, 1)}}));
    // The camera join gets no sound list at all, unlike the screen join with its entry for each
    // segment.
    EXPECT_TRUE(merge->audio.empty());
    // Pauses are the gaps between segments, so three segments make two.
    EXPECT_EQ(h.manifest()->pauses, 2);
    EXPECT_EQ(h.manifest()->cameraOffsetMs, 100);
    EXPECT_EQ(h.files(), (Lines{"camera.mov", "screen.mov"}));
    // The alignment measured nothing: the take was recorded without camera sync.
    EXPECT_EQ(std::count_if(h.steps->journal.begin(), h.steps->journal.end(),
                            [](const std::string& s) { return s.rfind("measure", 0) == 0; }),
              0);
}

// Without a screen there is nothing to line the camera up with: the leads of 0.5 s and the delay
// of 200 ms change neither placement nor offset. Duration and pauses then come from the camera,
// 29000 ms and 2 - 1 = 1.
TEST(FinishTake, CameraOnlyTake) {
    FinishHarness h({.mode = Mode::camera, .screens = 0, .cameras = 2, .leads = {0.5, 0.5}});
    h.model->storedDelay = 200;
    const auto status = h.finish();
    ASSERT_TRUE(status && *status);
    const auto* merge = h.merged("camera.mov");
    ASSERT_NE(merge, nullptr);
    EXPECT_FALSE(merge->placement);
    EXPECT_EQ(h.merged("screen.mov"), nullptr);
    EXPECT_EQ(h.roles(), Lines{"camera"});
    EXPECT_EQ(h.manifest()->cameraOffsetMs, 0);
    EXPECT_EQ(h.manifest()->durationMs, 29000);
    EXPECT_EQ(h.manifest()->pauses, 1);
    EXPECT_EQ(h.files(), Lines{"camera.mov"});
}

// The failure is in the state before the finish starts, so the camera is not even joined, yet its
// segments are deleted with the rest. Pauses follow the four screen segments, giving 3.
TEST(FinishTake, CameraDroppedDuringTheTake) {
    for (const bool reveals : {false, true}) {
        SCOPED_TRACE(reveals ? "revealed in the file manager" : "on the timeline");
        FinishHarness h({.screens = 4, .cameras = 2, .revealsInFinder = reveals});
        h.model->take().state().cameraFailure = Error{"The camera stopped."};
        auto status = h.finish();
        ASSERT_FALSE(status) << "the finish waits for the warning";
        EXPECT_EQ(h.merged("camera.mov"), nullptr);
        // The manifest has already been sent while the warning is open. Only the end of the
        // application waits for it to be dismissed.
        ASSERT_NE(h.manifest(), nullptr);
        EXPECT_EQ(h.roles(), Lines{"screen"});
        EXPECT_EQ(h.manifest()->pauses, 3);
        EXPECT_EQ(h.manifest()->cameraOffsetMs, 0);
        EXPECT_EQ(h.files(), Lines{"screen.mov"});
        ASSERT_EQ(h.warnings->shown.size(), 1u);
        const doubles::FakeWarning::Shown& warning = h.warnings->shown[0];
        EXPECT_EQ(warning.title, "The camera was left out of this recording");
        EXPECT_EQ(warning.message, std::string("The camera stopped.\n\nYour screen recording was kept") +
                                       (reveals ? "." : " and is on the timeline."));
        EXPECT_EQ(h.terminations, 0);

        h.warnings->dismiss();
        // Dismissing alone is not relied on: the scheduler has to advance for the waiting finish
        // to carry on and terminate.
        h.scheduler.advance(0.1);
        EXPECT_EQ(h.terminations, 1);
    }
}

// With a screen movie in hand, a camera error does not fail the finish; it leads to the same
// warning as a camera lost while recording.
TEST(FinishTake, FailingCameraJoinOrProbeDropsTheCamera) {
    for (const bool joinFails : {true, false}) {
        SCOPED_TRACE(joinFails ? "join" : "probe");
        FinishHarness h({.screens = 2, .cameras = 2, .leads = {0.35, 0}, .sync = false});
        const std::string error = joinFails ? "The recording could not be assembled."
                                            : "The recording did not produce a playable video track.";
        if (joinFails)
            h.steps->mergeFailures["camera.mov"] = error;
        else
            h.steps->probeFailures["camera"] = error;
        EXPECT_FALSE(h.finish());
        ASSERT_NE(h.manifest(), nullptr);
        EXPECT_EQ(h.roles(), Lines{"screen"});
        // The offset remains at 350 although the manifest lists no camera file.
        EXPECT_EQ(h.manifest()->cameraOffsetMs, 350);
        EXPECT_EQ(h.manifest()->pauses, 1);
        // In the probe case the join has already written camera.mov, so this also checks that the
        // rejected movie is removed along with the segments.
        EXPECT_EQ(h.files(), Lines{"screen.mov"});
        ASSERT_EQ(h.warnings->shown.size(), 1u);
        EXPECT_EQ(h.warnings->shown[0].message,
                  error + "\n\nYour screen recording was kept and is on the timeline.");
        // The error ends up in the same state field that a camera lost during the take uses.
        EXPECT_TRUE(h.model->take().state().cameraFailure);
        h.warnings->dismiss();
        h.scheduler.advance(0.1);
        EXPECT_EQ(h.terminations, 1);
    }
}

// When no usable movie results, the finish ends with the error and leaves the segments and side
// copies in place, sends no event and does not end the application. A camera error belongs here
// only because that take has no screen movie to fall back on.
TEST(FinishTake, FailuresThatKeepTheTake) {
    struct Case {
        const char* name;
        FinishHarness::Take take;
        std::function<void(ScriptedTakeAssembly&)> breakIt;
        std::string error;
    };
    const Case cases[] = {
        {"screen lengths",
         {.screens = 2, .cameras = 2, .copies = true},
         [](ScriptedTakeAssembly& s) { s.lengthsFailure = "The segment could not be read."; },
         "The segment could not be read."},
        {"screen join",
         {.screens = 2, .cameras = 2, .copies = true},
         [](ScriptedTakeAssembly& s) {
             s.mergeFailures["screen.mov"] = "No recording segments were produced.";
         },
         "No recording segments were produced."},
        {"screen probe",
         {.screens = 2, .cameras = 2, .copies = true},
         [](ScriptedTakeAssembly& s) {
             s.probeFailures["screen"] = "The recording did not produce a playable video track.";
         },
         "The recording did not produce a playable video track."},
        {"camera join without a screen movie",
         {.mode = Mode::camera, .screens = 0, .cameras = 2},
         [](ScriptedTakeAssembly& s) {
             s.mergeFailures["camera.mov"] = "The recording could not be assembled.";
         },
         "The recording could not be assembled."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FinishHarness h(c.take);
        const Lines before = h.files();
        c.breakIt(*h.steps);
        const auto status = h.finish();
        ASSERT_TRUE(status);
        ASSERT_FALSE(*status);
        EXPECT_EQ(status->error().message, c.error);
        EXPECT_TRUE(h.events.empty());
        EXPECT_EQ(h.terminations, 0);
        Lines after = h.files();
        // Whether screen.mov exists depends on the failing step: the join writes it before a
        // failing probe, but not when the lengths or the join fail. It is left out so that one
        // comparison fits every case.
        after.erase(std::remove(after.begin(), after.end(), "screen.mov"), after.end());
        EXPECT_EQ(after, before);
        EXPECT_EQ(h.screen->audioCopies().size(), size_t(c.take.copies ? c.take.screens : 0));
    }
}

// With no movie to probe, the duration comes from the model's elapsed time, and pauses stay at 0
// and do not become -1.
TEST(FinishTake, TakeWithoutFiles) {
    FinishHarness h({.screens = 0, .cameras = 0});
    h.model->setElapsedMs(4321);
    const auto status = h.finish();
    ASSERT_TRUE(status && *status);
    ASSERT_NE(h.manifest(), nullptr);
    EXPECT_TRUE(h.manifest()->files.empty());
    EXPECT_EQ(h.manifest()->durationMs, 4321);
    EXPECT_EQ(h.manifest()->pauses, 0);
    EXPECT_TRUE(h.steps->merges.empty());
    EXPECT_EQ(h.terminations, 1);
}

// The static repair is tried first for each segment, and the one-sided one only if that found
// nothing and there is a microphone. So segment 0 stops after the static repair, segment 1 gets
// the one-sided one, and segment 2 tries both and keeps its own sound.
TEST(FinishTake, SoundRepairsAndSideCopies) {
    for (const bool microphone : {true, false}) {
        SCOPED_TRACE(microphone ? "with a microphone" : "without a microphone");
        FinishHarness h({.mode = Mode::screen, .screens = 3, .microphone = microphone, .copies = true});
        h.steps->staticRepairs = {0};
        h.steps->oneSidedRepairs = {1};
        // This lambda is a coroutine that uses its capture, so the closure must outlive the call;
        // whileMerging keeps it. Its checks are EXPECT and not ASSERT, because ASSERT contains a
        // plain return, which a coroutine does not allow.
        h.steps->whileMerging = [&h]() -> ui::Task<> {
            // The side copies are still there while the screen is joined.
            EXPECT_TRUE(fs::exists(h.take / "screen-0.microphone.m4a"));
            EXPECT_EQ(h.screen->audioCopies().size(), 3u);
            co_return;
        };
        const auto status = h.finish();
        ASSERT_TRUE(status && *status);
        const Lines repairs =
            microphone
                ? Lines{"static(screen-0.mov, copies)", "static(screen-1.mov, copies)",
                        "oneSided(screen-1.mov)", "static(screen-2.mov, copies)", "oneSided(screen-2.mov)"}
                : Lines{"static(screen-0.mov, copies)", "static(screen-1.mov, copies)",
                        "static(screen-2.mov, copies)"};
        // Skips the two steps that come before the repairs, so the comparison covers the repairs,
        // the join and the probe in exact order.
        Lines journal(h.steps->journal.begin() + 2, h.steps->journal.end());
        Lines expected = repairs;
        expected.insert(expected.end(), {"merge(screen.mov)", "probe(screen)"});
        EXPECT_EQ(journal, expected);
        const auto* merge = h.merged("screen.mov");
        ASSERT_NE(merge, nullptr);
        ASSERT_EQ(merge->audio.size(), 3u);
        EXPECT_TRUE(merge->audio[0] && merge->audio[0]->tracks[0].file == h.take / "screen-0.microphone.m4a");
        // Segment 1 can only be repaired by the one-sided step, which is not tried without a
        // microphone.
        EXPECT_EQ(merge->audio[1].has_value(), microphone);
        EXPECT_FALSE(merge->audio[2]);
        EXPECT_EQ(h.files(), Lines{"screen.mov"});
        // The recorder's own list has to be emptied too, not just the files on disk.
        EXPECT_TRUE(h.screen->audioCopies().empty());
    }
}

// The folder is checked before any step runs, hence the empty journal, and its absence is an
// error, not an empty take.
TEST(FinishTake, MissingTakeFolderFails) {
    FinishHarness h({.screens = 1});
    h.model->take().state().takeDirectory.reset();
    const auto status = h.finish();
    ASSERT_TRUE(status);
    ASSERT_FALSE(*status);
    EXPECT_EQ(status->error().message,
              "The recording could not be finished because its take folder is missing.");
    EXPECT_TRUE(h.steps->journal.empty());
    EXPECT_TRUE(h.events.empty());
    EXPECT_EQ(h.terminations, 0);
}

TEST(FinishTake, CancelWhileTheScreenIsJoinedStopsTheFinish) {
    FinishHarness h({.screens = 2, .cameras = 2, .copies = true});
    // Holds the screen join open for half a virtual second, so the test can act while the finish
    // is suspended inside it.
    h.steps->whileMerging = [&h]() -> ui::Task<> { co_await h.scheduler.sleep(0.5); };
    // The result is kept here, not through finish(), because the same run has to be looked at
    // after two separate advances.
    auto result = std::make_shared<std::optional<Status>>();
    FinishHarness::keep(h.model->take().finishTake(), result);
    h.scheduler.advance(0.1);
    ASSERT_FALSE(*result);
    const Lines before = h.files();
    // The cancel's flag alone: its teardown, which deletes the take and ends the recorder, is not
    // the finish's.
    h.model->take().state().cancelled = true;
    // Takes the clock to 1.1 s, past the join's 0.5 s, so the finish resumes and meets the flag.
    h.scheduler.advance(1);
    ASSERT_TRUE(*result);
    // A cancelled finish reports success, not an error, but sends no manifest and deletes none of
    // the segments.
    EXPECT_TRUE(**result);
    EXPECT_TRUE(h.events.empty());
    EXPECT_EQ(h.terminations, 0);
    Lines after = h.files();
    // The join still completes after the cancel and writes screen.mov, which was absent when the
    // first listing was taken.
    after.erase(std::remove(after.begin(), after.end(), "screen.mov"), after.end());
    EXPECT_EQ(after, before);
    // The join being the last entry shows that neither the probe nor the camera join was started
    // afterwards.
    EXPECT_EQ(h.steps->journal.back(), "merge(screen.mov)");
}

// JSON has no way to write infinity or NaN as a number, so one leaking into the manifest could
// spoil the event. The event is therefore encoded and read back, not just inspected in memory.
TEST(FinishTake, ScreenLengthThatIsNotFiniteStillFinishes) {
    FinishHarness h({.screens = 1, .cameras = 1, .leads = {0.35}});
    h.steps->segmentLengths = {MediaTime::positiveInfinity()};
    // NaN is a present value, so it is chosen over the callback's 0.35 s and enters the placement
    // arithmetic. This needs sync, which is on by default.
    h.steps->measured = {{0, std::numeric_limits<double>::quiet_NaN()}};
    const auto status = h.finish();
    ASSERT_TRUE(status && *status);
    ASSERT_EQ(h.events.size(), 1u);
    const auto line = encodeEvent(h.events[0]);
    ASSERT_TRUE(line.ok()) << line.error().message;
    const auto read = foundation::readJson(*line);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ((*read)["manifest"]["files"].size(), 2u);
    EXPECT_EQ(h.roles(), (Lines{"screen", "camera"}));
}

}  // namespace
}  // namespace kiv::recorder
