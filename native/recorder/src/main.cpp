// KIVRecorder: the screen and camera recorder the host starts as a child process, one process a
// take. Events on standard output, commands on standard input.
#include <memory>
#include <optional>

#include "kiv/recorder/Audio/mic_level_monitor.hpp"
#include "kiv/recorder/Audio/silent_mic_watch.hpp"
#include "kiv/recorder/Session/recorder_app.hpp"

namespace {

using namespace kiv::recorder;

// Keeps the listening session at hand for the takes' microphone copies but judges nothing yet: the
// model's microphone signal stays "checking" until the real watch takes its place.
class ListeningOnlyMicWatch final : public SilentMicWatch {
  public:
    void watch(RecorderModel&) override {}
    MicLevelMonitor& monitor() override { return *monitor_; }
    void discardCopy() override {
        monitor_->copy().discard();
        monitor_->releaseCopy();
    }
    std::optional<AudioCopies::HostCopy> finishCopy() override {
        auto copy = monitor_->copy().finish();
        monitor_->releaseCopy();
        return copy;
    }

  private:
    std::unique_ptr<MicLevelMonitor> monitor_ = MicLevelMonitor::make(ListeningSession::makeDefault());
};

}  // namespace

int main(int argc, char** argv) {
    return runRecorder(argc, argv, [] { return std::make_unique<ListeningOnlyMicWatch>(); });
}
