// The exporter's main menu: its menus, items, shortcuts and the command each item runs.
#include <gtest/gtest.h>

#include "kiv/exporter/effects/helper_menu.hpp"

namespace kiv::exporter {
namespace {

using ui::MenuCommand;

// The expected side of an item. It has no counterpart for `perform`, which the test requires to be
// empty on every item.
struct Item {
    std::string title;
    std::string shortcut;
    MenuCommand command;
};

// Menus and items are compared by position, so adding or moving one in HelperMenu::make needs the
// same change in this table.
TEST(HelperMenu, HasTheApplicationEditAndWindowMenusWithTheirShortcutsAndCommands) {
    const std::vector<std::pair<std::string, std::vector<Item>>> expected = {
        // Nothing in the application's own menu: the exporter cannot be quit from it.
        {"KIV Native Exporter", {}},
        {"Edit",
         {{"Undo", "Ctrl+Z", MenuCommand::undo},
          {"Redo", "Ctrl+Shift+Z", MenuCommand::redo},
          {"", "", MenuCommand::custom},
          {"Cut", "Ctrl+X", MenuCommand::cut},
          {"Copy", "Ctrl+C", MenuCommand::copy},
          {"Paste", "Ctrl+V", MenuCommand::paste},
          {"Select All", "Ctrl+A", MenuCommand::selectAll}}},
        {"Window",
         {{"Close", "Ctrl+W", MenuCommand::closeWindow},
          {"Minimize", "Ctrl+M", MenuCommand::minimizeWindow}}},
    };
    const auto menus = HelperMenu::make();
    // Has to stop the test on a mismatch: the loop runs over the actual menus and uses the same
    // index into `expected`.
    ASSERT_EQ(menus.size(), expected.size());
    for (size_t m = 0; m < menus.size(); ++m) {
        EXPECT_EQ(menus[m].title, expected[m].first);
        const auto& items = menus[m].items;
        // The same guard one level down. Edit, for example, must have exactly 7 items, or
        // expected[m].second[i] could be read past its end.
        ASSERT_EQ(items.size(), expected[m].second.size()) << menus[m].title;
        for (size_t i = 0; i < items.size(); ++i) {
            const Item& want = expected[m].second[i];
            EXPECT_EQ(items[i].title, want.title) << menus[m].title << " " << i;
            EXPECT_EQ(items[i].shortcut, want.shortcut) << want.title;
            EXPECT_EQ(items[i].command, want.command) << want.title;
            EXPECT_FALSE(items[i].perform) << "every item runs a standard command: " << want.title;
        }
    }
}

}  // namespace
}  // namespace kiv::exporter
