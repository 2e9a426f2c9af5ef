#include "kiv/plugins/plugin_editor_window.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include "kiv/ui/main_menu.hpp"
#include "kiv/ui/task.hpp"
#include "plugin_editor_views.hpp"

namespace kiv::plugins {

struct PluginEditorWindow::Impl {
    class Frame : public QWidget {
      public:
        explicit Frame(PluginEditorWindow& owner) : owner_(owner) {}

      protected:
        void closeEvent(QCloseEvent* event) override {
            owner_.windowWillClose();
            event->accept();
        }

      private:
        PluginEditorWindow& owner_;
    };

    explicit Impl(PluginEditorWindow& owner) : window(std::make_unique<Frame>(owner)) {}

    PluginUiView* pluginView() const { return dynamic_cast<PluginUiView*>(view); }

    std::unique_ptr<Frame> window;
    QWidget* view = nullptr;  // owned by the window
};

void PluginEditorWindow::open(std::unique_ptr<PluginInstance> unit, EditorDescription description,
                              Options options,
                              std::function<void(std::unique_ptr<PluginEditorWindow>)> opened) {
    // Parameters, not captures: they live in the coroutine's frame while it waits for the interface.
    [](std::unique_ptr<PluginInstance> unit, EditorDescription description, Options options,
       std::function<void(std::unique_ptr<PluginEditorWindow>)> opened) -> ui::Task<> {
        const auto wait = options.interfaceWait;
        EditorContent content = co_await editorContent(*unit, std::move(description), wait);
        std::unique_ptr<PluginEditorWindow> window(
            new PluginEditorWindow(std::move(unit), content.kind, std::move(options)));
        Impl& impl = *window->impl_;
        QWidget& frame = *impl.window;
        QSize size = content.view->size();
        if (size.width() < 1 || size.height() < 1) {
            size = QSize(kFallbackContentSize.width, kFallbackContentSize.height);
            // The editor's own window may still draw in the space it did not report.
            content.view->resize(size);
        }
        impl.view = content.view.release();
        if (content.sizesItself()) {
            // The plugin's own editor decides the size; the window follows it and cannot be resized.
            impl.view->setParent(&frame);
            impl.view->move(0, 0);
            frame.setFixedSize(size);
            if (PluginUiView* ui = impl.pluginView()) {
                PluginEditorWindow* self = window.get();
                ui->setOnResized([self](QSize newSize) {
                    QWidget& resized = *self->impl_->window;
                    if (newSize.width() < 1 || newSize.height() < 1 || resized.size() == newSize) return;
                    resized.setFixedSize(newSize);
                });
                ui->setOnCloseRequested([self] { self->close(); });
            }
        } else {
            auto* layout = new QVBoxLayout(&frame);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(impl.view);
            frame.resize(size);
        }
        frame.setWindowTitle(QString::fromStdString(window->options_.title));
        // The program serves on after its last editor window closes.
        frame.setAttribute(Qt::WA_QuitOnClose, false);
        // The editing and window commands reach the editor through its window.
        ui::addMainMenuShortcuts(frame);
        opened(std::move(window));
    }(std::move(unit), std::move(description), std::move(options), std::move(opened));
}

PluginEditorWindow::PluginEditorWindow(std::unique_ptr<PluginInstance> unit, EditorView view, Options options)
    : unit_(std::move(unit)),
      view_(view),
      options_(std::move(options)),
      impl_(std::make_unique<Impl>(*this)) {}

PluginEditorWindow::~PluginEditorWindow() {
    if (PluginUiView* ui = impl_->pluginView()) ui->shutDown();
}

void PluginEditorWindow::present() {
    QWidget& window = *impl_->window;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), window.size());
        frame.moveCenter(screen->availableGeometry().center());
        window.move(frame.topLeft());
    }
    window.show();
    window.raise();
    window.activateWindow();
    // Other programs on the display see the window once our requests have reached the server.
    QGuiApplication::sync();
}

void PluginEditorWindow::close() {
    impl_->window->close();
}

std::string PluginEditorWindow::title() const {
    return impl_->window->windowTitle().toStdString();
}

UiSize PluginEditorWindow::size() const {
    const QSize size = impl_->window->size();
    return {size.width(), size.height()};
}

bool PluginEditorWindow::hasFixedSize() const {
    return impl_->window->minimumSize() == impl_->window->maximumSize();
}

bool PluginEditorWindow::isExposed() const {
    const QWindow* handle = impl_->window->windowHandle();
    return handle && handle->isExposed();
}

QWidget& PluginEditorWindow::widget() {
    return *impl_->window;
}

QWidget& PluginEditorWindow::viewWidget() {
    return *impl_->view;
}

void PluginEditorWindow::windowWillClose() {
    if (closed_) return;
    closed_ = true;
    PluginUiView* ui = impl_->pluginView();
    if (ui) {
        ui->setOnResized(nullptr);
        ui->setOnCloseRequested(nullptr);
        // Changes the interface has not handed over yet arrive with its last events.
        if (ui->ui()) ui->ui()->idle();
    }
    CloseResult state = options_.readState ? options_.readState(*unit_) : CloseResult{std::nullopt};
    // The plugin's interface closes while its parent window still exists; the widgets go with the
    // window object, on a later turn of the main loop.
    if (ui) ui->shutDown();
    impl_->view->hide();
    if (auto callback = std::move(options_.onClose)) callback(std::move(state));
}

}  // namespace kiv::plugins
