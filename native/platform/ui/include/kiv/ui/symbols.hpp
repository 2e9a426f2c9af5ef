#pragma once
// The small line drawings the recorder's panels show, by the names the recorder uses ("mic",
// "chevron.down", ...), drawn in one colour at any size.
#include <string_view>
#include <vector>

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QSize>

namespace kiv::ui {

// Every name a drawing exists for.
const std::vector<std::string_view>& symbolNames();
bool hasSymbol(std::string_view name);

// The drawing of `name` in `tint`, `size` device-independent pixels at `devicePixelRatio`; a null
// pixmap for an unknown name.
QPixmap symbolPixmap(std::string_view name, QSize size, const QColor& tint, double devicePixelRatio = 1);
// The same as an icon that draws itself in `tint` at the size asked; a null icon for an unknown
// name.
QIcon symbolIcon(std::string_view name, const QColor& tint);

}  // namespace kiv::ui
