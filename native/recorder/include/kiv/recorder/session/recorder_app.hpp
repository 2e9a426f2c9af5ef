#pragma once
// The recorder program: the one-shot camera mode, the single-instance lock, the output root and the
// launch options, in that order, then the Qt application and the one window "Screen Recorder",
// whose first showing builds the model.
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "kiv/recorder/audio/silent_mic_watch.hpp"
#include "kiv/recorder/session/main_recorder_model.hpp"
#include "kiv/recorder/session/recorder_lifecycle.hpp"

namespace kiv::recorder {

// Ends the recorder with status 0 once standard output is flushed. The process ends at once, without
// running exit handlers: the command reader may still be blocked reading standard input.
[[noreturn]] void endRecorderProcess();

// The one window: frameless, titled "Screen Recorder", 900 × 68 at the top centre of the primary
// screen. Its first showing builds the model from the recipe, makes the control panel its content
// and applies the model's appearance. Closing it ends the process when the lifecycle says so;
// otherwise only the window goes away.
class RecorderWindow : public QWidget {
  public:
    static constexpr const char* kTitle = "Screen Recorder";
    static constexpr int kWidth = 900;
    static constexpr int kHeight = 68;

    using ModelRecipe = std::function<std::unique_ptr<MainRecorderModel>()>;

    RecorderWindow(ModelRecipe recipe, RecorderLifecycle& lifecycle,
                   std::function<void()> terminate = &endRecorderProcess);
    ~RecorderWindow() override;

    // None before the first showing.
    MainRecorderModel* model() const { return model_.get(); }

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    ModelRecipe recipe_;
    RecorderLifecycle& lifecycle_;
    std::function<void()> terminate_;
    std::unique_ptr<MainRecorderModel> model_;
};

// Draws the whole application in the model's appearance: true dark, false light, none the system's.
void applyRecorderAppearance(std::optional<bool> dark);

// Makes the model's silent-microphone watch.
using SilentMicWatchFactory = std::function<std::unique_ptr<SilentMicWatch>()>;

// The whole program; returns the process's status where it returns at all.
int runRecorder(int argc, char** argv, SilentMicWatchFactory makeSilentMicWatch);

}  // namespace kiv::recorder
