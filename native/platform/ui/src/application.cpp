#include "kiv/ui/application.hpp"

#include <QApplication>

#include "kiv/ui/main_thread.hpp"

namespace kiv::ui {

Application::Application(int& argc, char** argv) : app_(std::make_unique<QApplication>(argc, argv)) {}

Application::~Application() = default;

int Application::exec() {
    return QApplication::exec();
}

void Application::quit(int status) {
    // Queued even on the main thread, so a quit asked for before exec() still ends the loop.
    postToMainThread([status] { QCoreApplication::exit(status); });
}

}  // namespace kiv::ui
