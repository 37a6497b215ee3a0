/*
 * Checks the presenter's parts that need no window: the choice of present and alpha mode from what
 * a surface offers, and the pass that stretches a small picture onto a larger target. The choices
 * are fed fixed lists. The stretch runs on a real GPU device, and its texels are read back and
 * compared with a bilinear result worked out on the CPU.
 */
#include "window/presenter.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "description.h"
#include "frame.h"
#include "gpu_test_util.h"
#include "runs/offscreen_run.h"
#include "log.h"
#include "gpu/gpu_setup.h"

namespace ostrel {
namespace {

TEST(PresentMode, ChoiceAndFallback) {
    // Mailbox is neither first nor last here, so a choice that went by position would not pass.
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
    // The warning is bare text; log_line adds the prefix and the newline, so both forms are
    // checked.
    log_line(*fallback.warning);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ostrel-native] Mailbox isn't available here: presenting with Fifo\n");
    EXPECT_EQ(*choose_present_mode(PresentMode::Immediate, fifo_only).warning,
              "Immediate isn't available here: presenting with Fifo");
    // Fifo was asked for, so getting it is no fallback and brings no warning.
    EXPECT_FALSE(choose_present_mode(PresentMode::Fifo, fifo_only).warning);

    // Opaque stands second, which shows that it wins by preference and not by order. Without it,
    // the first entry of the other list is expected.
    const WGPUCompositeAlphaMode with_opaque[] = {WGPUCompositeAlphaMode_Inherit, WGPUCompositeAlphaMode_Opaque};
    const WGPUCompositeAlphaMode without[] = {WGPUCompositeAlphaMode_Premultiplied, WGPUCompositeAlphaMode_Inherit};
    EXPECT_EQ(choose_alpha_mode(with_opaque), WGPUCompositeAlphaMode_Opaque);
    EXPECT_EQ(choose_alpha_mode(without), WGPUCompositeAlphaMode_Premultiplied);
}

// Draws a 2x2 pattern (red, blue / green, white) into a capped target, stretches it into an 8x8 texture
// with the upscale pass and checks the bilinear result, orientation included.
TEST(Upscaler, StretchesTheCappedPicture) {
    PieceDescription d;
    // No native window is passed, so this test needs no X server.
    auto ctx = create_gpu_context(d.linear_surface, nullptr);
    ASSERT_TRUE(ctx) << ctx.error();
    WGPUDevice device = ctx->device.get();
    const WGPUTextureFormat format = ctx->format;

    Upscaler upscaler = Upscaler::create(*ctx, format);
    CappedTarget capped = make_capped_target(device, format, 2, 2, upscaler, ctx->linear_sampler.get());

    // Vertices 0, 1 and 2 give c = (0,0), (2,0) and (0,2), so positions (-1,-1), (3,-1) and
    // (-1,3): one triangle that covers the whole target. Fragment positions are pixel centres, 0.5
    // and 1.5, which truncate to 0 and 1, with y counted from the top.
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

    // The texture is drawn into and then copied out for the read-back, so it needs both usages.
    gpu::Texture big = testing::make_texture(*ctx, 8, 8, format,
                                             wgpu_flags::TextureUsage_RenderAttachment | wgpu_flags::TextureUsage_CopySrc);
    gpu::TextureView big_view(wgpuTextureCreateView(big.get(), nullptr));

    WGPUCommandEncoderDescriptor ed{};
    gpu::CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(device, &ed));
    auto pass_on = [&](WGPUTextureView view, auto&& record) {
        gpu::RenderPassEncoder pass = gpu::begin_color_pass(
            encoder.get(), {.label = "test pass", .target = view, .clear = std::array<double, 4>{0, 0, 0, 0}});
        record(pass.get());
        wgpuRenderPassEncoderEnd(pass.get());
    };
    // The pattern has to be recorded before the stretch that samples it: passes of one encoder
    // take effect in the order they were recorded.
    pass_on(capped.view.get(), [&](WGPURenderPassEncoder pass) {
        wgpuRenderPassEncoderSetPipeline(pass, pipeline->get());
        wgpuRenderPassEncoderDraw(pass, 3, 1, 0, 0);
    });
    pass_on(big_view.get(), [&](WGPURenderPassEncoder pass) { upscaler.draw(pass, capped.bind_group.get()); });
    gpu::submit(ctx->queue.get(), std::move(encoder));

    std::vector<uint8_t> texels = read_texels(*ctx, big.get(), 8, 8);
    testing::expect_no_gpu_errors(*ctx);
    // BGRA in memory. Expected colour from the 2x2 pattern at texel coordinate (tx, ty) with clamping.
    auto expect_at = [&](int x, int y) {
        auto weight = [](int i) {  // weight of the second texel along one axis
            // Four pixels span one texel, and texel centres lie at half coordinates. Pixel 0 gives
            // -0.375, clamped to 0; pixel 2 gives 0.125; pixel 5 gives 0.875; pixel 6 gives 1.125,
            // clamped to 1.
            double t = (i + 0.5) / 4.0 - 0.5;
            return t < 0 ? 0.0 : (t > 1 ? 1.0 : t);
        };
        double wx = weight(x), wy = weight(y);
        // Each channel sums the weights of the texels that hold it: white, and one of red, green
        // or blue. Pixel (2,0) has wx 0.125 and wy 0, so red is 0.875 * 255 = 223.1, blue 31.9 and
        // green 0.
        double r = (1 - wx) * (1 - wy) * 1 + wx * wy * 1;
        double g = (1 - wx) * wy * 1 + wx * wy * 1;
        double b = wx * (1 - wy) * 1 + wx * wy * 1;
        const uint8_t* px = &texels[(size_t(y) * 8 + x) * 4];
        // The tolerance leaves room for the limited precision of the GPU's filter weights and for
        // rounding to 8 bits.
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

}  // namespace
}  // namespace ostrel
