/*
 * Runs the area selection across the displays, with one window for each screen that has an id and
 * one state shared by their views. Showing stores the area and builds the windows or refreshes
 * them, hiding drops them, and a change of screens builds them anew. Key presses caught for the
 * whole application nudge the area, start the recording or leave, and results go out through the
 * callbacks in `actions`. Where no compositor runs, a still of the desktop is taken on a serial
 * queue and becomes each view's backdrop.
 */
#include "kiv/recorder/panel/area_selector.hpp"

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "kiv/ui/floating_panel.hpp"
#include "kiv/ui/main_thread.hpp"
#include "kiv/ui/screens.hpp"

namespace kiv::recorder {
namespace {

constexpr double kNudge = 1;
constexpr double kFastNudge = 10;
// How long the windows beneath may take to paint what the recorder's windows covered: longer than
// the composer waits for a window that never answers, after which it composes without it.
constexpr std::chrono::milliseconds kStillWait{2500};

int wholePoints(double value) {
    return static_cast<int>(std::lround(value));
}

}  // namespace

AreaSelectionWindow::AreaSelectionWindow(const capture::ScreenInfo& screen, uint32_t displayID,
                                         std::shared_ptr<AreaSelectionState> state)
    : displayID_(displayID), screenFrame_(screen.frame.standardized()) {
    const foundation::Rect frame = screen.frame.standardized();
    const foundation::Rect visibleFrame = screen.visibleFrame.standardized();
    // Both frames are in the desktop's top-left coordinates, as the view's are.
    const foundation::Rect visible =
        foundation::Rect::make(visibleFrame.minX() - frame.minX(), visibleFrame.minY() - frame.minY(),
                               visibleFrame.width(), visibleFrame.height());
    ui::makeFloatingPanel(*this, {.level = ui::kAreaSelectionLevel,
                                  .takesFocus = true,
                                  .clickThrough = false,
                                  .onAllDesktops = true,
                                  .excludedFromCapture = true,
                                  .ignoresWindowCycling = true});
    // Shown without activating; the selector makes a window key when it means to.
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    setMouseTracking(true);
    const QRect covered(wholePoints(frame.minX()), wholePoints(frame.minY()), wholePoints(frame.width()),
                        wholePoints(frame.height()));
    const QRect geometry = ui::screenCoveringGeometry(covered);
    setGeometry(geometry);
    view_ = new AreaSelectionView(frame.size, visible, displayID, std::move(state), this);
    // The window's geometry may differ from the screen's, so the view is shifted by the
    // difference. If the window starts one point further left and up, the view goes to (1, 1) and
    // its origin stays on the screen's corner.
    view_->move(covered.topLeft() - geometry.topLeft());
    view_->setFocus();
}

// Steps are in points with y growing downwards, so the Down key adds to y. A key that is no arrow
// gives no offset, which lets the caller pass it on.
std::optional<foundation::Point> AreaNudge::offset(int key, bool faster) {
    const double step = faster ? kFastNudge : kNudge;
    switch (key) {
        case Qt::Key_Left:
            return foundation::Point{-step, 0};
        case Qt::Key_Right:
            return foundation::Point{step, 0};
        case Qt::Key_Down:
            return foundation::Point{0, step};
        case Qt::Key_Up:
            return foundation::Point{0, -step};
        default:
            return std::nullopt;
    }
}

// Every key press of the application passes here before it reaches its widget.
class AreaSelector::KeyMonitor : public QObject {
  public:
    explicit KeyMonitor(std::weak_ptr<AreaSelector*> selector) : selector_(std::move(selector)) {
        qApp->installEventFilter(this);
    }
    ~KeyMonitor() override { qApp->removeEventFilter(this); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Qt delivers a key press to the native window object first and then to a widget. Looking
        // at widgets only keeps one press from being handled at both stages.
        if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
        const auto selector = selector_.lock();
        if (!selector) return false;
        // A true result ends the delivery, so the focused widget does not see a key that was used
        // here.
        return (*selector)->handleKey(*static_cast<QKeyEvent*>(event),
                                      static_cast<QWidget*>(watched)->window());
    }

