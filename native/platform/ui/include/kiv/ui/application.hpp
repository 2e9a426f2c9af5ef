#pragma once
// The process's Qt application: one a process, made on the main thread before any window, timer or
// task, and run until something asks it to quit.
#include <memory>

class QApplication;

namespace kiv::ui {

class Application {
  public:
    // argc and argv must outlive the application (Qt keeps references to them).
    Application(int& argc, char** argv);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs the main loop until quit(); returns the status given to quit().
    int exec();

    // Ends the main loop with the status; callable from any thread. Before exec() has started, the
    // request waits in the queue and ends the loop as soon as it runs.
    static void quit(int status = 0);

  private:
    std::unique_ptr<QApplication> app_;
};

}  // namespace kiv::ui
