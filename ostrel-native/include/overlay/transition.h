// An eased 0..1 value on a CSS-style cubic Bezier curve that can be retargeted while it runs; used
// for hover effects, the chrome's fade-in and the start-up curtain. Plain value, main thread; time is
// passed in.
#pragma once

#include <limits>

#include "drawing.h"

namespace ostrel {

// y for x = t on the curve (CSS cubic-bezier timing function).
float ease(const Curve& curve, float t);

struct Transition {
    Curve curve = kEase;
    double start = -std::numeric_limits<double>::infinity();
    float delay = 0.0f;
    float duration = 0.0f;
    float from = 0.0f;
    float origin = 0.0f;
    float scale = 1.0f;
    float target = 0.0f;

    float value(double now) const;
    void set_target(float target, double now);

private:
    float progress(double now) const;
};

}  // namespace ostrel
