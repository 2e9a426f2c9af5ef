#include "kiv/exporter/Effects/plugin_editor_window.hpp"

#include <QCloseEvent>
#include <QMenu>
#include <QMenuBar>
#include <QVBoxLayout>
#include <QWidget>

#include "kiv/exporter/Effects/helper_menu.hpp"
#include "kiv/exporter/Effects/plugin_state.hpp"

namespace kiv::exporter {

class PluginEditorWindow::Widget : public QWidget {
  public:
    explicit Widget(PluginEditorWindow& owner) : owner_(owner) {}

  protected:
    void closeEvent(QCloseEvent* event) override {
        owner_.windowWillClose();
        event->accept();
    }

  private:
    PluginEditorWindow& owner_;
};

PluginEditorWindow::PluginEditorWindow(LoadedPlugin plugin, EditorContent content,
                                       std::function<void(CloseResult)> onClose, StateReader readState)
    : plugin_(std::move(plugin)),
      window_(std::make_unique<Widget>(*this)),
      onClose_(std::move(onClose)),
      readState_(std::move(readState)) {
    if (!readState_) readState_ = [](plugins::PluginInstance& unit) { return PluginState::capture(unit); };
    QSize size = content.view->size();
    if (size.width() < 1 || size.height() < 1) {
        size = fallbackContentSize;
        // The editor's own window may still draw in the space it did not report.
        content.view->resize(size);
    }
    view_ = content.view.release();
    if (content.sizesItself) {
        // The plugin's own editor decides the size; the window follows it and cannot be resized.
        view_->setParent(window_.get());
        view_->move(0, 0);
        window_->setFixedSize(size);
        if (auto* ui = dynamic_cast<PluginUiView*>(view_)) {
            ui->setOnResized([this](QSize newSize) { pluginViewResized(newSize); });
            ui->setOnCloseRequested([this] { window_->close(); });
        }
    } else {
        auto* layout = new QVBoxLayout(window_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view_);
        window_->resize(size);
    }
    window_->setWindowTitle(QString::fromStdString(plugin_.name));
    // The exporter serves on after its last editor window closes.
    window_->setAttribute(Qt::WA_QuitOnClose, false);
    // The editing and window commands reach the editor through its window.
    if (QMenuBar* menu = HelperMenu::installed()) {
        for (QAction* top : menu->actions()) {
            if (QMenu* submenu = top->menu()) window_->addActions(submenu->actions());
        }
    }
}

QWidget& PluginEditorWindow::window() {
    return *window_;
}

PluginEditorWindow::~PluginEditorWindow() {
    if (auto* ui = dynamic_cast<PluginUiView*>(view_)) ui->shutDown();
}

void PluginEditorWindow::pluginViewResized(QSize size) {
    if (size.width() < 1 || size.height() < 1 || window_->size() == size) return;
    window_->setFixedSize(size);
}

void PluginEditorWindow::windowWillClose() {
    if (closed_) return;
    closed_ = true;
    auto* ui = dynamic_cast<PluginUiView*>(view_);
    if (ui) {
        ui->setOnResized(nullptr);
        ui->setOnCloseRequested(nullptr);
        // Changes the interface has not handed over yet arrive with its last events.
        if (ui->ui()) ui->ui()->idle();
    }
    CloseResult state = readState_(*plugin_.unit);
    // The plugin's interface closes while its parent window still exists; the widgets go with the
    // window object, on a later turn of the main loop.
    if (ui) ui->shutDown();
    view_->hide();
    if (auto callback = std::move(onClose_)) callback(std::move(state));
}

}  // namespace kiv::exporter
