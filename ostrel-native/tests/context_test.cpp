/*
 * Tests two kinds of code: plain choices over lists and sizes, which need no GPU, and contexts
 * created on the machine's adapter without a surface. A device test creates its own context and
 * asserts it before use, because the result may hold an error instead. Device loss and errors end
 * up in the context's events, so the tests about them pump the instance with
 * wgpuInstanceProcessEvents before reading flags, counters or captured stderr. The drawing test
 * records two passes on one encoder, submits them, and only then reads the pixels back.
 */
#include "context.h"
#include "description.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gpu_test_util.h"
#include "headless.h"
#include "log.h"
#include "presenter.h"
#include "app.h"

namespace ostrel {
namespace {

using F = WGPUTextureFormat;

// The rows pin an order of preference. The BGRA8 format of the wanted kind wins wherever it stands
// in the list; without it comes the first offered format of that kind, and if the kind is missing,
// the first format offered. So RGBA16Float is accepted when sRGB was wanted but the list holds
// only linear formats. An empty list gives nullopt, as there is nothing to fall back on.
TEST(SurfaceFormat, ChoiceOverOfferedLists) {
    struct Case {
        const char* name;
        std::vector<F> offered;
        bool linear;
        std::optional<F> expected;
    };
    const Case cases[] = {
        {"bgra linear first", {WGPUTextureFormat_BGRA8UnormSrgb, WGPUTextureFormat_BGRA8Unorm}, true,
         WGPUTextureFormat_BGRA8Unorm},
        {"bgra srgb when not linear", {WGPUTextureFormat_BGRA8Unorm, WGPUTextureFormat_BGRA8UnormSrgb}, false,
         WGPUTextureFormat_BGRA8UnormSrgb},
        {"rgba pair gives rgba8unorm", {WGPUTextureFormat_RGBA8UnormSrgb, WGPUTextureFormat_RGBA8Unorm}, true,
         WGPUTextureFormat_RGBA8Unorm},
        {"bgra beats rgba", {WGPUTextureFormat_RGBA8Unorm, WGPUTextureFormat_BGRA8Unorm}, true,
         WGPUTextureFormat_BGRA8Unorm},
        {"first non-srgb otherwise", {WGPUTextureFormat_RGBA8UnormSrgb, WGPUTextureFormat_RGBA16Float,
                                      WGPUTextureFormat_RGB10A2Unorm}, true, WGPUTextureFormat_RGBA16Float},
        {"first srgb when srgb wanted", {WGPUTextureFormat_RGBA16Float, WGPUTextureFormat_RGBA8UnormSrgb}, false,
         WGPUTextureFormat_RGBA8UnormSrgb},
        {"only srgb formats: the first", {WGPUTextureFormat_BGRA8UnormSrgb, WGPUTextureFormat_RGBA8UnormSrgb}, true,
         WGPUTextureFormat_BGRA8UnormSrgb},
        {"only linear formats when srgb wanted", {WGPUTextureFormat_RGBA16Float, WGPUTextureFormat_RGB10A2Unorm},
         false, WGPUTextureFormat_RGBA16Float},
        {"empty list", {}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_surface_format(c.offered, c.linear), c.expected) << c.name;
    }
    EXPECT_TRUE(is_srgb_format(WGPUTextureFormat_BGRA8UnormSrgb));
    EXPECT_FALSE(is_srgb_format(WGPUTextureFormat_BGRA8Unorm));
}

TEST(PresentMode, ChoiceAndFallback) {
    const WGPUPresentMode xvfb[] = {WGPUPresentMode_Immediate, WGPUPresentMode_Mailbox, WGPUPresentMode_Fifo,
                                    WGPUPresentMode_FifoRelaxed};
    const WGPUPresentMode fifo_only[] = {WGPUPresentMode_Fifo};

    auto mailbox = choose_present_mode(PresentMode::Mailbox, xvfb);
    EXPECT_EQ(mailbox.mode, WGPUPresentMode_Mailbox);
    EXPECT_FALSE(mailbox.warning);
    EXPECT_EQ(choose_present_mode(PresentMode::Immediate, xvfb).mode, WGPUPresentMode_Immediate);

    auto fallback = choose_present_mode(PresentMode::Mailbox, fifo_only);
    EXPECT_EQ(fallback.mode, WGPUPresentMode_Fifo);
    ASSERT_TRUE(fallback.warning);
    ::testing::internal::CaptureStderr();
    // The warning is bare text and log_line adds the prefix and the newline, which is why the
    // captured line has both and the comparison of the Immediate warning below has neither.
    log_line(*fallback.warning);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ostrel-native] Mailbox isn't available here: presenting with Fifo\n");
    EXPECT_EQ(*choose_present_mode(PresentMode::Immediate, fifo_only).warning,
              "Immediate isn't available here: presenting with Fifo");
    EXPECT_FALSE(choose_present_mode(PresentMode::Fifo, fifo_only).warning);

