#include "kiv/ui/main_thread.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace kiv::ui {

bool postToMainThread(std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return false;
    return QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

bool isMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

bool MainThreadAwaiter::await_suspend(std::coroutine_handle<> handle) {
    // Suspends only when the resumption was queued; otherwise the coroutine goes straight on.
    return postToMainThread([handle] { handle.resume(); });
}

}  // namespace kiv::ui
