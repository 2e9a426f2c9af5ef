/*
 * Lets the user choose a camera delay in milliseconds, by preset button or by typing, and hands
 * the number to a callback. The text of the line edit is the one source of truth: a preset only
 * writes into it, and a change of the text runs update(), which derives the highlighted preset,
 * the Apply button, the help colour and the frame's edge from it. Label and field colours are
 * baked into style sheets by restyle(), at construction and again at each show. Applying calls the
 * callback and does not itself close the dialog.
 */
#include "kiv/recorder/panel/camera_delay_editor.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <utility>

#include "kiv/recorder/capture/recorder_camera.hpp"
#include "kiv/recorder/panel/recorder_panel_style.hpp"

namespace kiv::recorder {
namespace {

constexpr double kFieldCornerRadius = 9;
constexpr int kFieldHeight = 32;

QFont systemFont(int pixelSize, QFont::Weight weight) {
    QFont font;
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

QString colorName(const QColor& color) {
    return color.name(QColor::HexArgb);
}

// The field's rounded inset, its edge coloured by the editor's state.
class FieldFrame : public QWidget {
  public:
    explicit FieldFrame(const CameraDelayEditor& editor, QWidget* parent = nullptr)
        : QWidget(parent), editor_(editor) {
        setFixedHeight(kFieldHeight);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const ui::Appearance appearance = ui::appearanceOf(*this);
        const QRectF bounds(rect());
        QPainterPath shape;
        shape.addRoundedRect(bounds, kFieldCornerRadius, kFieldCornerRadius);
        painter.fillPath(shape, RecorderPanelPalette::inset.resolved(appearance));
        AdaptiveColor edge = RecorderPanelPalette::hairline;
        switch (editor_.edge()) {
            case CameraDelayEditor::Edge::warning:
                edge = RecorderPanelPalette::warning;
                break;
            case CameraDelayEditor::Edge::violet:
                edge = RecorderPanelPalette::violet;
                break;
            case CameraDelayEditor::Edge::hairline:
                break;
        }
        // Inside the edge: half the pen's width in from the bounds.
        QPainterPath stroke;
        // The radius shrinks with the rectangle, from 9 to 8.5, so the stroked corners stay
        // concentric with the filled ones.
        stroke.addRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), kFieldCornerRadius - 0.5,
                              kFieldCornerRadius - 0.5);
        painter.strokePath(stroke, QPen(edge.resolved(appearance), 1));
    }

  private:
    // The state is read afresh at each paint and no copy is kept, so whatever changes the text or
    // the focus must also ask this widget to repaint.
    const CameraDelayEditor& editor_;
};

}  // namespace

