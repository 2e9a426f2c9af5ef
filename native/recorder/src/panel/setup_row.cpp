/*
 * Provides the mode tiles and symbol buttons of the setup row, and a layout item whose widget may
 * be wider than its slot. Both kinds of button bake a resolved ink colour into a pixmap or icon,
 * so each remembers the appearance it was coloured for and colours itself again when a paint finds
 * a different one.
 */
#include "kiv/recorder/panel/setup_row.hpp"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <utility>

#include "kiv/recorder/panel/recorder_panel_style.hpp"
#include "kiv/ui/symbols.hpp"

namespace kiv::recorder {
namespace {

constexpr int kIconSize = 15;

QFont tileFont(int pixelSize) {
    QFont font;
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Medium);
    return font;
}

}  // namespace

ModeTile::ModeTile(std::string icon, const QString& label, int width, QWidget* parent)
    : HoverFillButton(ModeTileStyle::fill(), parent), icon_(std::move(icon)), label_(label) {
    ModeTileStyle::apply(*this);
    setFixedSize(width, kHeight);
    setAccessibleName(label);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(3);
    stack->addStretch(1);
    iconView_ = new QLabel;
    iconView_->setAlignment(Qt::AlignCenter);
    iconView_->setAttribute(Qt::WA_TransparentForMouseEvents);
    stack->addWidget(iconView_, 0, Qt::AlignHCenter);
    textView_ = new QLabel(label);
    textView_->setFont(tileFont(10));
    textView_->setAlignment(Qt::AlignCenter);
    textView_->setAttribute(Qt::WA_TransparentForMouseEvents);
    stack->addWidget(textView_, 0, Qt::AlignHCenter);
    stack->addStretch(1);
    restyle();
}

// The ink lives in the child labels, the fill and edge in the tile's own paint, so a change needs
// both restyle and update.
void ModeTile::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    restyle();
    update();
}

QColor ModeTile::selectionFill() const {
    if (!selected_) return Qt::transparent;
    return RecorderPanelPalette::violet.withOpacity(kSelectedFillOpacity).resolved(*this);
}

QColor ModeTile::selectionEdge() const {
    if (!selected_) return Qt::transparent;
    return RecorderPanelPalette::hairline.resolved(*this);
}

// Gives icon and text the same ink and records the appearance, which lets paintEvent tell when the
// colours are stale. Both labels must exist by now.
void ModeTile::restyle() {
    styledFor_ = ui::appearanceOf(*this);
    const QColor ink =
        (selected_ ? RecorderPanelPalette::ink : RecorderPanelPalette::ink.withOpacity(kSecondaryOpacity))
            .resolved(*this);
    iconView_->setPixmap(ui::symbolPixmap(icon_, {kIconSize, kIconSize}, ink, devicePixelRatioF()));
    QPalette colors = textView_->palette();
    colors.setColor(QPalette::WindowText, ink);
    textView_->setPalette(colors);
}

void ModeTile::paintEvent(QPaintEvent* event) {
    // The window's appearance may have changed since the tile was last styled.
    if (styledFor_ != ui::appearanceOf(*this)) restyle();
    {
        // The braces end this painter before the base class paints, since a widget can have only
        // one active painter at a time.
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF bounds(rect());
        QPainterPath shape;
        shape.addRoundedRect(bounds, ModeTileStyle::kCornerRadius, ModeTileStyle::kCornerRadius);
        painter.fillPath(shape, selectionFill());
        // A pen is centred on its path, so the path moves in by half the width to keep the whole
        // line inside the tile: a width of 1 gives an inset of 0.5.
        const double inset = kSelectedEdgeWidth / 2;
        QPainterPath edge;
        edge.addRoundedRect(bounds.adjusted(inset, inset, -inset, -inset),
                            ModeTileStyle::kCornerRadius - inset, ModeTileStyle::kCornerRadius - inset);
        painter.strokePath(edge, QPen(selectionEdge(), kSelectedEdgeWidth));
    }
    HoverFillButton::paintEvent(event);
}

void ModeTile::changeEvent(QEvent* event) {
    HoverFillButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) restyle();
}

SymbolButton::SymbolButton(std::string symbol, int symbolSize, HoverFill fill, QWidget* parent)
    : HoverFillButton(fill, parent), symbol_(std::move(symbol)) {
    setIconSize({symbolSize, symbolSize});
    setIcon(ui::symbolIcon(symbol_, RecorderPanelPalette::ink.resolved(*this)));
}

void SymbolButton::paintEvent(QPaintEvent* event) {
    const ui::Appearance appearance = ui::appearanceOf(*this);
    // setIcon schedules another paint; with the appearance stored, that paint finds nothing to
    // change.
    if (tintedFor_ != appearance) {
        tintedFor_ = appearance;
        setIcon(ui::symbolIcon(symbol_, RecorderPanelPalette::ink.resolved(appearance)));
    }
    HoverFillButton::paintEvent(event);
}

void NominalWidthItem::setGeometry(const QRect& rect) {
    // The widget keeps its hinted width and hangs over both sides of a slot that is width_ wide.
    // With a hint of 33 and a width_ of 28 the spill is 5: the left edge moves out by 2 and the
    // right by 3, so the odd pixel is not lost.
    const int spill = QWidgetItem::sizeHint().width() - width_;
    QWidgetItem::setGeometry(rect.adjusted(-spill / 2, 0, spill - spill / 2, 0));
}

}  // namespace kiv::recorder
