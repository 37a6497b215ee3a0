#include "compare.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

Image gray(uint32_t w, uint32_t h, std::vector<uint8_t> values) {
    Image img;
    img.width = w;
    img.height = h;
    for (uint8_t v : values) img.rgba.insert(img.rgba.end(), {v, v, v, 255});
    return img;
}

// Downsizing 4 -> 2 columns: ratio 2, scale 2. Output 0 has centre 1, taps 0..3 (clamped), weights from
// k((i - 0.5) / 2): 0.75, 0.75, 0.25, 0 -> normalised 3/7, 3/7, 1/7. Output 1 has centre 3, taps 1..3:
// k((i - 2.5) / 2) = 0.25, 0.75, 0.75 -> 1/7, 3/7, 3/7.
TEST(Compare, TriangleResizeByHand) {
    Image src = gray(4, 1, {0, 70, 140, 210});
    Image out = resize_triangle(src, 2, 1);
    ASSERT_EQ(out.width, 2u);
    ASSERT_EQ(out.height, 1u);
    EXPECT_EQ(out.rgba[0], 50);   // (3*0 + 3*70 + 1*140) / 7
    EXPECT_EQ(out.rgba[4], 160);  // (1*70 + 3*140 + 3*210) / 7 = 1120/7 = 160
    EXPECT_EQ(out.rgba[3], 255);

    // Upsizing 2 -> 3: ratio 2/3, scale 1. Output 0 (centre 1/3) reaches source 1 only at distance 7/6,
    // beyond the filter: pure source 0. Output 1 (centre 1) weighs both by 1/2. Output 2 is pure source 1.
    Image up = resize_triangle(gray(2, 1, {0, 100}), 3, 1);
    EXPECT_EQ(up.rgba[0], 0);
    EXPECT_EQ(up.rgba[4], 50);
    EXPECT_EQ(up.rgba[8], 100);
}

TEST(Compare, DifferencesAndTolerance) {
    Image a = gray(4, 1, {0, 0, 0, 0});
    Image b = gray(4, 1, {0, 2, 3, 40});
    Comparison c = compare_images(a, b, 2.0);
    EXPECT_EQ(c.max_difference, 40u);
    EXPECT_NEAR(c.mean, (0 + 6 + 9 + 120) / 12.0, 1e-12);
    EXPECT_DOUBLE_EQ(c.percent, 50.0);  // 2 equals the tolerance and does not count; 3 and 40 do
    EXPECT_EQ(c.difference.rgba[4], 16);
    EXPECT_EQ(c.difference.rgba[8], 24);
    EXPECT_EQ(c.difference.rgba[12], 255);
    EXPECT_EQ(c.difference.rgba[15], 255);

    // A fractional tolerance: 3 > 2.5 counts, 2 does not.
    EXPECT_DOUBLE_EQ(compare_images(a, b, 2.5).percent, 50.0);
    EXPECT_DOUBLE_EQ(compare_images(a, b, 3.0).percent, 25.0);

    // Alpha is ignored.
    Image c1 = gray(1, 1, {9});
    Image c2 = c1;
    c2.rgba[3] = 0;
    EXPECT_EQ(compare_images(c1, c2, 0).max_difference, 0u);
}

TEST(Compare, DifferencePath) {
    EXPECT_EQ(difference_path("out/page.png"), "out/page.diff.png");
    EXPECT_EQ(difference_path("page"), "page.diff.png");
    EXPECT_EQ(difference_path("dir.v2/page"), "dir.v2/page.diff.png");
}

}  // namespace
}  // namespace ostrel
