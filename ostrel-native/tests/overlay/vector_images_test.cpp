// SVG images: parsing and its refusals, the centred raster with straight alpha, the linear-light mip
// chain checked against values worked out by hand, and the texture's levels read back from the GPU.
#include "overlay/vector_images.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "test_assets.h"
#include "context.h"
#include "frame.h"
#include "runs/offscreen_run.h"
#include "gpu/gpu_setup.h"

namespace ostrel {
namespace {

// The span borrows the characters without copying them, so the string must outlive every use of
// it. The length comes from the view, so zero bytes inside the data count like others and no
// terminator is included.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A helper that returns a value can't use gtest's fatal ASSERT macros, which need a void function.
// A failed parse is therefore recorded, with the reason and the source text, and control still
// goes on to value(). Use it only for documents that are meant to parse.
SvgDocument parse_ok(std::string_view svg) {
    auto doc = SvgDocument::parse(bytes_of(svg));
    EXPECT_TRUE(doc) << doc.error() << "\n" << svg;
    return std::move(doc).value();
}

// Rows are packed without padding, four bytes a pixel: (2, 1) in a level 4 wide starts at byte (1
// * 4 + 2) * 4 = 24. Widening y first keeps the product out of 32-bit arithmetic. Nothing is
// bounds-checked, and the pointer refers into the level's own buffer, so callers check the size
// beforehand.
const uint8_t* pixel(const ImageLevel& level, uint32_t x, uint32_t y) {
    return &level.rgba[(size_t{y} * level.width + x) * 4];
}

// Compares all four channels exactly, as ints in one array, so a failure shows the whole pixel.
// The extra parentheses around the array keep the macro from splitting its arguments at the
// commas.
void expect_pixel(const ImageLevel& level, uint32_t x, uint32_t y, std::array<int, 4> expected, const char* what) {
    const uint8_t* p = pixel(level, x, y);
    EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), expected) << what << " at " << x << "," << y;
}

TEST(SvgParse, RefusalsAllGiveTheParseMessage) {
    // A valid 4x4 document, gzip-compressed: compressed SVG is refused before the parser sees it.
    const uint8_t gzipped[] = {
        0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xB3, 0x29, 0x2E, 0x4B, 0x57, 0xA8, 0xC8, 0xCD,
        0xC9, 0x2B, 0xB6, 0x55, 0xCA, 0x28, 0x29, 0x29, 0xB0, 0xD2, 0xD7, 0x2F, 0x2F, 0x2F, 0xD7, 0x2B, 0x37, 0xD6,
        0xCB, 0x2F, 0x4A, 0xD7, 0x37, 0x32, 0x30, 0x30, 0xD0, 0x07, 0xAA, 0x50, 0x52, 0x28, 0xCF, 0x4C, 0x29, 0xC9,
        0xB0, 0x55, 0x32, 0x51, 0x52, 0xC8, 0x48, 0xCD, 0x4C, 0xCF, 0x28, 0x01, 0x31, 0xED, 0x6C, 0x8A, 0x52, 0x93,
        0x4B, 0xB0, 0x4A, 0xE9, 0xDB, 0xD9, 0x80, 0xF4, 0xD9, 0x01, 0x00, 0x13, 0xEA, 0x31, 0x6A, 0x5F, 0x00, 0x00,
        0x00};
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The gzip bytes contain zeros, so that string is built with an explicit length; built from a
    // plain character pointer it would end at the first zero. In the UTF-8 case, 0xE9 opens a
    // three-byte sequence but a space follows it, so the text is invalid even though the byte sits
    // inside a comment.
    const Case cases[] = {
        {"gzip", std::string(reinterpret_cast<const char*>(gzipped), sizeof gzipped)},
        {"garbage", "this is not a picture"},
        {"empty", ""},
        {"not svg", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body/></html>"},
        {"not utf-8", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"><!-- caf\xE9 --></svg>"},
        {"truncated", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"><rect width=\"4\""},
        {"no size and no view box", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"4\" height=\"4\"/></svg>"},
    };
    // ASSERT ends the test at the first input that is accepted, because error() is only meaningful
    // on a refusal.
    for (const auto& c : cases) {
        auto doc = SvgDocument::parse(bytes_of(c.bytes));
        ASSERT_FALSE(doc) << c.name;
        EXPECT_EQ(doc.error(), "the SVG doesn't parse") << c.name;
    }
    // The same document uncompressed parses, so the gzip case fails on its compression alone.
    auto plain = SvgDocument::parse(bytes_of(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"><rect width=\"4\" height=\"4\"/></svg>"));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->width(), 4.0);
}

