// The headless tools' comparison of a capture with a reference: the triangle-filter resize of the
// reference and the comparison with its difference image. Main thread; plain data in and out.
#pragma once

#include <cstdint>
#include <string>

#include "pictures/image.h"

namespace ostrel {

// Separable triangle filter: a vertical pass into a floating-point intermediate, then a horizontal one.
Image resize_triangle(const Image& source, uint32_t width, uint32_t height);

struct Comparison {
    double mean = 0.0;
    uint32_t max_difference = 0;
    double percent = 0.0;
    Image difference;
};

Comparison compare_images(const Image& capture, const Image& reference, double tolerance);

// The capture path with its extension replaced by "diff.png" ("a.png" -> "a.diff.png").
std::string difference_path(const std::string& capture_path);

}  // namespace ostrel
