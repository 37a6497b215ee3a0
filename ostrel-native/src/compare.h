// Pictures for the headless tools: PNG writing, reading a reference image (PNG, JPEG or WebP,
// recognised by content), the triangle-filter resize and the comparison with its difference image.
// Main thread; plain data in and out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // tightly packed, top row first
};

// Empty on success, else the reason.
std::string write_png(const std::string& path, const Image& image);

// The decoded image, or nothing when the file cannot be read or is not a PNG, JPEG or WebP picture.
std::optional<Image> read_image(const std::string& path);
std::optional<Image> decode_image(const std::vector<uint8_t>& bytes);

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
