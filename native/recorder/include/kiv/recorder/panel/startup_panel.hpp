#pragma once
// The start-up panel: the face of the control panel during the count-in. What it shows is worked
// out from the model's start-up values by the pure functions here; the widgets below draw it.
#include <optional>
#include <string>

#include <QString>
#include <QWidget>

#include "kiv/recorder/capture/camera_signal_probe.hpp"
#include "kiv/recorder/panel/recorder_panel_style.hpp"
#include "kiv/recorder/session/recorder_model.hpp"

class QVariantAnimation;

namespace kiv::recorder {

// How a shown warning holds the take: not at all, until the user accepts it, or until another
// device is picked (or the take cancelled).
enum class StartupStanding { none, acceptable, blocking };

// What the panel derives from the model once per update.
struct StartupValues {
    // The microphone issue shown: none under a camera review and while capture is starting.
    std::optional<MicrophoneStartupIssue> microphoneIssue;
    // The camera issue shown: only under a camera review.
    std::optional<CameraStartupIssue> cameraIssue;
    StartupStanding standing = StartupStanding::none;
    // The header's symbol and its colour.
    std::string icon;
    AdaptiveColor accent;

    bool warning() const { return accent == RecorderPanelPalette::warning; }
    static StartupValues of(const RecorderModel& model);
};

// The header's title and the sentence under it.
std::string startupTitle(const RecorderModel& model,
                         const std::optional<MicrophoneStartupIssue>& microphoneIssue,
                         const std::optional<CameraStartupIssue>& cameraIssue);
std::string startupDetail(const RecorderModel& model,
                          const std::optional<MicrophoneStartupIssue>& microphoneIssue,
                          const std::optional<CameraStartupIssue>& cameraIssue);

// Which buttons the bottom row offers beside "Cancel", which is always there.
struct StartupButtons {
    enum class Left {
        none,
        // "Change microphone", and "Mute mic" when `muteMicrophone`.
        microphoneButtons,
        cameraMenu,
        microphoneMenu,
    };
    enum class Right { none, startNow, done, continueAnyway };

    Left left = Left::none;
    bool muteMicrophone = false;
    Right right = Right::none;
    bool operator==(const StartupButtons&) const = default;

    static StartupButtons of(const RecorderModel& model, const StartupValues& values);
};

// The title line: digits drawn in cells of one width so a counting number does not shift the text,
// and a change of text cross-fades what changed (the number) while the rest stays.
class StartupTitle : public QWidget {
  public:
    static constexpr double kFontSize = 15;
    static constexpr int kCrossFadeMs = 180;

    explicit StartupTitle(QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    void setText(const QString& text);
    // How far the cross-fade to the current text has gone, 0 to 1; 1 when none runs.
    double fade() const { return fade_; }
    // The width `text` takes as drawn.
    double textWidth(const QString& text) const;

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QFont titleFont() const;
    // Draws `text` from its `from`th character on, each digit centred in a cell as wide as the
    // widest digit.
    double drawText(QPainter* painter, const QString& text, qsizetype from, double x, double baseline) const;

    QString text_;
    QString previous_;
    // The characters the previous and current text share from their start.
    qsizetype kept_ = 0;
    double fade_ = 1;
    QVariantAnimation* animation_;
};

// A line or two of text in one of the panel's colours; what does not fit in `maxLines` is cut with
// an ellipsis.
class PanelText : public QWidget {
  public:
    PanelText(QFont font, int maxLines, QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    void setText(const QString& text);
    const AdaptiveColor& color() const { return color_; }
    void setColor(AdaptiveColor color);

    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QFont font_;
    int maxLines_;
    QString text_;
    AdaptiveColor color_ = RecorderPanelPalette::ink;
};

// The header's symbol on a faint square of its accent colour.
class StartupBadge : public QWidget {
  public:
    static constexpr int kSize = 32;
    static constexpr double kCornerRadius = 9;
    static constexpr double kFillOpacity = 0.15;
    static constexpr int kSymbolSize = 15;

    explicit StartupBadge(QWidget* parent = nullptr);

    const std::string& icon() const { return icon_; }
    const AdaptiveColor& accent() const { return accent_; }
    void set(std::string icon, AdaptiveColor accent);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::string icon_;
    AdaptiveColor accent_;
};

// A 1-point line across the panel in the separator colour.
class PanelSeparator : public QWidget {
  public:
    explicit PanelSeparator(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace kiv::recorder