    // Opaque stands second, so a choice that just took the first entry would fail. In the list
    // without Opaque, the first entry is the right answer.
    const WGPUCompositeAlphaMode with_opaque[] = {WGPUCompositeAlphaMode_Inherit, WGPUCompositeAlphaMode_Opaque};
    const WGPUCompositeAlphaMode without[] = {WGPUCompositeAlphaMode_Premultiplied, WGPUCompositeAlphaMode_Inherit};
    EXPECT_EQ(choose_alpha_mode(with_opaque), WGPUCompositeAlphaMode_Opaque);
    EXPECT_EQ(choose_alpha_mode(without), WGPUCompositeAlphaMode_Premultiplied);
}

TEST(GpuContext, HeadlessContextOnTheAdapter) {
    PieceDescription d;
    auto ctx = create_gpu_context(d.linear_surface, nullptr);
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_FALSE(ctx->surface);
    // With no surface there is no offered list to choose from: the format follows linear_surface,
    // BGRA8Unorm here and its sRGB variant once the flag is turned off below.
    EXPECT_EQ(ctx->format, WGPUTextureFormat_BGRA8Unorm);
    EXPECT_FALSE(ctx->adapter_info.name.empty());
    EXPECT_NE(ctx->adapter_info.backend, WGPUBackendType_Null);
    EXPECT_TRUE(ctx->linear_sampler && ctx->nearest_sampler);
    EXPECT_FALSE(ctx->lost());

    d.linear_surface = false;
    auto srgb = create_gpu_context(d.linear_surface, nullptr);
    ASSERT_TRUE(srgb) << srgb.error();
    EXPECT_EQ(srgb->format, WGPUTextureFormat_BGRA8UnormSrgb);
}

// Draws a 2x2 pattern (red, blue / green, white) into a capped target, stretches it into an 8x8 texture
// with the upscale pass and checks the bilinear result, orientation included.
TEST(GpuContext, UpscaleStretchesTheCappedPicture) {
    PieceDescription d;
    auto ctx = create_gpu_context(d.linear_surface, nullptr);
    ASSERT_TRUE(ctx) << ctx.error();
    WGPUDevice device = ctx->device.get();
    const WGPUTextureFormat format = ctx->format;

    Upscaler upscaler = Upscaler::create(ctx->instance.get(), device, format);
    CappedTarget capped = make_capped_target(device, format, 2, 2, upscaler, ctx->linear_sampler.get());

    // Vertices 0, 1 and 2 land at (-1,-1), (3,-1) and (-1,3), one triangle that covers the whole
    // target without a vertex buffer. Fragment positions are pixel centres, 0.5 and 1.5, so
    // truncating gives texel indices 0 and 1, with row 0 at the top. WGSL's select takes the false
    // value first: (0,0) is red and (1,0) is blue.
    gpu::ShaderModule pattern = gpu::wgsl_module(device, "test pattern", R"(
        @vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
            let c = vec2<f32>(f32((i << 1u) & 2u), f32(i & 2u));
            return vec4<f32>(c * 2.0 - 1.0, 0.0, 1.0);
        }
        @fragment fn fs(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {
            let x = u32(p.x);
            let y = u32(p.y);
            if (y == 0u) { return select(vec4<f32>(0.0, 0.0, 1.0, 1.0), vec4<f32>(1.0, 0.0, 0.0, 1.0), x == 0u); }
            return select(vec4<f32>(1.0, 1.0, 1.0, 1.0), vec4<f32>(0.0, 1.0, 0.0, 1.0), x == 0u);
        })");
    auto pipeline = gpu::create_render_pipeline(ctx->instance.get(), device,
                                                {.label = "test pattern", .module = pattern.get(), .targets = {{.format = format}}});
    ASSERT_TRUE(pipeline) << pipeline.error();

    gpu::Texture big = testing::make_texture(*ctx, 8, 8, format,
                                             wgpu_flags::TextureUsage_RenderAttachment | wgpu_flags::TextureUsage_CopySrc);
    gpu::TextureView big_view(wgpuTextureCreateView(big.get(), nullptr));

    WGPUCommandEncoderDescriptor ed{};
    gpu::CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(device, &ed));
    // Clearing to zero alpha makes an uncovered pixel show up in the alpha check further down. A
    // pass has to be ended before its encoder can begin another, so the lambda does that and
    // callers only record.
    auto pass_on = [&](WGPUTextureView view, auto&& record) {
        gpu::RenderPassEncoder pass = gpu::begin_color_pass(
            encoder.get(), {.label = "test pass", .target = view, .clear = std::array<double, 4>{0, 0, 0, 0}});
        record(pass.get());
        wgpuRenderPassEncoderEnd(pass.get());
    };
    pass_on(capped.view.get(), [&](WGPURenderPassEncoder pass) {
        wgpuRenderPassEncoderSetPipeline(pass, pipeline->get());
        wgpuRenderPassEncoderDraw(pass, 3, 1, 0, 0);
    });
    // Samples the capped picture, so it must be recorded after the pass that draws it: passes on
    // one encoder take effect in recording order.
    pass_on(big_view.get(), [&](WGPURenderPassEncoder pass) { upscaler.draw(pass, capped.bind_group.get()); });
    gpu::submit(ctx->queue.get(), std::move(encoder));

