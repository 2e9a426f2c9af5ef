// The system's appearance read from a desktop portal of our own on a private session bus: its
// answer, then its change signal.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>

#include <atomic>
#include <optional>
#include <string>

#include "kiv/testsupport/private_servers.hpp"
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

}  // namespace
}  // namespace kiv::ui
