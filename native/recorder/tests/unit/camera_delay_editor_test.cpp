// The camera delay sheet: what each text of the field selects, enables and shows, and what its keys
// and buttons do.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

#include <optional>
#include <vector>

#include "kiv/recorder/panel/camera_delay_editor.hpp"
#include "kiv/recorder/panel/recorder_panel_style.hpp"

namespace kiv::recorder {
namespace {

using Edge = CameraDelayEditor::Edge;

// saved comes before editor, so it exists before the editor's callback can run and is destroyed
// after the editor.
struct Sheet {
    explicit Sheet(const QString& input) : editor(input, [this](int64_t ms) { saved.push_back(ms); }) {}
    void press(int key) {
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&editor.field(), &down);
    }
    std::vector<int64_t> saved;
    CameraDelayEditor editor;
};

// The colour is looked up for this very label and spelled with its alpha, so the match holds only
// while the style sheet writes the colour in the same form.
bool warns(const QLabel& help) {
    const QString warning = RecorderPanelPalette::warning.resolved(help).name(QColor::HexArgb);
    return help.styleSheet().contains(warning);
}

TEST(CameraDelayEditor, FollowsTheTextAtEachChange) {
    // The digits five, zero, zero in Arabic-Indic script. Unicode counts them as digits, but the
    // field must accept ASCII digits only.
    const QString arabicIndic = QString::fromUtf8("\u0665\u0660\u0660");
    const struct {
        QString text;
        std::optional<int64_t> parsed;
        std::optional<int64_t> preset;
        // Not the opposite of parsed: empty text has no value, which disables Apply, yet it gives
        // no warning. Text of spaces only is invalid, although spaces around a number are ignored.
        bool invalid;
    } cases[] = {
        {"500", 500, 500, false},
        {" 250 ", 250, 250, false},
        {"0250", 250, 250, false},
        {"0", 0, std::nullopt, false},
        {"3000", 3000, std::nullopt, false},
        {"", std::nullopt, std::nullopt, false},
        {"3001", std::nullopt, std::nullopt, true},
        {"   ", std::nullopt, std::nullopt, true},
        {"+5", std::nullopt, std::nullopt, true},
        {"-5", std::nullopt, std::nullopt, true},
        {"2.5", std::nullopt, std::nullopt, true},
        {"1,000", std::nullopt, std::nullopt, true},
        {arabicIndic, std::nullopt, std::nullopt, true},
        {"12345678901234567890", std::nullopt, std::nullopt, true},
    };
    // One sheet serves all rows, so a warning or a selected preset left over from the row before
    // would show up as a failure.
    Sheet sheet("");
    for (const auto& c : cases) {
        sheet.editor.setInput(c.text);
        const std::string name = c.text.toStdString();
        EXPECT_EQ(sheet.editor.parsed(), c.parsed) << name;
        EXPECT_EQ(sheet.editor.selectedPreset(), c.preset) << name;
        EXPECT_EQ(sheet.editor.invalid(), c.invalid) << name;
        EXPECT_EQ(sheet.editor.applyButton().isEnabled(), c.parsed.has_value()) << name;
        EXPECT_EQ(sheet.editor.edge(), c.invalid ? Edge::warning : Edge::hairline) << name;
        EXPECT_EQ(warns(sheet.editor.helpLine()), c.invalid) << name;
        for (size_t i = 0; i < CameraDelayEditor::kPresets.size(); ++i) {
            // Comparing an empty optional with a value is false, so in rows without a preset every
            // button must be unselected.
            EXPECT_EQ(sheet.editor.presetButton(i).panelStyle().selected,
                      c.preset == CameraDelayEditor::kPresets[i])
                << name;
        }
    }
}

TEST(CameraDelayEditor, TheEdgeIsVioletWhileEditingValidText) {
    // The first argument says that the text is invalid, the second that the field is being edited.
    // Invalid text wins over editing.
    EXPECT_EQ(CameraDelayEditor::fieldEdge(false, false), Edge::hairline);
    EXPECT_EQ(CameraDelayEditor::fieldEdge(false, true), Edge::violet);
    EXPECT_EQ(CameraDelayEditor::fieldEdge(true, true), Edge::warning);
    EXPECT_EQ(CameraDelayEditor::fieldEdge(true, false), Edge::warning);
}

TEST(CameraDelayEditor, PresetsReplaceTheTextAndApplySaves) {
    Sheet sheet("500");
    EXPECT_EQ(sheet.editor.width(), CameraDelayEditor::kWidth);
    EXPECT_EQ(sheet.editor.presetButton(0).text(), "250 ms");
    sheet.editor.applyButton().click();
    EXPECT_EQ(sheet.saved, std::vector<int64_t>{500});

    sheet.editor.setInput("3001");
    // Qt ignores click() on a disabled button, so the rejected 3001 is not saved.
    sheet.editor.applyButton().click();
    EXPECT_EQ(sheet.saved.size(), 1u);
    // A preset only replaces the text, here with 1000, and clears the warning. Nothing is saved
    // until Apply is clicked.
    sheet.editor.presetButton(2).click();
    EXPECT_EQ(sheet.editor.input(), "1000");
    EXPECT_FALSE(sheet.editor.invalid());
    EXPECT_FALSE(warns(sheet.editor.helpLine()));
    sheet.editor.applyButton().click();
    EXPECT_EQ(sheet.saved, (std::vector<int64_t>{500, 1000}));
}

TEST(CameraDelayEditor, ReturnAppliesAndEscapeCancels) {
    Sheet sheet("0");
    sheet.editor.show();
    sheet.press(Qt::Key_Return);
    // Zero is a delay like any other and must not be mistaken for a missing value.
    EXPECT_EQ(sheet.saved, std::vector<int64_t>{0});
    // Apply disabled: Return does nothing.
    sheet.editor.setInput("");
    sheet.press(Qt::Key_Return);
    EXPECT_EQ(sheet.saved.size(), 1u);
    // The sheet was shown only once, so this also tells that the successful Return above left it
    // open.
    EXPECT_TRUE(sheet.editor.isVisible());
    sheet.press(Qt::Key_Escape);
    EXPECT_FALSE(sheet.editor.isVisible());
    EXPECT_EQ(sheet.editor.result(), QDialog::Rejected);
    EXPECT_EQ(sheet.saved.size(), 1u);
}

}  // namespace
}  // namespace kiv::recorder
