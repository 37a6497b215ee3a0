// The chrome frame drawn through an overlay on the real GPU library: where the logo and the links go
// in the narrow and the wide layout, when the logo is rasterised again, and the fade-in.
#include "overlay/chrome_frame.h"

#include <gtest/gtest.h>

#include <string>

#include "gpu_test_util.h"
#include "overlay/renderer.h"
#include "overlay/siphash.h"
#include "window_test_util.h"

namespace ostrel {
namespace {

using testing::test_chrome;

class ChromeFrameGpu : public testing::GpuSuite {
protected:
    const Input idle_;  // no events, the pointer outside
};

TEST_F(ChromeFrameGpu, ChromeFrameLayoutNarrowAndWide) {
    struct Case {
        float width;
        float margin;
        float link_size;
    };
    for (const Case c : {Case{640, 16, 13}, Case{641, 24, 14}}) {
        OverlayRenderer overlay(*gpu_, WGPUTextureFormat_RGBA8Unorm);
        overlay.set_chrome(test_chrome());
        const uint32_t pixels = static_cast<uint32_t>(c.width);
        overlay.begin_frame(OverlayFrame{0.0, 0.0f, c.width, 400.0f, pixels, 400, 1.0f, false}, idle_);
        overlay.end_frame();
        const auto& regions = overlay.interaction().regions();
        ASSERT_EQ(regions.size(), 2u) << c.width;  // the logo, then the link
        EXPECT_EQ(regions[0].id, url_link_id("https://example.org/"));
        EXPECT_EQ(regions[0].x, c.margin);
        EXPECT_EQ(regions[0].y, c.margin);
        EXPECT_EQ(regions[0].width, 114.0f);
        EXPECT_EQ(regions[0].height, 22.0f);
        EXPECT_EQ(regions[1].id, url_link_id("mailto:hello@example.org"));
        // The link's glyphs end at the right margin (its last advance included).
        EXPECT_NEAR(regions[1].x + regions[1].width, c.width - c.margin, 0.01f) << c.width;
        const Layout& laid = overlay.layout(overlay.text(
            {Span{std::string("mailto:hello@example.org"), std::nullopt, "hello@example.org", std::nullopt}},
            TextStyle{0, -0.2f, 22.0f, c.link_size, false}));
        EXPECT_EQ(laid.size, c.link_size);
        EXPECT_NEAR(regions[1].width, laid.regions.at(0).width, 1e-4) << c.width;
    }
}

TEST_F(ChromeFrameGpu, LogoRasterisedOnlyWhenItsPixelSizeChanges) {
    OverlayRenderer overlay(*gpu_, WGPUTextureFormat_RGBA8Unorm);
    overlay.set_chrome(test_chrome());
    const uint32_t logo = *overlay.logo_image();
    auto frame = [&](float width, float scale) {
        const auto w = static_cast<uint32_t>(width * scale);
        overlay.begin_frame(OverlayFrame{0.0, 0.0f, width, 300.0f, w, static_cast<uint32_t>(300 * scale), scale, false},
                            idle_);
        overlay.end_frame();
    };
    for (int i = 0; i < 5; ++i) frame(800, 1.0f);
    EXPECT_EQ(overlay.rasterisations(logo), 1u);
    for (int i = 0; i < 5; ++i) frame(900 + 10 * i, 1.0f);  // a resize moves nothing of the logo's size
    EXPECT_EQ(overlay.rasterisations(logo), 1u);
    frame(900, 2.0f);
    frame(900, 2.0f);
    EXPECT_EQ(overlay.rasterisations(logo), 2u);
    frame(500, 2.0f);  // narrow: another margin, the same size
    EXPECT_EQ(overlay.rasterisations(logo), 2u);
}

TEST_F(ChromeFrameGpu, ChromeFadesInFromTheReveal) {
    OverlayRenderer overlay(*gpu_, WGPUTextureFormat_RGBA8Unorm);
    overlay.set_chrome(test_chrome());
    EXPECT_EQ(overlay.chrome_fade(100.0), 0.01f);  // waiting, however late
    overlay.start_chrome_fade(10.0, false);
    EXPECT_EQ(overlay.chrome_fade(10.8), 0.01f);    // the delay
    EXPECT_GT(overlay.chrome_fade(11.4), 0.5f);
    EXPECT_EQ(overlay.chrome_fade(12.0), 1.0f);
    overlay.start_chrome_fade(50.0, false);  // once only
    EXPECT_EQ(overlay.chrome_fade(50.5), 1.0f);
    // The chrome drawn at that opacity: the link's glyphs carry it.
    overlay.begin_frame(OverlayFrame{10.9, 0.0f, 800, 300, 800, 300, 1.0f, false}, idle_);
    overlay.end_frame();
    const float faded = overlay.chrome_fade(10.9);
    EXPECT_GT(faded, 0.01f);
    EXPECT_LT(faded, 0.5f);
    const Instance& last = overlay.list().instances().back();
    EXPECT_NEAR(last.color[3], 0.86f * faded, 1e-6);

    // Reduced motion takes the chrome's own duration for the fade.
    Chrome slow = test_chrome();
    slow.reduced_motion_fade_duration = 4.0f;
    OverlayRenderer reduced(*gpu_, WGPUTextureFormat_RGBA8Unorm);
    reduced.set_chrome(slow);
    reduced.start_chrome_fade(0.0, true);
    EXPECT_LT(reduced.chrome_fade(0.8 + 2.0), 0.9f);
    EXPECT_EQ(reduced.chrome_fade(0.8 + 4.0), 1.0f);
}

}  // namespace
}  // namespace ostrel
