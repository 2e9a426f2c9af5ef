// Revealing a folder: the file manager on a private session bus is asked to show it selected, by its
// file URL.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kiv/testsupport/private_servers.hpp"
#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/file_reveal.hpp"

namespace kiv::ui {
namespace {

using namespace std::chrono_literals;

class FakeFileManager : public QDBusVirtualObject {
  public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QLatin1String("org.freedesktop.FileManager1")) return false;
        calls.push_back(message.member());
        arguments = message.arguments();
        connection.send(message.createReply());
        return true;
    }
    QStringList calls;
    QVariantList arguments;
};

// What the file manager was asked, or why the check could not run, as one line.
std::string revealOnPrivateBus() {
    auto bus = testsupport::startPrivateSessionBus();
    if (!bus.ok()) return "no bus: " + bus.error().message;
    const std::string address = bus->address();
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(address));

    FakeFileManager manager;
    QDBusConnection connection =
        QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("fakeFileManager"));
    if (!connection.registerService(QStringLiteral("org.freedesktop.FileManager1")) ||
        !connection.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager)) {
        return "the file manager could not be registered";
    }
    revealInFileManager("/tmp/takes/failed take");
    processEventsUntil([&] { return !manager.calls.isEmpty(); }, 5s);
    std::string heard = manager.calls.join(QLatin1Char(',')).toStdString();
    for (const QVariant& argument : manager.arguments) {
        heard += " [" + argument.toStringList().join(QLatin1Char(',')).toStdString() + "]";
    }
    return heard;
}

// In a process of its own: the session bus a process first connects to stays its bus.
TEST(FileRevealDeathTest, AsksTheFileManagerToShowTheFolderSelected) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string heard = revealOnPrivateBus();
            std::fprintf(stderr, "heard: %s\n", heard.c_str());
            std::fflush(stderr);
            // At once: the application and the bus's threads are still up.
            std::_Exit(heard == "ShowItems [file:///tmp/takes/failed%20take] []" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "heard: ShowItems");
}

}  // namespace
}  // namespace kiv::ui
