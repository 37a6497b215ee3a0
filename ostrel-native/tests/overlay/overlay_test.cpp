// The overlay on the real GPU library: batching and upload rules (with the byte counts `prepare`
// writes) and small render targets read back texel by texel.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "test_assets.h"
#include "description.h"
#include "glyph_reference.h"
#include "gpu_test_util.h"
#include "window_test_util.h"
#include "overlay/renderer.h"
#include "overlay/siphash.h"

namespace ostrel {
namespace {

class OverlayGpu : public testing::GpuSuite {
protected:
    static OverlayFrame frame_of(uint32_t width, uint32_t height, float scale = 1.0f, double time = 0.0) {
        return OverlayFrame{time, 0.0f, width / scale, height / scale, width, height, scale, false};
    }

    // One chrome frame of an 800x300 window at time t with the pointer and keys in `in`.
    static void chrome_frame(OverlayRenderer& overlay, Input& in, double t, bool reduced_motion = false) {
        overlay.begin_frame(OverlayFrame{t, 1.0f / 60, 800, 300, 800, 300, 1.0f, reduced_motion}, in);
        overlay.end_frame();
        in.end_frame();
    }

    // Draws the overlay's frame over a target cleared to `clear` and returns its texels (RGBA bytes); the
    // device must report no error.
    static std::vector<uint8_t> draw(OverlayRenderer& overlay, WGPUTextureFormat format, uint32_t width, uint32_t height,
                                     std::array<double, 4> clear = {0, 0, 0, 1}) {
        gpu::Texture target = testing::make_texture(
            *gpu_, width, height, format, wgpu_flags::TextureUsage_RenderAttachment | wgpu_flags::TextureUsage_CopySrc);
        gpu::TextureView view = gpu::default_view(target.get());
        overlay.prepare();
        gpu::CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(gpu_->device.get(), nullptr));
        {
            gpu::RenderPassEncoder pass =
                gpu::begin_color_pass(encoder.get(), {.label = "test overlay", .target = view.get(), .clear = clear});
            overlay.render(pass.get());
            wgpuRenderPassEncoderEnd(pass.get());
        }
        gpu::submit(gpu_->queue.get(), std::move(encoder));
        std::vector<uint8_t> texels = gpu::read_texture(gpu_->instance.get(), gpu_->device.get(), gpu_->queue.get(),
                                                        target.get(), width, height);
        testing::expect_no_gpu_errors(*gpu_);
        return texels;
    }

    static std::array<int, 4> texel(const std::vector<uint8_t>& t, uint32_t width, uint32_t x, uint32_t y) {
        const size_t i = (size_t{y} * width + x) * 4;
        return {t[i], t[i + 1], t[i + 2], t[i + 3]};
    }