TEST(SvgRaster, StraightColoursInRgbaOrder) {
    // Half-transparent orange: the raster comes back un-premultiplied, red first.
    SvgDocument doc = parse_ok(
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4">
             <rect width="4" height="4" fill="#ff8000" fill-opacity="0.5"/></svg>)");
    auto raster = doc.rasterise(4, 4);
    ASSERT_TRUE(raster) << raster.error();
    // 4 * 4 pixels * 4 bytes. Checked before the pointer below reads into the buffer.
    ASSERT_EQ(raster->rgba.size(), 64u);
    const uint8_t* p = pixel(*raster, 2, 1);
    // The tolerances cover 8-bit rounding. Alpha is 0.5 * 255 = 127.5, which may land on either
    // side, and a green of 128 premultiplied by alpha 128 becomes 64, which divides back to 127.5.
    // Blue is zero at any alpha, so it must match exactly.
    EXPECT_NEAR(p[0], 255, 1);
    EXPECT_NEAR(p[1], 128, 2);
    EXPECT_EQ(p[2], 0);
    EXPECT_NEAR(p[3], 128, 1);
}

TEST(SvgRaster, DocumentIsFittedAndCentred) {
    struct Case {
        const char* name;
        const char* svg;
        uint32_t width, height;
        // The opaque span along the axis with room to spare; the rest of that axis is transparent.
        bool bands_above_and_below;
        // Half-open range in pixels: first is the first opaque row or column, end is one past the
        // last.
        uint32_t first, end;
    };
    // The scale is the smaller of the two side ratios, and the leftover is split evenly. 20x10 in
    // 8x8: scale 0.4, drawn 8x4, (8 - 4) / 2 = 2, so rows 2 to 5. 5x10 in 12x8: scale 0.8, drawn
    // 4x8, (12 - 4) / 2 = 4, so columns 4 to 7. 40x10 in 8x6: scale 0.2, drawn 8x2, so rows 2 and
    // 3.
    const Case cases[] = {
        {"twice as wide as its box",
         R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="10"><rect width="20" height="10" fill="#fff"/></svg>)",
         8, 8, true, 2, 6},
        {"twice as tall as its box",
         R"(<svg xmlns="http://www.w3.org/2000/svg" width="5" height="10"><rect width="5" height="10" fill="#fff"/></svg>)",
         12, 8, false, 4, 8},
        {"sized by its view box only",
         R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 40 10"><rect width="40" height="10" fill="#fff"/></svg>)",
         8, 6, true, 2, 4},
    };
    for (const auto& c : cases) {
        SvgDocument doc = parse_ok(c.svg);
        auto raster = doc.rasterise(c.width, c.height);
        ASSERT_TRUE(raster) << c.name << ": " << raster.error();
        ASSERT_EQ(raster->width, c.width);
        ASSERT_EQ(raster->height, c.height);
        for (uint32_t y = 0; y < c.height; ++y) {
            for (uint32_t x = 0; x < c.width; ++x) {
                const uint32_t along = c.bands_above_and_below ? y : x;
                const bool inside = along >= c.first && along < c.end;
                // Exact 0 or 255 is only possible because every case puts the rectangle's edges on
                // whole pixels. A new case whose edge falls inside a pixel would get partial alpha
                // there and fail.
                EXPECT_EQ(pixel(*raster, x, y)[3], inside ? 255 : 0) << c.name << " at " << x << "," << y;
            }
        }
    }
}

TEST(SvgRaster, ImpossibleSizesHaveNoArea) {
    SvgDocument doc = parse_ok(R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>)");
    // The two 40000-pixel strips would need only 160000 bytes each, so their refusal does not come
    // from sheer memory size. The last pair has a pixel count that does not fit in 32 bits and
    // would wrap if multiplied there.
    const std::pair<uint32_t, uint32_t> sizes[] = {{40000, 1}, {1, 40000}, {0, 4}, {4, 0}, {0xFFFFFFFFu, 2}};
    for (auto [w, h] : sizes) {
        auto raster = doc.rasterise(w, h);
        ASSERT_FALSE(raster) << w << "x" << h;
        EXPECT_EQ(raster.error(), "the SVG doesn't rasterise: the SVG has no area") << w << "x" << h;
        // The mip path has to pass the raster's failure on instead of building a chain from
        // nothing.
        auto levels = svg_levels(doc, w, h);
        EXPECT_FALSE(levels);
    }
}

