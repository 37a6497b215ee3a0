#include "frame.h"

#include <gtest/gtest.h>

#include "app.h"

namespace ostrel {
namespace {

// Beyond the largest texture the pixel ratio drops until the longer side fits, keeping the shape.
TEST(RenderSize, FitsTheLargestTexture) {
    SurfaceSize fits = surface_size(1440, 900, 2, 2);
    EXPECT_EQ(fit_render_size(fits, 2880), fits);
    SurfaceSize wide = fit_render_size(surface_size(10000, 2500, 2, 2), 8192);
    EXPECT_EQ(wide.width, 8192u);
    EXPECT_EQ(wide.height, 2048u);
    EXPECT_FLOAT_EQ(wide.pixel_ratio, 2.0f * 8192 / 20000);
    EXPECT_FLOAT_EQ(wide.logical_width, 10000.0f);
    SurfaceSize tall = fit_render_size(surface_size(3, 70000, 1, 2), 16384);
    EXPECT_EQ(tall.height, 16384u);
    EXPECT_EQ(tall.width, 1u);  // never below one pixel
}

}  // namespace
}  // namespace ostrel