    std::vector<uint8_t> texels = read_texels(*ctx, big.get(), 8, 8);
    // BGRA in memory. Expected colour from the 2x2 pattern at texel coordinate (tx, ty) with clamping.
    auto expect_at = [&](int x, int y) {
        // Eight pixels span two texels, so a pixel is a quarter texel wide. Its centre is at (i +
        // 0.5) / 4 texels, and subtracting 0.5 measures from the first texel's centre. i = 2 gives
        // 0.125 and i = 5 gives 0.875, while i = 0 gives -0.375 and i = 7 gives 1.375, which clamp
        // to 0 and 1.
        auto weight = [](int i) {  // weight of the second texel along one axis
            double t = (i + 0.5) / 4.0 - 0.5;
            return t < 0 ? 0.0 : (t > 1 ? 1.0 : t);
        };
        double wx = weight(x), wy = weight(y);
        // A channel sums the weights of the texels that contain it: red comes from the red and
        // white ones, and so on. Pixel (3, 0) has wx 0.375 and wy 0, so red is about 159 and blue
        // about 96.
        double r = (1 - wx) * (1 - wy) * 1 + wx * wy * 1;
        double g = (1 - wx) * wy * 1 + wx * wy * 1;
        double b = wx * (1 - wy) * 1 + wx * wy * 1;
        const uint8_t* px = &texels[(size_t(y) * 8 + x) * 4];
        EXPECT_NEAR(px[2], r * 255, 1.5) << "red at " << x << "," << y;
        EXPECT_NEAR(px[1], g * 255, 1.5) << "green at " << x << "," << y;
        EXPECT_NEAR(px[0], b * 255, 1.5) << "blue at " << x << "," << y;
        EXPECT_EQ(px[3], 255);
    };
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) expect_at(x, y);
    }
    // And the corners are the pattern itself: top-left red, bottom-right white.
    EXPECT_EQ(texels[2], 255);
    EXPECT_EQ(texels[0], 0);
    EXPECT_EQ(texels[(7 * 8 + 7) * 4 + 0], 255);
}

TEST(GpuContext, ForcedLossSetsLostAndDroppingDoesNot) {
    PieceDescription d;
    auto ctx = create_gpu_context(d.linear_surface, nullptr);
    ASSERT_TRUE(ctx) << ctx.error();
    ::testing::internal::CaptureStderr();
    wgpuDeviceForceLoss(ctx->device.get(), WGPUDeviceLostReason_Unknown, gpu::text("forced for a test"));
    // Pumping the instance here gives the loss callback its chance to run while stderr is still
    // being captured.
    wgpuInstanceProcessEvents(ctx->instance.get());
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ctx->lost());
    EXPECT_NE(printed.find("[ostrel-native] the GPU was lost: forced for a test\n"), std::string::npos) << printed;

    auto other = create_gpu_context(d.linear_surface, nullptr);
    ASSERT_TRUE(other) << other.error();
    // A second owner of the events, so that the lost flag can still be read after the context is
    // gone.
    std::shared_ptr<DeviceEvents> events = other->events;
    ::testing::internal::CaptureStderr();
    {
        // Moved out of the result so that the context dies at the end of this block, inside the
        // capture. An ordinary shutdown has to stay silent and leave the flag unset.
        GpuContext dropped = std::move(other).value();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(events->lost.load());
}