    const Input idle_;  // no events, the pointer outside
};

const Color kRed{1.0f, 0.0f, 0.0f, 1.0f};

TEST_F(OverlayGpu, PrimitivesBatchByBlendAndTexture) {
    OverlayRenderer overlay(*gpu_, WGPUTextureFormat_RGBA8Unorm);
    struct Case {
        const char* name;
        void (*draw)(OverlayRenderer&);
        std::vector<std::pair<uint32_t, uint32_t>> batches;  // first, end
    };
    const Rect r{0, 0, 4, 4};
    const Case cases[] = {
        {"two rects", [](OverlayRenderer& o) { o.rect({0, 0, 4, 4}, kRed); o.rect({1, 1, 2, 2}, kRed); }, {{0, 2}}},
        {"a blend change between", [](OverlayRenderer& o) {
             o.rect({0, 0, 4, 4}, kRed);
             o.set_blend(Blend::Exclusion);
             o.rect({1, 1, 2, 2}, kRed);
         }, {{0, 1}, {1, 2}}},
        {"an image between", [](OverlayRenderer& o) {
             o.rect({0, 0, 4, 4}, kRed);
             o.image(0, {0, 0, 2, 2}, kRed);
             o.rect({1, 1, 2, 2}, kRed);
         }, {{0, 1}, {1, 2}, {2, 3}}},
        {"invisible ones dropped", [](OverlayRenderer& o) {
             o.rect({0, 0, 4, 4}, Color{1, 0, 0, 0});
             o.set_opacity(0.0f);
             o.rect({0, 0, 4, 4}, kRed);
             o.image(0, {0, 0, 2, 2}, kRed);
             o.set_opacity(1.0f);
             o.rect({0, 0, 0, 4}, kRed);
             o.rect({0, 0, 4, -1}, kRed);
             o.image(0, {0, 0, 0, 2}, kRed);
         }, {}},
    };
    (void)r;
    for (const Case& c : cases) {
        overlay.begin_frame(frame_of(8, 8), idle_);
        c.draw(overlay);
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (const Batch& b : overlay.list().batches()) got.emplace_back(b.first, b.end);
        EXPECT_EQ(got, c.batches) << c.name;
        EXPECT_EQ(overlay.list().instances().size(), c.batches.empty() ? 0u : c.batches.back().second) << c.name;
    }
}

TEST_F(OverlayGpu, RectanglesSnapUnlessBordered) {
    OverlayRenderer overlay(*gpu_, WGPUTextureFormat_RGBA8Unorm);
    overlay.begin_frame(frame_of(16, 16, 2.0f), idle_);
    overlay.rect({1.2f, 1.0f, 0.2f, 3.0f}, kRed);         // 2.4..2.8 device pixels: one pixel at 2
    overlay.rect({1.3f, 1.0f, 2.0f, 3.0f}, kRed, 0.5f);   // bordered: exact
    overlay.rect({-0.25f, 0.0f, 1.0f, 1.0f}, kRed);        // -0.5 rounds away from zero
    const auto& list = overlay.list().instances();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].rect, (std::array<float, 4>{2, 2, 1, 6}));
    EXPECT_EQ(list[0].shape[1], 0.0f);
    EXPECT_EQ(list[1].rect, (std::array<float, 4>{2.6f, 2, 4, 6}));
    EXPECT_EQ(list[1].shape[1], 1.0f);
    EXPECT_EQ(list[2].rect, (std::array<float, 4>{-1, 0, 3, 2}));
}

TEST_F(OverlayGpu, PrepareWritesOnlyWhatChanged) {
    OverlayRenderer overlay(*gpu_, WGPUTextureFormat_RGBA8Unorm);
    auto frame = [&](int count, float last_x) {
        overlay.begin_frame(frame_of(64, 64), idle_);
        for (int i = 0; i < count - 1; ++i) overlay.rect({float(i % 60), 0, 1, 1}, kRed);
        overlay.rect({last_x, 10, 1, 1}, kRed);
        overlay.prepare();
        return overlay.last_prepare();
    };
    PrepareReport first = frame(10, 5);
    EXPECT_TRUE(first.uniforms);
    EXPECT_EQ(first.instance_offset, 0u);
    EXPECT_EQ(first.instance_bytes, 10u * 96);

    PrepareReport same = frame(10, 5);
    EXPECT_FALSE(same.uniforms);
    EXPECT_EQ(same.instance_bytes, 0u);

    PrepareReport last_changed = frame(10, 6);
    EXPECT_EQ(last_changed.instance_offset, 9u * 96);
    EXPECT_EQ(last_changed.instance_bytes, 96u);

    // One more instance: the old last one now differs too, so from index 9 to the end.
    PrepareReport added = frame(11, 6);
    EXPECT_EQ(added.instance_offset, 9u * 96);
    EXPECT_EQ(added.instance_bytes, 2u * 96);
    EXPECT_EQ(overlay.instance_capacity(), 256u);

    PrepareReport grown = frame(300, 6);
    EXPECT_TRUE(grown.instance_buffer_replaced);
    EXPECT_EQ(overlay.instance_capacity(), 512u);
    EXPECT_EQ(grown.instance_offset, 0u);
    EXPECT_EQ(grown.instance_bytes, 300u * 96);

    overlay.begin_frame(frame_of(32, 64), idle_);  // a new target size rewrites the uniforms
    overlay.prepare();
    EXPECT_TRUE(overlay.last_prepare().uniforms);
}

