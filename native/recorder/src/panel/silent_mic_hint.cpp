/*
 * Shows a small floating card that warns of a silent or noisy microphone, beside the recorder
 * window or at the top of a screen. SilentMicHintPanel finds the recorder window and passes calls
 * to SilentMicHint, which owns the card, decides its state and place, and follows the window with
 * an event filter. State changes are copied into SilentMicHintView, which measures its own text
 * and runs the fade. The layout works in coordinates where y grows upward, and place converts to
 * and from Qt's.
 */
#include "kiv/recorder/panel/silent_mic_hint.hpp"

#include <QAccessible>
#include <QApplication>
#include <QEasingCurve>
#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QResizeEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "kiv/capture/x11_shareable_content.hpp"
#include "kiv/recorder/audio/listening_session.hpp"
#include "kiv/recorder/panel/area_selector.hpp"
#include "kiv/recorder/panel/recorder_panel_style.hpp"
#include "kiv/recorder/panel/recorder_view_components.hpp"
#include "kiv/ui/appearance.hpp"
#include "kiv/ui/floating_panel.hpp"
#include "kiv/ui/qt_scheduler.hpp"
#include "kiv/ui/reduced_motion.hpp"
#include "kiv/ui/screens.hpp"
#include "kiv/ui/symbols.hpp"
#include "qt_rects.hpp"

