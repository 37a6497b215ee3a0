// The FreeType reference that GPU text is compared with must itself be right: its coverage is checked
// here against an independent rasterisation of the same outlines (read from the font in font units,
// flattened finely, placed with this file's own arithmetic, and integrated exactly along each of 64
// sample rows per pixel with the non-zero rule), and against the shoelace area of the outline.
#include "glyph_reference.h"

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <string>

#include "test_assets.h"
#include "overlay/glyph_store.h"

namespace ostrel::testing {
namespace {

struct Point {
    double x = 0.0;
    double y = 0.0;
};

struct Edge {
    Point a, b;
};

// The glyph's outline as straight edges in device pixels (y down), origin at (pen_x, baseline).
struct Flattener {
    double k = 1.0;
    double pen_x = 0.0;
    double baseline = 0.0;
    std::vector<Edge> edges;
    Point start, current;
    bool open = false;

    Point place(const FT_Vector* v) const {
        return {pen_x + static_cast<double>(v->x) * k, baseline - static_cast<double>(v->y) * k};
    }
    void to(Point p) {
        edges.push_back({current, p});
        current = p;
    }
    void close() {
        if (open && (current.x != start.x || current.y != start.y)) to(start);
        open = false;
    }
};

// Fine enough that the flattened curve is within a few thousandths of a pixel at 48 pixels per em.
constexpr int kCurveSteps = 64;

int move_to(const FT_Vector* to, void* user) {
    auto* f = static_cast<Flattener*>(user);
    f->close();
    f->start = f->current = f->place(to);
    f->open = true;
    return 0;
}
int line_to(const FT_Vector* to, void* user) {
    auto* f = static_cast<Flattener*>(user);
    f->to(f->place(to));
    return 0;
}
int conic_to(const FT_Vector* control, const FT_Vector* to, void* user) {
    auto* f = static_cast<Flattener*>(user);
    const Point p0 = f->current, p1 = f->place(control), p2 = f->place(to);
    for (int i = 1; i <= kCurveSteps; ++i) {
        const double t = static_cast<double>(i) / kCurveSteps, u = 1.0 - t;
        f->to({u * u * p0.x + 2 * u * t * p1.x + t * t * p2.x, u * u * p0.y + 2 * u * t * p1.y + t * t * p2.y});
    }
    return 0;
}
int cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* f = static_cast<Flattener*>(user);
    const Point p0 = f->current, p1 = f->place(c1), p2 = f->place(c2), p3 = f->place(to);
    for (int i = 1; i <= kCurveSteps; ++i) {
        const double t = static_cast<double>(i) / kCurveSteps, u = 1.0 - t;
        const double w0 = u * u * u, w1 = 3 * u * u * t, w2 = 3 * u * t * t, w3 = t * t * t;
        f->to({w0 * p0.x + w1 * p1.x + w2 * p2.x + w3 * p3.x, w0 * p0.y + w1 * p1.y + w2 * p2.y + w3 * p3.y});
    }
    return 0;
}

// A face of its own, outlines read unscaled, so nothing of the reference's loading or scaling is reused.
class IndependentOutlines {
public:
    IndependentOutlines() {
        auto font = asset("fonts/Inter.ttf");
        EXPECT_EQ(FT_Init_FreeType(&library_), 0);
        EXPECT_EQ(FT_New_Memory_Face(library_, font.data(), static_cast<FT_Long>(font.size()), 0, &face_), 0);
        FT_MM_Var* mm = nullptr;
        if (FT_HAS_MULTIPLE_MASTERS(face_) && FT_Get_MM_Var(face_, &mm) == 0) {
            std::vector<FT_Fixed> coords(mm->num_axis);
            for (FT_UInt i = 0; i < mm->num_axis; ++i) {
                coords[i] = mm->axis[i].tag == FT_MAKE_TAG('w', 'g', 'h', 't') ? 400 * 65536 : mm->axis[i].def;
            }
            FT_Set_Var_Design_Coordinates(face_, mm->num_axis, coords.data());
            FT_Done_MM_Var(library_, mm);
        }
    }
    ~IndependentOutlines() {
        if (face_ != nullptr) FT_Done_Face(face_);
        if (library_ != nullptr) FT_Done_FreeType(library_);
    }
    IndependentOutlines(const IndependentOutlines&) = delete;
    IndependentOutlines& operator=(const IndependentOutlines&) = delete;

    uint16_t glyph(char32_t c) const { return static_cast<uint16_t>(FT_Get_Char_Index(face_, c)); }