TEST(InstanceRanges, DirtyRangeRules) {
    auto make = [](std::initializer_list<float> xs) {
        std::vector<Instance> v;
        for (float x : xs) {
            Instance i;
            i.rect = {x, 0, 1, 1};
            v.push_back(i);
        }
        return v;
    };
    struct Case {
        const char* name;
        std::vector<Instance> current, shadow;
        size_t first, last;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {"identical", make({1, 2, 3}), make({1, 2, 3}), 3, 3},
        {"middle", make({1, 9, 3}), make({1, 2, 3}), 1, 2},
        {"first and last", make({0, 2, 0}), make({1, 2, 3}), 0, 3},
        {"longer", make({1, 2, 3, 4}), make({1, 2, 3}), 3, 4},
        {"shorter", make({1, 2}), make({1, 2, 3}), 2, 2},
        {"empty shadow", make({1, 2}), {}, 0, 2},
        {"NaN is never equal", make({1, nan}), make({1, nan}), 1, 2},
    };
    for (const Case& c : cases) {
        InstanceRange r = dirty_range(c.current, c.shadow);
        EXPECT_EQ(r.first, c.first) << c.name;
        EXPECT_EQ(r.last, c.last) << c.name;
    }
    EXPECT_EQ(grown_capacity(0), 1u);
    EXPECT_EQ(grown_capacity(257), 512u);
    EXPECT_EQ(grown_capacity(512), 512u);
}

TEST_F(OverlayGpu, SnappedRectCoversExactlyOnePixel) {
    OverlayRenderer overlay(*gpu_, WGPUTextureFormat_RGBA8Unorm);
    overlay.begin_frame(frame_of(8, 4), idle_);
    overlay.rect({2.4f, 0.0f, 0.2f, 4.0f}, kRed);
    auto t = draw(overlay, WGPUTextureFormat_RGBA8Unorm, 8, 4);
    for (uint32_t x = 0; x < 8; ++x) {
        const auto p = texel(t, 8, x, 1);
        EXPECT_EQ(p[0], x == 2 ? 255 : 0) << "x " << x;
    }
}

TEST_F(OverlayGpu, BordersStrokeInside) {
    OverlayRenderer overlay(*gpu_, WGPUTextureFormat_RGBA8Unorm);
    // A border of half the side plus half a pixel leaves no hole; a one-pixel border does.
    overlay.begin_frame(frame_of(16, 8), idle_);
    overlay.rect({0, 0, 6, 6}, kRed, 3.5f);
    overlay.rect({8, 0, 6, 6}, kRed, 1.0f);
    auto t = draw(overlay, WGPUTextureFormat_RGBA8Unorm, 16, 8);
    for (uint32_t y = 0; y < 6; ++y) {
        for (uint32_t x = 0; x < 6; ++x) EXPECT_EQ(texel(t, 16, x, y)[0], 255) << x << "," << y;
    }
    EXPECT_EQ(texel(t, 16, 8, 0)[0], 255);
    EXPECT_EQ(texel(t, 16, 13, 5)[0], 255);
    EXPECT_EQ(texel(t, 16, 10, 2)[0], 0);
    EXPECT_EQ(texel(t, 16, 11, 3)[0], 0);
    EXPECT_EQ(texel(t, 16, 15, 3)[0], 0);
}

