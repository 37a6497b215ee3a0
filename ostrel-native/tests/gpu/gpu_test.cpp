// The description layer on the real device: what a description asks for (depth test, blending, depth
// attachment) reaches the pixels, and a pipeline that cannot be made comes back as an error naming it.
#include "gpu.h"

#include <gtest/gtest.h>

#include "context.h"
#include "gpu/gpu_setup.h"

namespace ostrel {
namespace {

// corner() makes one triangle that covers the whole target without a vertex buffer: indices 0, 1
// and 2 give (-1,-1), (3,-1) and (-1,3) in clip space. The two vertex entries differ only in
// depth, 0.5 against 0.25, and the smaller value is nearer under a "less" test.
constexpr const char* kShader = R"(
    fn corner(i: u32, depth: f32) -> vec4<f32> {
        let c = vec2<f32>(f32((i << 1u) & 2u), f32(i & 2u));
        return vec4<f32>(c * 2.0 - 1.0, depth, 1.0);
    }
    @vertex fn vsFar(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> { return corner(i, 0.5); }
    @vertex fn vsNear(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> { return corner(i, 0.25); }
    @fragment fn fs() -> @location(0) vec4<f32> { return vec4<f32>(0.25, 0.0, 0.0, 1.0); }
    @compute @workgroup_size(1) fn main() {}
)";

// Gives each test a context of its own and the shader module compiled on it, plus a helper for
// pipelines that differ only in their entry points. Tests draw or dispatch nothing until they have
// checked the pipeline results themselves.
class GpuLayer : public ::testing::Test {
protected:
    void SetUp() override {
        auto ctx = create_gpu_context(true, nullptr);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use gpu_
        // without checking it for null.
        ASSERT_TRUE(ctx) << ctx.error();
        gpu_ = std::make_unique<GpuContext>(std::move(ctx).value());
        module_ = gpu::wgsl_module(gpu_->device.get(), "layer test", kShader);
    }

    // Returns the result unchecked, so one test can demand success and another can inspect the
    // error. The label is fixed because the failure test matches it as a prefix.
    Result<gpu::RenderPipeline> additive(std::string_view vertex, std::string_view fragment = "fs") {
        return gpu::create_render_pipeline(gpu_->instance.get(), gpu_->device.get(),
                                           {.label = "layer test additive",
                                            .module = module_.get(),
                                            .vertex_entry = vertex,
                                            .fragment_entry = fragment,
                                            .depth = gpu::DepthTest{},
                                            .targets = {{.format = WGPUTextureFormat_RGBA8Unorm,
                                                         .blend = gpu::kAdditiveBlend}}});
    }

    // Declared before the module: members are destroyed in reverse order, so the module is
    // released while its context still exists.
    std::unique_ptr<GpuContext> gpu_;
    gpu::ShaderModule module_;
};

// Far, far again, near: each adds 0.25 where it passes the depth test. The second far draw fails
// "less" against the first, so red ends at 0.5 (0.75 without the depth test, 0.25 without blending).
TEST_F(GpuLayer, DepthTestAndBlendReachThePixels) {
    WGPUDevice device = gpu_->device.get();
    auto far = additive("vsFar");
    auto near = additive("vsNear");
    ASSERT_TRUE(far) << far.error();
    ASSERT_TRUE(near) << near.error();
    // CopySrc is needed for reading the texels back after the pass. The depth texture below is
    // only attached, so it goes without.
    gpu::Texture color = gpu::create_texture(
        device, {.label = "layer test color",
                 .width = 2,
                 .height = 2,
                 .usage = wgpu_flags::TextureUsage_RenderAttachment | wgpu_flags::TextureUsage_CopySrc});
    gpu::Texture depth = gpu::create_texture(device, {.label = "layer test depth",
                                                      .width = 2,
                                                      .height = 2,
                                                      .format = WGPUTextureFormat_Depth32Float,
                                                      .usage = wgpu_flags::TextureUsage_RenderAttachment});
    gpu::TextureView color_view = gpu::default_view(color.get());
    gpu::TextureView depth_view = gpu::default_view(depth.get());

    gpu::CommandEncoder encoder = gpu::create_encoder(device, "layer test");
    {
        gpu::RenderPassEncoder pass = gpu::begin_color_pass(encoder.get(), {.label = "layer test",
                                                                            .target = color_view.get(),
                                                                            .clear = std::array<double, 4>{0, 0, 0, 0},
                                                                            .depth = depth_view.get()});
        // The order matters. Depth 0.5 is not less than the 0.5 already stored, so the second draw
        // is dropped, while 0.25 passes. With the near draw first, both far draws would fail and
        // red would stay at 0.25.
        for (WGPURenderPipeline p : {far->get(), far->get(), near->get()}) {
            wgpuRenderPassEncoderSetPipeline(pass.get(), p);
            wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
        }
        // The pass has to be ended before its encoder can be finished and submitted.
        wgpuRenderPassEncoderEnd(pass.get());
    }
    gpu::submit(gpu_->queue.get(), std::move(encoder));
    const auto texels =
        gpu::read_texture(gpu_->instance.get(), device, gpu_->queue.get(), color.get(), 2, 2);
    // Two by two texels of four bytes each, with no row padding left in the result.
    ASSERT_EQ(texels.size(), 16u);
    for (size_t i = 0; i < 4; ++i) {
        // 0.25 is stored as 64 in 8 bits, and two additions make 128. The tolerance of 1 allows
        // for rounding, since 0.5 of 255 is 127.5.
        EXPECT_NEAR(texels[i * 4], 128, 1) << "texel " << i;
        EXPECT_EQ(texels[i * 4 + 1], 0) << "texel " << i;
        EXPECT_EQ(texels[i * 4 + 3], 255) << "texel " << i;  // 1 + 1 + 1, clamped
    }
}

TEST_F(GpuLayer, PipelineFailuresNameTheirLabel) {
    // The module and the vertex entry are good, so the missing fragment entry is the only thing
    // that can fail.
    auto render = additive("vsFar", "noSuchEntry");
    ASSERT_FALSE(render);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The size check after it demands some text beyond the label.
    EXPECT_EQ(render.error().rfind("layer test additive: ", 0), 0u) << render.error();
    EXPECT_GT(render.error().size(), std::string_view("layer test additive: ").size());

    auto compute = gpu::create_compute_pipeline(gpu_->instance.get(), gpu_->device.get(),
                                                {.label = "layer test compute", .module = module_.get(), .entry = "nope"});
    ASSERT_FALSE(compute);
    EXPECT_EQ(compute.error().rfind("layer test compute: ", 0), 0u) << compute.error();
    // The same module and label without the bad entry name succeed, which pins the failure above
    // on that name.
    auto works = gpu::create_compute_pipeline(gpu_->instance.get(), gpu_->device.get(),
                                              {.label = "layer test compute", .module = module_.get()});
    EXPECT_TRUE(works) << works.error();
}

}  // namespace
}  // namespace ostrel
