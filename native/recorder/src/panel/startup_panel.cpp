/*
 * Decides what the recorder panel shows while a recording is being started, and draws it. The
 * model is first read into StartupValues, which settles the issue, its standing, the icon and the
 * accent; the title, the detail and the choice of buttons are then worked out from those values
 * and the model together, so that they agree. buildStartup creates the widgets for every state and
 * keeps them in startup_, and updateStartup fills and shows or hides them, so it needs
 * buildStartup to have run. Clicks change the model rather than the widgets.
 */
#include "kiv/recorder/panel/startup_panel.hpp"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <utility>

#include "kiv/recorder/panel/recorder_panel_style.hpp"
#include "kiv/recorder/panel/recorder_view.hpp"
#include "kiv/recorder/panel/recorder_view_menus.hpp"
#include "kiv/ui/appearance.hpp"
#include "kiv/ui/symbols.hpp"
#include "kiv/ui/task.hpp"

namespace kiv::recorder {
namespace {

using Review = CaptureStartupReview;
using IssueCase = MicrophoneStartupIssue::Case;

// Without a selected camera the generic word stands in, so the detail text can still be put
// together.
std::string cameraName(const RecorderModel& model) {
    const auto& camera = model.selectedCamera();
    return camera ? camera->localizedName() : std::string("Camera");
}

// An acceptable issue lets the user go on with the camera as it is, and StartupButtons::of then
// offers "Continue anyway". A blocking one withholds that button: with no frames or no camera
// there is no picture to accept.
StartupStanding cameraStanding(const std::optional<CameraStartupIssue>& issue) {
    if (!issue) return StartupStanding::none;
    switch (issue->kind()) {
        case CameraStartupIssue::Kind::black:
        case CameraStartupIssue::Kind::frozen:
        case CameraStartupIssue::Kind::unverified:
            return StartupStanding::acceptable;
        case CameraStartupIssue::Kind::noFrames:
        case CameraStartupIssue::Kind::unavailable:
            return StartupStanding::blocking;
    }
    // Reached only by a value outside the listed kinds, which is treated as blocking so that it
    // cannot be waved through.
    return StartupStanding::blocking;
}

// Only a sound problem, such as silence or static, can be accepted. Missing permission, a
// disconnected microphone and any case added later count as blocking.
StartupStanding microphoneStanding(const std::optional<MicrophoneStartupIssue>& issue) {
    if (!issue) return StartupStanding::none;
    return issue->which() == IssueCase::problem ? StartupStanding::acceptable : StartupStanding::blocking;
}

}  // namespace

// At most one of the two issues is set. A camera review looks at the camera alone, even if capture
// is starting; otherwise the microphone issue is read, but not once capture starts, so a late
// microphone warning cannot appear then.
StartupValues StartupValues::of(const RecorderModel& model) {
    StartupValues values;
    const auto review = model.startupReview();
    if (review == Review::camera) {
        values.cameraIssue = model.cameraStartupWarning();
        values.standing = cameraStanding(values.cameraIssue);
    } else if (!model.captureStarting()) {
        values.microphoneIssue = model.microphoneStartupIssue();
        values.standing = microphoneStanding(values.microphoneIssue);
    }
    if (review == Review::camera) {
        values.icon = values.cameraIssue ? "video.slash" : "video";
        values.accent = values.cameraIssue ? RecorderPanelPalette::warning : RecorderPanelPalette::violet;
    } else if (values.microphoneIssue) {
        values.icon = "mic.slash";
        values.accent = RecorderPanelPalette::warning;
    } else if (!review && model.checkingStartupCamera()) {
        // This branch is reached under the same conditions as cameraBranch in startupDetail, apart
        // from the camera review handled above. Change both together, or a camera icon may stand
        // beside a microphone's name.
        values.icon = "video";
        values.accent = RecorderPanelPalette::violet;
    } else {
        values.icon = "mic";
        values.accent = RecorderPanelPalette::violet;
    }
    return values;
}

// The order of the tests is the priority: a microphone issue hides the count, and so does an open
// review. With neither, a count of 3 gives "Starting in 3", and a count of 0 gives the preparing
// text.
std::string startupTitle(const RecorderModel& model,
                         const std::optional<MicrophoneStartupIssue>& microphoneIssue,
                         const std::optional<CameraStartupIssue>& cameraIssue) {
    const auto review = model.startupReview();
    if (review == Review::camera) return cameraIssue ? "Check your camera" : "Camera";
    if (microphoneIssue) return "Check your microphone";
    if (review == Review::microphone || review == Review::chooseMicrophone) return "Microphone";
    if (model.countdownValue() >= 1) return "Starting in " + std::to_string(model.countdownValue());
    return "Preparing recording\u2026";
}

std::string startupDetail(const RecorderModel& model,
                          const std::optional<MicrophoneStartupIssue>& microphoneIssue,
                          const std::optional<CameraStartupIssue>& cameraIssue) {
    const auto review = model.startupReview();
    // Outside a review the camera is the subject only while it is being checked, and a microphone
    // issue takes the line from it.
    const bool cameraBranch =
        review == Review::camera || (model.checkingStartupCamera() && !review && !microphoneIssue);
    if (cameraBranch) {
        // Tested before the issue: in screen mode no camera is recorded, so a camera message would
        // not matter.
        if (model.mode() == RecorderModel::Mode::screen) return "Recording screen only";
        const std::string name = cameraName(model);
        if (cameraIssue) return cameraIssue->message(name);
        if (model.checkingStartupCamera()) return "Checking " + name + "\u2026";
        return name;
    }
    const auto& microphone = model.selectedMicrophone();
    // No selected microphone means muted. The test must precede the name, which is read through
    // the pointer.
    if (!microphone) return "Microphone muted for this recording";
    const std::string name = microphone->localizedName();
    if (microphoneIssue) {
        switch (microphoneIssue->which()) {
            case IssueCase::problem:
                // Any problem other than silence is worded as static, so a new kind of MicProblem
                // needs its own line here.
                if (microphoneIssue->problemFound() == MicProblem::silent) return "No sound from " + name;
                return "Static from " + name;
            case IssueCase::permissionMissing:
                return "Allow microphone access to use " + name + ".";
            case IssueCase::disconnected:
                return name + " is disconnected.";
        }
    }
    // Once capture starts the signal is no longer consulted, so the line cannot fall back to
    // "Checking".
    if (model.captureStarting()) return name;
    if (model.microphoneSignal().which() == MicrophoneSignal::Case::checking)
        return "Checking " + name + "\u2026";
    return name;
}

// The values must come from the same state of the model, since the standing and the microphone
// issue are taken from them and the rest is read afresh. Left and right are chosen separately,
// with at most one choice on each side.
StartupButtons StartupButtons::of(const RecorderModel& model, const StartupValues& values) {
    StartupButtons buttons;
    // Once capture starts only "Cancel" is left.
    if (model.captureStarting()) return buttons;
    const auto review = model.startupReview();
    if (!review) {
        buttons.left = Left::microphoneButtons;
        // With an issue present, or with no microphone left to mute, "Change microphone" stands
        // alone on the left.
        buttons.muteMicrophone = !values.microphoneIssue && model.selectedMicrophone() != nullptr;
        // At a count of 0 there is nothing to skip yet, so the right side keeps its default.
        if (model.countdownValue() >= 1) buttons.right = Right::startNow;
        return buttons;
    }
    switch (*review) {
        case Review::camera:
            buttons.left = Left::cameraMenu;
            break;
        case Review::microphone:
        case Review::chooseMicrophone:
            buttons.left = Left::microphoneMenu;
            break;
    }
    // Choosing a microphone ends with "Done" whatever the standing. In the other reviews a
    // blocking issue gets no button to go on, which leaves the menu and "Cancel".
    if (review == Review::chooseMicrophone) {
        buttons.right = Right::done;
    } else if (values.standing == StartupStanding::acceptable) {
        buttons.right = Right::continueAnyway;
    }
    return buttons;
}

// The title.

StartupTitle::StartupTitle(QWidget* parent) : QWidget(parent), animation_(new QVariantAnimation(this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->setDuration(kCrossFadeMs);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        fade_ = value.toDouble();
        update();
    });
    // Forgetting the old text ends its drawing in paintEvent. Qt emits this signal when the
    // animation reaches its end, not when setText stops it early.
    connect(animation_, &QVariantAnimation::finished, this, [this] {
        fade_ = 1;
        previous_.clear();
        update();
    });
}

