/*
 * Shows a file in the desktop's file manager. A replacement function, once set, takes the whole
 * request. Otherwise a D-Bus call goes out without waiting for its answer, and the holding folder
 * is opened instead when the bus cannot be reached or the call fails.
 */
#include "kiv/ui/file_reveal.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

namespace kiv::ui {
namespace {

std::function<void(const std::filesystem::path&)>& replacement() {
    static std::function<void(const std::filesystem::path&)> reveal;
    return reveal;
}

QUrl fileUrl(const std::filesystem::path& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path.string()));
}

void openHoldingFolder(const std::filesystem::path& path) {
    // A bare name such as "a.txt" has no parent, so the path itself is opened.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : path;
    QDesktopServices::openUrl(fileUrl(folder));
}

}  // namespace

void revealInFileManager(const std::filesystem::path& path) {
    if (const auto& reveal = replacement()) {
        reveal(path);
        return;
    }
    // A trailing separator would make the file manager open the folder instead of selecting it.
    const std::filesystem::path target = path.has_filename() ? path : path.parent_path();
    // A connection of its own to the session bus, made on the first reveal.
    QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("kivFileReveal"));
    if (!bus.isConnected()) {
        openHoldingFolder(target);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // The call takes URIs, not paths: a space in a name goes out as %20.
    call << QStringList{fileUrl(target).toString(QUrl::FullyEncoded)} << QString();
    // Without a parent, the watcher outlives this function and must free itself once a reply, an
    // error or the 5000 ms timeout ends the call.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, target](QDBusPendingCallWatcher*) {
                         if (watcher->isError()) openHoldingFolder(target);
                         watcher->deleteLater();
                     });
}

// An empty function brings the file manager back, as revealInFileManager tests it before calling.
void setFileRevealer(std::function<void(const std::filesystem::path&)> reveal) {
    replacement() = std::move(reveal);
}

}  // namespace kiv::ui
