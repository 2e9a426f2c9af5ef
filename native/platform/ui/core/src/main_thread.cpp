#include "kiv/ui/main_thread.hpp"

#include <mutex>
#include <utility>

#include "kiv/ui/main_loop.hpp"

namespace kiv::ui {

namespace {

struct Installed {
    std::mutex mutex;
    std::shared_ptr<MainLoop> loop;
};

Installed& installed() {
    // Never destroyed: work may be handed over from other threads while statics go away at exit.
    static auto* const kInstalled = new Installed;
    return *kInstalled;
}

}  // namespace

void installMainLoop(std::shared_ptr<MainLoop> loop) {
    std::shared_ptr<MainLoop> previous;
    {
        std::lock_guard lock(installed().mutex);
        previous = std::exchange(installed().loop, std::move(loop));
    }
    // Dropped outside the lock: a loop's destructor may hand over work of its own.
}

std::shared_ptr<MainLoop> installedMainLoop() {
    std::lock_guard lock(installed().mutex);
    return installed().loop;
}

void quitMainLoop(int status) {
    if (auto loop = installedMainLoop()) loop->quit(status);
}

std::unique_ptr<QuitReaction> reactToQuit(std::function<void()> react) {
    auto loop = installedMainLoop();
    if (!loop) return nullptr;
    return loop->reactToQuit(std::move(react));
}

bool postToMainThread(std::function<void()> work) {
    auto loop = installedMainLoop();
    return loop && loop->post(std::move(work));
}

bool isMainThread() {
    auto loop = installedMainLoop();
    return loop && loop->isLoopThread();
}

bool MainThreadAwaiter::await_suspend(std::coroutine_handle<> handle) {
    // Suspends only when the resumption was queued; otherwise the coroutine goes straight on.
    return postToMainThread([handle] { handle.resume(); });
}

}  // namespace kiv::ui
