// The login manager's sleep signal, on a private message bus standing in for the system bus. Each
// test runs in a process of its own, so each sets the system bus address before the first use.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "kiv/testsupport/private_servers.hpp"
#include "kiv/ui/system_sleep_notifier.hpp"

namespace kiv::ui {
namespace {

void prepareForSleep(QDBusConnection& bus, bool starting) {
    QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/login1",
                                                     "org.freedesktop.login1.Manager", "PrepareForSleep");
    signal << starting;
    ASSERT_TRUE(bus.send(signal));
}

// Turns the main loop for a while, so that what the bus delivered is handled.
void turnMainLoop(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(SleepNotifier, TheLoginManagersSignalIsHeardUntilTheObservationEnds) {
    auto bus = testsupport::startPrivateSessionBus();
    ASSERT_TRUE(bus.ok()) << bus.error().message;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);

    SystemSleepNotifier notifier;
    int sleeps = 0;
    auto observation = notifier.observe([&] { ++sleeps; });
    ASSERT_TRUE(observation);

    QDBusConnection manager =
        QDBusConnection::connectToBus(QString::fromStdString(bus->address()), "login-manager");
    ASSERT_TRUE(manager.isConnected());
    ASSERT_TRUE(manager.registerService("org.freedesktop.login1"));
    // The observation's match rule may reach the bus after its call returns: announce sleeps until
    // one gets through, then start counting afresh.
    const auto ready = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sleeps == 0 && std::chrono::steady_clock::now() < ready) {
        prepareForSleep(manager, true);
        turnMainLoop(std::chrono::milliseconds(50));
    }
    ASSERT_GT(sleeps, 0) << "no sleep signal got through";
    turnMainLoop(std::chrono::milliseconds(200));
    sleeps = 0;

    prepareForSleep(manager, true);
    prepareForSleep(manager, false);  // woke up: no word
    prepareForSleep(manager, true);
    // A loaded machine may take a while to pass the signals on; then nothing more comes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sleeps < 2 && std::chrono::steady_clock::now() < until)
        turnMainLoop(std::chrono::milliseconds(20));
    turnMainLoop(std::chrono::milliseconds(200));
    EXPECT_EQ(sleeps, 2);

    observation.reset();
    prepareForSleep(manager, true);
    turnMainLoop(std::chrono::milliseconds(300));
    EXPECT_EQ(sleeps, 2);
    QDBusConnection::disconnectFromBus("login-manager");
}

TEST(SleepNotifier, WithoutASystemBusThereIsNoObservation) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kiv-test-bus", 1);
    SystemSleepNotifier notifier;
    EXPECT_FALSE(notifier.observe([] {}));
}

}  // namespace
}  // namespace kiv::ui