TEST_F(OverlayGpu, ColourIsLinearisedForSrgbTargets) {
    struct Case {
        WGPUTextureFormat format;
        float alpha;
        int expected;  // the stored byte over black
    };
    // sRGB target: the shader writes linear 0.214 (x alpha), which the target stores sRGB-encoded.
    // Linear target: 0.5 x alpha as it is.
    const Case cases[] = {
        {WGPUTextureFormat_RGBA8UnormSrgb, 1.0f, 128},
        {WGPUTextureFormat_RGBA8Unorm, 1.0f, 128},
        {WGPUTextureFormat_RGBA8UnormSrgb, 0.5f, 92},
        {WGPUTextureFormat_RGBA8Unorm, 0.5f, 64},
    };
    for (const Case& c : cases) {
        OverlayRenderer overlay(*gpu_, c.format);
        overlay.begin_frame(frame_of(4, 4), idle_);
        overlay.rect({0, 0, 4, 4}, Color{0.5f, 0.5f, 0.5f, c.alpha});
        auto t = draw(overlay, c.format, 4, 4);
        EXPECT_NEAR(texel(t, 4, 1, 1)[0], c.expected, 1) << c.format << " alpha " << c.alpha;
    }
}

TEST_F(OverlayGpu, ExclusionAndTheDifferenceFallback) {
    const std::array<double, 4> below{0.25, 0.5, 0.75, 1.0};
    auto run = [&](Blend blend, int frames) {
        OverlayRenderer overlay(*gpu_, WGPUTextureFormat_RGBA8Unorm);
        std::vector<uint8_t> t;
        for (int i = 0; i < frames; ++i) {
            overlay.begin_frame(frame_of(4, 4), idle_);
            overlay.set_blend(blend);
            overlay.rect({0, 0, 4, 4}, Color{1.0f, 0.0f, 0.5f, 1.0f});
            t = draw(overlay, WGPUTextureFormat_RGBA8Unorm, 4, 4, below);
        }
        return texel(t, 4, 2, 2);
    };
    // src + dst - 2 src dst per channel.
    const auto exclusion = run(Blend::Exclusion, 1);
    EXPECT_NEAR(exclusion[0], 0.75 * 255, 1);
    EXPECT_NEAR(exclusion[1], 0.5 * 255, 1);
    EXPECT_NEAR(exclusion[2], 0.5 * 255, 1);

    ::testing::internal::CaptureStderr();
    const auto difference = run(Blend::Difference, 3);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(difference, exclusion);
    const std::string line =
        "[ostrel-native] Blend::Difference needs overlay.set_backdrop(…): drawing Blend::Exclusion until it has one\n";
    EXPECT_EQ(err, line);  // once, however many frames
}

TEST_F(OverlayGpu, DifferenceReadsTheBackdrop) {
    // The backdrop is a separate texture here, so the result shows it was read: |backdrop - colour|.
    gpu::Texture backdrop = gpu::create_texture(gpu_->device.get(), {.label = "test backdrop", .width = 4, .height = 4});
    std::vector<uint8_t> grey(4 * 4 * 4, 64);
    WGPUTexelCopyTextureInfo dst{};
    dst.texture = backdrop.get();
    dst.aspect = WGPUTextureAspect_All;
    WGPUTexelCopyBufferLayout layout{0, 16, 4};
    WGPUExtent3D extent{4, 4, 1};
    wgpuQueueWriteTexture(gpu_->queue.get(), &dst, grey.data(), grey.size(), &layout, &extent);
    gpu::TextureView view = gpu::default_view(backdrop.get());

    OverlayRenderer overlay(*gpu_, WGPUTextureFormat_RGBA8Unorm);
    overlay.set_backdrop(view.get());
    overlay.begin_frame(frame_of(4, 4), idle_);
    overlay.set_blend(Blend::Difference);
    overlay.rect({0, 0, 4, 4}, Color{1.0f, 0.0f, 0.25f, 1.0f});
    auto t = draw(overlay, WGPUTextureFormat_RGBA8Unorm, 4, 4);
    const auto p = texel(t, 4, 1, 1);
    EXPECT_NEAR(p[0], 255 - 64, 1);
    EXPECT_NEAR(p[1], 64, 1);
    EXPECT_NEAR(p[2], 0, 1);
}

