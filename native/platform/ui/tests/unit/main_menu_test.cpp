// The main menu on the offscreen platform: the shortcuts a window is given, and where their commands
// go.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QWidget>

#include "kiv/ui/event_loop.hpp"
#include "kiv/ui/main_menu.hpp"

namespace kiv::ui {
namespace {

using namespace std::chrono_literals;

// Finds the first action with exactly this title, or null. The tests trigger the result directly,
// so a title must be one of the installed items.
QAction* actionTitled(QWidget& window, const QString& title) {
    for (QAction* action : window.actions()) {
        if (action->text() == title) return action;
    }
    return nullptr;
}

class MainMenuTest : public ::testing::Test {
  protected:
    // The installed menu is shared by the whole process, and the custom command holds a reference
    // to a local of its test. Emptying the menu keeps both from reaching the next test.
    void TearDown() override { installMainMenu({}); }
};

TEST_F(MainMenuTest, WindowGetsEveryItemWithItsShortcutAndCommandsReachTheFocusedField) {
    int customRuns = 0;
    installMainMenu({
        {"Program", {{"Custom", "Ctrl+K", MenuCommand::custom, [&] { ++customRuns; }}}},
        {"Edit",
         {{"Undo", "Ctrl+Z", MenuCommand::undo},
          {"Redo", "Ctrl+Shift+Z", MenuCommand::redo},
          MenuItem::separator(),
          {"Cut", "Ctrl+X", MenuCommand::cut},
          {"Select All", "Ctrl+A", MenuCommand::selectAll}}},
        {"Window", {{"Close", "Ctrl+W", MenuCommand::closeWindow}}},
    });
    ASSERT_EQ(installedMainMenu().size(), 3u);

    QWidget window;
    auto* field = new QLineEdit(&window);
    field->setText("hello");
    addMainMenuShortcuts(window);
    // The menus are flattened into one list in their order: 1 item, then 5 with the separator,
    // then 1, which makes 7 actions. No separator is expected between one menu and the next.
    const std::vector<std::pair<QString, QString>> expected = {
        {"Custom", "Ctrl+K"}, {"Undo", "Ctrl+Z"},       {"Redo", "Ctrl+Shift+Z"}, {"", ""},
        {"Cut", "Ctrl+X"},    {"Select All", "Ctrl+A"}, {"Close", "Ctrl+W"},
    };
    const auto actions = window.actions();
    ASSERT_EQ(size_t(actions.size()), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const QAction* action = actions[qsizetype(i)];
        // A separator is compared as an empty title, whatever text its action reports.
        EXPECT_EQ(action->isSeparator() ? QString() : action->text(), expected[i].first) << i;
        EXPECT_EQ(action->shortcut().toString(QKeySequence::PortableText), expected[i].second) << i;
        EXPECT_EQ(action->shortcutContext(), Qt::WindowShortcut) << i;
    }

    window.show();
    window.activateWindow();
    field->setFocus();
    // The edit commands go to the focused widget, so triggering them before the focus has arrived
    // would miss the field.
    ASSERT_TRUE(processEventsUntil([&] { return QApplication::focusWidget() == field; }, 2s));
    // Starts with nothing selected, so the selection checked next can only come from the command.
    field->deselect();
    actionTitled(window, "Select All")->trigger();
    EXPECT_EQ(field->selectedText(), QStringLiteral("hello"));
    // From here each step builds on the one before: Cut needs the selection made by Select All,
    // Undo brings "hello" back, and Redo removes it again.
    actionTitled(window, "Cut")->trigger();
    EXPECT_EQ(field->text(), QString());
    actionTitled(window, "Undo")->trigger();
    EXPECT_EQ(field->text(), QStringLiteral("hello"));
    actionTitled(window, "Redo")->trigger();
    EXPECT_EQ(field->text(), QString());
    actionTitled(window, "Custom")->trigger();
    EXPECT_EQ(customRuns, 1);
    actionTitled(window, "Close")->trigger();
    EXPECT_FALSE(window.isVisible());
}

TEST_F(MainMenuTest, WithoutAnInstalledMenuAWindowGetsNoShortcuts) {
    installMainMenu({{"Edit", {{"Undo", "Ctrl+Z", MenuCommand::undo}}}});
    // Installing replaces the earlier menu rather than adding to it, so an empty list leaves
    // nothing for a window to receive.
    installMainMenu({});
    EXPECT_TRUE(installedMainMenu().empty());
    QWidget window;
    addMainMenuShortcuts(window);
    EXPECT_TRUE(window.actions().isEmpty());
    // A command with nothing focused does nothing.
    perform(MenuCommand::paste);
}

}  // namespace
}  // namespace kiv::ui
