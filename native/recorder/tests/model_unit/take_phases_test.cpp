// A take's phases on the model, on virtual time with the engines' doubles: the take folder, the
// quarter-second tick, pause, resume, stop and restart, and the failures that end a take.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../support/take_model_harness.hpp"
#include "kiv/recorder/capture/recorder_camera.hpp"
#include "kiv/recorder/session/recorder_lifecycle.hpp"

namespace kiv::recorder {
namespace {

namespace fs = std::filesystem;
using take::Harness;
using take::Lines;
using Mode = RecorderModel::Mode;
using Phase = RecorderModel::Phase;

// The folder name a take gets from the harness's unshifted clock in UTC. Tests that expect this
// exact name depend on the process's time zone as well as on that clock.
const std::string kName = "2025-03-03 09-05-07";

// Each row brings a fresh harness into a phase, records what the model, the journal and the camera
// show, runs one operation, and expects all of it unchanged. An operation out of its phase still
// completes; it is neither an error nor a wait.
TEST(TakePhases, OperationsOutsideTheirPhasesDoNothing) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> reach;
        std::function<ui::Task<>(MainRecorderModel&)> operation;
    };
    // One second in, so a segment is running and has reported ticks before the row goes on.
    const auto recording = [](Harness& h) {
        h.begin();
        h.scheduler.advance(1);
    };
    const Case cases[] = {
        {"pause while paused",
         [&](Harness& h) {
             recording(h);
             ASSERT_TRUE(h.runs(h.model->pause()));
         },
         [](MainRecorderModel& m) { return m.pause(); }},
        {"resume while recording", recording, [](MainRecorderModel& m) { return m.resume(); }},
        {"stop while idle", [](Harness&) {}, [](MainRecorderModel& m) { return m.take().stop(); }},
        {"stop while counting in", [](Harness& h) { h.model->setPhase(Phase::countdown); },
         [](MainRecorderModel& m) { return m.take().stop(); }},
        {"restart while idle", [](Harness&) {}, [](MainRecorderModel& m) { return m.take().restart(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        c.reach(h);
        const Phase phase = h.model->phase();
        const Lines journal = h.journal;
        const size_t cameraCalls = h.camera->calls.size();
        // Reading what the host heard also empties it, so this call drops the lines from reaching
        // the phase and the next one sees only what the operation caused.
        h.heard();
        EXPECT_TRUE(h.runs(c.operation(*h.model), 0));
        EXPECT_EQ(h.heard(), Lines{});
        EXPECT_EQ(h.model->phase(), phase);
        EXPECT_EQ(h.journal, journal);
        EXPECT_EQ(h.camera->calls.size(), cameraCalls);
    }
}

// Checks both sides of the limit on virtual time: at 499 ms a restart is ignored, one millisecond
// later it is carried out.
TEST(TakePhases, RestartNeedsHalfASecondAndBeginsAgainInAFreshFolder) {
    Harness h;
    h.begin();
    const fs::path folder = *h.kept().takeDirectory;
    EXPECT_EQ(folder, h.takes() / kName);
    // The marker tells the two outcomes apart: it survives the ignored restart and is gone after
    // the real one.
    std::ofstream(folder / "marker") << "first take";
    h.scheduler.advance(0.499);
    // The live time is exact to the millisecond while a segment runs, unlike the reported time,
    // which moves in steps of 250. The restart limit can therefore be met between two ticks.
    EXPECT_EQ(h.model->take().liveElapsedMs(), 499);
    ASSERT_TRUE(h.runs(h.model->take().restart()));
    EXPECT_EQ(h.model->phase(), Phase::recording);
    // The single line comes from the tick at 250 ms; the ignored restart added nothing to it.
    EXPECT_EQ(h.heard(), Lines{"recording 250"});
    EXPECT_TRUE(fs::exists(folder / "marker"));

    h.scheduler.advance(0.001);
    ASSERT_EQ(h.model->take().liveElapsedMs(), 500);
    // Drops the tick reports up to 500 ms, so that only the restart's own lines follow.
    h.heard();
    h.journal.clear();
    ASSERT_TRUE(h.runs(h.model->take().restart()));
    // A restart goes back through the countdown phase. The host hears nothing more when recording
    // begins; its next line is the first tick.
    EXPECT_EQ(h.heard(), Lines{"countdown 0"});
    // The old recording is cancelled before the new one starts. The order matters because both
    // write to screen-0.mov in the same folder.
    EXPECT_EQ(h.journal, (Lines{"screen cancel(true)", "screen start(screen-0.mov)"}));
    EXPECT_EQ(h.model->phase(), Phase::recording);
    EXPECT_FALSE(h.model->takeStarting());
    // The path stays the same while its contents are new, so a restarted take does not move to a
    // numbered folder.
    EXPECT_EQ(h.kept().takeDirectory, folder);
    EXPECT_EQ(Harness::entries(folder), Lines{"screen-0.mov"});
    EXPECT_EQ(h.kept().accumulatedMs, 0);
    // The ticks count from the restart: a quarter second later the host hears 250, not 750.
    h.scheduler.advance(0.25);
    EXPECT_EQ(h.heard(), Lines{"recording 250"});
}

TEST(TakePhases, TheTickReportsEveryQuarterSecondOnlyWhileASegmentRuns) {
    Harness h;
    h.begin();
    EXPECT_EQ(h.heard(), Lines{});
    // At 200 ms no quarter has passed. The next 1.8 seconds bring the total to 2000 ms, which
    // makes eight reports.
    h.scheduler.advance(0.2);
    EXPECT_EQ(h.heard(), Lines{});
    h.scheduler.advance(1.8);
    EXPECT_EQ(h.heard(), (Lines{"recording 250", "recording 500", "recording 750", "recording 1000",
                                "recording 1250", "recording 1500", "recording 1750", "recording 2000"}));

    // The pause comes at 2100 ms but keeps 2000, the last reported value. The 100 ms since that
    // tick do not count towards the elapsed time.
    h.scheduler.advance(0.1);
    ASSERT_TRUE(h.runs(h.model->pause()));
    EXPECT_EQ(h.heard(), Lines{"paused 2000"});
    EXPECT_EQ(h.kept().accumulatedMs, 2000);
    EXPECT_EQ(h.model->take().liveElapsedMs(), 2000);
    // No tick may fire while paused, however long the pause lasts.
    h.scheduler.advance(3);
    EXPECT_EQ(h.heard(), Lines{});

    // Resuming is silent for the host. The new segment counts on from the kept 2000 ms, so the
    // first report after it is 2250.
    ASSERT_TRUE(h.runs(h.model->resume()));
    EXPECT_EQ(h.heard(), Lines{});
    h.scheduler.advance(0.5);
    EXPECT_EQ(h.heard(), (Lines{"recording 2250", "recording 2500"}));
}

// A tick and its report are two steps, and a pause can land between them. The report must then be
// dropped, or the host would hear "recording" after "paused".
TEST(TakePhases, ATickJustBeforeAPauseReportsNothingAfterIt) {
    Harness h;
    h.begin();
    h.scheduler.advance(0.75);
    h.heard();
    // Armed after the timer's last tick, so it runs on the next tick's moment, after the tick itself
    // and before the report the tick leaves for the next turn.
    ui::Timer pause =
        h.scheduler.oneShot(0.25, [&h] { Harness::keep(h.model->pause(), std::make_shared<bool>(false)); });
    // Runs from 750 ms past the tick at 1000 ms, where the pause steps in, and on to 1750 ms to
    // show that no late report follows.
    h.scheduler.advance(1);
    // The tick at 1000 ms had fired, but its report was still waiting, so the pause keeps 750.
    EXPECT_EQ(h.heard(), Lines{"paused 750"});
    EXPECT_EQ(h.model->elapsedMs(), 750);
}

// Two resumes make three segments, each with its own numbered file. The last pause has already
// ended the third, so the stop only has to join the files.
TEST(TakePhases, SegmentsByResumeAndAStopWhilePausedStopsNoSegment) {
    Harness h;
    h.begin();
    for (int resume = 0; resume < 2; ++resume) {
        h.scheduler.advance(1);
        ASSERT_TRUE(h.runs(h.model->pause()));
        ASSERT_TRUE(h.runs(h.model->resume()));
    }
    h.scheduler.advance(1);
    ASSERT_TRUE(h.runs(h.model->pause()));
    const fs::path folder = *h.kept().takeDirectory;
    // Segments count from 0, so index 2 is the third one.
    EXPECT_EQ(h.kept().segmentIndex, 2);
    EXPECT_EQ(h.journal, (Lines{"screen start(screen-0.mov)", "screen stop", "screen start(screen-1.mov)",
                                "screen stop", "screen start(screen-2.mov)", "screen stop"}));
    h.journal.clear();
    h.camera->calls.clear();
    h.heard();

    ASSERT_TRUE(h.runs(h.model->take().stop()));
    // Empty journals show that the stop did not stop the screen or the camera a second time.
    EXPECT_EQ(h.journal, Lines{});
    EXPECT_EQ(h.camera->calls, Lines{});
    // The screen's segments are joined before the camera's.
    EXPECT_EQ(h.steps->merges, (Lines{"screen.mov", "camera.mov"}));
    EXPECT_EQ(h.heard(), Lines{"finished"});
    EXPECT_EQ(h.terminations, 1);
    // Only the joined files stay; the numbered segment files are gone once the take is finished.
    EXPECT_EQ(Harness::entries(folder), (Lines{"camera.mov", "screen.mov"}));
}

// The output path is occupied before the start by something that is not a folder. The start has to
// fail with a message naming the path, and must neither replace what is there nor create anything
// through it.
TEST(TakePhases, AnOutputFolderThatIsNoFolderFailsTheStart) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> put;
    };
    // The second row links to a sibling that does not exist. The third links to its own name,
    // which resolves beside the link, so following it loops. Both exist only when the link itself
    // is looked at, which is why the check below reads the link's status and not its target's.
    const Case cases[] = {
        {"a file", [](const fs::path& takes) { std::ofstream(takes) << "a file where the takes go"; }},
        {"a link to nothing",
         [](const fs::path& takes) { fs::create_symlink(takes.string() + "-gone", takes); }},
        {"a link to itself", [](const fs::path& takes) { fs::create_symlink(takes.filename(), takes); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        c.put(h.takes());
        h.model->setPhase(Phase::countdown);
        ASSERT_TRUE(h.runs(h.model->countInAndBegin()));
        const std::string message = "The output folder " + h.takes().string() + " is not a folder.";
        // The failure reaches the host before the return to idle.
        EXPECT_EQ(h.heard(), (Lines{"failed: " + message, "idle 0"}));
        EXPECT_EQ(h.model->error(), message);
        EXPECT_FALSE(h.model->preservedTakeDirectory());
        EXPECT_FALSE(h.model->takeStarting());
        // Nothing was started; the discard that follows every failed start finds nothing to stop.
        EXPECT_EQ(h.journal, Lines{"screen cancel(true)"});
        // What is there stays as it was.
        EXPECT_TRUE(fs::exists(fs::symlink_status(h.takes())));
        // Creating the folder through the dangling link would have made its target appear here.
        EXPECT_FALSE(fs::exists(h.takes().string() + "-gone"));
    }
}

// A start that fails has no recording worth keeping, so the folder it made is removed and
// forgotten. Once a take is running the rule is the opposite: a failure keeps the files.
TEST(TakePhases, AStartThatFailsDeletesWhatItMade) {
    Harness h;
    h.screen->startFailure = "The screen could not be recorded.";
    h.model->setPhase(Phase::countdown);
    ASSERT_TRUE(h.runs(h.model->countInAndBegin()));
    EXPECT_EQ(h.heard(), (Lines{"failed: The screen could not be recorded.", "idle 0"}));
    EXPECT_EQ(Harness::entries(h.takes()), Lines{});
    EXPECT_FALSE(h.kept().takeDirectory);
}

// Whichever step breaks a running or paused take, the result is the same: the files stay, the
// message says where, and the model returns to idle with no take folder of its own.
TEST(TakePhases, FailuresDuringATakeKeepItsFiles) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> reach;
        // The call that brings the failure out, either the stream's own stop or an operation whose
        // engine was set to fail in reach.
        std::function<ui::Task<>(MainRecorderModel&)> breakIt;
        Lines files;
        // What the host hears before the failure.
        Lines before = {};
    };
    const auto paused = [](Harness& h) { ASSERT_TRUE(h.runs(h.model->pause())); };
    const Case cases[] = {
        {"the screen stream stops while recording",
         [](Harness&) {},
         [](MainRecorderModel& m) {
             return m.take().handleUnexpectedStreamStop(foundation::Error{"The stream broke."});
         },
         {"camera-0.mov", "screen-0.mov"}},
        {"the screen stream stops while paused",
         paused,
         [](MainRecorderModel& m) {
             return m.take().handleUnexpectedStreamStop(foundation::Error{"The stream broke."});
         },
         {"camera-0.mov", "screen-0.mov"}},
        {"the pause cannot stop the segment",
         [](Harness& h) { h.screen->stopFailure = "The stream broke."; },
         [](MainRecorderModel& m) { return m.pause(); },
         {"camera-0.mov", "screen-0.mov"},
         // The pause does not wait for the segment's files: their failure comes after it.
         {"paused 1000"}},
        {"the resume cannot start the segment",
         [paused](Harness& h) {
             paused(h);
             h.screen->startFailure = "The stream broke.";
         },
         [](MainRecorderModel& m) { return m.resume(); },
         {"camera-0.mov", "screen-0.mov"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.begin();
        h.scheduler.advance(1);
        c.reach(h);
        // Read before the failure, because the model forgets the folder when it ends the take.
        const fs::path folder = *h.kept().takeDirectory;
        // Drops the four ticks of the first second, and the "paused 1000" line in the rows that
        // pause while reaching their state.
        h.heard();
        ASSERT_TRUE(h.runs(c.breakIt(*h.model)));
        const std::string message =
            "The stream broke.\n\nYour recorded files were kept at " + folder.string() + ".";
        Lines heard = c.before;
        heard.insert(heard.end(), {"failed: " + message, "idle 0"});
        EXPECT_EQ(h.heard(), heard);
        EXPECT_EQ(h.model->error(), message);
        // The kept folder moves to a field of its own, so the interface can still point to it
        // after the take's state is cleared.
        EXPECT_EQ(h.model->preservedTakeDirectory(), folder);
        EXPECT_EQ(h.model->phase(), Phase::idle);
        EXPECT_EQ(Harness::entries(folder), c.files);
        EXPECT_FALSE(h.kept().takeDirectory);
        // One more second shows that the tick has stopped with the take.
        h.scheduler.advance(1);
        EXPECT_EQ(h.heard(), Lines{});
    }
}

// The first segment records before the take does: its start goes on (a camera opening here, the
// microphone's opening check in the program), and a screen-only take's last second of the count runs
// beside it. A recording that stops by itself then ends the take once it has begun, with its files,
// unless the count was stopped meanwhile.
TEST(TakePhases, ARecordingThatStopsWhileTheTakeStartsEndsItOnceItBegins) {
    struct Case {
        const char* name;
        Mode mode;
        // In each row either this or the count's last second lasts 1 second, so the start is still
        // under way when the failure arrives at 0.5.
        double cameraOpens;  // seconds the camera's recording takes to open
        double lastSecond;   // seconds the count still runs after the segment started
        bool countStopped;   // the host stops the count after the failure
        Lines files;         // what the take folder keeps; none when it is gone
    };
    const Case cases[] = {
        {"during the count's last second", Mode::screen, 0, 1, false, {"screen-0.mov"}},
        {"while the camera opens", Mode::screenCamera, 1, 0, false, {"camera-0.mov", "screen-0.mov"}},
        {"and the count is stopped", Mode::screen, 0, 1, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.mode);
        if (c.cameraOpens > 0)
            h.camera->whileOpening = [&h, c]() -> ui::Task<> { co_await h.scheduler.sleep(c.cameraOpens); };
        // The failure arrives halfway through the start. It must be held until the take begins, at
        // about 1 second, and only then end it.
        ui::Timer failure = h.scheduler.oneShot(0.5, [&h] {
            Harness::keep(h.model->take().handleUnexpectedStreamStop(foundation::Error{"The stream broke."}),
                          std::make_shared<bool>(false));
        });
        // At 0.7 the failure is already pending and the count has 0.3 seconds left, so this stop
        // has to win over the held failure.
        ui::Timer stop = h.scheduler.oneShot(0.7, [&h, c] {
            if (c.countStopped)
                Harness::keep(h.model->handle(RecorderCommand::stop), std::make_shared<bool>(false));
        });
        h.model->setPhase(Phase::countdown);
        // The second callback stands for the count's last second, which runs beside the segment's
        // start. With the camera row's 0 it ends at once and only the opening camera holds the
        // take back.
        ASSERT_TRUE(
            h.runs(h.model->beginTake([]() -> ui::Task<bool> { co_return true; },
                                      [&h, c]() -> ui::Task<> { co_await h.scheduler.sleep(c.lastSecond); }),
                   2));
        const fs::path folder = h.takes() / kName;
        if (c.countStopped) {
            // A stopped count means there was no take: the pending failure is not reported and the
            // folder is deleted.
            EXPECT_EQ(h.heard(), Lines{"idle 0"});
            EXPECT_FALSE(fs::exists(folder));
        } else {
            const std::string message =
                "The stream broke.\n\nYour recorded files were kept at " + folder.string() + ".";
            EXPECT_EQ(h.heard(), (Lines{"failed: " + message, "idle 0"}));
            EXPECT_EQ(h.model->preservedTakeDirectory(), folder);
            EXPECT_EQ(Harness::entries(folder), c.files);
        }
        EXPECT_EQ(h.model->phase(), Phase::idle);
        EXPECT_FALSE(h.model->takeStarting());
        EXPECT_FALSE(h.kept().takeDirectory);
        h.scheduler.advance(1);
        EXPECT_EQ(h.heard(), Lines{});
    }
}

TEST(TakePhases, AFailureAfterTheTakeFolderWentAwayClaimsNoKeptFiles) {
    Harness h;
    h.begin();
    h.scheduler.advance(1);
    // With the folder removed from under the running take, the message must leave out the sentence
    // about kept files and no preserved folder may be offered.
    fs::remove_all(*h.kept().takeDirectory);
    h.heard();
    ASSERT_TRUE(h.runs(h.model->take().handleUnexpectedStreamStop(foundation::Error{"The stream broke."})));
    EXPECT_EQ(h.heard(), (Lines{"failed: The stream broke.", "idle 0"}));
    EXPECT_EQ(h.model->error(), "The stream broke.");
    EXPECT_FALSE(h.model->preservedTakeDirectory());
    EXPECT_EQ(h.model->phase(), Phase::idle);
}

// Beginning a take stores the camera's id and name in the defaults, but only in the two modes that
// record it. A screen-only take must leave the preference unset.
TEST(TakePhases, TheCameraIsRememberedOnlyWhenTheTakeRecordsIt) {
    for (const Mode mode : {Mode::screen, Mode::screenCamera, Mode::camera}) {
        SCOPED_TRACE(std::string(recorderModeRawValue(mode)));
        Harness h(mode);
        h.begin();
        const auto remembered = RecorderCameraPreference::read(h.defaults);
        if (mode == Mode::screen) {
            EXPECT_FALSE(remembered);
        } else {
            EXPECT_EQ(remembered, (RecorderCamera{"c1", "Camera c1"}));
        }
    }
}

TEST(TakePhases, QualityChoices) {
    Harness h;
    // Set to zero so that the count covers only the choices below.
    h.model->reconciled = 0;
    // This choice is refused: the quality stays at 1080 and nothing is reconciled. The 720 choice
    // after it is taken and reconciles once.
    h.model->chooseCameraQuality(CameraQuality::uhd4K);
    EXPECT_EQ(h.model->cameraQuality(), CameraQuality::hd1080);
    EXPECT_EQ(h.model->reconciled, 0);
    h.model->chooseCameraQuality(CameraQuality::hd720);
    EXPECT_EQ(h.model->cameraQuality(), CameraQuality::hd720);
    EXPECT_EQ(h.model->reconciled, 1);
    h.model->chooseScreenQuality(ScreenQuality::fullHD);
    EXPECT_EQ(h.model->screenQuality(), ScreenQuality::fullHD);
}

TEST(TakePhases, TheFolderIsNamedByLocalTime) {
    struct Case {
        const char* zone;
        double shift;
        const char* name;
    };
    // POSIX zone strings count hours west of UTC, so IST-5:30 is ahead (09:05 becomes 14:35) and
    // EST5 is behind (04:05). A fraction of 0.999 seconds is cut off, not rounded up, and 15 hours
    // more carry the date into the next day.
    const Case cases[] = {
        {"UTC0", 0, "2025-03-03 09-05-07"},         {"UTC0", 0.999, "2025-03-03 09-05-07"},
        {"IST-5:30", 0, "2025-03-03 14-35-07"},     {"EST5", 0, "2025-03-03 04-05-07"},
        {"UTC0", 15 * 3600, "2025-03-04 00-05-07"},
    };
    Harness h;
    for (const Case& c : cases) {
        // TZ belongs to the whole process and is not restored here. The last row leaves it at
        // UTC0, the zone that kName fits, so a new row with another zone should not come last.
        setenv("TZ", c.zone, 1);
        h.clockShift = c.shift;
        EXPECT_EQ(h.model->take().timestampName(), c.name) << c.zone << " +" << c.shift;
    }
}

// A folder that already holds a take is never reused or emptied, not even by a restart of the
// later take.
TEST(TakeFolders, ATakeInTheSameSecondAsAFinishedOneGetsAFolderOfItsOwn) {
    Harness h;
    const fs::path earlier = h.takes() / kName;
    fs::create_directories(earlier);
    std::ofstream(earlier / "screen.mov") << "finished take";
    h.begin();
    const fs::path folder = h.takes() / (kName + " 2");
    EXPECT_EQ(h.kept().takeDirectory, folder);
    EXPECT_EQ(Harness::entries(folder), Lines{"screen-0.mov"});

    // Past the half second, so the restart is carried out. It empties and reuses the take's own "
    // 2" folder instead of moving to " 3".
    h.scheduler.advance(0.6);
    ASSERT_TRUE(h.runs(h.model->take().restart()));
    EXPECT_EQ(h.kept().takeDirectory, folder);
    EXPECT_EQ(Harness::entries(earlier), Lines{"screen.mov"});
    EXPECT_EQ(Harness::entries(h.takes()), (Lines{kName, kName + " 2"}));
}

// The plain name is tried first, then " 2", " 3" and so on, until one is free or is an empty
// folder. A file blocks a name just as a full folder does.
TEST(TakeFolders, ANameTakenByAnythingButAnEmptyFolderGetsANumber) {
    struct Entry {
        std::string name;
        enum { emptyFolder, fullFolder, file } kind;
    };
    struct Case {
        std::vector<Entry> existing;
        std::string folder;
    };
    const Case cases[] = {
        {{}, kName},
        {{{kName, Entry::emptyFolder}}, kName},
        {{{kName, Entry::fullFolder}}, kName + " 2"},
        {{{kName, Entry::file}}, kName + " 2"},
        {{{kName, Entry::fullFolder}, {kName + " 2", Entry::emptyFolder}}, kName + " 2"},
        {{{kName, Entry::fullFolder}, {kName + " 2", Entry::fullFolder}}, kName + " 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " after " + std::to_string(c.existing.size()) + " entries");
        Harness h;
        fs::create_directories(h.takes());
        for (const Entry& entry : c.existing) {
            const fs::path path = h.takes() / entry.name;
            if (entry.kind == Entry::file) {
                std::ofstream(path) << "file";
                continue;
            }
            fs::create_directory(path);
            if (entry.kind == Entry::fullFolder) std::ofstream(path / "screen.mov") << "earlier take";
        }
        h.begin();
        EXPECT_EQ(h.kept().takeDirectory, h.takes() / c.folder);
        EXPECT_EQ(Harness::entries(h.takes() / c.folder), Lines{"screen-0.mov"});
    }
}

TEST(TakeFolders, AStopWithoutATakeFolderFailsAndReturnsToIdle) {
    Harness h;
    h.begin();
    h.scheduler.advance(1);
    // Clears the folder behind the model's back, so the stop finds a running take with nowhere to
    // put its result.
    h.model->take().state().takeDirectory.reset();
    h.heard();
    ASSERT_TRUE(h.runs(h.model->take().stop()));
    EXPECT_EQ(
        h.heard(),
        (Lines{"failed: The recording could not be finished because its take folder is missing.", "idle 0"}));
    EXPECT_EQ(h.model->phase(), Phase::idle);
    // A finished take asks for termination once; a failed stop does not, so the user can still see
    // the error.
    EXPECT_EQ(h.terminations, 0);
    // Back in idle, the model no longer holds the program open when its last window closes. The
    // lifecycle is given a plain pointer, and being declared after the harness it is destroyed
    // first.
    RecorderLifecycle lifecycle;
    lifecycle.setModel(h.model.get());
    EXPECT_TRUE(lifecycle.shouldTerminateAfterLastWindowClosed());
}

// A cancel that comes while a stop is still joining files must win: no "finished" line, one
// termination, and no files, neither segments nor a joined one.
TEST(TakeFolders, ACancelWhileTheScreenIsJoinedLeavesNothing) {
    Harness h;
    h.begin();
    h.scheduler.advance(1);
    // Stretches the join to half a second, so that the cancel can land inside it.
    h.steps->whileMerging = [&h]() -> ui::Task<> { co_await h.scheduler.sleep(0.5); };
    auto stopped = std::make_shared<bool>(false);
    // Starts the stop without waiting for it; the flag turns true when it completes.
    Harness::keep(h.model->take().stop(), stopped);
    h.scheduler.advance(0.1);
    ASSERT_FALSE(*stopped);
    // At 0.1 seconds the screen's join is under way and the camera's has not begun.
    EXPECT_EQ(h.steps->merges, Lines{"screen.mov"});
    h.heard();
    ASSERT_TRUE(h.runs(h.model->handle(RecorderCommand::cancel)));
    // Runs past the end of the join, so the interrupted stop resumes and has its chance to report
    // or leave something behind.
    h.scheduler.advance(1);
    EXPECT_TRUE(*stopped);
    EXPECT_EQ(h.heard(), Lines{});
    EXPECT_EQ(h.terminations, 1);
    EXPECT_EQ(Harness::entries(h.takes()), Lines{});
}

// After a cancel, a stream failure belongs to a take that nobody wants any more. It sets no error,
// and the rule that failures keep the files does not apply.
TEST(TakeFolders, AFailureAfterACancelIsNotReported) {
    Harness h;
    h.begin();
    h.scheduler.advance(1);
    h.heard();
    h.model->cancel();
    ASSERT_TRUE(
        h.runs(h.model->take().handleUnexpectedStreamStop(foundation::Error{"The stream broke."}), 1));
    EXPECT_EQ(h.heard(), Lines{});
    EXPECT_FALSE(h.model->error());
    // The cancel's own termination; the late failure adds no second one.
    EXPECT_EQ(h.terminations, 1);
    EXPECT_EQ(Harness::entries(h.takes()), Lines{});
}

}  // namespace
}  // namespace kiv::recorder
