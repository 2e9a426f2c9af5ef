#pragma once
// The pieces of the setup row that are its own: the mode tiles, and the layout item that gives the
// record button its nominal width in the row while its widget keeps room for its hover growth.
#include <optional>
#include <string>

#include <QLayoutItem>
#include <QString>

#include "kiv/recorder/panel/recorder_view_components.hpp"

class QLabel;

namespace kiv::recorder {

// One mode tile: an icon over a one-line label, the violet fill and hairline edge when selected.
class ModeTile : public HoverFillButton {
  public:
    static constexpr int kHeight = 48;
    static constexpr double kSelectedFillOpacity = 0.16;
    static constexpr double kSelectedEdgeWidth = 0.5;

    ModeTile(std::string icon, const QString& label, int width, QWidget* parent = nullptr);

    bool selected() const { return selected_; }
    void setSelected(bool selected);
    const QString& label() const { return label_; }
    // Transparent when not selected.
    QColor selectionFill() const;
    QColor selectionEdge() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void restyle();

    std::string icon_;
    QString label_;
    bool selected_ = false;
    std::optional<ui::Appearance> styledFor_;
    QLabel* iconView_ = nullptr;
    QLabel* textView_ = nullptr;
};

// A round icon button of the row, its symbol drawn in the ink of the appearance it is shown in.
class SymbolButton : public HoverFillButton {
  public:
    SymbolButton(std::string symbol, int symbolSize, HoverFill fill, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::string symbol_;
    std::optional<ui::Appearance> tintedFor_;
};

// Lays a widget out as if it were `width` wide, centred on that slot: what is wider spills evenly
// into the spacing on either side.
class NominalWidthItem : public QWidgetItem {
  public:
    NominalWidthItem(QWidget* widget, int width) : QWidgetItem(widget), width_(width) {}

    QSize sizeHint() const override { return {width_, QWidgetItem::sizeHint().height()}; }
    QSize minimumSize() const override { return {width_, QWidgetItem::minimumSize().height()}; }
    QSize maximumSize() const override { return {width_, QWidgetItem::maximumSize().height()}; }
    void setGeometry(const QRect& rect) override;

  private:
    int width_;
};

}  // namespace kiv::recorder
