/*
 * Runs the MainLoop interface on Qt's event loop. Work given to post is queued on the
 * QCoreApplication object, so it runs on that object's thread in a later pass of the loop,
 * whichever thread posted it. Quitting takes the same queue, and a quit reaction hangs on
 * aboutToQuit for as long as its returned object lives.
 */
#include "kiv/ui/qt_main_loop.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <memory>
#include <mutex>
#include <utility>

#include "kiv/ui/main_loop.hpp"

namespace kiv::ui {

namespace {

// Dropping the context object disconnects the reaction.
class QtQuitReaction final : public QuitReaction {
  public:
    QObject context;
};

class QtMainLoop final : public MainLoop {
  public:
    bool post(std::function<void()> work) override {
        // Looked up on each call, since the loop object can exist before the application does;
        // work posted then is refused with false, not kept for later.
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr) return false;
        return QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
    }

    bool isLoopThread() const override {
        const QCoreApplication* app = QCoreApplication::instance();
        return app != nullptr && QThread::currentThread() == app->thread();
    }

    void processEvents() override {
        if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents(QEventLoop::AllEvents);
    }

    void quit(int status) override {
        // Queued even on the main thread, so a quit asked for before exec() still ends the loop.
        post([status] { QCoreApplication::exit(status); });
    }

    std::unique_ptr<QuitReaction> reactToQuit(std::function<void()> react) override {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return nullptr;
        auto reaction = std::make_unique<QtQuitReaction>();
        QObject::connect(app, &QCoreApplication::aboutToQuit, &reaction->context, std::move(react));
        return reaction;
    }
};

}  // namespace

void installQtMainLoop() {
    // Repeated calls, even from several threads, install one loop.
    static std::once_flag once;
    std::call_once(once, [] { installMainLoop(std::make_shared<QtMainLoop>()); });
}

}  // namespace kiv::ui
