#include "kiv/ui/photo_picker_window.hpp"

#include <QCloseEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeDatabase>
#include <QScreen>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>

#include <utility>

#include "kiv/ui/display.hpp"

namespace kiv::ui {

namespace {

constexpr int kWidth = 880;
constexpr int kHeight = 640;
constexpr int kMinimumWidth = 640;
constexpr int kMinimumHeight = 480;

// The window's close button ends a pick like the picker's own cancel button.
class PickerFrame final : public QWidget {
  public:
    std::function<void()> onClose;

  protected:
    void closeEvent(QCloseEvent* event) override {
        // Taken out first: the call may close the window, which clears onClose.
        if (auto call = std::exchange(onClose, nullptr)) call();
        QWidget::closeEvent(event);
    }
};

// The window may be dropped from inside one of its own signals (the pick ends there), so Qt
// deletes it once control is back in the main loop.
struct DeleteLater {
    void operator()(QWidget* widget) const {
        if (widget) widget->deleteLater();
    }
};

QString toQString(const std::string& text) {
    return QString::fromStdString(text);
}

// Every file name pattern of the image and video types this system knows.
QStringList imageAndVideoPatterns() {
    QStringList patterns;
    for (const QMimeType& type : QMimeDatabase().allMimeTypes()) {
        const QString name = type.name();
        if (!name.startsWith(QLatin1String("image/")) && !name.startsWith(QLatin1String("video/"))) continue;
        for (const QString& pattern : type.globPatterns()) {
            if (!patterns.contains(pattern)) patterns.append(pattern);
        }
    }
    patterns.sort();
    return patterns;
}

}  // namespace

struct PhotoPickerWindow::State {
    PhotoPickerWindowOptions options;
    std::unique_ptr<QWidget, DeleteLater> frame;
    Finished finished;

    // The first end of a pick wins; later ones (a cancel that closes the window) are ignored.
    void finish(std::vector<std::filesystem::path> files) {
        Finished call = std::exchange(finished, nullptr);
        if (call) call(std::move(files));
    }
};

PhotoPickerWindow::PhotoPickerWindow(PhotoPickerWindowOptions options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
}

PhotoPickerWindow::~PhotoPickerWindow() {
    close();
}

foundation::Status PhotoPickerWindow::show(Finished finished) {
    if (!displayAvailable()) {
        return foundation::Error{"The photo picker cannot be shown without a display."};
    }
    close();
    state_->finished = std::move(finished);

    auto* frame = new PickerFrame;
    state_->frame.reset(frame);
    frame->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint);
    frame->setWindowTitle(toQString(state_->options.title));
    frame->resize(kWidth, kHeight);
    frame->setMinimumSize(kMinimumWidth, kMinimumHeight);

    auto* layout = new QVBoxLayout(frame);
    if (!state_->options.message.empty()) {
        auto* message = new QLabel(toQString(state_->options.message), frame);
        message->setWordWrap(true);
        layout->addWidget(message);
    }

    // The file dialog lives inside the window rather than as a window of its own, so that the
    // window's size, title and close button are ours.
    auto* files = new QFileDialog(frame);
    files->setWindowFlags(Qt::Widget);
    files->setOption(QFileDialog::DontUseNativeDialog, true);
    files->setFileMode(QFileDialog::ExistingFiles);
    files->setAcceptMode(QFileDialog::AcceptOpen);
    files->setDirectory(QString::fromStdString(state_->options.folder.string()));
    files->setNameFilter(QStringLiteral("Photos and videos (%1)").arg(imageAndVideoPatterns().join(u' ')));
    files->setLabelText(QFileDialog::Accept, QStringLiteral("Add"));
    layout->addWidget(files);

    std::weak_ptr<State> weak = state_;
    QObject::connect(files, &QFileDialog::finished, frame, [weak, files](int result) {
        const auto state = weak.lock();
        if (!state) return;
        std::vector<std::filesystem::path> chosen;
        if (result == QDialog::Accepted) {
            for (const QString& file : files->selectedFiles()) chosen.emplace_back(file.toStdString());
        }
        state->finish(std::move(chosen));
    });
    frame->onClose = [weak] {
        if (const auto state = weak.lock()) state->finish({});
    };

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        frame->move(screen->availableGeometry().center() - frame->rect().center());
    }
    frame->show();
    frame->raise();
    frame->activateWindow();
    return {};
}

void PhotoPickerWindow::close() {
    state_->finished = nullptr;
    if (auto frame = std::move(state_->frame)) {
        static_cast<PickerFrame*>(frame.get())->onClose = nullptr;
        frame->hide();
    }
}

QWidget* PhotoPickerWindow::window() const {
    return state_->frame.get();
}

MediaFileKind mediaFileKind(const std::filesystem::path& file) {
    const QString name = QMimeDatabase().mimeTypeForFile(QString::fromStdString(file.string())).name();
    if (name.startsWith(QLatin1String("video/"))) return MediaFileKind::movie;
    if (name.startsWith(QLatin1String("image/"))) return MediaFileKind::image;
    return MediaFileKind::other;
}

}  // namespace kiv::ui
