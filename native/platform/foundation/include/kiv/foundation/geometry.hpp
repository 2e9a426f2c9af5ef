#pragma once
// Affine transforms and rectangles in the row-vector convention of 2-D graphics:
// x' = a*x + c*y + tx,  y' = b*x + d*y + ty.
namespace kiv::foundation {

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    static constexpr AffineTransform identity() { return {}; }
    static AffineTransform translation(double tx, double ty);
    static AffineTransform scale(double sx, double sy);
    static AffineTransform rotation(double radians);

    bool isIdentity() const;
    Point apply(Point p) const;
    // Applies the transform to a size as a vector (no translation).
    Size apply(Size s) const;
    // This transform followed by `then`.
    AffineTransform concatenating(const AffineTransform& then) const;
    // The inverse; the same transform back when it is not invertible.
    AffineTransform inverted() const;
    bool operator==(const AffineTransform&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    static Rect make(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }
    double minX() const;
    double minY() const;
    double maxX() const;
    double maxY() const;
    double width() const { return size.width < 0 ? -size.width : size.width; }
    double height() const { return size.height < 0 ? -size.height : size.height; }
    bool isEmpty() const;
    // Non-negative width and height, the same area.
    Rect standardized() const;
    // The bounding box of the transformed corners.
    Rect applying(const AffineTransform& t) const;
    // The zero rect when the two do not overlap.
    Rect intersection(const Rect& other) const;
    // minX <= x < maxX and minY <= y < maxY.
    bool contains(Point p) const;
    bool operator==(const Rect&) const = default;
};

}  // namespace kiv::foundation