// Built anew from the widget's font on each call. Measuring and painting both go through here, so
// the size hint matches what is drawn.
QFont StartupTitle::titleFont() const {
    QFont font = this->font();
    font.setPixelSize(static_cast<int>(kFontSize));
    font.setWeight(QFont::DemiBold);
    return font;
}

// Only the part after the common beginning cross-fades. From "Starting in 3" to "Starting in 2"
// the first 12 characters match, so kept_ is 12 and just the digit changes. A change in the middle
// of a fade starts a new one from the latest text, not from the mixture on screen.
void StartupTitle::setText(const QString& text) {
    if (text == text_) return;
    animation_->stop();
    previous_ = std::exchange(text_, text);
    kept_ = 0;
    while (kept_ < previous_.size() && kept_ < text_.size() && previous_[kept_] == text_[kept_]) ++kept_;
    setAccessibleName(text_);
    // With no old text, or nobody to see it, the title jumps to the end state that a finished fade
    // would leave.
    if (previous_.isEmpty() || !isVisible()) {
        previous_.clear();
        fade_ = 1;
    } else {
        fade_ = 0;
        animation_->start();
    }
    updateGeometry();
    update();
}

// Draws the text from index `from` and returns the x where it ends, which lets paintEvent place
// the changing part after the kept one. With a null painter it only measures, so textWidth follows
// exactly the same spacing as the drawing.
double StartupTitle::drawText(QPainter* painter, const QString& text, qsizetype from, double x,
                              double baseline) const {
    const QFontMetricsF metrics(titleFont());
    double cell = 0;
    // Each digit gets a cell as wide as the widest of 0 to 9. Otherwise the text would change
    // width with every step of the count.
    for (QChar digit = u'0'; digit <= u'9'; digit = QChar(digit.unicode() + 1)) {
        cell = std::max(cell, metrics.horizontalAdvance(digit));
    }
    // Runs of other characters are drawn whole, so their kerning stays.
    qsizetype i = from;
    while (i < text.size()) {
        if (text[i].isDigit()) {
            // The digit is centred in its cell: with a cell of 8 and a digit 5 wide, it starts 1.5
            // further right, while x still moves on by 8.
            if (painter) {
                const double advance = metrics.horizontalAdvance(text[i]);
                painter->drawText(QPointF(x + (cell - advance) / 2, baseline), QString(text[i]));
            }
            x += cell;
            ++i;
            continue;
        }
        qsizetype end = i;
        while (end < text.size() && !text[end].isDigit()) ++end;
        const QString run = text.mid(i, end - i);
        if (painter) painter->drawText(QPointF(x, baseline), run);
        x += metrics.horizontalAdvance(run);
        i = end;
    }
    return x;
}

