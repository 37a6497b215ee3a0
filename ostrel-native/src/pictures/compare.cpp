/*
 * Resizes an image with a triangle filter and measures how far two images differ. triangle_taps
 * works out the weights for one axis, and resize_triangle applies them first to columns, then to
 * rows. compare_images pairs pixels by their index in the buffer, so its figures are meaningful
 * when both images have the same dimensions, which resize_triangle can bring about beforehand.
 */
#include "pictures/compare.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace ostrel {

namespace {

// One pass of the triangle filter along an axis of length `from`, producing `to` samples; `sample`
// reads source index i of the current line, `store` writes output index o.
struct Tap {
    // weights[k] belongs to source index left + k. The last index stays below the source length,
    // so resize_triangle reads without a bounds check.
    size_t left;
    std::vector<double> weights;
};

// from must be at least 1, or the clamp bounds below would cross.
std::vector<Tap> triangle_taps(uint32_t from, uint32_t to) {
    std::vector<Tap> taps(to);
    const double ratio = static_cast<double>(from) / to;
    // When shrinking, the filter widens with the ratio so that every source sample contributes;
    // when enlarging, its radius stays 1.
    const double scale = std::max(ratio, 1.0);
    for (uint32_t o = 0; o < to; ++o) {
        // Reducing 4 samples to 2 gives ratio 2 and a first centre of 1. Indices 0 to 2 weigh
        // 0.75, 0.75 and 0.25, which become about 0.43, 0.43 and 0.14 once divided by their sum,
        // 1.75.
        const double centre = (o + 0.5) * ratio;
        auto left = static_cast<int64_t>(std::floor(centre - scale));
        left = std::clamp<int64_t>(left, 0, int64_t{from} - 1);
        auto right = static_cast<int64_t>(std::ceil(centre + scale));
        right = std::clamp<int64_t>(right, left + 1, from);
        Tap tap{static_cast<size_t>(left), {}};
        double sum = 0.0;
        for (int64_t i = left; i < right; ++i) {
            double x = std::fabs((static_cast<double>(i) - (centre - 0.5)) / scale);
            double w = x < 1.0 ? 1.0 - x : 0.0;
            tap.weights.push_back(w);
            sum += w;
        }
        // Weights are cut off at the borders; scaling the rest to a sum of 1 keeps a flat colour
        // flat there.
        if (sum != 0.0) {
            for (double& w : tap.weights) w /= sum;
        }
        taps[o] = std::move(tap);
    }
    return taps;
}

}  // namespace

Image resize_triangle(const Image& src, uint32_t width, uint32_t height) {
    const uint32_t sw = src.width, sh = src.height;
    // Kept in double so that rounding to bytes happens once, after the second pass. All four
    // channels are filtered alike, without weighting colour by alpha.
    std::vector<double> middle(size_t{sw} * height * 4);
    auto vertical = triangle_taps(sh, height);
    for (uint32_t y = 0; y < height; ++y) {
        const Tap& tap = vertical[y];
        for (uint32_t x = 0; x < sw; ++x) {
            for (int c = 0; c < 4; ++c) {
                double v = 0.0;
                for (size_t k = 0; k < tap.weights.size(); ++k) {
                    v += tap.weights[k] * src.rgba[((tap.left + k) * sw + x) * 4 + c];
                }
                middle[(size_t{y} * sw + x) * 4 + c] = v;
            }
        }
    }
    Image out;
    out.width = width;
    out.height = height;
    out.rgba.resize(size_t{width} * height * 4);
    auto horizontal = triangle_taps(sw, width);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const Tap& tap = horizontal[x];
            for (int c = 0; c < 4; ++c) {
                double v = 0.0;
                for (size_t k = 0; k < tap.weights.size(); ++k) {
                    v += tap.weights[k] * middle[(size_t{y} * sw + tap.left + k) * 4 + c];
                }
                out.rgba[(size_t{y} * width + x) * 4 + c] = static_cast<uint8_t>(std::round(std::clamp(v, 0.0, 255.0)));
            }
        }
    }
    return out;
}

Comparison compare_images(const Image& capture, const Image& reference, double tolerance) {
    Comparison result;
    result.difference.width = capture.width;
    result.difference.height = capture.height;
    result.difference.rgba.assign(size_t{capture.width} * capture.height * 4, 0);
    // Only indices present in both buffers are compared; the rest of the difference image stays
    // transparent black.
    const size_t pixels = std::min(capture.rgba.size(), reference.rgba.size()) / 4;
    uint64_t sum = 0;
    uint64_t differing = 0;
    for (size_t i = 0; i < pixels; ++i) {
        uint32_t m = 0;
        // Alpha is left out of the comparison.
        for (int c = 0; c < 3; ++c) {
            uint32_t d = static_cast<uint32_t>(std::abs(int{capture.rgba[i * 4 + c]} - int{reference.rgba[i * 4 + c]}));
            sum += d;
            m = std::max(m, d);
        }
        result.max_difference = std::max(result.max_difference, m);
        // A difference equal to the tolerance does not count.
        if (static_cast<double>(m) > tolerance) ++differing;
        // Eightfold so that small differences show: 31 gives 248, and from 32 on the product would
        // overflow a byte, so it is held at 255.
        const uint8_t v = m >= 32 ? 255 : static_cast<uint8_t>(8 * m);
        uint8_t* px = &result.difference.rgba[i * 4];
        px[0] = px[1] = px[2] = v;
        px[3] = 255;
    }
    // At least 1, so that empty images give zeros instead of a division by zero.
    const double n = static_cast<double>(std::max<size_t>(pixels, 1));
    // The mean is per channel, the percentage per pixel. If one of 4 pixels is off by 12 in one
    // channel, the mean is 12 / 12 = 1 and, at tolerance 0, the percentage is 25.
    result.mean = static_cast<double>(sum) / (3.0 * n);
    result.percent = 100.0 * static_cast<double>(differing) / n;
    return result;
}

std::string difference_path(const std::string& capture_path) {
    std::filesystem::path p(capture_path);
    // Looks at the file name alone, so a dot in a folder name does not count; "shot" becomes
    // "shot.diff.png" below.
    if (p.has_extension()) return p.replace_extension("diff.png").string();
    return capture_path + ".diff.png";
}

}  // namespace ostrel
