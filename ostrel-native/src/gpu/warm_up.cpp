/*
 * Records tiny draws into one command encoder, each in a render pass of its own, so that a
 * pipeline's compile is provoked by a real use of it. Targets can come from `scratch`; the GPU
 * gets the work only at `submit`, which gives the encoder away and so comes last.
 */
#include "warm_up.h"

#include <utility>

namespace ostrel {

WarmUp::WarmUp(const GpuContext& gpu, std::string_view label)
    : gpu_(gpu), encoder_(gpu::create_encoder(gpu.device.get(), label)) {}

void WarmUp::draw(const Draw& d) {
    gpu::RenderPassEncoder pass = gpu::begin_color_pass(
        encoder_.get(), {.label = "warm-up", .target = d.target, .clear = std::array<double, 4>{0, 0, 0, 0}, .depth = d.depth});
    // One pixel: the compile is the point, not the picture. The viewport is no part of what the
    // shaders are compiled for.
    wgpuRenderPassEncoderSetViewport(pass.get(), 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f);
    wgpuRenderPassEncoderSetPipeline(pass.get(), d.pipeline);
    // A group's place in the list is its bind group index: the second entry is bound at 1.
    for (uint32_t i = 0; i < d.groups.size(); ++i) {
        wgpuRenderPassEncoderSetBindGroup(pass.get(), i, d.groups[i], 0, nullptr);
    }
    if (d.vertices != nullptr) wgpuRenderPassEncoderSetVertexBuffer(pass.get(), 0, d.vertices, 0, WGPU_WHOLE_SIZE);
    // `count` means indices here, read as 32-bit, and vertices in the other branch.
    if (d.indices != nullptr) {
        wgpuRenderPassEncoderSetIndexBuffer(pass.get(), d.indices, WGPUIndexFormat_Uint32, 0, WGPU_WHOLE_SIZE);
        wgpuRenderPassEncoderDrawIndexed(pass.get(), d.count, 1, 0, 0, 0);
    } else {
        wgpuRenderPassEncoderDraw(pass.get(), d.count, 1, 0, 0);
    }
    // The encoder is locked while a pass is open, so the next draw's pass depends on this end.
    wgpuRenderPassEncoderEnd(pass.get());
    ++draws_;
}

// The returned view is borrowed: this object keeps both texture and view.
WGPUTextureView WarmUp::scratch(WGPUTextureFormat format, WGPUFlags extra_usage) {
    scratch_textures_.push_back(gpu::create_texture(
        gpu_.device.get(),
        {.label = "warm-up", .format = format, .usage = wgpu_flags::TextureUsage_RenderAttachment | extra_usage}));
    scratch_views_.push_back(gpu::default_view(scratch_textures_.back().get()));
    return scratch_views_.back().get();
}

void WarmUp::submit() { gpu::submit(gpu_.queue.get(), std::move(encoder_)); }

}  // namespace ostrel
