#pragma once
// Whether closing the recorder's window ends the process.
#include "kiv/recorder/session/recorder_model.hpp"

namespace kiv::recorder {

class RecorderLifecycle {
  public:
    // The model, once the window's content is shown; it outlives the lifecycle.
    void setModel(const RecorderModel* model) { model_ = model; }
    const RecorderModel* model() const { return model_; }

    // True without a model; false while a take is under way (any phase but idle) or starting.
    bool shouldTerminateAfterLastWindowClosed() const;

  private:
    const RecorderModel* model_ = nullptr;
};

}  // namespace kiv::recorder