TEST_F(OverlayGpu, ImagesDrawTintedAndRasteriseOncePerSize) {
    // The left half of the document is opaque, the right half empty.
    const std::string svg =
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="4"><rect width="4" height="4" fill="#fff"/></svg>)";
    OverlayRenderer overlay(*gpu_, WGPUTextureFormat_RGBA8Unorm);
    const uint32_t id = overlay.add_image({reinterpret_cast<const uint8_t*>(svg.data()), svg.size()});
    EXPECT_EQ(overlay.image_size(id), (std::pair<float, float>{8.0f, 4.0f}));

    // Before its first raster an image draws the blank texture: the plain tint.
    overlay.begin_frame(frame_of(8, 4), idle_);
    overlay.image(id, {0, 0, 8, 4}, Color{0.0f, 1.0f, 0.0f, 1.0f});
    auto blank = draw(overlay, WGPUTextureFormat_RGBA8Unorm, 8, 4);
    EXPECT_EQ(texel(blank, 8, 6, 2)[1], 255);

    for (int i = 0; i < 3; ++i) overlay.rasterise(id, 8, 4);
    EXPECT_EQ(overlay.rasterisations(id), 1u);
    overlay.begin_frame(frame_of(8, 4), idle_);
    overlay.image(id, {0, 0, 8, 4}, Color{0.0f, 1.0f, 0.0f, 1.0f});
    auto t = draw(overlay, WGPUTextureFormat_RGBA8Unorm, 8, 4);
    EXPECT_EQ(texel(t, 8, 1, 2), (std::array<int, 4>{0, 255, 0, 255}));
    EXPECT_EQ(texel(t, 8, 6, 2)[1], 0);
    overlay.rasterise(id, 16, 8);
    EXPECT_EQ(overlay.rasterisations(id), 2u);
}

using testing::test_chrome;

TEST_F(OverlayGpu, HoverTransitionsFollowThePointerAndReducedMotion) {
    for (bool reduced : {false, true}) {
        OverlayRenderer overlay(*gpu_, WGPUTextureFormat_RGBA8Unorm);
        overlay.set_chrome(test_chrome());
        Input in;
        auto frame = [&](double t) { chrome_frame(overlay, in, t, reduced); };
        frame(0.0);
        const Region link = overlay.interaction().regions().at(1);
        in.cursor_moved(0.0, link.x + 2, link.y + 2);
        frame(1.0);
        EXPECT_EQ(overlay.hovered(), link.id);
        const WidgetState& w = overlay.widget(link.id);
        EXPECT_TRUE(w.hovered_or_focused);
        EXPECT_EQ(w.hover.duration, reduced ? 0.01f : 0.6f);
        EXPECT_EQ(w.hover.value(1.0 + (reduced ? 0.01 : 0.6)), 1.0f);
        EXPECT_LT(w.hover.value(1.005), 1.0f);
        // The underline grows from the link's left edge.
        frame(1.3);
        const Instance& underline = overlay.list().instances().back();
        EXPECT_EQ(underline.data[0], KIND_RECT);
        EXPECT_NEAR(underline.rect[0], std::round(link.x), 1.0f);
    }
}

TEST_F(OverlayGpu, AFocusedLinksUnderlineGrowsFromTheLeft) {
    OverlayRenderer overlay(*gpu_, WGPUTextureFormat_RGBA8Unorm);
    overlay.set_chrome(test_chrome());
    Input in;
    auto frame = [&](double t) { chrome_frame(overlay, in, t); };
    frame(0.0);
    const Region link = overlay.interaction().regions().at(1);
    in.key(Key::named("Tab"), true, false);
    in.key(Key::named("Tab"), true, false);
    frame(1.0);  // the logo, then the link; the pointer is outside the window
    ASSERT_EQ(overlay.focused(), link.id);
    EXPECT_FALSE(overlay.hovered());
    frame(1.3);  // part way
    // The last two rects: the underline, then the focus ring.
    const auto& list = overlay.list().instances();
    const Instance& underline = list[list.size() - 2];
    EXPECT_EQ(underline.data[0], KIND_RECT);
    EXPECT_EQ(underline.shape[1], 0.0f);
    EXPECT_LT(underline.rect[2], std::round(link.width));
    EXPECT_NEAR(underline.rect[0], std::round(link.x), 1.0f);
    EXPECT_GT(list.back().shape[1], 0.0f);  // the ring is a border
}

