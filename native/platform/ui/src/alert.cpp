/*
 * Shows alerts through a replaceable presenter, with Qt message boxes as the fallback. A presented
 * box reports the index of the pressed button through a one-time callback, and the function handed
 * back to the caller withdraws the alert unanswered. Both paths share one pending callback, and
 * whichever empties it first wins.
 */
#include "kiv/ui/alert.hpp"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace kiv::ui {
namespace {

class MessageBoxPresenter : public AlertPresenter {
  public:
    std::function<void()> present(const Alert& alert, QWidget* parent,
                                  std::function<void(AlertAnswer)> answered) override {
        auto* box = new QMessageBox(parent);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowTitle(QString::fromStdString(alert.title));
        box->setText(QString::fromStdString(alert.title));
        box->setInformativeText(QString::fromStdString(alert.message));
        if (alert.style == Alert::Style::warning) box->setIcon(QMessageBox::Warning);
        auto buttons = std::make_shared<std::vector<QAbstractButton*>>();
        for (const AlertButton& button : alert.buttons) {
            const auto role =
                button.role == AlertButton::Role::cancel ? QMessageBox::RejectRole : QMessageBox::AcceptRole;
            QPushButton* added = box->addButton(QString::fromStdString(button.text), role);
            if (button.role == AlertButton::Role::cancel) box->setEscapeButton(added);
            buttons->push_back(added);
        }
        // Answered once: by a button, or without one when the box is closed otherwise.
        auto pending = std::make_shared<std::function<void(AlertAnswer)>>(std::move(answered));
        // The button list keeps the alert's order, so pressing the second of three buttons answers
        // 1; a click matching none leaves the answer default-constructed.
        QObject::connect(box, &QMessageBox::finished, box, [box, buttons, pending](int) {
            if (!*pending) return;
            // Emptied before the call, so an answer that dismisses the alert itself cannot be
            // delivered twice.
            const auto answer = std::move(*pending);
            *pending = nullptr;
            AlertAnswer chosen;
            for (std::size_t i = 0; i < buttons->size(); ++i) {
                if ((*buttons)[i] == box->clickedButton()) chosen = i;
            }
            answer(chosen);
        });
        box->open();
        // The box deletes itself on close; the guard then turns null and a late dismissal does
        // nothing.
        QPointer<QMessageBox> guard(box);
        return [guard, pending] {
            *pending = nullptr;
            if (guard) guard->close();
        };
    }
};

std::shared_ptr<AlertPresenter>& installedPresenter() {
    static std::shared_ptr<AlertPresenter> presenter;
    return presenter;
}

}  // namespace

// Looked up afresh on each call; a reference to an installed presenter must not be kept past its
// replacement.
AlertPresenter& alertPresenter() {
    static MessageBoxPresenter messageBox;
    if (const auto& presenter = installedPresenter()) return *presenter;
    return messageBox;
}

// Null brings the message boxes back.
void setAlertPresenter(std::shared_ptr<AlertPresenter> presenter) {
    installedPresenter() = std::move(presenter);
}

}  // namespace kiv::ui