  private:
    std::weak_ptr<AreaSelector*> selector_;
};

AreaSelector::AreaSelector(capture::ShareableContentProvider& screens) : screens_(screens) {
    // The state is shared with the views and can be reached after the selector is gone. Its
    // callbacks hold only a weak reference, which fails to lock once the destructor has reset
    // self_.
    std::weak_ptr<AreaSelector*> weak = self_;
    state_->commit = [weak](const RecordingArea& area) {
        if (const auto self = weak.lock()) {
            const auto commit = (*self)->actions.commit;
            commit(area);
        }
    };
    state_->leave = [weak] {
        if (const auto self = weak.lock()) {
            const auto leave = (*self)->actions.leave;
            leave();
        }
    };
}

AreaSelector::~AreaSelector() {
    // The queue runs what it holds before it joins, each still taking up to kStillWait: only the one
    // under way is waited for.
    if (stills_) stills_->dropPending();
    // Reset before the windows are deleted, so a callback that fires during the teardown finds no
    // selector to call.
    self_.reset();
    keyMonitor_.reset();
    screenObserver_.reset();
    state_->views.clear();
    for (AreaSelectionWindow* window : windows_) delete window;
}

void AreaSelector::show(const RecordingArea& area, bool editable) {
    // During a drag the area under the pointer wins over the caller's, which may be older and
    // would pull the area away from the hand.
    const RecordingArea taken = state_->isDragging && state_->area ? *state_->area : area;
    const bool changed = state_->area != taken || state_->editable != editable;
    // The keyboard is taken only when editing starts: on the first windows or on the change from
    // fixed to editable. Later updates leave the active window as it is.
    const bool activate = editable && (windows_.empty() || !state_->editable);
    state_->area = taken;
    state_->editable = editable;
    if (windows_.empty()) {
        build();
        listen();
    } else if (changed) {
        state_->refreshViews();
    }
    // There may still be no window here, when no screen has an id.
    if (activate && !windows_.empty()) makeKey(taken.displayID);
}

void AreaSelector::hide() {
    if (windows_.empty()) return;
    dropWindows();
    // The window that would have received the release is going away. Left set, the flag would make
    // the next show() prefer the old area to the one it is given.
    state_->isDragging = false;
    keyMonitor_.reset();
    screenObserver_.reset();
}

void AreaSelector::dropWindows() {
    // The stills not yet taken are for these windows.
    if (stills_) stills_->dropPending();
    state_->views.clear();
    for (AreaSelectionWindow* window : windows_) {
        window->hide();
        // A window may be in the middle of delivering the event that led here.
        window->deleteLater();
    }
    windows_.clear();
}

void AreaSelector::build() {
    dropWindows();
    const std::vector<capture::ScreenInfo> screens = screens_.screens();
    if (state_->area) {
        const auto screen = std::find_if(screens.begin(), screens.end(), [&](const capture::ScreenInfo& s) {
            return s.displayID == state_->area->displayID;
        });
        // The screen may have become smaller since the area was chosen. If its display is missing,
        // the area is kept as it is and none of the views shows it.
        if (screen != screens.end()) state_->area = state_->area->fitted(screen->frame.standardized().size);
    }
    for (const auto& screen : screens) {
        if (!screen.displayID) continue;
        windows_.push_back(new AreaSelectionWindow(screen, *screen.displayID, state_));
    }
    std::weak_ptr<AreaSelector*> weak = self_;
    for (AreaSelectionWindow* window : windows_) {
        window->show();
        showDesktopBeneath(*window);
        ui::onCompositingChange(*window, [weak, window] {
            if (const auto self = weak.lock()) (*self)->showDesktopBeneath(*window);
        });
    }
    state_->refreshViews();
}

void AreaSelector::showDesktopBeneath(AreaSelectionWindow& window) {
    if (ui::compositingManagerRuns()) {
        // With a compositor the live desktop shows through the window, and an old still would
        // cover it.
        window.view()->setBackdrop({});
        return;
    }
    if (!stills_) stills_ = std::make_unique<foundation::SerialQueue>("works.kiv.video.recorder.area-still");
    QPointer<AreaSelectionView> view = window.view();
    // The job carries its own copy of the frame, so it needs nothing from the window, which may be
    // gone by then. The view pointer is only passed along here and first examined on the main
    // thread.
    stills_->async([screens = &screens_, frame = window.screenFrame(), view] {
        auto still = screens->desktopStill(frame, kStillWait);
        if (!still) return;
        ui::postToMainThread([view, still = std::move(*still)] {
            // The wait can be long enough for the view to be deleted or a compositor to start; the
            // still is of no use in either case.
            if (!view || ui::compositingManagerRuns()) return;
            const QImage picture(reinterpret_cast<const uchar*>(still.pixels.data()), still.width,
                                 still.height, still.width * 4, QImage::Format_RGB32);
            // The image above only borrows the still's memory, at 4 bytes a pixel, so a row of
            // 1920 takes 7680 bytes. The copy gives the view pixels that outlast this callback.
            view->setBackdrop(picture.copy());
        });
    });
}

void AreaSelector::listen() {
    keyMonitor_ = std::make_unique<KeyMonitor>(self_);
    std::weak_ptr<AreaSelector*> weak = self_;
    screenObserver_ = std::make_unique<ui::ScreenChanges>(screens_, [weak] {
        if (const auto self = weak.lock()) (*self)->screensChanged();
    });
}

void AreaSelector::bringForward() {
    if (windows_.empty()) return;
    const auto& shown = state_->area;
    makeKey(shown ? std::optional(shown->displayID) : std::nullopt);
}

void AreaSelector::makeKey(std::optional<uint32_t> displayID) {
    if (windows_.empty()) return;
    const auto match = std::find_if(windows_.begin(), windows_.end(), [&](const AreaSelectionWindow* window) {
        return window->displayID() == displayID;
    });
    // A display without a window, or no display at all, falls back to the first window, so the
    // keys still reach the selection.
    AreaSelectionWindow* window = match != windows_.end() ? *match : windows_.front();
    // Activating the window brings the application forward as well.
    window->activateWindow();
}

void AreaSelector::screensChanged() {
    if (windows_.empty()) return;
    // Read before build(), which replaces the windows and with them the answer.
    const bool wasKey = std::any_of(windows_.begin(), windows_.end(), [](const AreaSelectionWindow* window) {
        return window->isActiveWindow();
    });
    build();
    if (wasKey) makeKey(state_->area ? std::optional(state_->area->displayID) : std::nullopt);
    const auto changed = actions.screensChanged;
    // Called last, when the new windows stand and the area has been fitted to its screen.
    changed();
}

bool AreaSelector::handleKey(const QKeyEvent& event, const QWidget* window) {
    if (!state_->editable || state_->isDragging || !state_->area) return false;
    if (!window) return false;
    const bool ours = std::find(windows_.begin(), windows_.end(), window) != windows_.end();
    // Keys pressed in the recorder's own window count as well, and it is recognised by its title
    // alone. The title and the constant have to stay equal.
    if (!ours && window->windowTitle() != QLatin1String(kRecorderWindowTitle)) return false;
    // A sheet on the panel or a modal dialog has the keys.
    if (QApplication::activeModalWidget()) return false;
    // Shift is missing from this list because it selects the larger nudge.
    if (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
    switch (event.key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter: {
            const auto record = actions.record;
            record();
            return true;
        }
        case Qt::Key_Escape: {
            const auto leave = actions.leave;
            leave();
            return true;
        }
        default:
            break;
    }
    const auto offset = AreaNudge::offset(event.key(), event.modifiers().testFlag(Qt::ShiftModifier));
    if (!offset) return false;
    const std::vector<capture::ScreenInfo> screens = screens_.screens();
    const auto screen = std::find_if(screens.begin(), screens.end(), [&](const capture::ScreenInfo& s) {
        return s.displayID == state_->area->displayID;
    });
    if (screen == screens.end()) return false;
    RecordingArea candidate = *state_->area;
    // With Shift held, the Right key takes an area from x 100 to 110; without it, to 101. The
    // fitting below then applies the screen's limits.
    candidate.rect.origin.x += offset->x;
    candidate.rect.origin.y += offset->y;
    candidate = candidate.fitted(screen->frame.standardized().size);
    // A nudge against the screen's edge is swallowed.
    if (candidate == *state_->area) return true;
    // Stored and drawn before the commit, so a callback that reads the state or calls show() again
    // meets the new area.
    state_->area = candidate;
    state_->refreshViews();
    const auto commit = actions.commit;
    commit(candidate);
    return true;
}

}  // namespace kiv::recorder
