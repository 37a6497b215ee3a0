/*
 * Scales outline commands into contours in which each segment, a line included, adds a control
 * point and an end point, so a contour from the builder holds 1 + 2k points. encode relies on that
 * shape when it steps through points in pairs. It gives each curve a texel index and two records,
 * one per band direction, which split_bands shares out among bands. append then places the
 * finished glyph behind the earlier ones. Drawing commands before the first move_to are ignored,
 * as there is no contour to extend.
 */
#include "glyphs.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrel::glyphs {

namespace {

// Bands are widened by this much (in em) on both sides, so a curve that touches a border is listed
// in both neighbours despite rounding.
constexpr float kEpsilon = 1.0f / 1024.0f;

// A total order of floats, so sorting never depends on NaN comparisons.
bool total_less(float a, float b) {
    // NaN counts as greater than every number and equal to another NaN, which keeps the ordering
    // strict, as std::stable_sort requires.
    if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
    return a < b;
}

}  // namespace

GlyphBuilder::GlyphBuilder(float units_per_em) : scale_(1.0f / std::max(units_per_em, 1.0f)) {}

void GlyphBuilder::move_to(float x, float y) {
    // The previous contour must be closed while start_ still holds its first point; the lines
    // below overwrite it.
    if (!contours_.empty() && !(current_ == start_)) close();
    const Point p{x * scale_, y * scale_};
    contours_.push_back({p});
    current_ = start_ = p;
}

void GlyphBuilder::line_to(float x, float y) {
    const Point p{x * scale_, y * scale_};
    if (contours_.empty() || p == current_) return;
    append(p);  // the control point sits on the end point: a straight line
    append(p);
    current_ = p;
}

void GlyphBuilder::quad_to(float cx, float cy, float x, float y) {
    const Point c{cx * scale_, cy * scale_};
    const Point p{x * scale_, y * scale_};
    // A curve that ends where it began but has its control point elsewhere is kept: it is a real
    // out-and-back curve.
    if (contours_.empty() || (c == current_ && p == current_)) return;
    append(c);
    append(p);
    current_ = p;
}

int cubic_pieces(Point p0, Point c1, Point c2, Point p) {
    const float dx = p.x - 3.0f * c2.x + 3.0f * c1.x - p0.x;
    const float dy = p.y - 3.0f * c2.y + 3.0f * c1.y - p0.y;
    const float d = std::sqrt(dx * dx + dy * dy);
    // The error of the pieces falls with the cube of their number, so the count grows with the
    // cube root of d: d = 1 gives cbrt(197.07) = 5.82, hence 6 pieces.
    const float n = std::ceil(std::cbrt(d * 0.048112523f * 4096.0f));
    // Written as a negation so that NaN also gives one piece, as does d = 0, an evenly spaced
    // straight cubic.
    if (!(n >= 1.0f)) return 1;
    return static_cast<int>(std::min(n, 16.0f));
}

void GlyphBuilder::cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) {
    if (contours_.empty()) return;
    const Point p0 = current_;
    const Point c1{c1x * scale_, c1y * scale_};
    const Point c2{c2x * scale_, c2y * scale_};
    const Point p{x * scale_, y * scale_};
    const int n = cubic_pieces(p0, c1, c2, p);
    auto at = [&](float t) {
        const float u = 1.0f - t;
        return Point{u * u * u * p0.x + 3 * u * u * t * c1.x + 3 * u * t * t * c2.x + t * t * t * p.x,
                     u * u * u * p0.y + 3 * u * u * t * c1.y + 3 * u * t * t * c2.y + t * t * t * p.y};
    };
    auto derivative = [&](float t) {
        const float u = 1.0f - t;
        return Point{3 * u * u * (c1.x - p0.x) + 6 * u * t * (c2.x - c1.x) + 3 * t * t * (p.x - c2.x),
                     3 * u * u * (c1.y - p0.y) + 6 * u * t * (c2.y - c1.y) + 3 * t * t * (p.y - c2.y)};
    };
    for (int i = 0; i < n; ++i) {
        const float t0 = static_cast<float>(i) / n, t1 = static_cast<float>(i + 1) / n;
        // A Bezier handle is a third of the derivative times the parameter span, so this turns
        // derivatives at t0 and t1 into the handles of the sub-cubic q0, q1, q2, q3.
        const float length = (t1 - t0) / 3.0f;
        const Point q0 = i == 0 ? p0 : at(t0);
        const Point q3 = i + 1 == n ? p : at(t1);
        const Point d0 = derivative(t0), d1 = derivative(t1);
        const Point q1{q0.x + d0.x * length, q0.y + d0.y * length};
        const Point q2{q3.x - d1.x * length, q3.y - d1.y * length};
        // Averages the control points suggested by the two ends, (3 q1 - q0) / 2 and (3 q2 - q3) /
        // 2. For x values 0, 0.1, 0.2, 0.3 this is (0.9 - 0.3) / 4 = 0.15, the middle of the
        // chord.
        const Point control{(3.0f * (q1.x + q2.x) - (q0.x + q3.x)) / 4.0f, (3.0f * (q1.y + q2.y) - (q0.y + q3.y)) / 4.0f};
        if (control == current_ && q3 == current_) continue;
        append(control);
        append(q3);
        current_ = q3;
    }
}

