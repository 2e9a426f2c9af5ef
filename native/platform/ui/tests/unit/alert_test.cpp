// The message box that shows alerts when no test presenter is in place: its buttons in order, the
// answer by button, by Escape and by closing, and a presenter put in place by a test.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>

#include <chrono>
#include <memory>
#include <vector>

#include "kiv/ui/alert.hpp"
#include "kiv/ui/event_loop.hpp"

namespace kiv::ui {
namespace {

using namespace std::chrono_literals;
using Role = AlertButton::Role;

// Only a visible box counts, so one that is hidden but not yet deleted reads as gone. A null
// result means that no alert is up, and the tests wait for or check exactly that.
QMessageBox* shownBox() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) return box;
    }
    return nullptr;
}

// The text has to match exactly. The cases below click the result straight away, so the titles
// they pass must be the ones kAlert gives its buttons.
QPushButton* buttonWithText(QMessageBox& box, const QString& text) {
    for (QAbstractButton* button : box.buttons()) {
        if (button->text() == text) return qobject_cast<QPushButton*>(button);
    }
    return nullptr;
}

// An answer is the button's position in this list: 0 for "Show Files", 1 for "OK". Reordering the
// buttons changes the expected answers below.
const Alert kAlert{
    "Recorder", "The take could not be joined.", {{"Show Files", Role::normal}, {"OK", Role::cancel}}};

TEST(Alert, TheMessageBoxAnswersWithTheChosenButton) {
    const struct {
        const char* what;
        std::function<void(QMessageBox&)> act;
        AlertAnswer expected;
    } cases[] = {
        {"first button", [](QMessageBox& box) { buttonWithText(box, "Show Files")->click(); }, 0},
        {"second button", [](QMessageBox& box) { buttonWithText(box, "OK")->click(); }, 1},
        {"Escape",
         [](QMessageBox& box) {
             // Sent straight to the box, so the case needs no keyboard focus. "OK" has the cancel
             // role, which is why Escape is expected to give the same answer as a click on it, 1.
             QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QApplication::sendEvent(&box, &escape);
         },
         1},
    };
    for (const auto& c : cases) {
        // A list rather than a single value, so that a second answer to the same alert would show.
        std::vector<AlertAnswer> answers;
        auto close =
            alertPresenter().present(kAlert, nullptr, [&](AlertAnswer answer) { answers.push_back(answer); });
        // An assertion, because the box is dereferenced right after it.
        ASSERT_TRUE(processEventsUntil([] { return shownBox() != nullptr; }, 2s)) << c.what;
        QMessageBox& box = *shownBox();
        EXPECT_EQ(box.text(), "Recorder");
        EXPECT_EQ(box.informativeText(), "The take could not be joined.");
        c.act(box);
        // Lets the loop turn for a while, so an answer that is delivered later still arrives
        // before the check.
        processEventsFor(20ms);
        EXPECT_EQ(answers, std::vector<AlertAnswer>{c.expected}) << c.what;
        // Closing an answered alert does nothing more.
        close();
        processEventsFor(20ms);
        EXPECT_EQ(answers.size(), 1u) << c.what;
        // The next case depends on this too: shownBox() returns the first visible box it meets, so
        // a leftover one would be taken for the new alert.
        EXPECT_EQ(shownBox(), nullptr) << c.what;
    }
}

TEST(Alert, ClosingTakesTheBoxAwayWithoutAnAnswer) {
    int answers = 0;
    auto close = alertPresenter().present({"Recorder", "Gone.", {{"OK", Role::normal}}}, nullptr,
                                          [&](AlertAnswer) { ++answers; });
    ASSERT_TRUE(processEventsUntil([] { return shownBox() != nullptr; }, 2s));
    close();
    processEventsFor(20ms);
    // The box has to go through the returned function alone, since no button was pressed.
    EXPECT_EQ(shownBox(), nullptr);
    EXPECT_EQ(answers, 0);
}

TEST(Alert, ATestsPresenterTakesThePlaceOfTheMessageBox) {
    class Recording : public AlertPresenter {
      public:
        std::function<void()> present(const Alert& alert, QWidget*,
                                      std::function<void(AlertAnswer)>) override {
            shown.push_back(alert);
            // Nothing was put on screen, so the function that closes the alert has nothing to do.
            return [] {};
        }
        std::vector<Alert> shown;
    };
    auto recording = std::make_shared<Recording>();
    setAlertPresenter(recording);
    alertPresenter().present(kAlert, nullptr, [](AlertAnswer) {});
    // Null brings the message box back for later tests. The local shared pointer still owns the
    // recording presenter, so it can be read after this.
    setAlertPresenter(nullptr);
    EXPECT_EQ(recording->shown, std::vector<Alert>{kAlert});
    EXPECT_NE(&alertPresenter(), recording.get());
}

}  // namespace
}  // namespace kiv::ui
