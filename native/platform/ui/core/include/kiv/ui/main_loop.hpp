#pragma once
// The main loop a program runs, behind one interface: the Qt application installs its loop, a
// program or test without Qt installs a PlainMainLoop. Everything that hands work to the main thread
// (postToMainThread, tasks, processEventsUntil) goes through the loop installed here.
#include <functional>
#include <memory>

namespace kiv::ui {

// Keeps a reaction to the main loop's end for as long as it lives.
class QuitReaction {
  public:
    virtual ~QuitReaction() = default;
};

class MainLoop {
  public:
    virtual ~MainLoop() = default;

    // Queues the work for a later turn of the loop; any thread. False when the loop cannot take it
    // (the work is dropped).
    virtual bool post(std::function<void()> work) = 0;
    // True on the thread that runs the loop.
    virtual bool isLoopThread() const = 0;
    // Handles what is waiting now (posted work, timers due) and returns without waiting for more.
    // Loop thread only.
    virtual void processEvents() = 0;
    // Ends the loop with the status; any thread. The request is queued, so one made before the loop
    // runs ends it as soon as it does.
    virtual void quit(int status) = 0;
    // Runs `react` on the loop thread as the loop is about to end, while the handle lives. None when
    // the loop cannot tell.
    virtual std::unique_ptr<QuitReaction> reactToQuit(std::function<void()> react) = 0;
};

// Makes `loop` the process's main loop (none removes it). The program installs it on its main thread
// before any work is handed over, and removes it before the loop goes away.
void installMainLoop(std::shared_ptr<MainLoop> loop);
// The installed loop; none before one is installed.
std::shared_ptr<MainLoop> installedMainLoop();

// Ends the installed loop with the status; any thread. Nothing without a loop.
void quitMainLoop(int status);

// Runs `react` on the main thread as the main loop is about to end, before the program's objects are
// torn down, while the returned handle lives. None without a loop.
std::unique_ptr<QuitReaction> reactToQuit(std::function<void()> react);

}  // namespace kiv::ui
