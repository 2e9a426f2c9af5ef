#include "kiv/ui/window_drag.hpp"

#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace kiv::ui {

WindowDragger::WindowDragger(QWidget& handle, Mode mode) : QObject(&handle), handle_(handle), mode_(mode) {
    handle.installEventFilter(this);
}

bool WindowDragger::eventFilter(QObject* watched, QEvent* event) {
    if (watched != &handle_) return false;
    QWidget* window = handle_.window();
    switch (event->type()) {
        case QEvent::MouseButtonPress: {
            const auto* press = static_cast<QMouseEvent*>(event);
            if (press->button() != Qt::LeftButton) return false;
            // The window manager takes the pointer over from here; it says no where it has no
            // move of its own to offer (none runs, or it does not speak the protocol).
            if (mode_ == Mode::systemWherePossible && window->windowHandle() &&
                window->windowHandle()->startSystemMove()) {
                return true;
            }
            byHand_ = true;
            pressedAt_ = press->globalPosition().toPoint();
            windowAt_ = window->pos();
            return true;
        }
        case QEvent::MouseMove: {
            if (!byHand_) return false;
            const auto* move = static_cast<QMouseEvent*>(event);
            window->move(windowAt_ + (move->globalPosition().toPoint() - pressedAt_));
            return true;
        }
        case QEvent::MouseButtonRelease:
            if (!byHand_ || static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) return false;
            byHand_ = false;
            return true;
        case QEvent::Hide:
            byHand_ = false;
            return false;
        default:
            return false;
    }
}

}  // namespace kiv::ui
