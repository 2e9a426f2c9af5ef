#pragma once
// The small floating card that tells the user the microphone gives no sound or steady static. The
// silent-microphone watch decides when it shows, with which problem and where; the card sits just
// below the recorder's control panel window (above it when there is no room) and follows that
// window, or sits centred at the top of a screen. It never takes the focus and lets clicks through.
//
// Like every window of the recorder it is left out of the recorder's own screen movie, where the X
// server has the Composite extension (without it the screen is copied as shown); it is flagged to
// be left out of captures as well. Other programs that record the screen still see it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "kiv/capture/shareable_content.hpp"
#include "kiv/foundation/geometry.hpp"
#include "kiv/recorder/audio/mic_problem.hpp"
#include "kiv/recorder/audio/silent_mic_watch.hpp"
#include "kiv/recorder/session/recorder_views.hpp"
#include "kiv/ui/scheduler.hpp"

namespace kiv::recorder {

// The card's texts.
struct SilentMicHintCopy {
    // "No sound from <microphone>" or "Static from <microphone>".
    static std::string title(const std::string& microphone, MicProblem problem);
    static std::string detail(MicProblem problem);
    // What a screen reader says: "<title>. <detail>."
    static std::string spoken(const std::string& microphone, MicProblem problem);
    // "mic.slash.fill" for silence, "waveform.badge.exclamationmark" for static.
    static const char* symbol(MicProblem problem);
};

// Where the card goes, in the panels' coordinates (origin at the bottom-left corner of the first
// screen, y up). Lengths in points; the card's size counts its transparent 8-point margin.
struct SilentMicHintLayout {
    // The card beside the control panel `panel` within the visible frame `within`: 6 points below
    // the panel, or 6 points above it when it would leave the visible frame at the bottom; centred
    // on the panel, pulled back inside the frame (the right edge wins when the card is wider).
    static foundation::Rect frame(foundation::Size size, const foundation::Rect& panel,
                                  const foundation::Rect& within);
    // The card centred at the top of the visible frame `visibleFrame`, 10 points below its top; with
    // no frame, of a 1440 × 900 screen at the origin.
    static foundation::Rect top(foundation::Size size, const std::optional<foundation::Rect>& visibleFrame);
};

// What the card shows.
struct SilentMicHintState {
    std::string microphone;
    MicProblem problem = MicProblem::silent;
    bool visible = false;
};

// The card itself: an icon in a faint disc, a title and a detail line on glass, with a transparent
// margin of 8 points. It fades in and slides down into place as `visible` turns true, and back.
class SilentMicHintView : public QWidget {
  public:
    static constexpr double kMargin = 8;
    static constexpr double kCardHeight = 40;
    static constexpr double kCornerRadius = 20;
    static constexpr double kIconDiameter = 26;
    static constexpr double kLeadingPadding = 7;
    static constexpr double kTrailingPadding = 14;
    static constexpr double kSpacing = 9;
    static constexpr double kTextWidth = 240;
    static constexpr double kSlide = 6;
    static constexpr double kFadeSeconds = 0.24;

    explicit SilentMicHintView(ui::Scheduler& scheduler, QWidget* parent = nullptr);

    // Takes the texts of `state` at once and moves towards its `visible` over kFadeSeconds.
    void setState(const SilentMicHintState& state);
    // With reduced motion the card fades without sliding.
    void setReducesMotion(bool on);
    bool reducesMotion() const { return reducesMotion_; }
    // How far the card has come in: 0 out of sight, 1 in place.
    double shown() const { return shown_; }
    // The card's opacity and vertical offset (negative is up) at `shown`.
    static double opacity(double shown) { return shown; }
    double offset() const;
    // Ease-out: fast at first, settling at the end.
    static double easeOut(double progress);

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    QRectF cardRect() const;
    void cutToCard();
    QFont titleFont() const;
    QFont detailFont() const;

