// The system's appearance read from a desktop portal of our own on a private session bus: its
// answer, then its change signal.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "kiv/testsupport/private_servers.hpp"
#include "kiv/testsupport/testsupport.hpp"
#include "kiv/ui/appearance.hpp"
#include "kiv/ui/event_loop.hpp"

namespace kiv::ui {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";

// Answers Read("org.freedesktop.appearance", "color-scheme") as the portal does, the value in a
// variant inside the reply's variant.
class FakePortal : public QDBusVirtualObject {
  public:
    std::atomic<uint32_t> scheme{1};
    std::atomic<int> reads{0};

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QLatin1String(kSettings) || message.member() != QLatin1String("Read"))
            return false;
        ++reads;
        const QVariantList arguments = message.arguments();
        if (arguments.size() != 2 || arguments[0].toString() != QLatin1String("org.freedesktop.appearance") ||
            arguments[1].toString() != QLatin1String("color-scheme")) {
            connection.send(
                message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), {}));
            return true;
        }
        const QDBusVariant inner(QVariant::fromValue(static_cast<uint32_t>(scheme)));
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(inner)))));
        return true;
    }
};

class PortalAppearance : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = testsupport::startPrivateSessionBus();
        ASSERT_TRUE(started.ok()) << started.error().message;
        bus_.emplace(std::move(started.value()));
        address_ = bus_->address();
        // Read by Qt when the session bus is first asked for, which no test of this process did yet.
        qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(address_));

        // The portal answers on a thread of its own while the main thread waits for the answer.
        thread_.start();
        portal_.moveToThread(&thread_);
        bool registered = false;
        QMetaObject::invokeMethod(
            &portal_,
            [this, &registered] {
                QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(address_),
                                                                           QStringLiteral("fakePortal"));
                registered = connection.registerService(QStringLiteral("org.freedesktop.portal.Desktop")) &&
                             connection.registerVirtualObject(QLatin1String(kPortalPath), &portal_);
            },
            Qt::BlockingQueuedConnection);
        ASSERT_TRUE(registered);
    }
    void TearDown() override {
        if (thread_.isRunning()) {
            QMetaObject::invokeMethod(
                &portal_, [] { QDBusConnection::disconnectFromBus(QStringLiteral("fakePortal")); },
                Qt::BlockingQueuedConnection);
            thread_.quit();
            thread_.wait();
        }
        bus_.reset();
    }

    std::optional<testsupport::PrivateServer> bus_;
    std::string address_;
    QThread thread_;
    FakePortal portal_;
};

TEST_F(PortalAppearance, ReadsTheColorSchemeOnceThenFollowsItsChanges) {
    setColorSchemeReader({});
    EXPECT_EQ(systemAppearance(), Appearance::dark);
    EXPECT_EQ(systemAppearance(), Appearance::dark);
    EXPECT_EQ(portal_.reads, 1);

    for (const auto& [scheme, expected] : {std::pair{2u, Appearance::light}, std::pair{1u, Appearance::dark},
                                           std::pair{0u, Appearance::light}}) {
        QMetaObject::invokeMethod(
            &portal_,
            [scheme] {
                QDBusMessage changed = QDBusMessage::createSignal(
                    QLatin1String(kPortalPath), QLatin1String(kSettings), QStringLiteral("SettingChanged"));
                changed << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
                        << QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme)));
                QDBusConnection(QStringLiteral("fakePortal")).send(changed);
            },
            Qt::BlockingQueuedConnection);
        EXPECT_TRUE(processEventsUntil([expected] { return systemAppearance() == expected; }, 5s)) << scheme;
    }
    EXPECT_EQ(portal_.reads, 1);
}

// The processes this one has now, by id.
std::set<long> children() {
    std::set<long> found;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        for (long id = 0; list >> id;) found.insert(id);
    }
    return found;
}

// In a process of its own, on a display of its own with no session bus: the appearance is the
// default one and no bus is started for it. Asking the D-Bus library for the session bus there
// would fork its launcher from this threaded process and leave a bus daemon running, which this
// process, the reaper of its orphans, would find among its children.
TEST(PortalAppearanceDeathTest, WithoutASessionBusNoneIsStarted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool light = false;
            std::set<long> started;
            {
                auto display = testsupport::startPrivateXServer("640x480x24");
                if (!display.ok()) {
                    std::fprintf(stderr, "no display: %s\n", display.error().message.c_str());
                    std::_Exit(2);
                }
                const testsupport::TempDir runtime;
                ::setenv("DISPLAY", (":" + display->address()).c_str(), 1);
                ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
                ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
                ::prctl(PR_SET_CHILD_SUBREAPER, 1);
                const std::set<long> before = children();
                setColorSchemeReader({});
                light = systemAppearance() == Appearance::light;
                std::this_thread::sleep_for(500ms);
                std::ranges::set_difference(children(), before, std::inserter(started, started.end()));
                // What was started goes, so that nothing holds this test's output open.
                for (const long id : started) ::kill(pid_t(id), SIGKILL);
            }
            std::fprintf(stderr, "light: %d, processes started: %zu\n", int(light), started.size());
            std::fflush(stderr);
            std::_Exit(light && started.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "light: 1, processes started: 0");
}

}  // namespace
}  // namespace kiv::ui
