// Presentation: the window surface's configuration (present mode with its fallback, alpha mode, size)
// and the optional reduced-resolution target "ostrel-capped" that the whole frame is drawn into when
// the render size is below the window's, stretched onto the surface by the "ostrel-upscale" pass.
// Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "context.h"
#include "description.h"
#include "gpu.h"

namespace ostrel {

struct PresentChoice {
    WGPUPresentMode mode = WGPUPresentMode_Fifo;
    std::optional<std::string> warning;  // the fallback message, without the log prefix
};

WGPUPresentMode requested_present_mode(PresentMode option);
std::string_view present_mode_label(PresentMode option);

// The requested mode when the surface lists it, else Fifo with the fallback message.
PresentChoice choose_present_mode(PresentMode requested, std::span<const WGPUPresentMode> supported);
// Opaque when listed, else the first listed mode.
WGPUCompositeAlphaMode choose_alpha_mode(std::span<const WGPUCompositeAlphaMode> supported);

// The one-triangle bilinear stretch of a picture onto a target of the given format.
class Upscaler {
public:
    // A pipeline that does not compile stops the program. The pipeline is drawn once at once, so that
    // the first frame stretched after a render scale change compiles nothing.
    static Upscaler create(const GpuContext& gpu, WGPUTextureFormat target_format);
    gpu::BindGroup bind(WGPUDevice device, WGPUTextureView picture, WGPUSampler sampler) const;
    void draw(WGPURenderPassEncoder pass, WGPUBindGroup picture) const;

private:
    gpu::BindGroupLayout layout_;
    gpu::PipelineLayout pipeline_layout_;
    gpu::ShaderModule module_;
    gpu::RenderPipeline pipeline_;
};

struct CappedTarget {
    uint32_t width = 0;
    uint32_t height = 0;
    gpu::Texture texture;
    gpu::TextureView view;
    gpu::BindGroup bind_group;
};

class Presenter {
public:
    // Queries the surface, chooses the modes, builds the upscale pipeline and configures the surface.
    static Presenter create(const GpuContext& gpu, uint32_t width, uint32_t height, uint32_t max_frame_latency,
                            PresentMode option);

    // A new window size in device pixels (0 counts as 1); reconfigures the surface.
    void resize(uint32_t width, uint32_t height);
    // Configures the surface again with the current settings (after an outdated or lost texture).
    void configure() const;
    // Creates, keeps or drops the capped target.
    void set_render_size(uint32_t width, uint32_t height);
    // Records the stretch of the capped target onto a pass over the surface texture.
    void upscale(WGPURenderPassEncoder pass) const;

    const CappedTarget* capped() const { return capped_ ? &*capped_ : nullptr; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    WGPUTextureFormat format() const { return format_; }
    WGPUPresentMode present_mode() const { return present_mode_; }
    WGPUCompositeAlphaMode alpha_mode() const { return alpha_mode_; }
    // Kept and reported; this library's surface configuration has no field to pass it on.
    uint32_t max_frame_latency() const { return max_frame_latency_; }
    WGPUSurface surface() const { return surface_.get(); }

private:
    gpu::Surface surface_;
    gpu::Device device_;
    gpu::Sampler sampler_;
    uint32_t width_ = 1;
    uint32_t height_ = 1;
    WGPUTextureFormat format_ = WGPUTextureFormat_BGRA8Unorm;
    WGPUPresentMode present_mode_ = WGPUPresentMode_Fifo;
    WGPUCompositeAlphaMode alpha_mode_ = WGPUCompositeAlphaMode_Opaque;
    uint32_t max_frame_latency_ = 2;
    Upscaler upscaler_;
    std::optional<CappedTarget> capped_;
};

// The capped target of a size, bound for the upscale pass; also used by tests without a window.
CappedTarget make_capped_target(WGPUDevice device, WGPUTextureFormat format, uint32_t width, uint32_t height,
                                const Upscaler& upscaler, WGPUSampler sampler);

}  // namespace ostrel
