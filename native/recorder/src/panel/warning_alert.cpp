#include "kiv/recorder/panel/warning_alert.hpp"

#include <utility>

#include "kiv/ui/alert.hpp"

namespace kiv::recorder {

void WarningAlert::show(const std::string& title, const std::string& message,
                        std::function<void()> dismissed) {
    ui::Alert alert;
    alert.title = title;
    alert.message = message;
    alert.style = ui::Alert::Style::warning;
    // Any answer dismisses it, the window closed as much as the button.
    ui::alertPresenter().present(alert, nullptr, [dismissed = std::move(dismissed)](ui::AlertAnswer) {
        if (dismissed) dismissed();
    });
}

}  // namespace kiv::recorder