    ui::Scheduler& scheduler_;
    SilentMicHintState state_;
    bool reducesMotion_ = false;
    double shown_ = 0;
    double from_ = 0;
    double startedAt_ = 0;
    ui::Timer animation_;
};

class SilentMicHint {
  public:
    // Beside the recorder's control panel window, as a window that follows it.
    struct Beside {
        QPointer<QWidget> window;
    };
    // Centred at the top of a screen; with none, of a fallback frame.
    struct Top {
        std::optional<capture::ScreenInfo> screen;
    };
    using Placement = std::variant<Beside, Top>;

    // How long after hide() the card leaves the screen, once it has faded.
    static constexpr double kOrderOutSeconds = 0.32;

    // Reads the screens from `screens`; timers run on `scheduler`. Both must outlive the hint.
    SilentMicHint(capture::ShareableContentProvider& screens, ui::Scheduler& scheduler);
    ~SilentMicHint();
    SilentMicHint(const SilentMicHint&) = delete;
    SilentMicHint& operator=(const SilentMicHint&) = delete;

    // Shows the card, or updates the one shown. A new problem, or a show after a hide, is
    // announced; the same problem again only re-places the card. Main thread.
    void show(const std::string& microphone, MicProblem problem, const Placement& at);
    // Remembers the placement and moves the card there (only once it exists).
    void place(const Placement& placement);
    // Fades the card out and takes it off the screen 0.32 s later, unless shown again meanwhile.
    void hide();
    // Reduced motion: the card fades without sliding. It follows the desktop's setting, read as the
    // card comes in or goes, unless set here.
    void setReducesMotion(bool on);

    bool isShown() const { return isShown_; }
    const SilentMicHintState& state() const { return state_; }
    // The card's window, once it was first shown.
    QWidget* window() const { return panel_; }
    SilentMicHintView* view() const { return panel_; }
    // The window the card follows, while it follows one.
    QWidget* followed() const { return followed_; }

    // Tests: the texts announced so far, the frames set on the window and the changes written to
    // the shown state.
    const std::vector<std::string>& announcements() const { return announcements_; }
    int frameWrites() const { return frameWrites_; }
    int stateWrites() const { return stateWrites_; }

  private:
    class Follower;

    void makePanel();
    void follow(QWidget& window);
    void stopFollowing();
    void detach();
    void announce();
    void writeState(const SilentMicHintState& state);
    // The forced setting, else the desktop's, handed to the card.
    void applyMotion();

    capture::ShareableContentProvider& screens_;
    ui::Scheduler& scheduler_;
    SilentMicHintState state_;
    QPointer<SilentMicHintView> panel_;
    std::optional<Placement> placement_;
    QPointer<QWidget> followed_;
    std::unique_ptr<Follower> follower_;
    ui::Timer fading_;
    ui::Timer appearing_;
    bool isShown_ = false;
    std::optional<bool> reducesMotion_;

    std::vector<std::string> announcements_;
    int frameWrites_ = 0;
    int stateWrites_ = 0;
};

// The card as the silent-microphone watch sees it; beside the controls means beside the recorder's
// control panel window.
class SilentMicHintPanel final : public MicHintView {
  public:
    // `recorderWindow` finds the control panel window; by default the first of the application's
    // windows titled "Screen Recorder".
    explicit SilentMicHintPanel(std::unique_ptr<SilentMicHint> hint,
                                std::function<QWidget*()> recorderWindow = {});

    bool controlsShown() const override;
    void show(const std::string& microphone, MicProblem problem, const Placement& at) override;
    void place(const Placement& at) override;
    void hide() override { hint_->hide(); }
    bool isShown() const override { return hint_->isShown(); }
    MicProblem problem() const override { return hint_->state().problem; }

    SilentMicHint& hint() { return *hint_; }

  private:
    SilentMicHint::Placement onScreen(const Placement& at) const;

    std::unique_ptr<SilentMicHint> hint_;
    std::function<QWidget*()> recorderWindow_;
};

// The watch the program runs: the machine's listening session, the card on the desktop, the main
// loop's timers and the X11 screens. Needs the application.
std::unique_ptr<SilentMicWatch> makeDesktopSilentMicWatch();

}  // namespace kiv::recorder