TEST(SvgRaster, EmbeddedLogoHasArea) {
    auto parsed = SvgDocument::parse(testing::asset("images/marvoy.svg"));
    ASSERT_TRUE(parsed) << parsed.error();
    const SvgDocument& doc = *parsed;
    EXPECT_EQ(doc.width(), 114.0);
    EXPECT_EQ(doc.height(), 22.0);
    auto raster = doc.rasterise(114, 22);
    ASSERT_TRUE(raster) << raster.error();
    size_t opaque = 0, touched = 0;
    // Starting at 3 in steps of 4 visits just the alpha bytes; each comparison adds 0 or 1 to its
    // count.
    for (size_t i = 3; i < raster->rgba.size(); i += 4) {
        opaque += raster->rgba[i] == 255;
        touched += raster->rgba[i] > 0;
    }
    // White strokes over about a fifth of the box, with solid cores.
    EXPECT_GT(touched, 114u * 22 / 10);
    // The box has 114 * 22 = 2508 pixels, so the bounds are more than 250 touched, more than 125
    // fully opaque and fewer than 2257 touched. The upper bound catches a raster that fills the
    // whole box.
    EXPECT_GT(opaque, 114u * 22 / 20);
    EXPECT_LT(touched, 114u * 22 * 9 / 10);
}

TEST(MipChain, OnePixelIsOneLevel) {
    SvgDocument doc = parse_ok(
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4" fill="#00ff00"/></svg>)");
    // The document is 4x4, but the chain starts from the requested size, and 1x1 is already its
    // end.
    auto levels = svg_levels(doc, 1, 1);
    ASSERT_TRUE(levels) << levels.error();
    ASSERT_EQ(levels->size(), 1u);
    expect_pixel((*levels)[0], 0, 0, {0, 255, 0, 255}, "1x1");
}

TEST(MipChain, FiveByThreeAgainstHandComputedValues) {
    // Level 1 pixel (0,0) averages red, blue, green at alpha 200 and white at alpha 100 in linear light,
    // weighted by alpha: red = (1*255 + 0 + 0 + 1*100) / 755 = 0.4702 -> sRGB 0.6931 -> 176.7 -> 177;
    // alpha = (255 + 255 + 200 + 100 + 2) / 4 = 203. The fifth column and the third row have no partner
    // at this level, so their values must not show up anywhere.
    ImageLevel l0{5, 3, {}};
    const std::array<uint8_t, 4> pixels[15] = {
        {255, 0, 0, 255}, {0, 0, 255, 255},     {200, 100, 50, 128}, {10, 20, 30, 0}, {1, 2, 3, 4},
        {0, 255, 0, 200}, {255, 255, 255, 100}, {200, 100, 50, 128}, {0, 0, 0, 64},   {9, 9, 9, 9},
        {7, 7, 7, 7},     {7, 7, 7, 7},         {7, 7, 7, 7},        {7, 7, 7, 7},    {7, 7, 7, 7},
    };
    for (const auto& p : pixels) l0.rgba.insert(l0.rgba.end(), p.begin(), p.end());

    std::vector<ImageLevel> levels = mip_chain(l0);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0].rgba, l0.rgba);
    // Sides halve rounding down and stop at 1: 5x3 gives 2x1, and then 2x1 gives 1x1, because half
    // of a side of 1 would be 0.
    EXPECT_EQ(std::make_pair(levels[1].width, levels[1].height), std::make_pair(2u, 1u));
    EXPECT_EQ(std::make_pair(levels[2].width, levels[2].height), std::make_pair(1u, 1u));
    // Green comes from the green pixel's 200 and the white one's 100 out of a summed alpha of 255
    // + 255 + 200 + 100 = 810: 300 / 810 = 0.3704 linear -> sRGB 0.6424 -> 163.8 -> 164. Blue
    // equals red because the red and blue pixels have the same alpha.
    expect_pixel(levels[1], 0, 0, {177, 164, 177, 203}, "level 1");
    // The transparent pixel's colour has no weight: only the two 128s and the black at 64 count.
    expect_pixel(levels[1], 1, 0, {181, 90, 44, 80}, "level 1");
    // From 2x1 the missing row is the clamped top row again, so each pixel counts twice:
    // alpha = (2 * 203 + 2 * 80 + 2) / 4 = 142.
    expect_pixel(levels[2], 0, 0, {178, 148, 154, 142}, "level 2");

    // Works in place on every level, so the checks on straight colours have to come before it.
    premultiply(levels);
    // (178 * 142 + 127) / 255 = 99, (148 * 142 + 127) / 255 = 82, (154 * 142 + 127) / 255 = 86.
    expect_pixel(levels[2], 0, 0, {99, 82, 86, 142}, "premultiplied level 2");
    expect_pixel(levels[0], 3, 0, {0, 0, 0, 0}, "premultiplied transparent");
    // Low alpha rounds small colours away: the largest channel gives (3 * 4 + 127) / 255 = 0,
    // while alpha itself is left alone.
    expect_pixel(levels[0], 4, 0, {0, 0, 0, 4}, "premultiplied");
}

