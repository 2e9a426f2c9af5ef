#pragma once
// The small window-modal dialog in which the user sets the camera delay of the selected camera and
// microphone: three presets, a field for any whole number of milliseconds from 0 to 3000 checked
// at each keystroke, Cancel (Escape) and Apply (Return). Apply hands the delay to `save` and leaves
// closing to its maker.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include <QDialog>

class QLabel;
class QLineEdit;

namespace kiv::recorder {

class RecorderPanelButton;

class CameraDelayEditor : public QDialog {
  public:
    static constexpr std::array<int64_t, 3> kPresets{250, 500, 1000};
    static constexpr int kWidth = 350;
    static constexpr int kPadding = 18;

    // `input`: the first text of the field. Main thread.
    CameraDelayEditor(const QString& input, std::function<void(int64_t)> save, QWidget* parent = nullptr);

    QString input() const;
    void setInput(const QString& text);
    // The delay the text gives, or none.
    std::optional<int64_t> parsed() const;
    // Text that gives no delay; the empty text is not shown as invalid.
    bool invalid() const;
    std::optional<int64_t> selectedPreset() const;

    // The colour of the field's edge.
    enum class Edge { hairline, violet, warning };
    static Edge fieldEdge(bool invalid, bool editing);
    Edge edge() const;

    QLineEdit& field() const { return *field_; }
    QLabel& helpLine() const { return *help_; }
    RecorderPanelButton& presetButton(size_t index) const { return *presets_.at(index); }
    RecorderPanelButton& applyButton() const { return *apply_; }
    RecorderPanelButton& cancelButton() const { return *cancel_; }

    // Hands the parsed delay to `save`; nothing without one.
    void apply();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void update();
    // The texts' colours for the appearance the sheet is shown in.
    void restyle();

    std::function<void(int64_t)> save_;
    QLineEdit* field_ = nullptr;
    QWidget* fieldFrame_ = nullptr;
    QLabel* help_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* heading_ = nullptr;
    QLabel* unit_ = nullptr;
    QWidget* separator_ = nullptr;
    std::array<RecorderPanelButton*, 3> presets_{};
    RecorderPanelButton* apply_ = nullptr;
    RecorderPanelButton* cancel_ = nullptr;
};

}  // namespace kiv::recorder