double StartupTitle::textWidth(const QString& text) const {
    return drawText(nullptr, text, 0, 0, 0);
}

QSize StartupTitle::sizeHint() const {
    const QFontMetricsF metrics(titleFont());
    return {static_cast<int>(std::ceil(textWidth(text_))), static_cast<int>(std::ceil(metrics.height()))};
}

// Paints in up to three parts: the kept beginning at full opacity, then the old and the new
// endings over each other from the same x. At a fade_ of 0.25 the old ending has opacity 0.75 and
// the new one 0.25.
void StartupTitle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(titleFont());
    const QFontMetricsF metrics(titleFont());
    // Centres the line and then goes down to its baseline: with a height of 20, a font height of
    // 16 and an ascent of 12, the baseline is at 2 + 12 = 14.
    const double baseline = (height() - metrics.height()) / 2 + metrics.ascent();
    const QColor ink = RecorderPanelPalette::ink.resolved(*this);
    painter.setPen(ink);
    const double x = drawText(&painter, text_.left(kept_), 0, 0, baseline);
    if (fade_ < 1 && !previous_.isEmpty()) {
        painter.setOpacity(1 - fade_);
        drawText(&painter, previous_, kept_, x, baseline);
    }
    // Without a running fade fade_ is 1, so the ending is as solid as the beginning.
    painter.setOpacity(fade_);
    drawText(&painter, text_, kept_, x, baseline);
}