void GlyphBuilder::close() {
    if (contours_.empty()) return;
    if (!(current_ == start_)) {
        append(start_);
        append(start_);
    }
    // With current_ back at the start, a second close, or the one in finish, adds nothing.
    current_ = start_;
}

std::vector<std::vector<Point>> GlyphBuilder::finish() {
    close();
    return std::move(contours_);
}

std::vector<std::vector<uint32_t>> split_bands(const std::vector<CurveRecord>& records, float lo, float hi) {
    if (records.empty()) return {{}};
    auto overlaps = [](const CurveRecord& r, float a, float b) {
        // Flat curves run parallel to the band's rays and are left out, so a band can be empty
        // even though curves lie in it.
        return !r.flat && a - kEpsilon <= r.band_max && b + kEpsilon >= r.band_min;
    };
    auto count_in = [&](float a, float b) {
        return static_cast<size_t>(
            std::count_if(records.begin(), records.end(), [&](const CurveRecord& r) { return overlaps(r, a, b); }));
    };
    size_t count = 1;
    size_t worst = count_in(lo, hi);
    // Tries up to 16 equal bands and keeps the count whose fullest band is smallest. The strict
    // comparison below lets the smaller count win a tie: a square's two upright edges cross every
    // horizontal band, so it stays at one.
    for (size_t j = 2; j <= 16; ++j) {
        const float h = (hi - lo) / static_cast<float>(j);
        size_t w = 0;
        for (size_t k = 0; k < j; ++k) w = std::max(w, count_in(lo + k * h, lo + (k + 1) * h));
        if (w < worst) {
            worst = w;
            count = j;
        }
    }
    std::vector<std::vector<uint32_t>> bands(count);
    const float width = (hi - lo) / static_cast<float>(count);
    for (size_t k = 0; k < count; ++k) {
        std::vector<const CurveRecord*> in;
        for (const auto& r : records) {
            if (overlaps(r, lo + k * width, lo + (k + 1) * width)) in.push_back(&r);
        }
        // The arguments are swapped to sort by falling ray_max, which puts NaN first; equal
        // extents keep the order of the records.
        std::stable_sort(in.begin(), in.end(),
                         [](const CurveRecord* a, const CurveRecord* b) { return total_less(b->ray_max, a->ray_max); });
        for (const auto* r : in) bands[k].push_back(r->location);
    }
    return bands;
}

