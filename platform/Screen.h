#pragma once

#include <memory>

#include "platform/Geometry.h"

namespace platform {

// The phone's screen: its bounds in points (the width W that widgets size
// themselves with is a setting of the host) and its scale, pixels per point.
class Screen {
public:
    static constexpr double kDefaultScale = 2;

    explicit Screen(Rect bounds, double scale = kDefaultScale) : bounds_(bounds), scale_(scale) {}

    const Rect& bounds() const { return bounds_; }
    double scale() const { return scale_; }

    // The screen set with setMainScreen, else one with the bounds the device
    // facts give (375 x 667 unless the host's settings say otherwise) and the
    // default scale.
    static std::shared_ptr<const Screen> mainScreen();
    // nullptr returns to the device facts.
    static void setMainScreen(std::shared_ptr<const Screen> screen);

private:
    Rect bounds_;
    double scale_;
};

}  // namespace platform