// Text.

PanelText::PanelText(QFont font, int maxLines, QWidget* parent)
    : QWidget(parent), font_(std::move(font)), maxLines_(maxLines) {
    setAttribute(Qt::WA_TranslucentBackground);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Layouts call heightForWidth only if the size policy says that the height depends on the
    // width; without this a wrapped second line would get no room.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void PanelText::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

void PanelText::setColor(AdaptiveColor color) {
    if (color == color_) return;
    color_ = color;
    update();
}

// The hint is for the whole text on a single line. The height for a narrower width comes from
// heightForWidth.
QSize PanelText::sizeHint() const {
    const QFontMetricsF metrics(font_);
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))),
            static_cast<int>(std::ceil(metrics.lineSpacing()))};
}

// Wraps the text in a rectangle too tall to limit it and turns the height into a number of lines.
// With a spacing of 15, a height of 45 makes 3 lines, which a limit of 2 cuts to a result of 30.
int PanelText::heightForWidth(int width) const {
    const QFontMetricsF metrics(font_);
    const QRectF bounds = metrics.boundingRect(QRectF(0, 0, width, 1e6), Qt::TextWordWrap, text_);
    // Rounding keeps a height just short of a whole line count from losing a line: 29.6 / 15 is
    // 1.97 and becomes 2. The lower bound reserves one line for empty text as well.
    const int lines =
        std::clamp(static_cast<int>(std::lround(bounds.height() / metrics.lineSpacing())), 1, maxLines_);
    return static_cast<int>(std::ceil(lines * metrics.lineSpacing()));
}

void PanelText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font_);
    painter.setPen(color_.resolved(*this));
    const QFontMetricsF metrics(font_);
    // Lays the text out line by line; the last line allowed takes the rest, cut with an ellipsis.
    QTextLayout layout(text_, font_);
    layout.beginLayout();
    double y = 0;
    int lines = 0;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width());
        ++lines;
        // On the last line allowed, any text beyond it means the line must be replaced: everything
        // from its start is cut to the width as one string. With a limit of 2, the first line is
        // drawn as wrapped and the second carries the ellipsis.
        if (lines == maxLines_ && line.textStart() + line.textLength() < text_.size()) {
            const QString rest = metrics.elidedText(text_.mid(line.textStart()), Qt::ElideRight, width());
            // QPainter places text by its baseline, hence the ascent; the QTextLine below is
            // placed by its top.
            painter.drawText(QPointF(0, y + metrics.ascent()), rest);
            break;
        }
        line.setPosition(QPointF(0, y));
        line.draw(&painter, {});
        y += metrics.lineSpacing();
        if (lines == maxLines_) break;
    }
    layout.endLayout();
}

// The badge.

StartupBadge::StartupBadge(QWidget* parent) : QWidget(parent) {
    setFixedSize(kSize, kSize);
    setAttribute(Qt::WA_TranslucentBackground);
}

