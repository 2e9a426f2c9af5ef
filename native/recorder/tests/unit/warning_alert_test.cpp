// The model's warnings as the program shows them, and the appearance the program draws for the model.
#include <gtest/gtest.h>

#include <optional>

#include "../support/fake_recorder_model.hpp"
#include "kiv/recorder/panel/warning_alert.hpp"
#include "kiv/recorder/session/recorder_app.hpp"
#include "kiv/ui/alert.hpp"
#include "kiv/ui/appearance.hpp"

namespace kiv::recorder {
namespace {

TEST(WarningAlert, ShowsAWarningWithTheDefaultButtonAndAnyAnswerDismissesIt) {
    // An engaged answer stands for the button with that index and an empty one for a window closed
    // without a choice. Both have to run the dismissal callback exactly once.
    for (const ui::AlertAnswer answer : {ui::AlertAnswer{0}, ui::AlertAnswer{}}) {
        SCOPED_TRACE(answer ? "button" : "window closed");
        auto presenter = std::make_shared<AnsweringAlertPresenter>();
        ui::setAlertPresenter(presenter);
        int dismissals = 0;
        WarningAlert().show("The title", "The message.", [&] { ++dismissals; });
        ASSERT_EQ(presenter->shown.size(), 1u);
        const ui::Alert& alert = presenter->shown[0]->alert;
        EXPECT_EQ(alert.title, "The title");
        EXPECT_EQ(alert.message, "The message.");
        EXPECT_EQ(alert.style, ui::Alert::Style::warning);
        EXPECT_TRUE(alert.buttons.empty());
        // The callback must wait for the answer: show() returns with the alert still open, so a
        // count of 1 here would mean it was dismissed before the user saw it.
        EXPECT_EQ(dismissals, 0);
        presenter->answer(answer);
        EXPECT_EQ(dismissals, 1);
        // The presenter is shared by the whole program, so it is taken out again before the next
        // round sets its own.
        ui::setAlertPresenter(nullptr);
    }
}

TEST(RecorderAppearance, DrawsTheWholeApplicationInTheModelsAppearance) {
    applyRecorderAppearance(false);
    EXPECT_EQ(ui::applicationAppearance(), ui::Appearance::light);
    applyRecorderAppearance(true);
    EXPECT_EQ(ui::applicationAppearance(), ui::Appearance::dark);
    // The empty value comes after dark, so the check proves that an appearance already set is
    // taken back, and later tests start without one.
    applyRecorderAppearance(std::nullopt);
    EXPECT_EQ(ui::applicationAppearance(), std::nullopt);
}

}  // namespace
}  // namespace kiv::recorder
