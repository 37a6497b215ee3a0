/*
 * Moves a value towards a target along a cubic Bézier easing curve, computed afresh from the time
 * the caller passes in. `progress` turns that time into a fraction from 0 to 1, `ease` bends the
 * fraction, and `value` blends the two ends by it. `set_target` starts a new move from the value
 * held at that moment.
 */
#include "overlay/transition.h"

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

double bezier(double s, double p1, double p2) {
    const double u = 1.0 - s;
    return 3.0 * u * u * s * p1 + 3.0 * u * s * s * p2 + s * s * s;
}

double bezier_slope(double s, double p1, double p2) {
    const double u = 1.0 - s;
    return 3.0 * u * u * p1 + 6.0 * u * s * (p2 - p1) + 3.0 * s * s * (1.0 - p2);
}

}  // namespace

float ease(const Curve& c, float t) {
    if (t <= 0.0f) return 0.0f;
    if (t >= 1.0f) return 1.0f;
    // Control points on the diagonal make x and y the same function of s, so the curve is a
    // straight line.
    if (c.x1 == c.y1 && c.x2 == c.y2) return t;
    constexpr double kTolerance = 1e-6;
    double s = t;
    bool solved = false;
    for (int i = 0; i < 7; ++i) {
        double error = bezier(s, c.x1, c.x2) - t;
        if (std::fabs(error) < kTolerance) {
            solved = true;
            break;
        }
        double slope = bezier_slope(s, c.x1, c.x2);
        // Dividing by a nearly flat slope would throw s far off, so Newton's method stops and
        // bisection takes over.
        if (std::fabs(slope) < kTolerance) break;
        s -= error / slope;
    }
    if (!solved && std::fabs(bezier(s, c.x1, c.x2) - t) >= kTolerance) {
        double lo = 0.0, hi = 1.0;
        s = t;
        // Halving works because x rises with s, given x1 and x2 within 0 to 1.
        for (int i = 0; i < 32; ++i) {
            double x = bezier(s, c.x1, c.x2);
            if (std::fabs(x - t) < kTolerance) break;
            if (x < t) {
                lo = s;
            } else {
                hi = s;
            }
            s = 0.5 * (lo + hi);
        }
    }
    return static_cast<float>(bezier(s, c.y1, c.y2));
}

float Transition::progress(double now) const {
    const double elapsed = (now - start) - std::min(scale, 1.0f) * static_cast<double>(delay);
    const double span = static_cast<double>(duration) * scale;
    // With no duration the value switches to the target once the delay has passed, and nothing is
    // divided by zero.
    if (span > 0.0) return static_cast<float>(std::clamp(elapsed / span, 0.0, 1.0));
    return elapsed >= 0.0 ? 1.0f : 0.0f;
}

float Transition::value(double now) const {
    const float e = ease(curve, progress(now));
    // A finished move lands exactly on its target (from + (target - from) need not round to it).
    if (e == 1.0f) return target;
    return from + (target - from) * e;
}

void Transition::set_target(float new_target, double now) {
    if (new_target == target) return;
    // Both are read before the fields they depend on change.
    const float r = value(now);
    const float t = progress(now);
    if (target == from || t >= 1.0f || new_target != origin) {
        scale = 1.0f;
        origin = r;
    } else {
        // Reversing towards where the running move began: reversing half-way takes half the time.
        scale = std::min(1.0f, std::fabs(ease(curve, t) * scale + 1.0f - scale));
        // The old target is what a further reversal is compared with. Reversing at eased 0.5 gives
        // scale 0.5; turning back at eased 0.4 then gives 0.4 * 0.5 + 0.5 = 0.7.
        origin = target;
    }
    from = r;
    target = new_target;
    start = now;
}

}  // namespace ostrel
