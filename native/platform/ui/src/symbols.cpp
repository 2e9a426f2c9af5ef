/*
 * Draws the interface's symbols from a built-in table of SVG texts, in whatever colour and size is
 * asked for. symbolPixmap looks a name up, renders the black drawing at the device's pixel size
 * and then replaces its colour with the tint. symbolIcon wraps a name and tint in an icon engine
 * that calls symbolPixmap on each paint, so icons stay sharp at different sizes. An unknown name
 * gives an empty pixmap or icon.
 */
#include "kiv/ui/symbols.hpp"

#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>
#include <array>
#include <utility>

namespace kiv::ui {
namespace {

// Our own drawings on a 24-point grid, in black; drawing them tints every covered pixel. Holes (the
// exclamation mark in its badge) are cut out with the even-odd rule, since a second colour would be
// tinted away.
#define KIV_SYMBOL_OPEN                                                                       \
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' fill='none' stroke='black' " \
    "stroke-width='1.8' stroke-linecap='round' stroke-linejoin='round'>"
// These macros are string literals that the compiler joins with their neighbours, so each table
// entry is one complete SVG text.
#define KIV_SYMBOL_CLOSE "</svg>"
// A half circle of radius 6.5 from x 5.5 to 18.5 reaches down to y 17.5, where the stem begins;
// the foot lies at y 21.
#define KIV_MIC_BODY "<path d='M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M9 21h6'/>"
#define KIV_SLASH "<path d='M3.5 3.5l17 17'/>"

// The count must match the entries: one too many does not compile, while one too few leaves an
// entry with an empty name and a null drawing.
constexpr std::array<std::pair<std::string_view, const char*>, 16> kDrawings = {{
    {"xmark", KIV_SYMBOL_OPEN "<path d='M6.5 6.5l11 11M17.5 6.5l-11 11'/>" KIV_SYMBOL_CLOSE},
    {"rectangle.on.rectangle", KIV_SYMBOL_OPEN "<rect x='7.5' y='3.5' width='13.5' height='11' rx='2'/><path "
                                               "d='M4 8.5V18a2 2 0 0 0 2 2h10.5'/>" KIV_SYMBOL_CLOSE},
    {"display", KIV_SYMBOL_OPEN "<rect x='2.5' y='4' width='19' height='12.5' rx='1.8'/><path d='M12 "
                                "16.5V20M8.5 20.5h7'/>" KIV_SYMBOL_CLOSE},
    {"camera", KIV_SYMBOL_OPEN "<path d='M4.5 7.5h3l1.6-2.5h5.8l1.6 2.5h3a2 2 0 0 1 2 2v8.5a2 2 0 0 1-2 "
                               "2h-15a2 2 0 0 1-2-2V9.5a2 2 0 0 1 "
                               "2-2z'/><circle cx='12' cy='13.5' r='3.6'/>" KIV_SYMBOL_CLOSE},
    {"video", KIV_SYMBOL_OPEN "<rect x='2' y='6' width='13' height='12' rx='2.5'/><path d='M15 "
                              "10.5l6-3.5v10l-6-3.5z'/>" KIV_SYMBOL_CLOSE},
    {"video.slash", KIV_SYMBOL_OPEN
     "<rect x='2' y='6' width='13' height='12' rx='2.5'/><path d='M15 10.5l6-3.5v10l-6-3.5z'/>" KIV_SLASH
         KIV_SYMBOL_CLOSE},
    {"mic",
     KIV_SYMBOL_OPEN "<rect x='9' y='2.5' width='6' height='11.5' rx='3'/>" KIV_MIC_BODY KIV_SYMBOL_CLOSE},
    {"mic.slash", KIV_SYMBOL_OPEN
     "<rect x='9' y='2.5' width='6' height='11.5' rx='3'/>" KIV_MIC_BODY KIV_SLASH KIV_SYMBOL_CLOSE},
    {"mic.slash.fill", KIV_SYMBOL_OPEN
     "<rect x='9' y='2.5' width='6' height='11.5' rx='3' fill='black'/>" KIV_MIC_BODY KIV_SLASH
         KIV_SYMBOL_CLOSE},
    {"waveform.badge.exclamationmark", KIV_SYMBOL_OPEN
     "<path d='M2.5 10.5v3M6 7v10M9.5 4v16M13 8v5'/>"
     "<path fill='black' stroke='none' fill-rule='evenodd' d='M18 11.5a5.5 5.5 0 1 1 0 11a5.5 5.5 0 1 1 0-11z"
     "M17.1 13.6h1.8v4.6h-1.8zM17.1 19.2h1.8v1.7h-1.8z'/>" KIV_SYMBOL_CLOSE},
    {"rectangle.dashed", KIV_SYMBOL_OPEN
     "<rect x='3' y='5' width='18' height='14' rx='2' stroke-dasharray='3 2.6'/>" KIV_SYMBOL_CLOSE},
    {"chevron.down", KIV_SYMBOL_OPEN "<path d='M6 9.5l6 6 6-6'/>" KIV_SYMBOL_CLOSE},
    {"slider.horizontal.3", KIV_SYMBOL_OPEN
     "<path d='M3 6h18M3 12h18M3 18h18'/><g fill='black'><circle cx='8' cy='6' r='2.3'/>"
     "<circle cx='15.5' cy='12' r='2.3'/><circle cx='10' cy='18' r='2.3'/></g>" KIV_SYMBOL_CLOSE},
    {"pause.fill",
     KIV_SYMBOL_OPEN "<g fill='black' stroke='none'><rect x='6' y='4' width='4' height='16' rx='1.2'/>"
                     "<rect x='14' y='4' width='4' height='16' rx='1.2'/></g>" KIV_SYMBOL_CLOSE},
    {"play.fill", KIV_SYMBOL_OPEN "<path fill='black' d='M7.5 4.5L19.5 12 7.5 19.5z'/>" KIV_SYMBOL_CLOSE},
    {"arrow.counterclockwise",
     KIV_SYMBOL_OPEN "<path d='M5.2 9.5A7.5 7.5 0 1 1 4.5 13'/><path d='M4.5 4.5v5h5'/>" KIV_SYMBOL_CLOSE},
}};

#undef KIV_SYMBOL_OPEN
#undef KIV_SYMBOL_CLOSE
#undef KIV_MIC_BODY
#undef KIV_SLASH

// Names must match exactly, case included. The null result is what hasSymbol and symbolPixmap test
// for.
const char* drawing(std::string_view name) {
    for (const auto& [known, svg] : kDrawings) {
        if (known == name) return svg;
    }
    return nullptr;
}

// Holds the name as a view, so it must be made with a name that outlives it, as symbolIcon does by
// passing the table's own.
class SymbolEngine : public QIconEngine {
  public:
    SymbolEngine(std::string_view name, QColor tint) : name_(name), tint_(tint) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        // The rectangle is in logical units, so the device's ratio is passed on to get one image
        // pixel per screen pixel.
        const double ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        QColor tint = tint_;
        // Scales the tint's own alpha, so a tint at 0.5 is drawn at 0.21 when disabled and a
        // translucent tint stays weaker than an opaque one.
        if (mode == QIcon::Disabled) tint.setAlphaF(tint.alphaF() * 0.42f);
        painter->drawPixmap(rect, symbolPixmap(name_, rect.size(), tint, ratio));
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap drawn(size);
        // A new pixmap's contents are undefined until filled.
        drawn.fill(Qt::transparent);
        QPainter painter(&drawn);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return drawn;
    }
    // The caller owns the copy; its name view points at the same text.
    QIconEngine* clone() const override { return new SymbolEngine(name_, tint_); }
    QString key() const override { return QStringLiteral("kiv.symbol"); }