// Text drawn by the chrome shader from glyph bands against FreeType's own antialiased rasterisation of
// the same outlines at the same places: white on black into a linear target, so the red channel is the
// coverage.
TEST_F(OverlayGpu, GlyphsMatchFreeTypesRasterisation) {
    auto reference = testing::GlyphReference::inter();
    ASSERT_TRUE(reference) << reference.error();
    OverlayRenderer overlay(*gpu_, WGPUTextureFormat_RGBA8Unorm);
    const uint32_t font = overlay.add_font(testing::asset("fonts/Inter.ttf"), 400.0f);
    for (float size : {11.0f, 14.0f, 24.0f, 48.0f}) {
        const TextId id = overlay.text({Span{{}, std::nullopt, "Rag@8", std::nullopt}}, TextStyle{font, 0.0f, size * 1.5f, size, false});
        const auto [w, h] = overlay.text_size(id);
        // The image is the text's box plus a pixel or two; a fractional position, so that the
        // horizontal placement is not on a pixel boundary.
        const float x = 1.3f, y = 1.0f;
        const uint32_t width = static_cast<uint32_t>(std::ceil(w)) + 3, height = static_cast<uint32_t>(std::ceil(h)) + 2;
        overlay.begin_frame(frame_of(width, height), idle_);
        overlay.draw_text(id, Color{1, 1, 1, 1}, x, y);
        auto t = draw(overlay, WGPUTextureFormat_RGBA8Unorm, width, height);
        ASSERT_FALSE(t.empty());

        testing::CoverageImage gpu(width, height), expected(width, height);
        for (uint32_t py = 0; py < height; ++py) {
            for (uint32_t px = 0; px < width; ++px) gpu.at(px, py) = texel(t, width, px, py)[0] / 255.0f;
        }
        // FreeType flattens curves to within 1/16 pixel, an error of its own; the yardstick hands it the
        // curves cut finer, so its exact-area coverage remains. Both are reported.
        testing::CoverageImage coarse(width, height);
        reference->draw_layout(coarse, overlay.layout(id), x, y, 1.0f);
        reference->draw_layout(expected, overlay.layout(id), x, y, 1.0f, testing::Curves::Fine);
        const testing::CoverageDifference d = testing::compare_coverage(gpu, expected);
        const testing::CoverageDifference c = testing::compare_coverage(gpu, coarse);
        const double ink = (gpu.total() - expected.total()) / expected.total();
        std::printf("[glyphs] %g px, text box %ux%u: mean %.2f / 255 (%.2f over the %zu pixels either touches), max %.3f, "
                    "total coverage %+.2f%%; against FreeType's default flattening: mean %.2f / 255 (%.2f), max %.3f\n",
                    size, width, height, d.mean * 255, d.mean_touched * 255, d.touched, d.max, ink * 100, c.mean * 255,
                    c.mean_touched * 255, c.max);
        EXPECT_GT(expected.total(), 10.0) << size;  // there is text to compare
        EXPECT_LE(d.mean, 3.0 / 255) << size;
        // Coverage from one horizontal and one vertical ray per pixel is not an area integral: thin
        // stems and corners differ pixel by pixel, but the ink stays where it is and as much as it is.
        EXPECT_LE(d.mean_touched, 16.0 / 255) << size;
        EXPECT_LT(d.max, 0.3) << size;
        EXPECT_LT(std::abs(ink), 0.02) << size;
    }
}

}  // namespace
}  // namespace ostrel