CameraDelayEditor::CameraDelayEditor(const QString& input, std::function<void(int64_t)> save, QWidget* parent)
    : QDialog(parent), save_(std::move(save)) {
    setWindowTitle(QStringLiteral("Camera delay"));
    setFixedWidth(kWidth);
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(14);
    stack->setContentsMargins(kPadding, kPadding, kPadding, kPadding);

    title_ = new QLabel(QStringLiteral("Camera delay"));
    title_->setFont(systemFont(15, QFont::DemiBold));
    stack->addWidget(title_);

    auto* presets = new QHBoxLayout;
    presets->setSpacing(8);
    for (size_t i = 0; i < kPresets.size(); ++i) {
        const int64_t preset = kPresets[i];
        auto* button = new RecorderPanelButton(QString::number(preset) + QStringLiteral(" ms"));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // A click only fills in the text; the delay is not saved until Apply.
        connect(button, &QAbstractButton::clicked, this,
                [this, preset] { setInput(QString::number(preset)); });
        presets->addWidget(button, 1);
        presets_[i] = button;
    }
    stack->addLayout(presets);

    auto* custom = new QVBoxLayout;
    custom->setSpacing(6);
    heading_ = new QLabel(QStringLiteral("Custom delay"));
    heading_->setFont(systemFont(12, QFont::Medium));
    custom->addWidget(heading_);
    fieldFrame_ = new FieldFrame(*this);
    auto* fieldRow = new QHBoxLayout(fieldFrame_);
    fieldRow->setSpacing(6);
    fieldRow->setContentsMargins(10, 0, 10, 0);
    field_ = new QLineEdit(input);
    field_->setFrame(false);
    field_->setAccessibleName(QStringLiteral("Camera delay in milliseconds"));
    // Every digit as wide as the next, so the number does not shift while it is typed.
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    digits.setPixelSize(13);
    field_->setFont(digits);
    // Focus events go to the field and not to the dialog, so a filter is needed to repaint the
    // frame around it.
    field_->installEventFilter(this);
    fieldRow->addWidget(field_, 1);
    unit_ = new QLabel(QStringLiteral("ms"));
    unit_->setFont(systemFont(12, QFont::Normal));
    fieldRow->addWidget(unit_);
    custom->addWidget(fieldFrame_);
    // The range is only wording here: what the field accepts is decided by
    // RecorderCameraDelay::parse, so the two must be changed together.
    help_ = new QLabel(QStringLiteral("Enter 0\u20133,000 whole milliseconds. Use 0 for no delay."));
    help_->setFont(systemFont(11, QFont::Normal));
    custom->addWidget(help_);
    stack->addLayout(custom);

    separator_ = new QWidget;
    separator_->setFixedHeight(1);
    // The separator is nothing but the style sheet background set in restyle(); this attribute has
    // the plain widget paint it.
    separator_->setAttribute(Qt::WA_StyledBackground);
    stack->addWidget(separator_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    cancel_ = new RecorderPanelButton(QStringLiteral("Cancel"));
    apply_ = new RecorderPanelButton(QStringLiteral("Apply"), {.prominent = true, .selected = false});
    connect(cancel_, &QAbstractButton::clicked, this, &QDialog::reject);
    connect(apply_, &QAbstractButton::clicked, this, [this] { apply(); });
    buttons->addWidget(cancel_);
    buttons->addWidget(apply_);
    stack->addLayout(buttons);

    connect(field_, &QLineEdit::textChanged, this, [this] { update(); });
    // Both calls need all the widgets above to exist. update() is called by hand because the field
    // got its first text in its constructor, before textChanged was connected.
    restyle();
    update();
    // As wide as asked; as tall as the content, which keeps its height.
    setFixedHeight(stack->sizeHint().height());
}

QString CameraDelayEditor::input() const {
    return field_->text();
}

void CameraDelayEditor::setInput(const QString& text) {
    field_->setText(text);
}

// Empty when the text is refused. Apply, the preset highlight and the warning all go through here,
// so they cannot disagree about what counts as a delay.
std::optional<int64_t> CameraDelayEditor::parsed() const {
    return RecorderCameraDelay::parse(field_->text().toStdString());
}

// An empty field is not called invalid, so clearing it to type a new number raises no warning;
// whether Apply is enabled depends on parsed() alone.
bool CameraDelayEditor::invalid() const {
    return !parsed() && !field_->text().isEmpty();
}

// Compares numbers and not text, so a preset's value typed by hand highlights its button too. An
// empty optional equals no number, so refused text selects nothing.
std::optional<int64_t> CameraDelayEditor::selectedPreset() const {
    const auto delay = parsed();
    for (int64_t preset : kPresets) {
        if (delay == preset) return preset;
    }
    return std::nullopt;
}

// A warning outranks the focus: invalid text keeps the warning edge while it is being edited, and
// violet appears only for text that is valid or empty.
CameraDelayEditor::Edge CameraDelayEditor::fieldEdge(bool invalid, bool editing) {
    if (invalid) return Edge::warning;
    return editing ? Edge::violet : Edge::hairline;
}

CameraDelayEditor::Edge CameraDelayEditor::edge() const {
    return fieldEdge(invalid(), field_->hasFocus());
}

// Parses again and does nothing when the text is refused, so save_ only ever receives a number
// that parse accepted.
void CameraDelayEditor::apply() {
    if (const auto delay = parsed()) save_(*delay);
}

// Hides QWidget::update() for calls made through this class: it brings the controls into line with
// the text and does not schedule a repaint of the dialog's own background. The frame is asked
// separately, since its edge is worked out only when it paints.
void CameraDelayEditor::update() {
    const auto preset = selectedPreset();
    for (size_t i = 0; i < kPresets.size(); ++i) {
        const bool selected = preset == kPresets[i];
        presets_[i]->setPanelStyle({.prominent = false, .selected = selected});
        presets_[i]->setAccessibleDescription(selected ? QStringLiteral("selected") : QString());
    }
    apply_->setEnabled(parsed().has_value());
    const AdaptiveColor helpColor =
        invalid() ? RecorderPanelPalette::warning : RecorderPanelPalette::ink.withOpacity(0.55);
    help_->setStyleSheet(QStringLiteral("color: %1;").arg(colorName(helpColor.resolved(*this))));
    fieldFrame_->update();
}

// Style sheets hold colours already resolved for one appearance, so they have to be written again
// when it differs. The paint handlers resolve theirs at each paint and need no such step.
void CameraDelayEditor::restyle() {
    const ui::Appearance appearance = ui::appearanceOf(*this);
    const QString ink = colorName(RecorderPanelPalette::ink.resolved(appearance));
    const QString secondary = colorName(RecorderPanelPalette::ink.withOpacity(0.55).resolved(appearance));
    title_->setStyleSheet(QStringLiteral("color: %1;").arg(ink));
    heading_->setStyleSheet(QStringLiteral("color: %1;").arg(ink));
    unit_->setStyleSheet(QStringLiteral("color: %1;").arg(secondary));
    field_->setStyleSheet(
        QStringLiteral("QLineEdit { background: transparent; border: none; color: %1; }").arg(ink));
    separator_->setStyleSheet(QStringLiteral("background: %1;")
                                  .arg(colorName(RecorderPanelPalette::separator.resolved(appearance))));
}

// The appearance may have changed since construction or since the last show.
void CameraDelayEditor::showEvent(QShowEvent* event) {
    restyle();
    update();
    QDialog::showEvent(event);
}

void CameraDelayEditor::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // The default action: only while Apply is enabled.
            if (apply_->isEnabled()) apply();
            // Accepted even when Apply is disabled, so the key stops here and does not reach
            // QDialog's own handling of a default button.
            event->accept();
            return;
        case Qt::Key_Escape:
            reject();
            event->accept();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

void CameraDelayEditor::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), RecorderPanelPalette::surface.resolved(*this));
}

// Only watches: the event still reaches the field. The repaint is merely scheduled, so edge() asks
// for the focus after the change has gone through.
bool CameraDelayEditor::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        fieldFrame_->update();
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace kiv::recorder