// With every alpha at zero the weights sum to zero and a weighted average would divide by it, so
// the block's four colours count equally instead.
TEST(MipChain, TransparentBlockAveragesColoursUnweighted) {
    ImageLevel l0{2, 2, {255, 0, 0, 0, /**/ 0, 0, 0, 0, /**/ 0, 0, 0, 0, /**/ 0, 255, 0, 0}};
    std::vector<ImageLevel> levels = mip_chain(l0);
    ASSERT_EQ(levels.size(), 2u);
    // Linear 0.25 in red and green -> sRGB 0.5371 -> 137; alpha (0 + 2) / 4 = 0.
    expect_pixel(levels[1], 0, 0, {137, 137, 0, 0}, "transparent block");
}

TEST(MipChain, SizesDownToOnePixel) {
    const std::array<uint32_t, 2> sizes[] = {{5, 3}, {114, 22}, {1, 7}, {16, 16}};
    for (auto [w, h] : sizes) {
        // Alpha is 200 as well, so the averaging, the trip through linear light and the rounding
        // all have to return the same byte: (4 * 200 + 2) / 4 = 200.
        ImageLevel l0{w, h, std::vector<uint8_t>(size_t{w} * h * 4, 200)};
        std::vector<ImageLevel> levels = mip_chain(l0);
        // The expected size is tracked separately from the chain. For 1x7 it goes 1x7, 1x3, 1x1:
        // the side already at 1 stays there while the other keeps halving.
        uint32_t ew = w, eh = h;
        for (size_t i = 0; i < levels.size(); ++i) {
            EXPECT_EQ(levels[i].width, ew) << w << "x" << h << " level " << i;
            EXPECT_EQ(levels[i].height, eh) << w << "x" << h << " level " << i;
            EXPECT_EQ(levels[i].rgba.size(), size_t{ew} * eh * 4);
            // A uniform image stays uniform at every level.
            EXPECT_EQ(levels[i].rgba, std::vector<uint8_t>(size_t{ew} * eh * 4, 200)) << w << "x" << h;
            ew = std::max(ew / 2, 1u);
            eh = std::max(eh / 2, 1u);
        }
        // The loop only checks the levels that exist, so a chain that stopped early would pass it.
        // These two lines require it to reach 1x1.
        EXPECT_EQ(levels.back().width, 1u);
        EXPECT_EQ(levels.back().height, 1u);
    }
}

