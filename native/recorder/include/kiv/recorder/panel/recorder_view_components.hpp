#pragma once
// The small building blocks the recorder's panels share, all coloured from RecorderPanelPalette:
// icon buttons with a hover fill, mode tiles, setting labels, the record button's face, the
// divider between groups and the glass background of the floating panels.
#include <string>

#include <QAbstractButton>
#include <QPainterPath>
#include <QWidget>

#include "kiv/recorder/panel/recorder_panel_style.hpp"

class QGraphicsDropShadowEffect;
class QGraphicsOpacityEffect;
class QVariantAnimation;

namespace kiv::recorder {

// A faint ink fill behind a button's label, stronger on hover and on press. The opacity is not
// clamped.
struct HoverFill {
    enum class Shape { circle, roundedRectangle };
    static constexpr double kHoveredExtra = 0.08;
    static constexpr double kPressedExtra = 0.14;

    Shape shape = Shape::roundedRectangle;
    double cornerRadius = 0;
    // The fill's opacity at rest.
    double rest = 0;

    static HoverFill circle(double rest) { return {Shape::circle, 0, rest}; }
    static HoverFill roundedRectangle(double cornerRadius, double rest) {
        return {Shape::roundedRectangle, cornerRadius, rest};
    }

    double opacity(bool pressed, bool hovering) const;
    // The fill's outline in `bounds` (a circle is the largest centred one).
    QPainterPath path(const QRectF& bounds) const;
    bool operator==(const HoverFill&) const = default;
};

// A button drawn as its hover fill under its label: its icon, or its text, or child widgets laid
// out in it. While pressed the whole button may be drawn dimmer (mode tiles).
class HoverFillButton : public QAbstractButton {
  public:
    explicit HoverFillButton(HoverFill fill, QWidget* parent = nullptr);

    const HoverFill& fill() const { return fill_; }
    void setFill(HoverFill fill);
    bool hovering() const { return hovering_; }
    double fillOpacity() const { return fill_.opacity(isDown(), hovering_); }
    // The opacity of the whole button while pressed.
    void setPressedOpacity(double opacity);
    double tileOpacity() const { return isDown() ? pressedOpacity_ : 1.0; }

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    void showPressed();

    HoverFill fill_;
    bool hovering_ = false;
    double pressedOpacity_ = 1;
    QGraphicsOpacityEffect* dimming_ = nullptr;
};

// The mode tiles of the setup row: bare at rest, ink 8 % hovered, ink 14 % pressed with the whole
// tile at 80 %.
struct ModeTileStyle {
    static constexpr double kCornerRadius = 11;
    static constexpr double kPressedOpacity = 0.8;
    static HoverFill fill() { return HoverFill::roundedRectangle(kCornerRadius, 0); }
    static void apply(HoverFillButton& tile);
};

// The label of a setting menu: icon, current value, down chevron; in the panel 28 points tall on the
// raised colour with a hairline edge, elsewhere 32 points tall on a faint ink fill without an edge.
// As wide as its layout offers; a long value is cut at its end, the icon and chevron stay.
class SettingLabel : public QWidget {
  public:
    static constexpr double kSpacing = 6;
    static constexpr double kHorizontalPadding = 10;
    static constexpr double kFontSize = 11;
    static constexpr double kChevronSize = 8;
    static constexpr double kIconSize = 13;

    SettingLabel(std::string icon, QString value, bool inPanel, QWidget* parent = nullptr);

    void setValue(const QString& value);
    void setIcon(std::string icon);
    const QString& value() const { return value_; }
    const std::string& icon() const { return icon_; }
    bool inPanel() const { return inPanel_; }

    double cornerRadius() const { return inPanel_ ? 9 : 16; }
    QColor fillColor() const;
    // Transparent where there is no edge.
    QColor edgeColor() const;

    // Where the parts lie at the current size, and the value as drawn.
    QRectF iconRect() const;
    QRectF valueRect() const;
    QRectF chevronRect() const;
    QString shownValue() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QFont valueFont() const;
    double minimumHeight() const { return inPanel_ ? 28 : 32; }

    std::string icon_;
    QString value_;
    bool inPanel_;
};

// The face of the red, round record button. Only the circle takes clicks; disabled it is dim, gray
// and flat and ignores the pointer's hover.
class RecordDot : public QAbstractButton {
  public:
    static constexpr double kOuterDiameter = 38;
    static constexpr double kInnerDiameter = 30;
    static constexpr double kHoveredScale = 1.06;
    static constexpr int kHoverAnimationMs = 120;

    struct Look {
        double ringOpacity = 0.9;
        // The red gradient when true; gray at 0.6 otherwise.
        bool redCentre = true;
        QColor shadowColor;
        double shadowRadius = 6;
        double scale = 1;
    };
    // `hovered`: how far the hover animation has gone, 0 to 1.
    static Look look(bool enabled, double hovered);

    explicit RecordDot(QWidget* parent = nullptr);

    bool hovering() const { return hovering_; }
    Look currentLook() const { return look(isEnabled(), hovered_); }

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void setHovering(bool hovering);
    void applyShadow();

    bool hovering_ = false;
    double hovered_ = 0;
    QVariantAnimation* animation_;
    QGraphicsDropShadowEffect* shadow_;
};

// The thin vertical divider between groups of the setup row: a 1 × 30 point hairline with 2 points on
// either side.
class PanelDivider : public QWidget {
  public:
    explicit PanelDivider(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// The translucent background of the floating panels with a hairline edge. Without a compositor that
// blurs what lies behind a window, the glass is its tint alone over the transparent window.
class GlassPanel : public QWidget {
  public:
    explicit GlassPanel(double cornerRadius, QWidget* parent = nullptr);

    static QColor tint(ui::Appearance appearance);
    static constexpr double kEdgeWidth = 0.5;
    // Paints the glass into `bounds`.
    static void paint(QPainter& painter, const QRectF& bounds, double cornerRadius,
                      ui::Appearance appearance);

    double cornerRadius() const { return cornerRadius_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    double cornerRadius_;
};

}  // namespace kiv::recorder
