// The exporter's main menu, without a display: its items and shortcuts, and where its commands go.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>

#include <cstdlib>

#include "kiv/exporter/Effects/helper_menu.hpp"
#include "kiv/ui/event_loop.hpp"

namespace kiv::exporter {
namespace {

using namespace std::chrono_literals;

// A Qt application on the offscreen platform for the tests of this file; the program's other
// tests need none.
void ensureApplication() {
    if (QCoreApplication::instance()) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "exporter_unit_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
}

struct Item {
    QString title;
    QString keys;  // portable text of the shortcut; empty for a separator
};

std::vector<Item> itemsOf(QMenu* menu) {
    std::vector<Item> items;
    for (QAction* action : menu->actions()) {
        items.push_back({action->isSeparator() ? QString() : action->text(),
                         action->shortcut().toString(QKeySequence::PortableText)});
    }
    return items;
}

class HelperMenuTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ensureApplication(); }
};

TEST_F(HelperMenuTest, HasTheApplicationEditAndWindowMenusWithTheirShortcuts) {
    auto bar = HelperMenu::make();
    const auto tops = bar->actions();
    ASSERT_EQ(tops.size(), 3);
    const QStringList titles = {"KIV Native Exporter", "Edit", "Window"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tops[i]->text(), titles[i]);
        ASSERT_NE(tops[i]->menu(), nullptr);
        EXPECT_EQ(tops[i]->menu()->title(), titles[i]);
        EXPECT_TRUE(tops[i]->shortcut().isEmpty());
    }
    // Nothing in the application's own menu: the exporter cannot be quit from it.
    EXPECT_TRUE(tops[0]->menu()->actions().isEmpty());

    const std::vector<std::pair<QString, QString>> edit = {
        {"Undo", "Ctrl+Z"},  {"Redo", "Ctrl+Shift+Z"}, {"", ""}, {"Cut", "Ctrl+X"}, {"Copy", "Ctrl+C"},
        {"Paste", "Ctrl+V"}, {"Select All", "Ctrl+A"},
    };
    const std::vector<std::pair<QString, QString>> window = {{"Close", "Ctrl+W"}, {"Minimize", "Ctrl+M"}};
    for (const auto& [menu, expected] :
         {std::pair{tops[1]->menu(), edit}, std::pair{tops[2]->menu(), window}}) {
        const auto items = itemsOf(menu);
        ASSERT_EQ(items.size(), expected.size()) << menu->title().toStdString();
        for (size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].title, expected[i].first) << i;
            EXPECT_EQ(items[i].keys, expected[i].second) << items[i].title.toStdString();
        }
    }
    // Each call builds a menu of its own.
    EXPECT_NE(HelperMenu::make().get(), bar.get());
}

TEST_F(HelperMenuTest, EditingCommandsGoToTheFocusedFieldAndCloseClosesItsWindow) {
    auto bar = HelperMenu::make();
    QWidget window;
    auto* field = new QLineEdit(&window);
    field->setText("hello");
    for (QAction* top : bar->actions()) window.addActions(top->menu()->actions());
    window.show();
    window.activateWindow();
    field->setFocus();
    ASSERT_TRUE(ui::processEventsUntil([&] { return QApplication::focusWidget() == field; }, 2s));

    auto action = [&](const QString& title) -> QAction* {
        for (QAction* top : bar->actions()) {
            for (QAction* a : top->menu()->actions()) {
                if (a->text() == title) return a;
            }
        }
        return nullptr;
    };
    field->deselect();
    action("Select All")->trigger();
    EXPECT_EQ(field->selectedText(), QStringLiteral("hello"));
    action("Cut")->trigger();
    EXPECT_EQ(field->text(), QString());
    action("Undo")->trigger();
    EXPECT_EQ(field->text(), QStringLiteral("hello"));
    action("Redo")->trigger();
    EXPECT_EQ(field->text(), QString());

    action("Close")->trigger();
    EXPECT_FALSE(window.isVisible());
}

}  // namespace
}  // namespace kiv::exporter
