/*
 * Builds what an editor window shows for a plugin: its own X11 interface embedded in a native Qt
 * widget, or a grid of checkboxes, menus and sliders over its input controls. editorContent
 * chooses between them: it opens the interface, runs its events until it answers or the wait ends,
 * and on success hands it to PluginUiView, whose timer then keeps it running and follows its size.
 * Otherwise genericContent builds the grid, inside a scroll area when it is too tall. Both views
 * work on the caller's plugin instance, which must outlive them.
 */
#include "plugin_editor_views.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QScrollArea>
#include <QSlider>
#include <QTimer>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>

#include "kiv/plugins/plugin_instance.hpp"
#include "kiv/ui/resume_once.hpp"

namespace kiv::plugins {
namespace {

using ui::ResumeOnce;

// How often a plugin's own interface gets to handle its events (and we look at its size).
constexpr int kInterfaceTickMilliseconds = 20;
// Steps of a slider over a continuous control.
constexpr int kSliderSteps = 1000;
constexpr int kSliderWidth = 260;

// An integer control's positions are its values. Otherwise the position is a fraction of
// kSliderSteps, applied to the range or, when logarithmic, to the ratio of its ends: from 20 to
// 20000, position 500 gives 20 * 1000^0.5, about 632.5.
float sliderToValue(const EditorControl& control, int position) {
    if (control.kind == EditorControl::Kind::integer) return static_cast<float>(position);
    const double t = double(position) / kSliderSteps;
    if (control.logarithmic) {
        return static_cast<float>(control.minimum * std::pow(double(control.maximum) / control.minimum, t));
    }
    return static_cast<float>(control.minimum + (double(control.maximum) - control.minimum) * t);
}

// The inverse of sliderToValue, rounded to the nearest step: 0.5 in a linear range from 0 to 2
// gives t = 0.25 and position 250. A value outside a continuous range lands on the nearer end.
int valueToSlider(const EditorControl& control, float value) {
    if (control.kind == EditorControl::Kind::integer) return static_cast<int>(std::lround(value));
    double t = 0;
    if (control.logarithmic && value > 0) {
        t = std::log(double(value) / control.minimum) / std::log(double(control.maximum) / control.minimum);
    } else {
        t = (double(value) - control.minimum) / (double(control.maximum) - control.minimum);
    }
    // A range whose ends are equal divides by zero; a NaN would pass through clamp and leave
    // lround without a defined result.
    if (!std::isfinite(t)) t = 0;
    return static_cast<int>(std::lround(std::clamp(t, 0.0, 1.0) * kSliderSteps));
}

QString valueText(const EditorControl& control, float value) {
    if (control.kind == EditorControl::Kind::integer) return QString::number(std::lround(value));
    return QString::number(double(value), 'g', 4);
}

bool onXcb() {
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

}  // namespace

// ---- PluginUiView -----------------------------------------------------------------------------

PluginUiView::PluginUiView() {
    // The plugin's window becomes a child of ours on the server, so ours must be a real one.
    setAttribute(Qt::WA_NativeWindow);
    // Without this, Qt would turn the widgets around this one into native windows as well.
    setAttribute(Qt::WA_DontCreateNativeAncestors);
}

// Runs before the QWidget base is destroyed, so the interface goes while its parent window still
// exists.
PluginUiView::~PluginUiView() {
    shutDown();
}

void PluginUiView::attach(std::unique_ptr<X11PluginUi> ui) {
    ui_ = std::move(ui);
    lastSize_ = ui_->size();
    if (timerId_ == 0) timerId_ = startTimer(kInterfaceTickMilliseconds, Qt::PreciseTimer);
}

// May be called repeatedly. The timer and the callbacks go first, so nothing calls out while the
// interface is being destroyed.
void PluginUiView::shutDown() {
    if (timerId_ != 0) killTimer(timerId_);
    timerId_ = 0;
    onResized_ = nullptr;
    onCloseRequested_ = nullptr;
    ui_.reset();
}

void PluginUiView::timerEvent(QTimerEvent* event) {
    if (event->timerId() == timerId_) {
        tick();
    } else {
        QWidget::timerEvent(event);
    }
}

void PluginUiView::tick() {
    if (!ui_) return;
    if (!ui_->idle()) {
        // The interface closed itself: the window goes with it, on a later turn.
        if (onCloseRequested_) QTimer::singleShot(0, this, [callback = onCloseRequested_] { callback(); });
        onCloseRequested_ = nullptr;
        return;
    }
    const auto size = ui_->size();
    // An unreadable size keeps the last known one, and an unchanged size stops here, so the window
    // hears only of real changes.
    if (!size || size == lastSize_) return;
    lastSize_ = size;
    if (size->width >= 1 && size->height >= 1) {
        // The view takes its new size before the callback runs, so the callback finds it already
        // resized.
        resize(size->width, size->height);
        if (onResized_) onResized_(QSize(size->width, size->height));
    }
}

// ---- GenericPluginView ------------------------------------------------------------------------

GenericPluginView::GenericPluginView(PluginInstance& unit, const std::vector<EditorControl>& controls) {
    auto* grid = new QGridLayout(this);
    grid->setColumnStretch(1, 1);
    int row = 0;
    for (const EditorControl& control : controls) {
        // Each control below is given its starting value before its signal is connected, so
        // opening the editor writes nothing to the plugin. The handlers copy `control`, because
        // the caller's list may be gone by then, but hold `unit` by reference.
        const float value = unit.control(control.symbol).value_or(control.defaultValue);
        grid->addWidget(new QLabel(QString::fromStdString(control.name), this), row, 0);
        const QString symbol = QString::fromStdString(control.symbol);
        switch (control.kind) {
            case EditorControl::Kind::toggle: {
                auto* box = new QCheckBox(this);
                box->setObjectName(symbol);
                box->setChecked(value > 0);
                QObject::connect(box, &QCheckBox::toggled, box, [&unit, control](bool on) {
                    // With a maximum of 5, ticking writes 5 and clearing writes 0; a maximum that
                    // is not positive makes ticking write 1.
                    unit.setControl(control.symbol,
                                    on ? (control.maximum > 0 ? control.maximum : 1.0f) : 0.0f);
                });
                grid->addWidget(box, row, 1);
                break;
            }
            case EditorControl::Kind::enumeration: {
                auto* menu = new QComboBox(this);
                menu->setObjectName(symbol);
                int closest = 0;
                for (size_t i = 0; i < control.choices.size(); ++i) {
                    menu->addItem(QString::fromStdString(control.choices[i].second));
                    // The strict comparison keeps the earlier choice on a tie: with choices 0, 1
                    // and 2, a value of 1.5 selects 1.
                    if (std::fabs(control.choices[i].first - value) <
                        std::fabs(control.choices[size_t(closest)].first - value)) {
                        closest = int(i);
                    }
                }
                menu->setCurrentIndex(closest);
                QObject::connect(menu, &QComboBox::currentIndexChanged, menu, [&unit, control](int index) {
                    if (index >= 0 && size_t(index) < control.choices.size()) {
                        unit.setControl(control.symbol, control.choices[size_t(index)].first);
                    }
                });
                grid->addWidget(menu, row, 1);
                break;
            }
            case EditorControl::Kind::continuous:
            case EditorControl::Kind::integer: {
                auto* slider = new QSlider(Qt::Horizontal, this);
                slider->setObjectName(symbol);
                slider->setMinimumWidth(kSliderWidth);
                if (control.kind == EditorControl::Kind::integer) {
                    slider->setRange(static_cast<int>(std::lround(control.minimum)),
                                     static_cast<int>(std::lround(control.maximum)));
                } else {
                    slider->setRange(0, kSliderSteps);
                    slider->setPageStep(kSliderSteps / 10);
                }
                slider->setValue(valueToSlider(control, value));
                // Shows the plugin's exact value, which may lie between two slider steps, until
                // the slider is moved.
                auto* shown = new QLabel(valueText(control, value), this);
                shown->setMinimumWidth(60);
                QObject::connect(slider, &QSlider::valueChanged, slider,
                                 [&unit, control, shown](int position) {
                                     const float v = sliderToValue(control, position);
                                     unit.setControl(control.symbol, v);
                                     shown->setText(valueText(control, v));
                                 });
                grid->addWidget(slider, row, 1);
                grid->addWidget(shown, row, 2);
                break;
            }
        }
        ++row;
    }
    if (controls.empty())
        grid->addWidget(new QLabel(QStringLiteral("This effect has no settings."), this), 0, 0);
    // The empty row after the last control takes the spare height and keeps the controls together
    // at the top.
    grid->setRowStretch(row, 1);
    // genericContent reads size() before the view is shown, so the layout's preferred size must be
    // applied here.
    resize(sizeHint());
}

// ---- The content of an editor window -----------------------------------------------------------

EditorContent genericContent(PluginInstance& unit, const std::vector<EditorControl>& controls) {
    auto generic = std::make_unique<GenericPluginView>(unit, controls);
    const QSize size = generic->size();
    // The limit itself still fits: a height of 640 is shown as it is, while a view of 500 by 641
    // gets a scroll area of 516 by 640.
    if (size.height() <= PluginEditorWindow::kGenericViewHeightLimit) {
        return EditorContent{std::move(generic), EditorView::generic};
    }
    auto scroll = std::make_unique<QScrollArea>();
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    // The scroll area becomes the owner of the view, hence the release.
    scroll->setWidget(generic.release());
    scroll->resize(size.width() + PluginEditorWindow::kScrollViewExtraWidth,
                   PluginEditorWindow::kGenericViewHeightLimit);
    return EditorContent{std::move(scroll), EditorView::scrollingGeneric};
}

// The description is taken by value so that it lives in the coroutine across the wait; `unit` is
// only a reference. No X11 interface, another window platform, a failed open and a timeout all end
// in the generic editor.
ui::Task<EditorContent> editorContent(PluginInstance& unit, EditorDescription description,
                                      std::chrono::milliseconds wait) {
    if (description.x11Ui && onXcb()) {
        auto view = std::make_unique<PluginUiView>();
        const auto parent = static_cast<unsigned long>(view->winId());
        // The plugin's interface talks to the server on a connection of its own: our window must
        // have reached the server before it is named as the parent.
        QGuiApplication::sync();
        // Declared after `view`, so when the wait runs out the interface is destroyed before its
        // parent window. The controls are copied because the generic editor may still need them.
        auto ui = X11PluginUi::open(*description.x11Ui, unit, description.controls, parent);
        if (ui) {
            X11PluginUi& opened = *ui.value();
            // The interface has answered once it shows its window or tells its size; it gets the
            // wait to do so, with its events handled meanwhile.
            ResumeOnce<bool> answered;
            QTimer ticks;
            ticks.setInterval(kInterfaceTickMilliseconds);
            QObject::connect(&ticks, &QTimer::timeout, [&opened, answered] {
                opened.idle();
                if (opened.hasAnswered()) answered.resume(true);
            });
            ticks.start();
            QTimer limit;
            limit.setSingleShot(true);
            QObject::connect(&limit, &QTimer::timeout, [answered] { answered.resume(false); });
            limit.start(wait);
            // The interface may have answered while it was being opened, before any tick.
            if (opened.hasAnswered()) answered.resume(true);
            const bool inTime = co_await answered;
            // The view's own timer takes over in attach, so this one must not go on calling the
            // interface.
            ticks.stop();
            limit.stop();
            if (inTime) {
                if (const auto size = opened.size(); size && size->width >= 1 && size->height >= 1) {
                    view->resize(size->width, size->height);
                } else {
                    // An empty size tells the window that none is known; kFallbackContentSize
                    // covers that case.
                    view->resize(0, 0);
                }
                view->attach(std::move(ui.value()));
                co_return EditorContent{std::move(view), EditorView::pluginInterface};
            }
        }
    }
    co_return genericContent(unit, description.controls);
}

}  // namespace kiv::plugins
