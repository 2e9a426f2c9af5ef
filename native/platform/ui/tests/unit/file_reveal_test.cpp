// Revealing a folder: the file manager on a private session bus is asked to show it selected, by its
// file URL.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kiv/foundation/process.hpp"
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
    foundation::SpawnOptions options;
    options.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    options.stdinMode = foundation::StdioMode::null;
    options.stdoutMode = foundation::StdioMode::pipe;
    options.stderrMode = foundation::StdioMode::null;
    auto started = foundation::spawnProcess(options);
    if (!started.ok()) return "no bus: " + started.error().message;
    foundation::ChildProcess bus = std::move(started.value());
    std::string address;
    pollfd waiting{bus.stdoutPipe().get(), POLLIN, 0};
    char c = 0;
    while (poll(&waiting, 1, 10000) == 1 && read(waiting.fd, &c, 1) == 1 && c != '\n') address.push_back(c);
    if (address.empty()) return "the session bus did not start";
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
    bus.kill(SIGTERM);
    bus.wait();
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