EncodedGlyph encode(const std::vector<std::vector<Point>>& input) {
    EncodedGlyph g;
    float min_x = std::numeric_limits<float>::infinity(), min_y = min_x;
    float max_x = -min_x, max_y = -min_x;
    std::vector<const std::vector<Point>*> contours;
    for (const auto& c : input) {
        if (c.size() < 3) continue;  // a stray move or a single line's end
        contours.push_back(&c);
        for (const Point& p : c) {
            if (!std::isnan(p.x)) min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
            if (!std::isnan(p.y)) min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
        }
    }
    std::vector<CurveRecord> horizontal, vertical;
    for (const auto* contour : contours) {
        const auto& c = *contour;
        const uint32_t base = static_cast<uint32_t>(g.texels.size() / 4);
        // Neighbouring curves share a point, so k curves take k + 1 texels: texel j holds the
        // start and control of curve j, and its end is the first half of texel j + 1. The texel
        // after the loop supplies the last end.
        const size_t k = (c.size() - 1) / 2;
        for (size_t j = 0; j < k; ++j) {
            g.texels.insert(g.texels.end(), {c[2 * j].x, c[2 * j].y, c[2 * j + 1].x, c[2 * j + 1].y});
        }
        g.texels.insert(g.texels.end(), {c[2 * k].x, c[2 * k].y, 0.0f, 0.0f});
        for (size_t i = 0; i < k; ++i) {
            const Point a = c[2 * i], b = c[2 * i + 1], e = c[2 * i + 2];
            const uint32_t location = base + static_cast<uint32_t>(i);
            // Horizontal bands divide y and their rays run along x; the vertical record below
            // swaps the axes but keeps the same location.
            horizontal.push_back({std::min({a.y, b.y, e.y}), std::max({a.y, b.y, e.y}), std::min({a.x, b.x, e.x}),
                                  std::max({a.x, b.x, e.x}), location, a.y == b.y && b.y == e.y});
            vertical.push_back({std::min({a.x, b.x, e.x}), std::max({a.x, b.x, e.x}), std::min({a.y, b.y, e.y}),
                                std::max({a.y, b.y, e.y}), location, a.x == b.x && b.x == e.x});
        }
    }
    // The negated tests also catch bounds left infinite because no usable point was seen. append
    // divides by width and height, so has_outline must imply that both are positive.
    if (horizontal.empty() || !(max_x - min_x > 0.0f) || !(max_y - min_y > 0.0f)) {
        g.texels.clear();
        return g;
    }
    g.has_outline = true;
    g.bounds = {min_x, min_y, max_x, max_y};
    const auto h_bands = split_bands(horizontal, min_y, max_y);
    const auto v_bands = split_bands(vertical, min_x, max_x);
    g.horizontal_bands = static_cast<uint32_t>(h_bands.size());
    g.vertical_bands = static_cast<uint32_t>(v_bands.size());
    // Two header words per band, count and offset, are reserved before any list is added. For the
    // square that is 4 words, with lists at 4 and 6.
    g.block.assign(2 * (h_bands.size() + v_bands.size()), 0);
    size_t header = 0;
    for (const auto* set : {&h_bands, &v_bands}) {
        for (const auto& band : *set) {
            g.block[header] = static_cast<uint32_t>(band.size());
            g.block[header + 1] = static_cast<uint32_t>(g.block.size());
            g.block.insert(g.block.end(), band.begin(), band.end());
            header += 2;
        }
    }
    return g;
}

GlyphEntry append(const EncodedGlyph& g, std::vector<uint32_t>& bands, std::vector<float>& curves) {
    GlyphEntry e;
    if (!g.has_outline) return e;
    e.has_outline = true;
    e.location = static_cast<uint32_t>(bands.size());
    const uint32_t curve_base = static_cast<uint32_t>(curves.size() / 4);
    const size_t headers = 2 * (g.horizontal_bands + g.vertical_bands);
    // Header offsets are relative to the glyph's location and stay as they are; only curve
    // locations shift. After a first glyph of 5 texels, curve 0 becomes 5.
    for (size_t i = 0; i < g.block.size(); ++i) bands.push_back(i < headers ? g.block[i] : g.block[i] + curve_base);
    curves.insert(curves.end(), g.texels.begin(), g.texels.end());
    const float width = g.bounds[2] - g.bounds[0], height = g.bounds[3] - g.bounds[1];
    const float v = static_cast<float>(g.vertical_bands), h = static_cast<float>(g.horizontal_bands);
    // Multiplying by the scale and adding the offset turns an em position into a band number: 0 at
    // the minimum edge and the band count at the maximum, one past last_band.
    e.band_transform = {v / width, h / height, -g.bounds[0] * v / width, -g.bounds[1] * h / height};
    e.last_band = {g.vertical_bands - 1, g.horizontal_bands - 1};
    e.bounds = g.bounds;
    return e;
}

}  // namespace ostrel::glyphs