namespace kiv::recorder {
namespace {

using foundation::Rect;

constexpr double kFallbackWidth = 1440;
constexpr double kFallbackHeight = 900;
// The fade's frames: often enough to look smooth, no more.
constexpr double kFrameSeconds = 1.0 / 60;

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// Texts.

std::string SilentMicHintCopy::title(const std::string& microphone, MicProblem problem) {
    return (problem == MicProblem::silent ? "No sound from " : "Static from ") + microphone;
}

std::string SilentMicHintCopy::detail(MicProblem problem) {
    switch (problem) {
        case MicProblem::silent:
            return "Check it isn't muted";
        case MicProblem::noisy:
            return "Replug it, straight into your Mac";
        case MicProblem::noisyTake:
            return "Restart the take to record it clean";
    }
    return {};
}

// Joins both lines into sentences for a screen reader: a silent microphone named Desk gives "No
// sound from Desk. Check it isn't muted."
std::string SilentMicHintCopy::spoken(const std::string& microphone, MicProblem problem) {
    return title(microphone, problem) + ". " + detail(problem) + ".";
}

const char* SilentMicHintCopy::symbol(MicProblem problem) {
    return problem == MicProblem::silent ? "mic.slash.fill" : "waveform.badge.exclamationmark";
}

// Geometry.

Rect SilentMicHintLayout::frame(foundation::Size size, const Rect& panel, const Rect& within) {
    // The size includes a transparent margin on each side, so adding the margin back leaves 6
    // between the visible card and the panel. With the panel's minY at 100, h at 60 and a margin
    // of 10, y is 44 and the card spans 54 to 94, below the panel. If the card would pass the
    // bottom of within, it goes above the panel instead.
    const double w = size.width;
    const double h = size.height;
    const double margin = SilentMicHintView::kMargin;
    double y = panel.minY() - 6 - h + margin;
    if (y + margin < within.minY()) y = panel.maxY() + 6 - margin;
    double x = std::round(panel.minX() + panel.width() / 2 - w * 0.5);
    // The right limit is applied last, so a card wider than within lines up with its right edge
    // and runs over the left one.
    x = std::max(x, within.minX());
    x = std::min(x, within.maxX() - w);
    return Rect::make(x, std::round(y), w, h);
}

// Leaves 10 between the top of the visible area and the visible card. With the fallback of 1440 by
// 900, a size of 240 by 60 and a margin of 10, the frame starts at x 600 and y 840, and the card's
// upper edge is at 890.
Rect SilentMicHintLayout::top(foundation::Size size, const std::optional<Rect>& visibleFrame) {
    const Rect f = visibleFrame.value_or(Rect::make(0, 0, kFallbackWidth, kFallbackHeight));
    const double w = size.width;
    const double h = size.height;
    return Rect::make(std::round(f.minX() + f.width() / 2 - w * 0.5),
                      std::round(f.maxY() - 10 - h + SilentMicHintView::kMargin), w, h);
}

// The card.

SilentMicHintView::SilentMicHintView(ui::Scheduler& scheduler, QWidget* parent)
    : QWidget(parent), scheduler_(scheduler) {
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    setFocusPolicy(Qt::NoFocus);
}

// A late timer tick can put progress past 1, so it is clamped: 1.3 counts as 1 and the fade ends
// on its target.
double SilentMicHintView::easeOut(double progress) {
    static const QEasingCurve curve = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
        return c;
    }();
    return curve.valueForProgress(std::clamp(progress, 0.0, 1.0));
}

// Runs from -kSlide when hidden to 0 when fully shown, so at shown_ 0.75 a quarter of the slide is
// left. With reduced motion the card only fades.
double SilentMicHintView::offset() const {
    return reducesMotion_ ? 0 : -kSlide * (1 - shown_);
}

QFont SilentMicHintView::titleFont() const {
    QFont font = this->font();
    // Whole pixels: 11.5 and 10.5 points round up.
    font.setPixelSize(12);
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont SilentMicHintView::detailFont() const {
    QFont font = this->font();
    font.setPixelSize(11);
    font.setWeight(QFont::Normal);
    return font;
}

QSize SilentMicHintView::sizeHint() const {
    const QString title = qt(SilentMicHintCopy::title(state_.microphone, state_.problem));
    const QString detail = qt(SilentMicHintCopy::detail(state_.problem));
    // Longer text is held to kTextWidth and elided when painted. The width is rounded up so that
    // the conversion to int below does not leave the text a fraction short.
    const double text = std::min(kTextWidth, std::max(QFontMetricsF(titleFont()).horizontalAdvance(title),
                                                      QFontMetricsF(detailFont()).horizontalAdvance(detail)));
    const double width = kLeadingPadding + kIconDiameter + kSpacing + std::ceil(text) + kTrailingPadding;
    return {static_cast<int>(width + 2 * kMargin), static_cast<int>(kCardHeight + 2 * kMargin)};
}

// New text renames and repaints the card but leaves the window's size to SilentMicHint::place.
// Only a change of visible starts a fade.
void SilentMicHintView::setState(const SilentMicHintState& state) {
    const bool textChanged = state.microphone != state_.microphone || state.problem != state_.problem;
    const bool turned = state.visible != state_.visible;
    state_ = state;
    if (textChanged) {
        setAccessibleName(qt(SilentMicHintCopy::spoken(state_.microphone, state_.problem)));
        updateGeometry();
        update();
    }
    if (!turned) return;
    // Starting from the current value avoids a jump when the card turns midway: hidden at shown_
    // 0.4, it goes from 0.4 down to 0 over a full kFadeSeconds.
    from_ = shown_;
    startedAt_ = scheduler_.now();
    animation_ = scheduler_.repeating(kFrameSeconds, [this] {
        const double progress = (scheduler_.now() - startedAt_) / kFadeSeconds;
        const double target = state_.visible ? 1 : 0;
        shown_ = from_ + (target - from_) * easeOut(progress);
        cutToCard();
        update();
        if (progress >= 1) animation_.invalidate();
    });
}

void SilentMicHintView::setReducesMotion(bool on) {
    reducesMotion_ = on;
    cutToCard();
    update();
}

// The card at rest, without the slide; paintEvent and cutToCard each add the offset themselves.
QRectF SilentMicHintView::cardRect() const {
    return {kMargin, (height() - kCardHeight) / 2, width() - 2 * kMargin, kCardHeight};
}

void SilentMicHintView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    cutToCard();
}

void SilentMicHintView::cutToCard() {
    // Only the card where it is drawn now belongs to the window: without a compositor a window's
    // transparent parts show black over what lies below, and the margin overlaps the control panel.
    // The cut follows the card as it slides.
    QPainterPath path;
    path.addRoundedRect(cardRect().translated(0, std::round(offset())), kCornerRadius, kCornerRadius);
    const QRegion region(path.toFillPolygon().toPolygon());
    // This runs on each frame of the fade, and with reduced motion the region stays the same, so
    // an unchanged mask is not set again.
    if (region != mask()) setMask(region);
}

void SilentMicHintView::paintEvent(QPaintEvent*) {
    if (shown_ <= 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(opacity(shown_));
    painter.translate(0, offset());

    const ui::Appearance appearance = ui::appearanceOf(*this);
    const QRectF card = cardRect();
    GlassPanel::paint(painter, card, kCornerRadius, appearance);

    const QRectF disc(card.left() + kLeadingPadding, card.center().y() - kIconDiameter / 2, kIconDiameter,
                      kIconDiameter);
    painter.setPen(Qt::NoPen);
    painter.setBrush(RecorderPanelPalette::ink.withOpacity(0.08).resolved(appearance));
    painter.drawEllipse(disc);
    const QColor warning = RecorderPanelPalette::warning.resolved(appearance);
    // The glyph at the size of an 11-point semibold symbol.
    const QSize glyph(13, 13);
    const QPixmap symbol =
        ui::symbolPixmap(SilentMicHintCopy::symbol(state_.problem), glyph, warning, devicePixelRatioF());
    painter.drawPixmap(
        QPointF(disc.center().x() - glyph.width() / 2.0, disc.center().y() - glyph.height() / 2.0), symbol);

    const double left = disc.right() + kSpacing;
    const double textWidth = std::min(kTextWidth, card.right() - kTrailingPadding - left);
    const QFontMetricsF titleMetrics(titleFont());
    const QFontMetricsF detailMetrics(detailFont());
    // Both lines and a gap of 1 are centred as one block: heights of 15 and 14 make 30, so the
    // text starts 15 above the card's centre.
    const double block = titleMetrics.height() + 1 + detailMetrics.height();
    const double top = card.center().y() - block / 2;
    painter.setFont(titleFont());
    painter.setPen(RecorderPanelPalette::ink.resolved(appearance));
    // Eliding in the middle keeps the kind of problem at the start and the end of the microphone's
    // name.
    painter.drawText(QRectF(left, top, textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     titleMetrics.elidedText(qt(SilentMicHintCopy::title(state_.microphone, state_.problem)),
                                             Qt::ElideMiddle, textWidth));
    painter.setFont(detailFont());
    painter.setPen(RecorderPanelPalette::ink.withOpacity(0.6).resolved(appearance));
    painter.drawText(
        QRectF(left, top + titleMetrics.height() + 1, textWidth, detailMetrics.height()),
        Qt::AlignLeft | Qt::AlignVCenter,
        detailMetrics.elidedText(qt(SilentMicHintCopy::detail(state_.problem)), Qt::ElideRight, textWidth));
}

// The controller.

// Re-places the card each time the followed window moves or changes size.
class SilentMicHint::Follower : public QObject {
  public:
    explicit Follower(SilentMicHint& hint) : hint_(hint) {}

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        const auto type = event->type();
        if ((type == QEvent::Move || type == QEvent::Resize) && hint_.isShown_ && hint_.placement_) {
            hint_.place(*hint_.placement_);
        }
        // False lets the event go on to the window itself.
        return false;
    }

  private:
    SilentMicHint& hint_;
};

SilentMicHint::SilentMicHint(capture::ShareableContentProvider& screens, ui::Scheduler& scheduler)
    : screens_(screens), scheduler_(scheduler) {}

// The filter comes off the followed window first. The card is made without a parent widget, so it
// is deleted here; if there is none, deleting null does nothing.
SilentMicHint::~SilentMicHint() {
    stopFollowing();
    delete panel_.data();
}

void SilentMicHint::makePanel() {
    panel_ = new SilentMicHintView(scheduler_);
    panel_->setWindowTitle(QStringLiteral("Microphone Hint"));
    // The recorder's screen movie leaves out the card as one of the recorder's windows; the flag is
    // recorded for what asks whether a panel may be captured.
    ui::makeFloatingPanel(*panel_, {.level = ui::kFloatingWindowLevel,
                                    .takesFocus = false,
                                    .clickThrough = true,
                                    .onAllDesktops = true,
                                    .excludedFromCapture = true,
                                    .ignoresWindowCycling = true});
    applyMotion();
    panel_->setState(state_);
    // The size comes from the text, so the state has to be in the card before this.
    panel_->resize(panel_->sizeHint());
}

void SilentMicHint::setReducesMotion(bool on) {
    reducesMotion_ = on;
    applyMotion();
}

// A value from setReducesMotion wins; otherwise the system setting is read again on each call, so
// show and hide pick up a change.
void SilentMicHint::applyMotion() {
    if (panel_) panel_->setReducesMotion(reducesMotion_.value_or(ui::reducesMotion()));
}

void SilentMicHint::writeState(const SilentMicHintState& state) {
    state_ = state;
    ++stateWrites_;
    if (panel_) panel_->setState(state_);
}

void SilentMicHint::show(const std::string& microphone, MicProblem problem, const Placement& at) {
    // Worked out before isShown_ is set. A repeated show with the same problem can still change
    // the name and the place, but it is not announced again.
    const bool changed = !isShown_ || problem != state_.problem;
    isShown_ = true;
    // An earlier hide may have left a timer that would take the window down, and it must not fire
    // on a card shown again.
    fading_.invalidate();
    if (microphone != state_.microphone || problem != state_.problem) {
        SilentMicHintState next = state_;
        next.microphone = microphone;
        next.problem = problem;
        writeState(next);
    }
    if (!panel_) makePanel();
    place(at);
    if (!panel_->isVisible()) panel_->show();
    if (!changed) return;
    applyMotion();
    // On a later turn, so that the card is first drawn out of sight and then comes in.
    appearing_ = scheduler_.oneShot(0, [this] {
        // The card may have been hidden before this turn came, or it was already visible and only
        // its problem changed.
        if (!isShown_ || state_.visible) return;
        SilentMicHintState next = state_;
        next.visible = true;
        writeState(next);
    });
    announce();
}

void SilentMicHint::announce() {
    const std::string spoken = SilentMicHintCopy::spoken(state_.microphone, state_.problem);
    announcements_.push_back(spoken);
    if (!panel_) return;
    // An alert reads the card's name, which is the spoken text. Its priority cannot be set.
    panel_->setAccessibleName(qt(spoken));
    QAccessibleEvent event(panel_.data(), QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

// The frame depends on the size of the text, which is why show calls this after it has written a
// new state. The placement is remembered so that Follower can repeat it when the window moves.
void SilentMicHint::place(const Placement& placement) {
    placement_ = placement;
    if (!panel_) return;
    const QSize fitting = panel_->sizeHint();
    const foundation::Size size{static_cast<double>(fitting.width()), static_cast<double>(fitting.height())};
    const std::vector<capture::ScreenInfo> screens = screens_.screens();
    const ui::GlobalCoordinates coordinates = ui::GlobalCoordinates::of(screens);

    Rect frame;
    if (const auto* top = std::get_if<Top>(&placement)) {
        // At the top of a screen the card belongs to no window, so the ties left by an earlier
        // Beside placement are undone.
        detach();
        stopFollowing();
        std::optional<Rect> visible;
        if (top->screen) visible = coordinates.fromQt(top->screen->visibleFrame);
        frame = SilentMicHintLayout::top(size, visible);
    } else {
        QWidget* window = std::get<Beside>(placement).window;
        // A window that is gone is left alone; the card stays where it is.
        if (!window) return;
        QWindow* parent = window->windowHandle();
        // winId makes the native window if there is none yet; without it windowHandle could be
        // null on the next line.
        panel_->winId();
        if (parent && panel_->windowHandle()->transientParent() != parent) {
            panel_->windowHandle()->setTransientParent(parent);
        }
        // Follower also calls place from its eventFilter, with the same window. Following again
        // there would destroy the Follower while it is still running.
        if (followed_ != window) follow(*window);
        const Rect panel = coordinates.fromQt(rectOf(window->frameGeometry()));
        // The window's own screen is tried first, then the first one listed. With neither, within
        // stays the window's frame, which leaves no room below, so the card goes above it.
        Rect within = panel;
        std::optional<capture::ScreenInfo> screen;
        if (const QScreen* shown = window->screen()) screen = ui::screenInfo(*shown, screens);
        if (!screen && !screens.empty()) screen = screens.front();
        if (screen) within = coordinates.fromQt(screen->visibleFrame);
        frame = SilentMicHintLayout::frame(size, panel, within);
    }
    const QRect geometry = qtRect(coordinates.toQt(frame));
    if (panel_->geometry() != geometry) {
        panel_->setGeometry(geometry);
        ++frameWrites_;
    }
}

void SilentMicHint::hide() {
    if (!isShown_) return;
    // Cleared first, so that a pending appearing_ turn finds it false and does not bring the card
    // back, and Follower leaves the fading card where it is.
    isShown_ = false;
    applyMotion();
    SilentMicHintState next = state_;
    next.visible = false;
    writeState(next);
    // The window stays up for the fade and is taken down after kOrderOutSeconds, unless show has
    // run in the meantime.
    fading_ = scheduler_.oneShot(kOrderOutSeconds, [this] {
        if (isShown_ || !panel_) return;
        detach();
        panel_->hide();
        stopFollowing();
    });
}

void SilentMicHint::detach() {
    if (panel_ && panel_->windowHandle() && panel_->windowHandle()->transientParent()) {
        panel_->windowHandle()->setTransientParent(nullptr);
    }
}

void SilentMicHint::follow(QWidget& window) {
    stopFollowing();
    followed_ = &window;
    follower_ = std::make_unique<Follower>(*this);
    window.installEventFilter(follower_.get());
}

// Can be called with nothing followed. The filter is removed before the Follower it points to is
// destroyed.
void SilentMicHint::stopFollowing() {
    if (followed_ && follower_) followed_->removeEventFilter(follower_.get());
    follower_.reset();
    followed_ = nullptr;
}

namespace {

// The first of the application's windows with the recorder's title.
QWidget* applicationRecorderWindow() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return nullptr;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->windowTitle() == QLatin1String(kRecorderWindowTitle)) return window;
    }
    return nullptr;
}

}  // namespace

// An empty recorderWindow falls back to the search by title. The function is called each time the
// window is needed, so a window made later is still found.
SilentMicHintPanel::SilentMicHintPanel(std::unique_ptr<SilentMicHint> hint,
                                       std::function<QWidget*()> recorderWindow)
    : hint_(std::move(hint)),
      recorderWindow_(recorderWindow ? std::move(recorderWindow) : applicationRecorderWindow) {}

bool SilentMicHintPanel::controlsShown() const {
    QWidget* window = recorderWindow_();
    return window && window->isVisible();
}

// A placement at the top keeps its screen; the other kind becomes Beside the recorder window found
// now. That window may be null, and SilentMicHint::place then leaves the card where it is.
SilentMicHint::Placement SilentMicHintPanel::onScreen(const Placement& at) const {
    if (const auto* top = std::get_if<Top>(&at)) return SilentMicHint::Top{top->screen};
    return SilentMicHint::Beside{recorderWindow_()};
}

void SilentMicHintPanel::show(const std::string& microphone, MicProblem problem, const Placement& at) {
    hint_->show(microphone, problem, onScreen(at));
}

void SilentMicHintPanel::place(const Placement& at) {
    hint_->place(onScreen(at));
}

std::unique_ptr<SilentMicWatch> makeDesktopSilentMicWatch() {
    SilentMicWatch::Parts parts;
    parts.monitor = MicLevelMonitor::make(ListeningSession::makeDefault());
    parts.ownedScheduler = std::make_unique<ui::QtScheduler>();
    parts.ownedScreens = std::make_unique<capture::X11ShareableContentProvider>();
    // The parts own the scheduler and the screens, and the hint keeps references to both, so they
    // have to live as long as the hint. Moving parts moves the owning pointers and not the
    // objects, so these addresses stay valid.
    parts.scheduler = parts.ownedScheduler.get();
    parts.screens = parts.ownedScreens.get();
    parts.hint = std::make_unique<SilentMicHintPanel>(
        std::make_unique<SilentMicHint>(*parts.screens, *parts.scheduler));
    return SilentMicWatch::make(std::move(parts));
}

}  // namespace kiv::recorder