    std::vector<Edge> edges(uint16_t glyph, double ppem, double pen_x, double baseline) const {
        Flattener f;
        f.k = ppem / face_->units_per_EM;
        f.pen_x = pen_x;
        f.baseline = baseline;
        if (FT_Load_Glyph(face_, glyph, FT_LOAD_NO_SCALE) != 0) return {};
        FT_Outline_Funcs funcs{move_to, line_to, conic_to, cubic_to, 0, 0};
        FT_Outline_Decompose(&face_->glyph->outline, &funcs, &f);
        f.close();
        return f.edges;
    }

private:
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
};

// Exact coverage along 64 horizontal sample lines per pixel row, inside where the winding number is
// not zero; composited "over" the image like the reference.
void integrate(CoverageImage& image, const std::vector<Edge>& edges) {
    constexpr int kRows = 64;
    CoverageImage glyph(image.width, image.height);
    std::vector<std::pair<double, int>> crossings;
    for (uint32_t py = 0; py < image.height; ++py) {
        for (int s = 0; s < kRows; ++s) {
            const double y = py + (s + 0.5) / kRows;
            crossings.clear();
            for (const Edge& e : edges) {
                if ((e.a.y <= y) == (e.b.y <= y)) continue;
                const double t = (y - e.a.y) / (e.b.y - e.a.y);
                crossings.emplace_back(e.a.x + t * (e.b.x - e.a.x), e.b.y > e.a.y ? 1 : -1);
            }
            std::sort(crossings.begin(), crossings.end());
            int winding = 0;
            for (size_t i = 0; i + 1 < crossings.size(); ++i) {
                winding += crossings[i].second;
                if (winding == 0) continue;
                const double x0 = std::max(crossings[i].first, 0.0);
                const double x1 = std::min(crossings[i + 1].first, static_cast<double>(image.width));
                for (double px = std::floor(x0); px < x1; px += 1.0) {
                    const double overlap = std::min(x1, px + 1.0) - std::max(x0, px);
                    if (overlap > 0.0) glyph.at(static_cast<uint32_t>(px), py) += static_cast<float>(overlap / kRows);
                }
            }
        }
    }
    for (size_t i = 0; i < image.values.size(); ++i) {
        const float c = std::min(glyph.values[i], 1.0f);
        image.values[i] = c + image.values[i] * (1.0f - c);
    }
}

// Signed area by the shoelace formula, in square device pixels.
double shoelace(const std::vector<Edge>& edges) {
    double twice = 0.0;
    for (const Edge& e : edges) twice += e.a.x * e.b.y - e.b.x * e.a.y;
    return std::abs(twice) / 2.0;
}

double perimeter(const std::vector<Edge>& edges) {
    double length = 0.0;
    for (const Edge& e : edges) length += std::hypot(e.b.x - e.a.x, e.b.y - e.a.y);
    return length;
}

TEST(GlyphReference, SingleGlyphsMatchAnIndependentRasterisation) {
    auto reference = GlyphReference::inter();
    ASSERT_TRUE(reference) << reference.error();
    IndependentOutlines outlines;
    struct Mode {
        Curves curves;
        // FreeType flattens a curve within 1/16 pixel: an edge may sit 2/3 of that inside or outside on
        // average; both modes round points to 1/64 pixel, moving edges by up to 1/128 pixel.
        double edge_shift;
        double mean, max;  // per pixel, for outlines whose contours do not overlap
    };
    const Mode modes[] = {{Curves::FreeType, 1.0 / 24 + 1.0 / 128, 0.03, 0.1},
                          {Curves::Fine, 1.0 / 128, 0.008, 0.025}};
    for (const Mode& mode : modes) {
        for (double ppem : {11.0, 14.0, 17.5, 24.0, 48.0}) {
            // Straight edges only (E, H), curves (a, g, @, 8), and overlapping contours (R).
            for (char32_t c : {U'R', U'a', U'g', U'@', U'8', U'E', U'H'}) {
                const uint16_t glyph = outlines.glyph(c);
                ASSERT_NE(glyph, 0);
                const std::string what = "glyph " + std::to_string(glyph) + " at " + std::to_string(ppem) +
                                         (mode.curves == Curves::Fine ? " (fine)" : " (FreeType's curves)");
                // A fractional pen, and a baseline with room for the descender below it.
                const double pen_x = 3.37, baseline = std::round(ppem * 1.1) + 2.0;
                const uint32_t w = static_cast<uint32_t>(ppem * 1.3) + 8, h = static_cast<uint32_t>(ppem * 1.5) + 4;
                CoverageImage freetype(w, h), independent(w, h);
                ASSERT_TRUE(reference->draw_glyph(freetype, glyph, ppem, pen_x, baseline, mode.curves)) << what;
                const std::vector<Edge> edges = outlines.edges(glyph, ppem, pen_x, baseline);
                integrate(independent, edges);

                const double area = independent.total();  // the non-zero filled area
                ASSERT_GT(area, ppem * ppem * 0.05) << what;
                const CoverageDifference d = compare_coverage(freetype, independent);
                const double outline_area = shoelace(edges);
                if (std::abs(outline_area - area) < 0.01 * area) {
                    // Contours that do not overlap: the filled area is the outline's signed area, and
                    // FreeType's total coverage may differ from it only by its edges' shift.
                    EXPECT_NEAR(freetype.total(), outline_area, perimeter(edges) * mode.edge_shift) << what;
                    EXPECT_LT(d.mean_touched, mode.mean) << what;
                    EXPECT_LT(d.max, mode.max) << what << ", worst at " << d.max_x << "," << d.max_y;
                } else {
                    // Overlapping contours: FreeType adds up their windings per pixel and clamps, which
                    // differs from the union's area wherever two overlapping edges share a pixel.
                    EXPECT_NEAR(freetype.total(), area, 0.03 * area) << what;
                    EXPECT_LT(d.mean_touched, 0.025) << what;
                }
            }
        }
    }
}

TEST(GlyphReference, ShoelaceAreaOfAGlyphWithoutOverlaps) {
    // The letter o: two nested contours of opposite direction and nothing overlapping, so its filled area is
    // exactly the outline's signed area.
    auto reference = GlyphReference::inter();
    ASSERT_TRUE(reference) << reference.error();
    IndependentOutlines outlines;
    const uint16_t o = outlines.glyph(U'o');
    for (Curves curves : {Curves::FreeType, Curves::Fine}) {
        CoverageImage freetype(40, 40);
        ASSERT_TRUE(reference->draw_glyph(freetype, o, 32.0, 4.25, 32.0, curves));
        const std::vector<Edge> edges = outlines.edges(o, 32.0, 4.25, 32.0);
        const double area = shoelace(edges);
        EXPECT_GT(area, 100.0);
        EXPECT_NEAR(freetype.total(), area, curves == Curves::Fine ? 0.002 * area : 0.01 * area);
    }
    // The space has nothing to draw.
    CoverageImage empty(8, 8);
    EXPECT_FALSE(reference->draw_glyph(empty, outlines.glyph(U' '), 32.0, 0.0, 6.0));
    EXPECT_EQ(empty.total(), 0.0);
}

TEST(GlyphReference, LaidOutTextLandsWhereTheGlyphQuadsAre) {
    auto reference = GlyphReference::inter();
    ASSERT_TRUE(reference) << reference.error();
    IndependentOutlines outlines;
    std::vector<std::unique_ptr<Font>> fonts;
    add_font(fonts, asset("fonts/Inter.ttf"), 400.0f);
    GlyphStore store;

    struct Case {
        float size, scale, x, y;
    };
    // Fractional positions, and a scale that makes the size fractional in device pixels.
    const Case cases[] = {{14.0f, 1.0f, 3.3f, 2.6f}, {14.0f, 1.25f, 2.1f, 1.45f}, {24.0f, 2.0f, 0.7f, 0.3f}};
    for (const Case& c : cases) {
        const TextStyle style{0, 0.0f, c.size * 1.5f, c.size, false};
        const Layout layout = lay_out(fonts, {Span{{}, {}, "Hag@8", {}}}, style);
        ASSERT_EQ(layout.glyphs.size(), 5u);
        const uint32_t w = static_cast<uint32_t>((layout.width + c.x) * c.scale) + 8;
        const uint32_t h = static_cast<uint32_t>((layout.height + c.y) * c.scale) + 8;

        CoverageImage drawn(w, h), independent(w, h);
        reference->draw_layout(drawn, layout, c.x, c.y, c.scale, Curves::Fine);
        for (const LaidGlyph& g : layout.glyphs) {
            // The rule written out again: the pen is not snapped, the baseline is.
            const double pen_x = (double{g.x} + c.x) * c.scale;
            const double baseline = std::round((double{g.baseline} + c.y) * c.scale);
            integrate(independent, outlines.edges(g.glyph, double{c.size} * c.scale, pen_x, baseline));

            // Everything FreeType draws for the glyph lies inside the quad the overlay draws it with.
            CoverageImage alone(w, h);
            const GlyphPlacement p = glyph_placement(g, layout.size, c.x, c.y, c.scale);
            ASSERT_TRUE(reference->draw_glyph(alone, g.glyph, p.ppem, p.pen_x, p.baseline));
            const glyphs::GlyphEntry& entry = store.entry(fonts, 0, g.glyph);
            const GlyphQuad quad = glyph_quad(entry, g.x, g.baseline, layout.size, c.scale, c.x, c.y);
            for (uint32_t y = 0; y < h; ++y) {
                for (uint32_t x = 0; x < w; ++x) {
                    if (alone.at(x, y) == 0.0f) continue;
                    EXPECT_TRUE(x + 0.5f > quad.rect[0] && x + 0.5f < quad.rect[0] + quad.rect[2] &&
                                y + 0.5f > quad.rect[1] && y + 0.5f < quad.rect[1] + quad.rect[3])
                        << "glyph " << g.glyph << " covers " << x << "," << y << " outside its quad";
                }
            }
        }
        const CoverageDifference d = compare_coverage(drawn, independent);
        EXPECT_GT(d.touched, 50u);
        EXPECT_LT(d.mean_touched, 0.008) << "size " << c.size << " scale " << c.scale;
        EXPECT_LT(d.max, 0.025) << "size " << c.size << " scale " << c.scale << ", worst at " << d.max_x << ","
                               << d.max_y;
    }
}

}  // namespace
}  // namespace ostrel::testing
