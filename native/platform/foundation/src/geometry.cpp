/*
 * Implements plane geometry on doubles: affine transforms and the rectangles they act on. A
 * transform maps x to a*x + c*y + tx and y to b*x + d*y + ty, and the factories, composition and
 * inversion all follow that layout. Rectangles may have negative width or height, so the edge
 * methods sort the two ends of each axis, and the other rectangle operations build on those edges.
 */
#include "kiv/foundation/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace kiv::foundation {

AffineTransform AffineTransform::translation(double tx, double ty) {
    return {1, 0, 0, 1, tx, ty};
}

AffineTransform AffineTransform::scale(double sx, double sy) {
    return {sx, 0, 0, sy, 0, 0};
}

// The point (1, 0) goes to (cos, sin), so a quarter turn takes it to (0, 1).
AffineTransform AffineTransform::rotation(double radians) {
    const double c = std::cos(radians);
    const double s = std::sin(radians);
    return {c, s, -s, c, 0, 0};
}

bool AffineTransform::isIdentity() const {
    return *this == identity();
}

Point AffineTransform::apply(Point p) const {
    return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty};
}

// A size is a displacement, so the translation is left out; a result may have negative sides, for
// example after a half turn.
Size AffineTransform::apply(Size s) const {
    return {a * s.width + c * s.height, b * s.width + d * s.height};
}

// Order matters: translation(10, 0) followed by scale(2, 2) gives tx = 10 * 2 = 20, while the
// reverse order leaves tx at 10.
AffineTransform AffineTransform::concatenating(const AffineTransform& then) const {
    // Row vectors multiply on the left, so "this, then `then`" is the matrix product this * then.
    const AffineTransform& t = then;
    return {a * t.a + b * t.c, a * t.b + b * t.d,          c * t.a + d * t.c,
            c * t.b + d * t.d, tx * t.a + ty * t.c + t.tx, tx * t.b + ty * t.d + t.ty};
}

AffineTransform AffineTransform::inverted() const {
    const double det = a * d - b * c;
    // A transform that cannot be inverted comes back unchanged, so callers get no signal of it
    // from the result.
    if (det == 0 || !std::isfinite(det)) return *this;
    return {d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det};
}

double Rect::minX() const {
    return std::min(origin.x, origin.x + size.width);
}
double Rect::minY() const {
    return std::min(origin.y, origin.y + size.height);
}
double Rect::maxX() const {
    return std::max(origin.x, origin.x + size.width);
}
double Rect::maxY() const {
    return std::max(origin.y, origin.y + size.height);
}

bool Rect::isEmpty() const {
    return size.width == 0 || size.height == 0;
}

Rect Rect::standardized() const {
    return make(minX(), minY(), width(), height());
}

Rect Rect::applying(const AffineTransform& t) const {
    const Rect r = standardized();
    // All four corners are needed because a rotation or shear can make any of them the extreme
    // one. The result is the upright box around them: a 2 by 1 rectangle at the origin turned a
    // quarter spans x from -1 to 0 and y from 0 to 2, up to rounding.
    const Point corners[] = {
        t.apply(Point{r.minX(), r.minY()}),
        t.apply(Point{r.maxX(), r.minY()}),
        t.apply(Point{r.minX(), r.maxY()}),
        t.apply(Point{r.maxX(), r.maxY()}),
    };
    double x0 = corners[0].x, x1 = corners[0].x, y0 = corners[0].y, y1 = corners[0].y;
    for (const Point& p : corners) {
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    return make(x0, y0, x1 - x0, y1 - y0);
}

Rect Rect::intersection(const Rect& other) const {
    const double x0 = std::max(minX(), other.minX());
    const double y0 = std::max(minY(), other.minY());
    const double x1 = std::min(maxX(), other.maxX());
    const double y1 = std::min(maxY(), other.maxY());
    // Rectangles that only touch pass this test and give a result of zero width or height at the
    // shared edge.
    if (x1 < x0 || y1 < y0) return Rect{};
    return make(x0, y0, x1 - x0, y1 - y0);
}

bool Rect::contains(Point p) const {
    // The maximum edges are excluded, so a point on the border between two adjoining rectangles
    // belongs to one of them, and an empty rectangle contains nothing.
    return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
}

}  // namespace kiv::foundation
