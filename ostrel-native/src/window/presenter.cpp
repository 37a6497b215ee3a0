/*
 * Sets up the window surface and, when the render size differs from the window's, an intermediate
 * texture that is stretched onto it. Creation picks the present and alpha modes from what the
 * surface reports, builds the upscale pipeline for the surface format and configures the surface
 * last. After that, set_render_size decides whether a capped target exists, the frame is drawn
 * into it, and upscale records the stretch or does nothing. Window size, format and modes are kept
 * in the presenter, so configure can be repeated at any time.
 */
#include "window/presenter.h"

#include <algorithm>

#include "log.h"
#include "runtime_shaders.h"
#include "warm_up.h"

namespace ostrel {

WGPUPresentMode requested_present_mode(PresentMode option) {
    switch (option) {
        case PresentMode::Immediate: return WGPUPresentMode_Immediate;
        case PresentMode::Mailbox: return WGPUPresentMode_Mailbox;
        case PresentMode::Fifo: break;
    }
    return WGPUPresentMode_Fifo;
}

std::string_view present_mode_label(PresentMode option) {
    switch (option) {
        case PresentMode::Immediate: return "Immediate";
        case PresentMode::Mailbox: return "Mailbox";
        case PresentMode::Fifo: break;
    }
    return "Fifo";
}

PresentChoice choose_present_mode(PresentMode requested, std::span<const WGPUPresentMode> supported) {
    WGPUPresentMode wanted = requested_present_mode(requested);
    if (std::find(supported.begin(), supported.end(), wanted) != supported.end()) return {wanted, std::nullopt};
    // An empty list, as after a failed capability query, ends here too. Fifo is the fallback
    // because it is the mode that WebGPU surfaces are required to support.
    return {WGPUPresentMode_Fifo,
            std::string(present_mode_label(requested)) + " isn't available here: presenting with Fifo"};
}

WGPUCompositeAlphaMode choose_alpha_mode(std::span<const WGPUCompositeAlphaMode> supported) {
    if (std::find(supported.begin(), supported.end(), WGPUCompositeAlphaMode_Opaque) != supported.end()) {
        return WGPUCompositeAlphaMode_Opaque;
    }
    // With nothing listed, Auto leaves the choice to the library.
    return supported.empty() ? WGPUCompositeAlphaMode_Auto : supported.front();
}

Upscaler Upscaler::create(const GpuContext& gpu, WGPUTextureFormat target_format) {
    WGPUDevice device = gpu.device.get();
    Upscaler u;
    // Bindings 0 and 1 have to agree with the entries made in bind and with the declarations in
    // the shader.
    u.layout_ = gpu::create_bind_group_layout(device, {.label = "ostrel-upscale",
                                                       .entries = {{.binding = 0, .kind = gpu::Binding::Texture},
                                                                   {.binding = 1, .kind = gpu::Binding::Sampler}}});
    u.pipeline_layout_ = gpu::create_pipeline_layout(device, {.label = "ostrel-upscale", .groups = {u.layout_.get()}});
    u.module_ = gpu::wgsl_module(device, "ostrel-upscale", runtime_shader("upscale.wgsl"));
    auto pipeline = create_render_pipeline(gpu, {.label = "ostrel-upscale",
                                                 .layout = u.pipeline_layout_.get(),
                                                 .module = u.module_.get(),
                                                 .vertex_entry = "vertex",
                                                 .fragment_entry = "fragment",
                                                 .targets = {{.format = target_format}}});
    if (!pipeline) {
        // The pipeline's own message is logged first, because fatal ends the program with a fixed
        // text.
        log_line(pipeline.error());
        fatal("a render pipeline compiles");
    }
    u.pipeline_ = std::move(pipeline).value();

    WarmUp warm(gpu, "ostrel-upscale-warm-up");
    // The warm-up draw needs a picture bound, so a scratch texture that can be sampled takes its
    // place. The target it draws into has the pipeline's own format, since WebGPU requires the two
    // to match.
    const gpu::BindGroup picture = u.bind(
        device, warm.scratch(target_format, wgpu_flags::TextureUsage_TextureBinding), gpu.linear_sampler.get());
    warm.draw({.pipeline = u.pipeline_.get(), .target = warm.scratch(target_format), .groups = {picture.get()}});
    warm.submit();
    return u;
}

// The group is made from this upscaler's layout, which is what makes it fit the pipeline in draw.
// It needs an upscaler that came from create: a default-made one holds no layout.
gpu::BindGroup Upscaler::bind(WGPUDevice device, WGPUTextureView picture, WGPUSampler sampler) const {
    return gpu::create_bind_group(device, {.label = "ostrel-upscale",
                                           .layout = layout_.get(),
                                           .entries = {{.binding = 0, .view = picture}, {.binding = 1, .sampler = sampler}}});
}

void Upscaler::draw(WGPURenderPassEncoder pass, WGPUBindGroup picture) const {
    wgpuRenderPassEncoderSetPipeline(pass, pipeline_.get());
    wgpuRenderPassEncoderSetBindGroup(pass, 0, picture, 0, nullptr);
    // Three vertices without a vertex buffer: the shader has to derive the triangle's corners from
    // the vertex index.
    wgpuRenderPassEncoderDraw(pass, 3, 1, 0, 0);
}

CappedTarget make_capped_target(WGPUDevice device, WGPUTextureFormat format, uint32_t width, uint32_t height,
                                const Upscaler& upscaler, WGPUSampler sampler) {
    CappedTarget t;
    t.width = width;
    t.height = height;
    // Both usages are needed: the frame is rendered into the texture, then the upscale pass
    // samples it.
    t.texture = gpu::create_texture(
        device, {.label = "ostrel-capped",
                 .width = width,
                 .height = height,
                 .format = format,
                 .usage = wgpu_flags::TextureUsage_TextureBinding | wgpu_flags::TextureUsage_RenderAttachment});
    t.view = gpu::default_view(t.texture.get());
    t.bind_group = upscaler.bind(device, t.view.get(), sampler);
    return t;
}

Presenter Presenter::create(const GpuContext& gpu, uint32_t width, uint32_t height, uint32_t max_frame_latency,
                            PresentMode option) {
    Presenter p;
    p.surface_ = gpu.surface.share();
    p.device_ = gpu.device.share();
    p.sampler_ = gpu.linear_sampler.share();
    p.format_ = gpu.format;
    // A side of 0 cannot be configured on a surface, so sizes are raised to 1 here and in resize.
    p.width_ = std::max<uint32_t>(width, 1);
    p.height_ = std::max<uint32_t>(height, 1);
    p.max_frame_latency_ = max_frame_latency;

    WGPUSurfaceCapabilities caps{};
    bool have_caps = wgpuSurfaceGetCapabilities(p.surface_.get(), gpu.adapter.get(), &caps) == 1;
    // These stay empty when the query fails, and the choices below then take their fallbacks.
    // Otherwise they point into memory that caps owns, so both modes must be chosen before the
    // capabilities are freed.
    std::span<const WGPUPresentMode> modes;
    std::span<const WGPUCompositeAlphaMode> alphas;
    if (have_caps) {
        modes = {caps.presentModes, caps.presentModeCount};
        alphas = {caps.alphaModes, caps.alphaModeCount};
    }
    PresentChoice choice = choose_present_mode(option, modes);
    if (choice.warning) log_line(*choice.warning);
    p.present_mode_ = choice.mode;
    p.alpha_mode_ = choose_alpha_mode(alphas);
    if (have_caps) wgpuSurfaceCapabilitiesFreeMembers(caps);

    // The format must be set by now, as the pipeline is built for it; configure then reads the
    // size, format and modes stored above.
    p.upscaler_ = Upscaler::create(gpu, p.format_);
    p.configure();
    return p;
}

void Presenter::configure() const {
    WGPUSurfaceConfiguration c{};
    c.device = device_.get();
    c.format = format_;
    c.usage = wgpu_flags::TextureUsage_RenderAttachment;
    c.width = width_;
    c.height = height_;
    c.alphaMode = alpha_mode_;
    c.presentMode = present_mode_;
    wgpuSurfaceConfigure(surface_.get(), &c);
}

// Leaves the capped target as it is. Whether one is needed depends on the window size, so
// set_render_size has to be called again after a resize for that to be decided anew.
void Presenter::resize(uint32_t width, uint32_t height) {
    width_ = std::max<uint32_t>(width, 1);
    height_ = std::max<uint32_t>(height, 1);
    configure();
}

void Presenter::set_render_size(uint32_t width, uint32_t height) {
    width = std::max<uint32_t>(width, 1);
    height = std::max<uint32_t>(height, 1);
    // At the window's own size the frame needs no stretch, so the target is dropped and capped()
    // returns null.
    if (width == width_ && height == height_) {
        capped_.reset();
        return;
    }
    // An unchanged size keeps its texture, so repeated calls cost nothing: in a 1920 by 1080
    // window, asking for 1280 by 720 twice builds one target.
    if (capped_ && capped_->width == width && capped_->height == height) return;
    // The target takes the surface's format, so pipelines made for the surface can draw into it as
    // well.
    capped_ = make_capped_target(device_.get(), format_, width, height, upscaler_, sampler_.get());
}

void Presenter::upscale(WGPURenderPassEncoder pass) const {
    if (capped_) upscaler_.draw(pass, capped_->bind_group.get());
}

}  // namespace ostrel
