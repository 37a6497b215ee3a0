#include "glyphs.h"

#include <gtest/gtest.h>

namespace ostrel::glyphs {
namespace {

std::vector<std::vector<Point>> square(float size = 100.0f, float upem = 100.0f) {
    GlyphBuilder b(upem);
    b.move_to(0, 0);
    b.line_to(size, 0);
    b.line_to(size, size);
    b.line_to(0, size);
    b.close();
    return b.finish();
}

TEST(Glyphs, SquareOutline) {
    auto contours = square();
    ASSERT_EQ(contours.size(), 1u);
    EXPECT_EQ(contours[0].size(), 9u);
    EncodedGlyph g = encode(contours);
    ASSERT_TRUE(g.has_outline);
    EXPECT_EQ(g.texels.size(), 5u * 4);  // 4 curves in 5 texels
    EXPECT_EQ(g.texels[16], 0.0f);       // the closing point repeats the start
    EXPECT_EQ(g.texels[18], 0.0f);
    EXPECT_EQ(g.horizontal_bands, 1u);
    EXPECT_EQ(g.vertical_bands, 1u);
    // Horizontal band: the two vertical edges (curves 1 and 3), right edge first (larger x).
    ASSERT_EQ(g.block[0], 2u);
    EXPECT_EQ(g.block[1], 4u);
    EXPECT_EQ(g.block[4], 1u);
    EXPECT_EQ(g.block[5], 3u);
    // Vertical band: the two horizontal edges (curves 0 and 2), top edge first (larger y).
    ASSERT_EQ(g.block[2], 2u);
    EXPECT_EQ(g.block[3], 6u);
    EXPECT_EQ(g.block[6], 2u);
    EXPECT_EQ(g.block[7], 0u);
    EXPECT_EQ(g.bounds, (std::array<float, 4>{0, 0, 1, 1}));
}

TEST(Glyphs, CubicsBecomeQuadratics) {
    GlyphBuilder straight(1000);
    straight.move_to(0, 0);
    straight.cubic_to(100, 100, 200, 200, 300, 300);  // on the chord
    auto c = straight.finish();
    EXPECT_EQ(cubic_pieces({0, 0}, {0.1f, 0.1f}, {0.2f, 0.2f}, {0.3f, 0.3f}), 1);
    // move, one quadratic (2 points), closing line (2 points)
    EXPECT_EQ(c[0].size(), 5u);
    EXPECT_NEAR(c[0][1].x, 0.15f, 1e-6f);  // the control point sits on the chord
    EXPECT_NEAR(c[0][1].y, 0.15f, 1e-6f);

    EXPECT_EQ(cubic_pieces({0, 0}, {50, 900}, {-40, -900}, {10, 0}), 16);  // capped
    GlyphBuilder curved(1);
    curved.move_to(0, 0);
    curved.cubic_to(50, 900, -40, -900, 10, 0);
    auto k = curved.finish();
    EXPECT_EQ(k[0].size(), 1u + 2 * 16 + 2);
    EXPECT_EQ(k[0][32], (Point{10, 0}));  // the last piece ends exactly at the end point
}

TEST(Glyphs, DegenerateInput) {
    GlyphBuilder b(100);
    b.move_to(5, 5);           // a stray move: one point
    b.move_to(10, 10);
    b.line_to(10, 10);         // zero length: dropped
    b.line_to(20, 10);         // two more points, then the closing line
    b.move_to(0, 0);
    b.line_to(100, 0);
    b.quad_to(100, 0, 100, 0); // degenerate quadratic: dropped
    b.line_to(100, 100);
    b.close();
    auto contours = b.finish();
    ASSERT_EQ(contours.size(), 3u);
    EXPECT_EQ(contours[0].size(), 1u);
    EXPECT_EQ(contours[2].size(), 7u);
    EncodedGlyph g = encode(contours);
    ASSERT_TRUE(g.has_outline);
    // The one-point contour is gone; the line out and back of the second adds 2 curves, the
    // triangle 3: texels = 3 + 4.
    EXPECT_EQ(g.texels.size(), 7u * 4);

    EXPECT_FALSE(encode({}).has_outline);
    EXPECT_FALSE(encode({{{0, 0}, {1, 0}}}).has_outline);  // too few points
    // No area: a line out and back along x only.
    EXPECT_FALSE(encode({{{0, 0}, {1, 0}, {1, 0}, {0, 0}, {0, 0}}}).has_outline);
}

TEST(Glyphs, ASecondGlyphAppendsAfterTheFirst) {
    std::vector<uint32_t> bands;
    std::vector<float> curves;
    GlyphEntry first = append(encode(square()), bands, curves);
    EXPECT_EQ(first.location, 0u);
    EXPECT_EQ(first.last_band, (std::array<uint32_t, 2>{0, 0}));
    EXPECT_EQ(first.band_transform, (std::array<float, 4>{1, 1, 0, 0}));

    GlyphBuilder b(100);
    b.move_to(50, 0);
    b.line_to(150, 0);
    b.line_to(100, 200);
    b.close();
    const size_t bands_before = bands.size();
    GlyphEntry second = append(encode(b.finish()), bands, curves);
    EXPECT_EQ(second.location, bands_before);
    EXPECT_EQ(curves.size(), (5u + 4u) * 4);
    // Headers stay relative to the glyph's own location; list entries point past the first glyph.
    const uint32_t count = bands[second.location];
    const uint32_t offset = bands[second.location + 1];
    ASSERT_GT(count, 0u);
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_GE(bands[second.location + offset + i], 5u);
        EXPECT_LT(bands[second.location + offset + i], 8u);
    }
    EXPECT_EQ(second.bounds, (std::array<float, 4>{0.5f, 0, 1.5f, 2}));
}

TEST(Glyphs, BandSplitRules) {
    // Twelve short, stacked curves: splitting reduces the busiest band; ties keep the smaller count.
    std::vector<CurveRecord> records;
    for (uint32_t i = 0; i < 12; ++i) {
        records.push_back({i * 1.0f, i * 1.0f + 0.5f, 0.0f, float(i % 3), i, false});
    }
    auto bands = split_bands(records, 0.0f, 11.5f);
    size_t worst = 0;
    for (const auto& b : bands) worst = std::max(worst, b.size());
    EXPECT_GT(bands.size(), 1u);
    EXPECT_LT(worst, 12u);
    EXPECT_LE(bands.size(), 16u);
    // Each band in decreasing ray maximum, stable among equals.
    for (const auto& b : bands) {
        for (size_t i = 1; i < b.size(); ++i) {
            const float prev = float(b[i - 1] % 3), cur = float(b[i] % 3);
            EXPECT_GE(prev, cur);
            if (prev == cur) EXPECT_LT(b[i - 1], b[i]);
        }
    }
    // Flat curves are never listed; no records gives one empty band.
    EXPECT_EQ(split_bands({{0, 1, 0, 1, 7, true}}, 0, 1), (std::vector<std::vector<uint32_t>>{{}}));
    EXPECT_EQ(split_bands({}, 0, 1), (std::vector<std::vector<uint32_t>>{{}}));
}

}  // namespace
}  // namespace ostrel::glyphs