// Texels of one mip level, copied out through a render pass (the texture itself is not a copy source).
std::vector<uint8_t> read_level(const GpuContext& gpu, WGPUTexture texture, uint32_t level, uint32_t width,
                                uint32_t height) {
    WGPUDevice device = gpu.device.get();
    // Vertex indices 0, 1, 2 give the corners (-1, -1), (3, -1) and (-1, 3), one triangle that
    // covers the whole target without a vertex buffer. Fragment positions lie at pixel centres, so
    // 3.5 truncates to texel 3, and textureLoad fetches that texel without filtering.
    gpu::ShaderModule module = gpu::wgsl_module(device, "test level copy", R"(
        @group(0) @binding(0) var level: texture_2d<f32>;
        @vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
            let c = vec2<f32>(f32((i << 1u) & 2u), f32(i & 2u));
            return vec4<f32>(c * 2.0 - 1.0, 0.0, 1.0);
        }
        @fragment fn fs(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {
            return textureLoad(level, vec2<i32>(p.xy), 0);
        })");
    auto pipeline = gpu::create_render_pipeline(
        gpu.instance.get(), device,
        {.label = "test level copy", .module = module.get(), .targets = {{.format = WGPUTextureFormat_RGBA8Unorm}}});
    EXPECT_TRUE(pipeline) << pipeline.error();
    // Only a non-fatal check is possible in a function that returns a value. The empty result then
    // also fails the caller's comparison.
    if (!pipeline) return {};

    WGPUTextureViewDescriptor vd{};
    vd.format = WGPUTextureFormat_RGBA8Unorm;
    vd.dimension = WGPUTextureViewDimension_2D;
    // The view holds this one level, which is why the shader can always load level 0 whichever
    // level is being read.
    vd.baseMipLevel = level;
    vd.mipLevelCount = 1;
    vd.arrayLayerCount = 1;
    vd.aspect = WGPUTextureAspect_All;
    gpu::TextureView source(wgpuTextureCreateView(texture, &vd));
    // Taking the layout from the pipeline keeps the bind group in step with what the shader
    // declares for group 0.
    gpu::BindGroupLayout layout(wgpuRenderPipelineGetBindGroupLayout(pipeline->get(), 0));
    WGPUBindGroupEntry entry{};
    entry.binding = 0;
    entry.textureView = source.get();
    WGPUBindGroupDescriptor bd{};
    bd.layout = layout.get();
    bd.entryCount = 1;
    bd.entries = &entry;
    gpu::BindGroup group(wgpuDeviceCreateBindGroup(device, &bd));

    WGPUTextureDescriptor td{};
    td.label = gpu::text("test level copy");
    // Rendered into first, then copied from: CopySrc is the usage that the source texture lacks.
    td.usage = wgpu_flags::TextureUsage_RenderAttachment | wgpu_flags::TextureUsage_CopySrc;
    td.dimension = WGPUTextureDimension_2D;
    td.size = {width, height, 1};
    td.format = WGPUTextureFormat_RGBA8Unorm;
    td.mipLevelCount = 1;
    td.sampleCount = 1;
    gpu::Texture target(wgpuDeviceCreateTexture(device, &td));
    gpu::TextureView target_view(wgpuTextureCreateView(target.get(), nullptr));

    gpu::CommandEncoder encoder = gpu::create_encoder(device, "test level copy");
    WGPURenderPassColorAttachment color{};
    color.view = target_view.get();
    // A 2D attachment has no depth slice, and WebGPU expects this marker for it; the zero left by
    // the initialiser would name a slice.
    color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
    color.loadOp = WGPULoadOp_Clear;
    color.storeOp = WGPUStoreOp_Store;
    WGPURenderPassDescriptor rp{};
    rp.colorAttachmentCount = 1;
    rp.colorAttachments = &color;
    gpu::RenderPassEncoder pass(wgpuCommandEncoderBeginRenderPass(encoder.get(), &rp));
    wgpuRenderPassEncoderSetPipeline(pass.get(), pipeline->get());
    wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
    wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
    // The pass must be ended before its encoder is finished and submitted, and the submit has to
    // precede the read-back of the target.
    wgpuRenderPassEncoderEnd(pass.get());
    gpu::submit(gpu.queue.get(), std::move(encoder));
    return read_texels(gpu, target.get(), width, height);
}

TEST(SvgTextureGpu, EveryLevelHoldsItsTexels) {
    auto ctx = create_gpu_context(true, nullptr);
    ASSERT_TRUE(ctx) << ctx.error();
    auto doc = SvgDocument::parse(testing::asset("images/marvoy.svg"));
    ASSERT_TRUE(doc) << doc.error();
    // An odd width, so that no level's rows are a multiple of 256 bytes.
    auto levels = svg_levels(*doc, 114, 22);
    ASSERT_TRUE(levels) << levels.error();
    ASSERT_EQ(levels->size(), 7u);  // 114x22, 57x11, 28x5, 14x2, 7x1, 3x1, 1x1

    gpu::Texture texture = create_svg_texture(ctx->device.get(), ctx->queue.get(), *levels);
    ASSERT_TRUE(texture);
    EXPECT_EQ(wgpuTextureGetMipLevelCount(texture.get()), 7u);
    EXPECT_EQ(wgpuTextureGetFormat(texture.get()), WGPUTextureFormat_RGBA8Unorm);
    // An exact match, so an added usage fails here too. Without CopySrc the texture can't be
    // copied out directly, which is why read_level draws it into another one.
    EXPECT_EQ(wgpuTextureGetUsage(texture.get()),
              wgpu_flags::TextureUsage_TextureBinding | wgpu_flags::TextureUsage_CopyDst);
    for (uint32_t i = 0; i < levels->size(); ++i) {
        const ImageLevel& level = (*levels)[i];
        std::vector<uint8_t> texels = read_level(*ctx, texture.get(), i, level.width, level.height);
        // Exact equality is fair because both textures are RGBA8Unorm: a byte is read as value /
        // 255 and rounds back to the same byte when written, with no sRGB conversion in between.
        EXPECT_EQ(texels, level.rgba) << "level " << i << " (" << level.width << "x" << level.height << ")";
    }
    // The raster is not blank, so the comparison above compared something.
    size_t visible = 0;
    for (size_t i = 3; i < levels->front().rgba.size(); i += 4) visible += levels->front().rgba[i] > 0;
    EXPECT_GT(visible, 0u);
}

}  // namespace
}  // namespace ostrel
