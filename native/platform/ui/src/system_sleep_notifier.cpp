/*
 * Listens on the D-Bus system bus for the login manager's signal and runs a callback when the
 * machine is about to sleep. Observing creates a receiver that holds the callback, connects the
 * signal to it and hands back an object that owns it. The callback stays connected for as long as
 * that object lives.
 */
#include "kiv/ui/system_sleep_notifier.hpp"

#include <QDBusConnection>
#include <QObject>

#include <algorithm>

namespace kiv::ui {

namespace {

// Receives the login manager's signal on the thread it was made on, the main thread.
class PrepareForSleepReceiver final : public QObject {
    Q_OBJECT

  public:
    explicit PrepareForSleepReceiver(std::function<void()> willSleep) : willSleep_(std::move(willSleep)) {}

  public slots:
    void prepareForSleep(bool starting) {
        // The same signal with false says the machine woke up again.
        if (starting && willSleep_) willSleep_();
    }

  private:
    std::function<void()> willSleep_;
};

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSignal = "PrepareForSleep";

class SystemSleepObservation final : public SleepObservation {
  public:
    explicit SystemSleepObservation(std::unique_ptr<PrepareForSleepReceiver> receiver)
        : receiver_(std::move(receiver)) {}
    // The body runs before members are destroyed, so the signal is disconnected while the receiver
    // still exists. The arguments repeat those of the connect call, because they identify the
    // connection to remove.
    ~SystemSleepObservation() override {
        QDBusConnection::systemBus().disconnect(kService, kPath, kInterface, kSignal, receiver_.get(),
                                                SLOT(prepareForSleep(bool)));
    }
    SystemSleepObservation(const SystemSleepObservation&) = delete;
    SystemSleepObservation& operator=(const SystemSleepObservation&) = delete;

  private:
    std::unique_ptr<PrepareForSleepReceiver> receiver_;
};

}  // namespace

// A null result means nothing is being observed: either the bus is not connected or the signal
// could not be subscribed to.
std::unique_ptr<SleepObservation> SystemSleepNotifier::observe(std::function<void()> willSleep) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return nullptr;
    auto receiver = std::make_unique<PrepareForSleepReceiver>(std::move(willSleep));
    if (!bus.connect(kService, kPath, kInterface, kSignal, receiver.get(), SLOT(prepareForSleep(bool)))) {
        return nullptr;
    }
    return std::make_unique<SystemSleepObservation>(std::move(receiver));
}

}  // namespace kiv::ui

#include "system_sleep_notifier.moc"
