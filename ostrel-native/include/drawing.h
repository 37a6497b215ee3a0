// Plain drawing values shared by the runtime's layers and the pieces: colours, rectangles, blend modes
// and easing curves. Values only; nothing here knows about the GPU or the overlay.
#pragma once

#include <cstdint>
#include <limits>

namespace ostrel {

// Straight-alpha, sRGB-coded colour, components in 0..1 as a designer writes them.
struct Color {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float a = 1.0f;
    bool operator==(const Color&) const = default;
};

// Logical pixels, origin at the top left, y downwards.
struct Rect {
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    bool operator==(const Rect&) const = default;
};

// How a keyboard focus ring fits around an interactive region: the region widened by characters glued
// to it (punctuation with no space between, which the ring must not cut through), and how far the ring
// may stand off that box before it reaches other text.
struct RingFit {
    float left = 0.0f;   // widening on the left, logical pixels
    float right = 0.0f;  // and on the right
    float room = std::numeric_limits<float>::infinity();
};

// The overlay's blend modes. The values are part of the instance batching, keep their order.
enum class Blend : uint8_t { Difference = 0, Exclusion = 1, Normal = 2 };

// A CSS-style cubic Bezier easing curve from (0,0) to (1,1).
struct Curve {
    float x1 = 0.0f;
    float y1 = 0.0f;
    float x2 = 1.0f;
    float y2 = 1.0f;
};

inline constexpr Curve kEase{0.25f, 0.1f, 0.25f, 1.0f};
inline constexpr Curve kUnderlineCurve{0.19f, 1.0f, 0.22f, 1.0f};

}  // namespace ostrel
