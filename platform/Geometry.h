#pragma once

#include <algorithm>
#include <cmath>

namespace platform {

// Geometry of the view layer, in points.

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    Point origin() const { return {x, y}; }
    Size size() const { return {width, height}; }
    double minX() const { return x; }
    double midX() const { return x + width / 2; }
    double maxX() const { return x + width; }
    double minY() const { return y; }
    double midY() const { return y + height / 2; }
    double maxY() const { return y + height; }
    bool isEmpty() const { return width <= 0 || height <= 0; }

    // The left and top edges belong to the rectangle, the right and bottom
    // edges to its neighbours.
    bool contains(Point p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }
    // Whether the two share some area.
    bool intersects(const Rect& o) const {
        return !isEmpty() && !o.isEmpty() && x < o.maxX() && o.x < maxX() && y < o.maxY() &&
               o.y < maxY();
    }
    Rect offsetBy(double dx, double dy) const { return {x + dx, y + dy, width, height}; }
    Rect intersection(const Rect& o) const {
        if (!intersects(o)) return {};
        double left = std::max(x, o.x), top = std::max(y, o.y);
        return {left, top, std::min(maxX(), o.maxX()) - left, std::min(maxY(), o.maxY()) - top};
    }

    friend bool operator==(const Rect&, const Rect&) = default;
};

struct EdgeInsets {
    double top = 0;
    double left = 0;
    double bottom = 0;
    double right = 0;
    friend bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};

// A 2-D affine transform: a point (x, y) maps to
// (a x + c y + tx, b x + d y + ty).
struct AffineTransform {
    double a = 1;
    double b = 0;
    double c = 0;
    double d = 1;
    double tx = 0;
    double ty = 0;

    static AffineTransform identity() { return {}; }
    // Counter-clockwise by the angle in radians (clockwise on a screen whose
    // y axis points down).
    static AffineTransform rotation(double angle) {
        const double cs = std::cos(angle), sn = std::sin(angle);
        return {cs, sn, -sn, cs, 0, 0};
    }
    // This transform with a scale applied before it.
    AffineTransform scaledBy(double sx, double sy) const { return {a * sx, b * sx, c * sy, d * sy, tx, ty}; }
    Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    bool isIdentity() const { return *this == identity(); }
    // Equal to within the rounding of the trigonometric functions.
    bool nearlyEquals(const AffineTransform& o, double tolerance = 1e-9) const {
        return std::fabs(a - o.a) <= tolerance && std::fabs(b - o.b) <= tolerance && std::fabs(c - o.c) <= tolerance &&
               std::fabs(d - o.d) <= tolerance && std::fabs(tx - o.tx) <= tolerance &&
               std::fabs(ty - o.ty) <= tolerance;
    }

    friend bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

// A colour as red, green, blue and alpha components from 0 to 1.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 0;

    static Color clear() { return {}; }
    static Color white(double alpha = 1) { return {1, 1, 1, alpha}; }
    static Color black(double alpha = 1) { return {0, 0, 0, alpha}; }

    friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace platform