void StartupBadge::set(std::string icon, AdaptiveColor accent) {
    if (icon == icon_ && accent == accent_) return;
    icon_ = std::move(icon);
    accent_ = accent;
    update();
}

void StartupBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath square;
    square.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.fillPath(square, accent_.withOpacity(kFillOpacity).resolved(*this));
    // The symbol is made for the screen's pixel ratio, so it stays sharp on a high-density
    // display. It has the full accent, over a fill of the same colour at kFillOpacity.
    const QPixmap symbol =
        ui::symbolPixmap(icon_, {kSymbolSize, kSymbolSize}, accent_.resolved(*this), devicePixelRatioF());
    painter.drawPixmap(QPointF((kSize - kSymbolSize) / 2.0, (kSize - kSymbolSize) / 2.0), symbol);
}

// The separator.

PanelSeparator::PanelSeparator(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
}

void PanelSeparator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), RecorderPanelPalette::separator.resolved(*this));
}

}  // namespace kiv::recorder

// The face.

namespace kiv::recorder {
namespace {

constexpr double kPadding = 14;
constexpr int kStackSpacing = 12;
constexpr int kHeaderSpacing = 10;
constexpr int kTextSpacing = 3;
constexpr int kButtonSpacing = 7;
constexpr int kDetailFontSize = 12;
constexpr int kDetailLines = 2;

// The button has no parent yet; the layout it is added to provides one. Without an accessible
// name, the visible text serves assistive tools.
RecorderPanelButton* panelButton(const char* text, bool prominent, const char* accessibleName = nullptr) {
    auto* button = new RecorderPanelButton(QString::fromUtf8(text), {prominent, false});
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (accessibleName) button->setAccessibleName(QString::fromUtf8(accessibleName));
    return button;
}

}  // namespace

// Creates the buttons of all states side by side. The order of adding is the order on screen: the
// left alternatives, the stretch, "Cancel", then the right alternatives. updateStartup must run
// afterwards to hide those that do not apply.
void RecorderView::buildStartup(QWidget& face) {
    using Menus = RecorderViewMenus;
    auto* outer = new QVBoxLayout(&face);
    const int padding = static_cast<int>(kPadding);
    outer->setContentsMargins(padding, padding, padding, padding);
    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(kStackSpacing);

    auto* header = new QHBoxLayout;
    header->setSpacing(kHeaderSpacing);
    startup_.badge = new StartupBadge;
    header->addWidget(startup_.badge, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(kTextSpacing);
    startup_.title = new StartupTitle;
    texts->addWidget(startup_.title);
    QFont detailFont = font();
    detailFont.setPixelSize(kDetailFontSize);
    startup_.detail = new PanelText(detailFont, kDetailLines);
    texts->addWidget(startup_.detail);
    // The stretch gives the texts all the width the badge leaves, and the detail wraps within it.
    header->addLayout(texts, 1);
    stack->addLayout(header);
    stack->addWidget(new PanelSeparator);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(kButtonSpacing);
    startup_.changeMicrophone = panelButton("Change microphone", false);
    connect(startup_.changeMicrophone, &QAbstractButton::clicked, this,
            [this] { model_.chooseStartupMicrophone(); });
    buttons->addWidget(startup_.changeMicrophone);
    startup_.muteMicrophone = panelButton("Mute mic", false, "Mute microphone");
    connect(startup_.muteMicrophone, &QAbstractButton::clicked, this,
            [this] { model_.setSelectedMicrophone(nullptr); });
    buttons->addWidget(startup_.muteMicrophone);
    // The label and the menu's entries are passed as functions that read the model when called, so
    // no copy of the camera list is kept here.
    startup_.cameraMenu = new PanelMenuButton(
        model_, Menus::kStartupCameraMenuWidth, true, [this] { return Menus::startupCameraLabel(model_); },
        [this](QMenu& menu) { Menus::fillStartupCameraMenu(menu, model_); });
    buttons->addWidget(startup_.cameraMenu);
    startup_.microphoneMenu = new PanelMenuButton(
        model_, Menus::kPanelMicrophoneMenuWidth, true, [this] { return Menus::microphoneLabel(model_); },
        [this](QMenu& menu) { Menus::fillMicrophoneMenu(menu, model_); });
    buttons->addWidget(startup_.microphoneMenu);
    buttons->addStretch(1);

    startup_.cancel = panelButton("Cancel", false, "Cancel startup");
    // The window's Escape key, for as long as the button is on screen (capture starting included).
    startup_.cancel->setShortcut(QKeySequence(Qt::Key_Escape));
    // The task captures the model and not the view, so it does not touch a view destroyed while
    // the stop is under way. The model itself must live until the task ends.
    connect(startup_.cancel, &QAbstractButton::clicked, this, [this] {
        // During the count-in a stop returns the model to idle and closes the count-in overlay.
        ui::startTask([model = &model_] { return model->handle(RecorderCommand::stop); });
    });
    buttons->addWidget(startup_.cancel);
    startup_.startNow = panelButton("Start now", true);
    connect(startup_.startNow, &QAbstractButton::clicked, this, [this] {
        // A review that began meanwhile, or a count-in that ended, keeps its course.
        if (model_.phase() == RecorderModel::Phase::countdown && !model_.startupReview()) {
            model_.setCountdownSkipped(true);
        }
    });
    buttons->addWidget(startup_.startNow);
    startup_.done = panelButton("Done", true);
    connect(startup_.done, &QAbstractButton::clicked, this, [this] { model_.continueAfterStartupReview(); });
    buttons->addWidget(startup_.done);
    // Does the same as "Done"; only the label and the moment it is shown differ, by
    // StartupButtons::of.
    startup_.continueAnyway = panelButton("Continue anyway", true);
    connect(startup_.continueAnyway, &QAbstractButton::clicked, this,
            [this] { model_.continueAfterStartupReview(); });
    buttons->addWidget(startup_.continueAnyway);
    // Adding the row to the content's layout is what gives the buttons their parent, and with it
    // their owner.
    stack->addLayout(buttons);

    outer->addWidget(content, 0, Qt::AlignVCenter);
}

// Brings the face in line with the model. It can be called after any change, as the setters of the
// badge, the title and the detail return early when nothing differs, so a running cross-fade is
// not restarted by an equal title.
void RecorderView::updateStartup() {
    using Left = StartupButtons::Left;
    using Right = StartupButtons::Right;
    const StartupValues values = StartupValues::of(model_);
    startup_.badge->set(values.icon, values.accent);
    startup_.title->setText(
        QString::fromStdString(startupTitle(model_, values.microphoneIssue, values.cameraIssue)));
    startup_.detail->setText(
        QString::fromStdString(startupDetail(model_, values.microphoneIssue, values.cameraIssue)));
    // A warning colours the detail like the badge; otherwise it is a fainter ink than the title's.
    startup_.detail->setColor(values.warning() ? values.accent
                                               : RecorderPanelPalette::ink.withOpacity(kSecondaryOpacity));

    const StartupButtons buttons = StartupButtons::of(model_, values);
    // A hidden button takes no room in the row, so the visible ones close up. "Cancel" is not
    // switched here: it stays available in every state, and its Escape shortcut with it.
    startup_.changeMicrophone->setVisible(buttons.left == Left::microphoneButtons);
    startup_.muteMicrophone->setVisible(buttons.left == Left::microphoneButtons && buttons.muteMicrophone);
    startup_.cameraMenu->setVisible(buttons.left == Left::cameraMenu);
    startup_.microphoneMenu->setVisible(buttons.left == Left::microphoneMenu);
    startup_.startNow->setVisible(buttons.right == Right::startNow);
    startup_.done->setVisible(buttons.right == Right::done);
    startup_.continueAnyway->setVisible(buttons.right == Right::continueAnyway);
}

}  // namespace kiv::recorder
