#pragma once
// The colours of every surface the recorder draws, and the two styles that give its panels their
// card and their buttons. Lengths are points (Qt's device-independent pixels).
#include <cstdint>

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QWidget>

#include "kiv/ui/appearance.hpp"

class QImage;
class QPainter;

namespace kiv::recorder {

// A colour with a value for each appearance (sRGB 0xRRGGBB) and an opacity over both. It is
// resolved where it is drawn, so a window forced dark draws dark values while the system is light.
struct AdaptiveColor {
    uint32_t light = 0;
    uint32_t dark = 0;
    double opacity = 1;

    QColor resolved(ui::Appearance appearance) const;
    QColor resolved(const QWidget& drawnIn) const { return resolved(ui::appearanceOf(drawnIn)); }
    constexpr AdaptiveColor withOpacity(double value) const { return {light, dark, value}; }
    bool operator==(const AdaptiveColor&) const = default;
};

struct RecorderPanelPalette {
    static constexpr AdaptiveColor surface{0xFFFFFF, 0x15161B};
    static constexpr AdaptiveColor inset{0xEEEEF3, 0x0D0E11};
    static constexpr AdaptiveColor raised{0xF1F1F6, 0x22242B};
    static constexpr AdaptiveColor violet{0x6354F5, 0x7A6CFF};
    // The prominent buttons' fill is the same in both appearances.
    static constexpr AdaptiveColor action{0x6354F5, 0x6354F5};
    static constexpr AdaptiveColor warning{0x855000, 0xFFCC73};
    static constexpr AdaptiveColor ink{0x0F121E, 0xFFFFFF};
    static constexpr AdaptiveColor hairline = ink.withOpacity(0.12);
    static constexpr AdaptiveColor separator = ink.withOpacity(0.07);
};

// How strongly the secondary marks of a label (its icon, chevron, details) show against its text.
inline constexpr double kSecondaryOpacity = 0.55;

// `color` with `amount` added to each of its red, green and blue channels (0 to 1), clamped; the
// alpha is kept.
QColor brightened(const QColor& color, double amount);
// The same on every pixel of `image`, whatever its format, leaving transparent pixels transparent.
void brighten(QImage& image, double amount);

// The rounded card with a hairline edge on which a panel's content sits: lay the content out in it.
class RecorderPanelSurface : public QWidget {
  public:
    static constexpr double kCornerRadius = 12;

    explicit RecorderPanelSurface(QWidget* parent = nullptr);
    // Paints the card into `bounds`.
    static void paint(QPainter& painter, const QRectF& bounds, ui::Appearance appearance);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

struct RecorderPanelButtonStyle {
    static constexpr double kFontSize = 12;
    static constexpr double kHorizontalPadding = 10;
    static constexpr double kMinimumHeight = 28;
    static constexpr double kCornerRadius = 9;
    static constexpr double kPressedBrightness = -0.08;
    static constexpr double kHoveredBrightness = 0.06;

    // The main action of its group.
    bool prominent = false;
    // The chosen one of a set of choices.
    bool selected = false;

    struct Look {
        QColor foreground;
        QColor background;
        QColor border;
        // Added to the whole rendered button.
        double brightness = 0;
        QFont::Weight weight = QFont::Medium;
    };
    // A disabled button never brightens or darkens; a pressed one darkens even while hovered.
    Look look(bool enabled, bool pressed, bool hovering, ui::Appearance appearance) const;

    bool operator==(const RecorderPanelButtonStyle&) const = default;
};

// A rounded button of the panels, in a RecorderPanelButtonStyle: one line of text, never shorter than
// 28 points, as wide as its text plus padding unless its layout gives it more; the whole rounded
// rectangle takes clicks.
class RecorderPanelButton : public QAbstractButton {
  public:
    explicit RecorderPanelButton(const QString& text, RecorderPanelButtonStyle style = {},
                                 QWidget* parent = nullptr);

    void setPanelStyle(RecorderPanelButtonStyle style);
    RecorderPanelButtonStyle panelStyle() const { return style_; }
    bool hovering() const { return hovering_; }
    RecorderPanelButtonStyle::Look currentLook() const;
    // The text as drawn at the current width: cut at its end with an ellipsis when it does not fit.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    QFont labelFont() const;

    RecorderPanelButtonStyle style_;
    bool hovering_ = false;
};

}  // namespace kiv::recorder