  private:
    std::string_view name_;
    QColor tint_;
};

}  // namespace

const std::vector<std::string_view>& symbolNames() {
    // Built on the first call, in table order. The views point at string literals, so they stay
    // valid.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> all;
        for (const auto& entry : kDrawings) all.push_back(entry.first);
        return all;
    }();
    return names;
}

bool hasSymbol(std::string_view name) {
    return drawing(name) != nullptr;
}

QPixmap symbolPixmap(std::string_view name, QSize size, const QColor& tint, double devicePixelRatio) {
    const char* svg = drawing(name);
    // A size counts as empty when either side is zero or less.
    if (!svg || size.isEmpty()) return {};
    // A ratio below 1, including zero, is treated as 1, so the image never has fewer pixels than
    // the logical size.
    const double ratio = std::max(devicePixelRatio, 1.0);
    // A 16 by 16 symbol at ratio 1.5 is drawn on 24 by 24 pixels. Setting the ratio on the
    // finished pixmap makes it take up 16 by 16 units again.
    QImage image((QSizeF(size) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QSvgRenderer renderer{QByteArray(svg)};
    // Without a target rectangle the drawing is scaled to fill the whole image.
    renderer.render(&painter);
    // The drawing's coverage stays; its colour becomes the tint.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // An edge pixel that is half covered gets an opaque tint at half strength, and an uncovered
    // one stays transparent.
    painter.fillRect(image.rect(), tint);
    // The painter must let go of the image before the image is moved from.
    painter.end();
    QPixmap pixmap = QPixmap::fromImage(std::move(image));
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

QIcon symbolIcon(std::string_view name, const QColor& tint) {
    // The engine keeps the name: it points into the table, which lives as long as the program.
    for (const auto& entry : kDrawings) {
        // Passes the table's name, not the caller's, which may be a temporary. The icon takes
        // ownership of the engine.
        if (entry.first == name) return QIcon(new SymbolEngine(entry.first, tint));
    }
    return {};
}

}  // namespace kiv::ui