// A fault that repeats every frame prints its message once; the errors are still all counted. Two
// different invalid buffers give two messages, each repeated 40 times.
TEST(GpuContext, EachDistinctGpuErrorIsPrintedOnceAndAllAreCounted) {
    PieceDescription d;
    auto ctx = create_gpu_context(d.linear_surface, nullptr);
    ASSERT_TRUE(ctx) << ctx.error();
    auto invalid_buffer = [&](const char* label, uint64_t size) {
        WGPUBufferDescriptor bd{};
        bd.label = gpu::text(label);
        bd.usage = wgpu_flags::BufferUsage_MapRead | wgpu_flags::BufferUsage_Storage;  // not allowed together
        bd.size = size;
        gpu::Buffer buffer(wgpuDeviceCreateBuffer(ctx->device.get(), &bd));
    };
    ::testing::internal::CaptureStderr();
    for (int frame = 0; frame < 40; ++frame) {
        invalid_buffer("one", 16);
        invalid_buffer("two", 32);
        wgpuInstanceProcessEvents(ctx->instance.get());
    }
    const std::string printed = ::testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = printed.find("[ostrel-native] GPU error: "); at != std::string::npos;
         at = printed.find("[ostrel-native] GPU error: ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << printed;
    EXPECT_EQ(ctx->events->errors.count(), 80u);
}

// Many threads reporting the same few messages at once: each message wins exactly one print. Beyond
// the table's room new messages are only counted, and that is said once.
TEST(GpuErrorLog, DistinctMessagesAcrossThreadsAndAFullTable) {
    GpuErrorLog log;
    std::atomic<int> printed{0};
    {
        // jthread joins in its destructor, so leaving the block waits for the four threads and the
        // totals read afterwards are final.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    if (log.first_time("message " + std::to_string(i % 3))) printed.fetch_add(1);
                }
            });
        }
    }
    EXPECT_EQ(printed.load(), 3);
    EXPECT_EQ(log.count(), 8000u);
    EXPECT_FALSE(log.table_just_filled());

    // The three messages from the threads already occupy the table, so kDistinct - 3 new ones fill
    // it exactly, and each of them must still count as a first time.
    int fresh = 3;
    for (size_t i = 3; i < GpuErrorLog::kDistinct; ++i) fresh += log.first_time("another " + std::to_string(i)) ? 1 : 0;
    EXPECT_EQ(fresh, int(GpuErrorLog::kDistinct));
    EXPECT_FALSE(log.first_time("one too many"));
    // Asking uses the answer up: it is true once after the first refusal and false the next time,
    // though another new message has been refused in between.
    EXPECT_TRUE(log.table_just_filled());
    EXPECT_FALSE(log.first_time("and another"));
    EXPECT_FALSE(log.table_just_filled());
    EXPECT_FALSE(log.first_time("message 1"));
}

// Beyond the largest texture the pixel ratio drops until the longer side fits, keeping the shape.
TEST(RenderSize, FitsTheLargestTexture) {
    SurfaceSize fits = surface_size(1440, 900, 2, 2);
    EXPECT_EQ(fit_render_size(fits, 2880), fits);
    // 20000 x 5000 pixels against a limit of 8192: both sides shrink by 0.4096 to 8192 x 2048, and
    // the pixel ratio goes from 2 to 0.8192. The logical size stays as it was.
    SurfaceSize wide = fit_render_size(surface_size(10000, 2500, 2, 2), 8192);
    EXPECT_EQ(wide.width, 8192u);
    EXPECT_EQ(wide.height, 2048u);
    EXPECT_FLOAT_EQ(wide.pixel_ratio, 2.0f * 8192 / 20000);
    EXPECT_FLOAT_EQ(wide.logical_width, 10000.0f);
    // 3 * 16384 / 70000 is about 0.7, which truncation would turn into 0; the width is held at 1
    // because a texture can't have an empty side.
    SurfaceSize tall = fit_render_size(surface_size(3, 70000, 1, 2), 16384);
    EXPECT_EQ(tall.height, 16384u);
    EXPECT_EQ(tall.width, 1u);  // never below one pixel
}

}  // namespace
}  // namespace ostrel
