/*
 * Tells observers that the machine is about to sleep. The system notifier listens for the login
 * manager's signal on the D-Bus system bus, while the fake one keeps a list of callbacks and calls
 * them when announceSleep is invoked. In both, the object returned by observe is the subscription,
 * and destroying it ends the calls.
 */
#include "kiv/ui/sleep_notifier.hpp"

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
    // Qt finds this slot by the text given to SLOT, so a change of name or parameter must be
    // repeated in observe and in the observation's destructor.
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
    ~SystemSleepObservation() override {
        // The arguments must equal those given to connect. The receiver still exists here, because
        // members are destroyed after the destructor's body.
        QDBusConnection::systemBus().disconnect(kService, kPath, kInterface, kSignal, receiver_.get(),
                                                SLOT(prepareForSleep(bool)));
    }
    SystemSleepObservation(const SystemSleepObservation&) = delete;
    SystemSleepObservation& operator=(const SystemSleepObservation&) = delete;

  private:
    std::unique_ptr<PrepareForSleepReceiver> receiver_;
};

}  // namespace

// Gives null when the bus is out of reach or the connection is refused, so callers must check
// before relying on the callback.
std::unique_ptr<SleepObservation> SystemSleepNotifier::observe(std::function<void()> willSleep) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return nullptr;
    auto receiver = std::make_unique<PrepareForSleepReceiver>(std::move(willSleep));
    if (!bus.connect(kService, kPath, kInterface, kSignal, receiver.get(), SLOT(prepareForSleep(bool)))) {
        return nullptr;
    }
    return std::make_unique<SystemSleepObservation>(std::move(receiver));
}

// Owned jointly by the notifier and its observations, so an observation that outlives the notifier
// can still remove its entry.
struct FakeSleepNotifier::Shared {
    struct Entry {
        int id = 0;
        std::function<void()> willSleep;
    };
    std::vector<Entry> entries;
    int nextId = 0;
};

namespace {

class FakeSleepObservation final : public SleepObservation {
  public:
    FakeSleepObservation(std::shared_ptr<FakeSleepNotifier::Shared> shared, int id)
        : shared_(std::move(shared)), id_(id) {}
    ~FakeSleepObservation() override {
        // Goes by id, since positions shift as other entries are removed.
        std::erase_if(shared_->entries, [&](const auto& entry) { return entry.id == id_; });
    }

  private:
    std::shared_ptr<FakeSleepNotifier::Shared> shared_;
    int id_;
};

}  // namespace

FakeSleepNotifier::FakeSleepNotifier() : shared_(std::make_shared<Shared>()) {}
FakeSleepNotifier::~FakeSleepNotifier() = default;

std::unique_ptr<SleepObservation> FakeSleepNotifier::observe(std::function<void()> willSleep) {
    // Mimics a system whose bus cannot be reached.
    if (!available) return nullptr;
    // Ids start at 1 and are not reused, so an entry in an old copy cannot be mistaken for a newer
    // observer.
    const int id = ++shared_->nextId;
    shared_->entries.push_back({id, std::move(willSleep)});
    return std::make_unique<FakeSleepObservation>(shared_, id);
}

void FakeSleepNotifier::announceSleep() {
    // A callback may end observations, so go by a copy.
    const auto entries = shared_->entries;
    // With observers 1, 2 and 3, if the first callback ends observation 2, the copy still lists
    // it, but the check finds it gone and goes on to 3. An observer added during the round is
    // first called at the next announcement.
    for (const auto& entry : entries) {
        const bool live = std::any_of(shared_->entries.begin(), shared_->entries.end(),
                                      [&](const auto& other) { return other.id == entry.id; });
        if (live) entry.willSleep();
    }
}

int FakeSleepNotifier::observationCount() const {
    return static_cast<int>(shared_->entries.size());
}

}  // namespace kiv::ui

#include "sleep_notifier.moc"
