// The host's commands on the model in each phase, the cancel that ends the recorder, and the
// readiness and clock values the commands lean on, on virtual time with the engines' doubles.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/take_model_harness.hpp"

namespace kiv::recorder {
namespace {

using take::Harness;
using take::Lines;
using Mode = RecorderModel::Mode;
using Phase = RecorderModel::Phase;

// Brings a fresh take to the phase: recording 0.6 s into it, paused after that, or finalizing with
// the screen join held.
void reach(Harness& h, Phase phase) {
    // Idle and countdown return before any take begins: a fresh harness is idle already, and the
    // countdown is only a phase set by hand.
    if (phase == Phase::idle) return;
    if (phase == Phase::countdown) return h.model->setPhase(Phase::countdown);
    h.begin();
    h.scheduler.advance(0.6);
    if (phase == Phase::paused) {
        ASSERT_TRUE(h.runs(h.model->pause()));
    }
    if (phase == Phase::finalizing) {
        // The hook has to be in place before the stop, because the join it holds begins within
        // that stop. It waits 60 virtual seconds, which keeps the model in finalizing for the
        // caller.
        h.steps->whileMerging = [&h]() -> ui::Task<> { co_await h.scheduler.sleep(60); };
        h.runs(h.model->take().stop());
    }
    // ASSERT macros need a function that returns void, and a failure here leaves only this helper,
    // not the test that called it.
    ASSERT_EQ(h.model->phase(), phase);
}

const char* phaseName(Phase phase) {
    switch (phase) {
        case Phase::idle:
            return "idle";
        case Phase::countdown:
            return "countdown";
        case Phase::recording:
            return "recording";
        case Phase::paused:
            return "paused";
        case Phase::finalizing:
            return "finalizing";
    }
    // Reached only by a value outside the enumerators. With no default label, the compiler can
    // still warn about a phase that has no case.
    return "?";
}

// Twenty rows pair the five phases with the four take commands, each on its own harness so that
// nothing carries over. A row with no events and an unchanged phase is a command that must be
// handled and do nothing, such as a resume while recording.
TEST(RecorderCommands, TakeCommandsByPhase) {
    struct Case {
        Phase phase;
        RecorderCommand command;
        Lines events;
        Phase after;
    };
    using C = RecorderCommand;
    // The 500 in "paused 500" is the last tick before the 0.6 s that reach lets pass, not the 600
    // ms on the clock. A restart reports a countdown at 0 and is recording again once the command
    // has run. Resuming from a pause is the one change of phase here that sends the host no event.
    const Case cases[] = {
        {Phase::idle, C::pause, {}, Phase::idle},
        {Phase::idle, C::resume, {}, Phase::idle},
        {Phase::idle, C::stop, {}, Phase::idle},
        {Phase::idle, C::restart, {}, Phase::idle},
        {Phase::countdown, C::pause, {}, Phase::countdown},
        {Phase::countdown, C::resume, {}, Phase::countdown},
        {Phase::countdown, C::stop, {"idle 0"}, Phase::idle},
        {Phase::countdown, C::restart, {}, Phase::countdown},
        {Phase::recording, C::pause, {"paused 500"}, Phase::paused},
        {Phase::recording, C::resume, {}, Phase::recording},
        {Phase::recording, C::stop, {"finished"}, Phase::finalizing},
        {Phase::recording, C::restart, {"countdown 0"}, Phase::recording},
        {Phase::paused, C::pause, {}, Phase::paused},
        {Phase::paused, C::resume, {}, Phase::recording},
        {Phase::paused, C::stop, {"finished"}, Phase::finalizing},
        {Phase::paused, C::restart, {"countdown 0"}, Phase::recording},
        {Phase::finalizing, C::pause, {}, Phase::finalizing},
        {Phase::finalizing, C::resume, {}, Phase::finalizing},
        {Phase::finalizing, C::stop, {}, Phase::finalizing},
        {Phase::finalizing, C::restart, {}, Phase::finalizing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(commandName(c.command)) + " while " + phaseName(c.phase));
        Harness h;
        reach(h, c.phase);
        // Counted before the command, since reaching the finalizing phase may already have begun a
        // join; the later comparison shows that no command adds another.
        const size_t merges = h.steps->merges.size();
        // Reading the events also empties them, so those caused by reach are dropped and the next
        // read holds only this command's.
        h.heard();
        EXPECT_TRUE(h.runs(h.model->handle(c.command)));
        EXPECT_EQ(h.heard(), c.events);
        EXPECT_EQ(h.model->phase(), c.after);
        // Only the two rows that end in "finished" expect a termination. The finalizing rows
        // expect none, as their join is still held.
        EXPECT_EQ(h.terminations, c.events == Lines{"finished"} ? 1 : 0);
        if (c.phase == Phase::finalizing) {
            EXPECT_EQ(h.steps->merges.size(), merges);
        }
        // Lets the held joins (screen, then camera) end, so no task is left waiting.
        h.scheduler.advance(150);
    }
}

// A stop has to undo a take that has already written its first segment. The overlay goes and the
// host hears "idle 0" at once, while the begin that is still under way must end later without an
// event, an error or a leftover folder.
TEST(RecorderCommands, StopDuringTheCountInClosesTheOverlayAndTheTakeGoesQuietly) {
    Harness h;
    h.model->setPhase(Phase::countdown);
    // The cast to a reference throws if the harness supplies another view, so the test cannot go
    // on with a wrong one.
    auto& countIn = dynamic_cast<doubles::FakeCountIn&>(h.model->countInView());
    countIn.show(3, [] {});
    ASSERT_EQ(countIn.shown, 3);
    // The first segment runs while the count-in still counts.
    auto begun = std::make_shared<bool>(false);
    // The count-in is stood in for by a sleep of 1 s. The flag is shared because the task that
    // sets it ends later, after the stop.
    Harness::keep(h.model->beginTake([]() -> ui::Task<bool> { co_return true; },
                                     [&h]() -> ui::Task<> { co_await h.scheduler.sleep(1); }),
                  begun);
    // Half a second in, the count-in has another half to go, yet the first segment's file is
    // already there.
    h.scheduler.advance(0.5);
    ASSERT_TRUE(h.kept().takeDirectory);
    EXPECT_EQ(Harness::entries(*h.kept().takeDirectory), Lines{"screen-0.mov"});

    EXPECT_TRUE(h.runs(h.model->handle(RecorderCommand::stop)));
    EXPECT_EQ(h.heard(), Lines{"idle 0"});
    EXPECT_EQ(countIn.shown, std::nullopt);
    // Moves the clock from 0.5 s to 1.5 s, past the end of the count-in at 1 s, so the interrupted
    // begin can finish.
    h.scheduler.advance(1);
    EXPECT_TRUE(*begun);
    EXPECT_EQ(h.heard(), Lines{});
    EXPECT_EQ(h.model->phase(), Phase::idle);
    EXPECT_FALSE(h.model->takeStarting());
    EXPECT_FALSE(h.model->error());
    EXPECT_EQ(Harness::entries(h.takes()), Lines{});
}

// Cancel sends no event in any of the three phases, unlike stop, which reports "idle 0" or
// "finished". It leaves no take folder behind, and two cancels still end the recorder once.
TEST(RecorderCommands, CancelEndsTheRecorderWithoutAWord) {
    for (const Phase phase : {Phase::idle, Phase::recording, Phase::paused}) {
        SCOPED_TRACE(phaseName(phase));
        Harness h;
        reach(h, phase);
        h.heard();
        auto handled = std::make_shared<bool>(false);
        // The task is kept rather than run to its end, so that the moment between the handler's
        // return and the teardown can be checked.
        Harness::keep(h.model->handle(RecorderCommand::cancel), handled);
        // The handler returns at once; the teardown runs on a later turn.
        EXPECT_TRUE(*handled);
        EXPECT_EQ(h.terminations, 0);
        // Advancing by zero runs the work that is already due without moving the clock.
        h.scheduler.advance(0);
        EXPECT_EQ(h.terminations, 1);
        // Commands that arrive meanwhile are handled, but the host hears nothing more.
        ASSERT_TRUE(h.runs(h.model->handle(RecorderCommand::cancel)));
        h.scheduler.advance(1);
        EXPECT_EQ(h.heard(), Lines{});
        EXPECT_EQ(h.terminations, 1);
        EXPECT_EQ(Harness::entries(h.takes()), Lines{});
        EXPECT_FALSE(h.kept().takeDirectory);
    }
}

// A restart is a discard followed by a new take, and the cancel falls between the two. The restart
// must notice this when its discard ends and stop there, or a new take would begin in a recorder
// that is being torn down.
TEST(RecorderCommands, RestartAfterACancelBeginsNoTake) {
    Harness h;
    reach(h, Phase::recording);
    // The discard of the restart waits on the screen engine; the cancel arrives meanwhile.
    h.screen->whileCancelling = [&h]() -> ui::Task<> { co_await h.scheduler.sleep(0.5); };
    h.heard();
    auto restarted = std::make_shared<bool>(false);
    Harness::keep(h.model->handle(RecorderCommand::restart), restarted);
    // The countdown is announced before the discard has finished, so this event comes even though
    // no new take follows.
    EXPECT_EQ(h.heard(), Lines{"countdown 0"});
    h.model->cancel();
    // Two seconds cover the 0.5 s discard and leave time for a wrongly begun take to show itself
    // as an event or a folder.
    h.scheduler.advance(2);
    EXPECT_TRUE(*restarted);
    EXPECT_EQ(h.heard(), Lines{});
    EXPECT_EQ(h.terminations, 1);
    EXPECT_EQ(Harness::entries(h.takes()), Lines{});
}

// These commands work with and without a take, and none of them may move the phase or depend on
// it.
TEST(RecorderCommands, SettingCommandsInEveryPhase) {
    for (const Phase phase : {Phase::idle, Phase::recording}) {
        SCOPED_TRACE(phaseName(phase));
        Harness h;
        reach(h, phase);
        const bool visible = h.model->cameraPreviewVisible();
        // Toggling twice checks both directions whatever the starting value is, and puts the
        // preview back as it was.
        ASSERT_TRUE(h.runs(h.model->handle(RecorderCommand::toggleCameraPreview)));
        EXPECT_EQ(h.model->cameraPreviewVisible(), !visible);
        ASSERT_TRUE(h.runs(h.model->handle(RecorderCommand::toggleCameraPreview)));
        EXPECT_EQ(h.model->cameraPreviewVisible(), visible);

        ASSERT_TRUE(h.runs(h.model->handle(RecorderCommand::showControls)));
        EXPECT_TRUE(h.model->revealsRecordingControls());
        ASSERT_TRUE(h.runs(h.model->handle(RecorderCommand::themeDark)));
        EXPECT_EQ(h.model->darkAppearance(), true);
        ASSERT_TRUE(h.runs(h.model->handle(RecorderCommand::themeLight)));
        EXPECT_EQ(h.model->darkAppearance(), false);
        EXPECT_EQ(h.model->phase(), phase);
    }
}

// Camera mode needs only a camera, screen mode only a source, and the combined mode both. A choice
// the mode has no use for does not make up for the missing one: a camera alone is not enough for
// screen mode.
TEST(RecorderCommands, SourcesChosenByMode) {
    struct Case {
        Mode mode;
        bool source;
        bool camera;
        bool chosen;
    };
    const Case cases[] = {
        {Mode::camera, false, true, true},      {Mode::screenCamera, false, true, false},
        {Mode::screenCamera, true, true, true}, {Mode::screenCamera, true, false, false},
        {Mode::screen, true, false, true},      {Mode::screen, false, true, false},
        {Mode::camera, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(recorderModeRawValue(c.mode)) + (c.source ? " source" : "") +
                     (c.camera ? " camera" : ""));
        // The harness starts with a source and a camera chosen, so a row only takes away what it
        // lacks.
        Harness h(c.mode);
        if (!c.source) h.model->setSelectedSource(std::nullopt);
        if (!c.camera) h.model->setSelectedCamera(nullptr);
        EXPECT_EQ(h.model->sourcesChosen(), c.chosen);
        EXPECT_EQ(h.model->canRecord(), c.chosen);
    }
}

// The running clock is cut, not rounded: 1.2345 s is 1234.5 ms and reads as 1234.
TEST(RecorderCommands, LiveElapsedTimeIsCutToWholeMilliseconds) {
    Harness h;
    EXPECT_EQ(h.model->take().liveElapsedMs(), 0);
    h.begin();
    h.scheduler.advance(1.2345);
    EXPECT_EQ(h.model->take().liveElapsedMs(), 1234);
    ASSERT_TRUE(h.runs(h.model->pause()));
    // The pause keeps what the last tick reported.
    EXPECT_EQ(h.model->take().liveElapsedMs(), 1000);
    // Time spent paused does not count, so five more seconds leave the value alone.
    h.scheduler.advance(5);
    EXPECT_EQ(h.model->take().liveElapsedMs(), 1000);
    ASSERT_TRUE(h.runs(h.model->resume()));
    // The count goes on from the kept 1000 ms: 99.9 ms more make 1099.9, which is cut to 1099.
    h.scheduler.advance(0.0999);
    EXPECT_EQ(h.model->take().liveElapsedMs(), 1099);
}

}  // namespace
}  // namespace kiv::recorder
