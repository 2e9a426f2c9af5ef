#pragma once
// Word that the machine is about to sleep.
#include <functional>
#include <memory>
#include <vector>

namespace kiv::ui {

// One observation; destroying it ends it: no call follows once the destructor returns.
class SleepObservation {
  public:
    virtual ~SleepObservation() = default;
};

class SleepNotifier {
  public:
    virtual ~SleepNotifier() = default;

    // Calls `willSleep` on the main thread each time the machine is about to sleep, until the
    // observation is dropped. None when sleep cannot be observed. Main thread.
    virtual std::unique_ptr<SleepObservation> observe(std::function<void()> willSleep) = 0;
};

// Sleep on a test's word.
class FakeSleepNotifier final : public SleepNotifier {
  public:
    FakeSleepNotifier();
    ~FakeSleepNotifier() override;

    // When false, observe() gives no observation.
    bool available = true;

    std::unique_ptr<SleepObservation> observe(std::function<void()> willSleep) override;
    // Calls every live observation's callback, at once, on the calling thread.
    void announceSleep();
    int observationCount() const;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace kiv::ui
