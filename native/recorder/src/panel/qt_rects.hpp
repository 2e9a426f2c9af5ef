#pragma once
// The panels' conversions between the layer's rectangles and Qt's.
#include <QRect>

#include <cmath>

#include "kiv/foundation/geometry.hpp"

namespace kiv::recorder {

inline foundation::Rect rectOf(const QRect& rect) {
    return foundation::Rect::make(rect.x(), rect.y(), rect.width(), rect.height());
}

// Qt places windows on whole device-independent pixels.
inline QRect qtRect(const foundation::Rect& rect) {
    return {static_cast<int>(std::lround(rect.minX())), static_cast<int>(std::lround(rect.minY())),
            static_cast<int>(std::lround(rect.width())), static_cast<int>(std::lround(rect.height()))};
}

}  // namespace kiv::recorder
