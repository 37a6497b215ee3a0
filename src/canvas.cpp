#include "canvas.h"

#include <cmath>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "log.h"
#include "post.h"
#include "piece_shaders.h"

namespace virels {

using namespace ostrel;
namespace flags = wgpu_flags;

namespace {

constexpr double kPi = 3.14159265358979323846;

void append_sphere(CoreMesh& mesh, float kind, float radius) {
    const auto first = static_cast<uint32_t>(mesh.vertices.size() / 8);
    for (int c = 0; c < 64; ++c) {
        const double phi = c / 64.0 * 2.0 * kPi;
        for (int r = 0; r <= 40; ++r) {
            const double theta = r / 40.0 * kPi;
            const double n[3] = {std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)};
            mesh.vertices.insert(mesh.vertices.end(),
                                 {static_cast<float>(radius * n[0]), static_cast<float>(radius * n[1]),
                                  static_cast<float>(radius * n[2]), kind, static_cast<float>(n[0]),
                                  static_cast<float>(n[1]), static_cast<float>(n[2]), 0.0f});
        }
    }
    auto at = [&](uint32_t c, uint32_t r) { return first + (c % 64) * 41 + r; };
    for (uint32_t c = 0; c < 64; ++c) {
        for (uint32_t r = 0; r < 40; ++r) {
            mesh.indices.insert(mesh.indices.end(), {at(c, r), at(c + 1, r), at(c + 1, r + 1), at(c, r),
                                                     at(c + 1, r + 1), at(c, r + 1)});
        }
    }
}

void append_torus(CoreMesh& mesh, float kind) {
    const auto first = static_cast<uint32_t>(mesh.vertices.size() / 8);
    for (int s = 0; s < 128; ++s) {
        const double a = s / 128.0 * 2.0 * kPi;
        const double outward[3] = {std::cos(a), 0.0, std::sin(a)};
        for (int k = 0; k <= 32; ++k) {
            const double b = k / 32.0 * 2.0 * kPi;
            // The tube's circle lies in the plane of the outward direction and the ring's axis.
            const double n[3] = {outward[0] * std::cos(b), std::sin(b), outward[2] * std::cos(b)};
            mesh.vertices.insert(mesh.vertices.end(),
                                 {static_cast<float>(1.25 * outward[0] + 0.3 * n[0]), static_cast<float>(0.3 * n[1]),
                                  static_cast<float>(1.25 * outward[2] + 0.3 * n[2]), kind, static_cast<float>(n[0]),
                                  static_cast<float>(n[1]), static_cast<float>(n[2]), 0.0f});
        }
    }
    auto at = [&](uint32_t s, uint32_t k) { return first + (s % 128) * 33 + k; };
    for (uint32_t s = 0; s < 128; ++s) {
        for (uint32_t k = 0; k < 32; ++k) {
            mesh.indices.insert(mesh.indices.end(), {at(s, k), at(s + 1, k), at(s + 1, k + 1), at(s, k),
                                                     at(s + 1, k + 1), at(s, k + 1)});
        }
    }
}

gpu::Buffer make_buffer(WGPUDevice device, const char* label, uint64_t size, WGPUFlags usage) {
    WGPUBufferDescriptor d{};
    d.label = gpu::text(label);
    d.usage = usage;
    d.size = size;
    return gpu::Buffer(wgpuDeviceCreateBuffer(device, &d));
}

WGPUBindGroupLayoutEntry buffer_entry(uint32_t binding, WGPUFlags visibility, WGPUBufferBindingType type) {
    WGPUBindGroupLayoutEntry e{};
    e.binding = binding;
    e.visibility = visibility;
    e.buffer.type = type;
    return e;
}

gpu::BindGroupLayout make_layout(WGPUDevice device, const char* label, std::initializer_list<WGPUBindGroupLayoutEntry> entries) {
    WGPUBindGroupLayoutDescriptor d{};
    d.label = gpu::text(label);
    d.entryCount = entries.size();
    d.entries = entries.begin();
    return gpu::BindGroupLayout(wgpuDeviceCreateBindGroupLayout(device, &d));
}

gpu::BindGroup make_group(WGPUDevice device, const char* label, WGPUBindGroupLayout layout,
                          std::initializer_list<WGPUBuffer> buffers) {
    WGPUBindGroupEntry entries[4]{};
    uint32_t i = 0;
    for (WGPUBuffer b : buffers) {
        entries[i].binding = i;
        entries[i].buffer = b;
        entries[i].size = WGPU_WHOLE_SIZE;
        ++i;
    }
    WGPUBindGroupDescriptor d{};
    d.label = gpu::text(label);
    d.layout = layout;
    d.entryCount = i;
    d.entries = entries;
    return gpu::BindGroup(wgpuDeviceCreateBindGroup(device, &d));
}

struct RenderPipelineSpec {
    const char* label;
    const char* vertex;
    const char* fragment;
    WGPUPrimitiveTopology topology;
    bool additive;
};

gpu::RenderPipeline build_render_pipeline(const GpuContext& gpu, WGPUPipelineLayout layout, WGPUShaderModule module,
                                          const RenderPipelineSpec& spec, bool occluder, std::string& error) {
    WGPUBlendState additive{{WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_One},
                            {WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_One}};
    WGPUColorTargetState target{};
    target.format = WGPUTextureFormat_RGBA16Float;
    target.blend = spec.additive ? &additive : nullptr;
    target.writeMask = flags::ColorWriteMask_All;
    WGPUFragmentState fragment{};
    fragment.module = module;
    fragment.entryPoint = gpu::text(spec.fragment);
    fragment.targetCount = 1;
    fragment.targets = &target;

    WGPUVertexAttribute attributes[2]{};
    attributes[0].format = WGPUVertexFormat_Float32x4;
    attributes[0].offset = 0;
    attributes[0].shaderLocation = 0;
    attributes[1].format = WGPUVertexFormat_Float32x4;
    attributes[1].offset = 16;
    attributes[1].shaderLocation = 1;
    WGPUVertexBufferLayout vertex_buffer{};
    vertex_buffer.stepMode = WGPUVertexStepMode_Vertex;
    vertex_buffer.arrayStride = 32;
    vertex_buffer.attributeCount = 2;
    vertex_buffer.attributes = attributes;

    WGPUDepthStencilState depth{};
    depth.format = WGPUTextureFormat_Depth32Float;
    depth.depthWriteEnabled = 1;
    depth.depthCompare = WGPUCompareFunction_Less;
    depth.stencilFront = depth.stencilBack = {WGPUCompareFunction_Always, WGPUStencilOperation_Keep,
                                              WGPUStencilOperation_Keep, WGPUStencilOperation_Keep};
    depth.stencilReadMask = depth.stencilWriteMask = 0xFFFFFFFFu;

    WGPURenderPipelineDescriptor d{};
    d.label = gpu::text(spec.label);
    d.layout = layout;
    d.vertex.module = module;
    d.vertex.entryPoint = gpu::text(spec.vertex);
    if (occluder) {
        d.vertex.bufferCount = 1;
        d.vertex.buffers = &vertex_buffer;
        d.depthStencil = &depth;
    }
    d.primitive.topology = spec.topology;
    d.primitive.frontFace = WGPUFrontFace_CCW;
    d.primitive.cullMode = WGPUCullMode_None;
    d.multisample.count = 1;
    d.multisample.mask = 0xFFFFFFFFu;
    d.fragment = &fragment;
    return gpu::render_pipeline(gpu.instance.get(), gpu.device.get(), d, error);
}

gpu::ComputePipeline build_compute_pipeline(const GpuContext& gpu, const char* label, const char* module_label,
                                            const std::string& source, const char* entry, WGPUBindGroupLayout group,
                                            std::string& error) {
    gpu::ShaderModule module = gpu::wgsl_module(gpu.device.get(), module_label, source);
    WGPUPipelineLayoutDescriptor pl{};
    pl.label = gpu::text(label);
    pl.bindGroupLayoutCount = 1;
    pl.bindGroupLayouts = &group;
    gpu::PipelineLayout layout(wgpuDeviceCreatePipelineLayout(gpu.device.get(), &pl));
    WGPUComputePipelineDescriptor d{};
    d.label = gpu::text(label);
    d.layout = layout.get();
    d.compute.module = module.get();
    d.compute.entryPoint = gpu::text(entry);
    return gpu::compute_pipeline(gpu.instance.get(), gpu.device.get(), d, error);
}

gpu::Texture make_target(WGPUDevice device, const char* label, uint32_t w, uint32_t h, WGPUTextureFormat format,
                         WGPUFlags usage) {
    return gpu::create_texture(device, {.label = label, .width = w, .height = h, .format = format, .usage = usage});
}

gpu::BindGroup layer_group(const GpuContext& gpu, WGPUBindGroupLayout layout, const char* label, WGPUTextureView view) {
    WGPUBindGroupEntry entries[2]{};
    entries[0].binding = 0;
    entries[0].textureView = view;
    entries[1].binding = 1;
    entries[1].sampler = gpu.linear_sampler.get();
    WGPUBindGroupDescriptor d{};
    d.label = gpu::text(label);
    d.layout = layout;
    d.entryCount = 2;
    d.entries = entries;
    return gpu::BindGroup(wgpuDeviceCreateBindGroup(gpu.device.get(), &d));
}

uint32_t scaled(uint32_t x, double divisor) {
    return std::max<uint32_t>(static_cast<uint32_t>(std::lround(x / divisor)), 1);
}

// A render pass over one colour target (and an optional depth target), timed under its label.
gpu::RenderPassEncoder begin_pass(WGPUCommandEncoder encoder, RenderContext* frame, const char* label,
                                  WGPUTextureView color_view, WGPUColor clear, WGPUTextureView depth_view = nullptr) {
    WGPURenderPassColorAttachment color{};
    color.view = color_view;
    color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
    color.loadOp = WGPULoadOp_Clear;
    color.storeOp = WGPUStoreOp_Store;
    color.clearValue = clear;
    WGPURenderPassDepthStencilAttachment depth{};
    depth.view = depth_view;
    depth.depthLoadOp = WGPULoadOp_Clear;
    depth.depthStoreOp = WGPUStoreOp_Store;
    depth.depthClearValue = 1.0f;
    std::optional<WGPUPassTimestampWrites> writes;
    if (frame != nullptr) writes = frame->timestamp_writes(label);
    WGPURenderPassDescriptor d{};
    d.label = gpu::text(label);
    d.colorAttachmentCount = 1;
    d.colorAttachments = &color;
    d.depthStencilAttachment = depth_view != nullptr ? &depth : nullptr;
    d.timestampWrites = writes ? &*writes : nullptr;
    return gpu::RenderPassEncoder(wgpuCommandEncoderBeginRenderPass(encoder, &d));
}

}  // namespace

CoreMesh build_core_mesh() {
    CoreMesh mesh;
    mesh.vertices.reserve(17344 * 8);
    mesh.indices.reserve(101376);
    append_sphere(mesh, 0.0f, 0.95f);
    append_sphere(mesh, 1.0f, 0.95f);
    append_torus(mesh, 2.0f);
    append_sphere(mesh, 3.0f, 0.85f);
    append_sphere(mesh, 4.0f, 0.7f);
    append_sphere(mesh, 5.0f, 0.95f);
    return mesh;
}

uint32_t lines_drawn(const SceneState& scene) {
    if (scene.switch_countdown > 0.0 && scene.active < scene.largest_active) return scene.largest_active;
    return scene.active;
}

uint32_t max_virels(const WGPULimits& limits) {
    const uint64_t buffer = std::min(limits.maxBufferSize, limits.maxStorageBufferBindingSize);
    const uint64_t by_points = buffer / (uint64_t{kPointsPerVirel} * 16);
    const uint64_t by_dispatch = uint64_t{limits.maxComputeWorkgroupsPerDimension} * 64;
    return static_cast<uint32_t>(std::min({by_points, by_dispatch, uint64_t{UINT32_MAX}}));
}

std::unique_ptr<Canvas> Canvas::create(const GpuContext& gpu, uint32_t active) {
    std::unique_ptr<Canvas> c(new Canvas());
    c->gpu_ = &gpu;
    c->active_ = active;
    c->traced_ = active;
    WGPUDevice device = gpu.device.get();

    CoreMesh mesh = build_core_mesh();
    c->index_count_ = static_cast<uint32_t>(mesh.indices.size());

    const WGPUFlags vf = flags::ShaderStage_Vertex | flags::ShaderStage_Fragment;
    const WGPUFlags cs = flags::ShaderStage_Compute;
    c->render_layout_ = make_layout(device, "render",
                                    {buffer_entry(0, vf, WGPUBufferBindingType_Uniform),
                                     buffer_entry(1, flags::ShaderStage_Vertex, WGPUBufferBindingType_ReadOnlyStorage),
                                     buffer_entry(2, flags::ShaderStage_Vertex, WGPUBufferBindingType_ReadOnlyStorage),
                                     buffer_entry(3, flags::ShaderStage_Vertex, WGPUBufferBindingType_ReadOnlyStorage)});
    WGPUBindGroupLayoutEntry texture{};
    texture.binding = 0;
    texture.visibility = vf;
    texture.texture.sampleType = WGPUTextureSampleType_Float;
    texture.texture.viewDimension = WGPUTextureViewDimension_2D;
    WGPUBindGroupLayoutEntry sampler{};
    sampler.binding = 1;
    sampler.visibility = vf;
    sampler.sampler.type = WGPUSamplerBindingType_Filtering;
    c->layer_layout_ = make_layout(device, "layer", {texture, sampler});
    c->trace_layout_ = make_layout(device, "trace",
                                   {buffer_entry(0, cs, WGPUBufferBindingType_Uniform),
                                    buffer_entry(1, cs, WGPUBufferBindingType_Storage),
                                    buffer_entry(2, cs, WGPUBufferBindingType_Storage),
                                    buffer_entry(3, cs, WGPUBufferBindingType_ReadOnlyStorage)});
    c->particles_layout_ = make_layout(device, "particles",
                                       {buffer_entry(0, cs, WGPUBufferBindingType_Uniform),
                                        buffer_entry(1, cs, WGPUBufferBindingType_ReadOnlyStorage),
                                        buffer_entry(2, cs, WGPUBufferBindingType_ReadOnlyStorage),
                                        buffer_entry(3, cs, WGPUBufferBindingType_Storage)});

    const uint64_t n = std::max<uint32_t>(active, 1);
    c->frame_ = make_buffer(device, "frame", kFrameBytes, flags::BufferUsage_Uniform | flags::BufferUsage_CopyDst);
    c->virels_ = make_buffer(device, "virels", n * kVirelBytes, flags::BufferUsage_Storage | flags::BufferUsage_CopyDst);
    c->points_ = make_buffer(device, "points", n * kPointsPerVirel * 16,
                             flags::BufferUsage_Storage | flags::BufferUsage_CopySrc);
    c->particles_ = make_buffer(device, "particles", kParticleSlots * kParticleBytes, flags::BufferUsage_Storage);
    c->from_points_ = make_buffer(device, "from points", n * kPointsPerVirel * 16,
                                  flags::BufferUsage_Storage | flags::BufferUsage_CopyDst);
    c->core_vertices_ = make_buffer(device, "core vertices", mesh.vertices.size() * 4,
                                    flags::BufferUsage_Vertex | flags::BufferUsage_CopyDst);
    c->core_indices_ = make_buffer(device, "core indices", mesh.indices.size() * 4,
                                   flags::BufferUsage_Index | flags::BufferUsage_CopyDst);
    wgpuQueueWriteBuffer(gpu.queue.get(), c->core_vertices_.get(), 0, mesh.vertices.data(), mesh.vertices.size() * 4);
    wgpuQueueWriteBuffer(gpu.queue.get(), c->core_indices_.get(), 0, mesh.indices.data(), mesh.indices.size() * 4);

    c->render_group_ = make_group(device, "render", c->render_layout_.get(),
                                  {c->frame_.get(), c->virels_.get(), c->points_.get(), c->particles_.get()});
    c->trace_group_ = make_group(device, "trace", c->trace_layout_.get(),
                                 {c->frame_.get(), c->virels_.get(), c->points_.get(), c->from_points_.get()});
    c->particles_group_ = make_group(device, "particles", c->particles_layout_.get(),
                                     {c->frame_.get(), c->virels_.get(), c->points_.get(), c->particles_.get()});

    WGPUBindGroupLayout groups[] = {c->render_layout_.get(), c->layer_layout_.get()};
    WGPUPipelineLayoutDescriptor pl{};
    pl.label = gpu::text("render");
    pl.bindGroupLayoutCount = 2;
    pl.bindGroupLayouts = groups;
    c->render_pipeline_layout_ = gpu::PipelineLayout(wgpuDeviceCreatePipelineLayout(device, &pl));
    c->render_module_ = gpu::wgsl_module(device, "render", render_source());

    static constexpr RenderPipelineSpec kSpecs[] = {
        {"stage", "vsStage", "fsStage", WGPUPrimitiveTopology_TriangleList, false},
        {"composite", "vsStage", "fsComposite", WGPUPrimitiveTopology_TriangleList, true},
        {"blur x", "vsStage", "fsBlurX", WGPUPrimitiveTopology_TriangleList, false},
        {"blur y", "vsStage", "fsBlurY", WGPUPrimitiveTopology_TriangleList, false},
        {"line", "vsLine", "fsLine", WGPUPrimitiveTopology_TriangleStrip, true},
        {"line soft", "vsLineSoft", "fsLine", WGPUPrimitiveTopology_TriangleStrip, true},
        {"particle", "vsParticle", "fsParticle", WGPUPrimitiveTopology_TriangleStrip, true},
    };
    gpu::RenderPipeline* targets[] = {&c->stage_, &c->composite_, &c->blur_x_, &c->blur_y_,
                                      &c->line_, &c->line_soft_, &c->particle_};
    std::string errors[9];
    {
        std::vector<std::jthread> workers;
        workers.emplace_back([&] {
            c->trace_ = build_compute_pipeline(gpu, "trace", "virels", trace_source(), "trace", c->trace_layout_.get(),
                                               errors[7]);
        });
        workers.emplace_back([&] {
            c->simulate_ = build_compute_pipeline(gpu, "simulate", "particles", particles_source(), "simulate",
                                                  c->particles_layout_.get(), errors[8]);
        });
        for (size_t i = 0; i < 7; ++i) {
            workers.emplace_back([&, i] {
                *targets[i] = build_render_pipeline(gpu, c->render_pipeline_layout_.get(), c->render_module_.get(),
                                                    kSpecs[i], false, errors[i]);
            });
        }
        std::string occluder_error;
        c->occluder_ = build_render_pipeline(gpu, c->render_pipeline_layout_.get(), c->render_module_.get(),
                                             {"occluder", "vsCore", "fsOccluder", WGPUPrimitiveTopology_TriangleList,
                                              false},
                                             true, occluder_error);
        workers.clear();  // joins
        if (!c->occluder_) {
            log_line("occluder: " + occluder_error);
            fatal("a render pipeline compiles");
        }
    }
    for (size_t i = 0; i < 7; ++i) {
        if (!*targets[i]) {
            log_line(std::string(kSpecs[i].label) + ": " + errors[i]);
            fatal("a render pipeline compiles");
        }
    }
    if (!c->simulate_) {
        log_line("simulate: " + errors[8]);
        fatal("the particle pipeline compiles");
    }
    if (!c->trace_) {
        log_line("trace: " + errors[7]);
        fatal("the trace pipeline compiles");
    }
    return c;
}

std::unique_ptr<Canvas> Canvas::create_alongside(const std::function<std::unique_ptr<Canvas>()>& make,
                                                 const std::function<void()>& meanwhile) {
    std::unique_ptr<Canvas> canvas;
    // An exception leaving a thread would end the program without a word: it is caught on the
    // canvas thread and reported here, after the work on this thread is done.
    bool failed = false;
    {
        std::jthread canvas_thread;
        try {
            canvas_thread = std::jthread([&] {
                try {
                    canvas = make();
                } catch (const std::exception& e) {
                    log_line(std::string("canvas: ") + e.what());
                    failed = true;
                } catch (...) {
                    failed = true;
                }
            });
        } catch (const std::system_error& e) {
            log_line(std::string("canvas: ") + e.what());
            fatal("the canvas compiles");
        }
        meanwhile();
    }  // joins
    if (failed || !canvas) fatal("the canvas compiles");
    return canvas;
}

void Canvas::resize(SceneState& scene, Post& post, uint32_t width, uint32_t height, double scale) {
    scene.scale = scale;
    width = std::max<uint32_t>(width, 1);
    height = std::max<uint32_t>(height, 1);
    if (!scene_color_ || width != width_ || height != height_) {
        WGPUDevice device = gpu_->device.get();
        const WGPUFlags usage = flags::TextureUsage_TextureBinding | flags::TextureUsage_RenderAttachment;
        const uint32_t hw = scaled(width, 2), hh = scaled(height, 2), qw = scaled(width, 4), qh = scaled(height, 4);
        scene_color_ = make_target(device, "scene color", width, height, WGPUTextureFormat_RGBA16Float, usage);
        soft_color_ = make_target(device, "soft color", hw, hh, WGPUTextureFormat_RGBA16Float, usage);
        occluder_tex_ = make_target(device, "occluder", qw, qh, WGPUTextureFormat_RGBA16Float, usage);
        occluder_spread_ = make_target(device, "occluder spread", qw, qh, WGPUTextureFormat_RGBA16Float, usage);
        occluder_blurred_ = make_target(device, "occluder blurred", qw, qh, WGPUTextureFormat_RGBA16Float, usage);
        occluder_depth_ = make_target(device, "occluder depth", qw, qh, WGPUTextureFormat_Depth32Float,
                                      flags::TextureUsage_RenderAttachment);
        auto view = [](const gpu::Texture& t) { return gpu::TextureView(wgpuTextureCreateView(t.get(), nullptr)); };
        scene_color_view_ = view(scene_color_);
        soft_color_view_ = view(soft_color_);
        occluder_view_ = view(occluder_tex_);
        occluder_spread_view_ = view(occluder_spread_);
        occluder_blurred_view_ = view(occluder_blurred_);
        occluder_depth_view_ = view(occluder_depth_);
        layer_occluder_blurred_ = layer_group(*gpu_, layer_layout_.get(), "occluder blurred", occluder_blurred_view_.get());
        layer_occluder_ = layer_group(*gpu_, layer_layout_.get(), "occluder", occluder_view_.get());
        layer_occluder_spread_ = layer_group(*gpu_, layer_layout_.get(), "occluder spread", occluder_spread_view_.get());
        layer_soft_color_ = layer_group(*gpu_, layer_layout_.get(), "soft color", soft_color_view_.get());
        width_ = width;
        height_ = height;
        post.resize(scene_color_view_.get(), width, height);
    }
    scene.width = width;
    scene.height = height;
}

void Canvas::record_compute(WGPUCommandEncoder encoder, const SceneState&, RenderContext* frame) {
    auto compute = [&](const char* label, WGPUComputePipeline pipeline, WGPUBindGroup group, uint32_t workgroups) {
        std::optional<WGPUPassTimestampWrites> writes;
        if (frame != nullptr) writes = frame->timestamp_writes(label);
        WGPUComputePassDescriptor d{};
        d.label = gpu::text(label);
        d.timestampWrites = writes ? &*writes : nullptr;
        gpu::ComputePassEncoder pass(wgpuCommandEncoderBeginComputePass(encoder, &d));
        wgpuComputePassEncoderSetPipeline(pass.get(), pipeline);
        wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group, 0, nullptr);
        wgpuComputePassEncoderDispatchWorkgroups(pass.get(), workgroups, 1, 1);
        wgpuComputePassEncoderEnd(pass.get());
    };
    compute("trace", trace_.get(), trace_group_.get(), (active_ + 63) / 64);
    compute("particles", simulate_.get(), particles_group_.get(), kParticleSlots / 64);
}

void Canvas::prewarm_step(const SceneState& scene) {
    wgpuQueueWriteBuffer(gpu_->queue.get(), frame_.get(), 0, scene.frame_block.data(), kFrameBytes);
    gpu::CommandEncoder encoder = frame_encoder(gpu_->device.get(), "prewarm");
    record_compute(encoder.get(), scene, nullptr);
    gpu::submit(gpu_->queue.get(), std::move(encoder));
}

void Canvas::encode(RenderContext& frame, SceneState& scene, Post& post) {
    WGPUQueue queue = gpu_->queue.get();
    WGPUCommandEncoder encoder = frame.encoder();
    wgpuQueueWriteBuffer(queue, frame_.get(), 0, scene.frame_block.data(), kFrameBytes);
    post.upload(queue, post_values(scene));
    if (scene.switched) {
        wgpuCommandEncoderCopyBufferToBuffer(encoder, points_.get(), 0, from_points_.get(), 0,
                                             uint64_t{std::max<uint32_t>(active_, 1)} * kPointsPerVirel * 16);
        scene.switched = false;
    }
    // Virels that come back after the count was lowered start over as empty records, so they are born
    // again and fade in rather than resuming where they stopped.
    const uint32_t traced = std::min(scene.active, active_);
    if (traced > traced_) {
        wgpuCommandEncoderClearBuffer(encoder, virels_.get(), uint64_t{traced_} * kVirelBytes,
                                      uint64_t{traced - traced_} * kVirelBytes);
    }
    traced_ = traced;
    record_compute(encoder, scene, &frame);
    // A frame nobody sees needs only its simulation: nothing drawn carries over to the next frame.
    if (!frame.draws()) return;

    const WGPUColor clear{0, 0, 0, 0};
    const WGPUColor black{0, 0, 0, 1};
    const uint32_t lines = lines_drawn(scene);
    {
        auto pass = begin_pass(encoder, &frame, "occluder", occluder_view_.get(), clear, occluder_depth_view_.get());
        wgpuRenderPassEncoderSetPipeline(pass.get(), occluder_.get());
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, render_group_.get(), 0, nullptr);
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 1, layer_soft_color_.get(), 0, nullptr);
        wgpuRenderPassEncoderSetVertexBuffer(pass.get(), 0, core_vertices_.get(), 0, WGPU_WHOLE_SIZE);
        wgpuRenderPassEncoderSetIndexBuffer(pass.get(), core_indices_.get(), WGPUIndexFormat_Uint32, 0, WGPU_WHOLE_SIZE);
        wgpuRenderPassEncoderDrawIndexed(pass.get(), index_count_, 1, 0, 0, 0);
        wgpuRenderPassEncoderEnd(pass.get());
    }
    auto full_screen = [&](const char* label, WGPUTextureView target, WGPURenderPipeline pipeline,
                           WGPUBindGroup layer) {
        auto pass = begin_pass(encoder, &frame, label, target, clear);
        wgpuRenderPassEncoderSetPipeline(pass.get(), pipeline);
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, render_group_.get(), 0, nullptr);
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 1, layer, 0, nullptr);
        wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
        wgpuRenderPassEncoderEnd(pass.get());
    };
    full_screen("occluder spread", occluder_spread_view_.get(), blur_x_.get(), layer_occluder_.get());
    full_screen("occluder blurred", occluder_blurred_view_.get(), blur_y_.get(), layer_occluder_spread_.get());
    {
        auto pass = begin_pass(encoder, &frame, "soft", soft_color_view_.get(), black);
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, render_group_.get(), 0, nullptr);
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 1, layer_occluder_blurred_.get(), 0, nullptr);
        wgpuRenderPassEncoderSetPipeline(pass.get(), line_soft_.get());
        wgpuRenderPassEncoderDraw(pass.get(), 2 * kPointsPerVirel, lines, 0, 0);
        wgpuRenderPassEncoderEnd(pass.get());
    }
    {
        auto pass = begin_pass(encoder, &frame, "scene", scene_color_view_.get(), black);
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, render_group_.get(), 0, nullptr);
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 1, layer_occluder_blurred_.get(), 0, nullptr);
        wgpuRenderPassEncoderSetPipeline(pass.get(), stage_.get());
        wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 1, layer_soft_color_.get(), 0, nullptr);
        wgpuRenderPassEncoderSetPipeline(pass.get(), composite_.get());
        wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 1, layer_occluder_blurred_.get(), 0, nullptr);
        wgpuRenderPassEncoderSetPipeline(pass.get(), line_.get());
        wgpuRenderPassEncoderDraw(pass.get(), 2 * kPointsPerVirel, lines, 0, 0);
        wgpuRenderPassEncoderSetPipeline(pass.get(), particle_.get());
        wgpuRenderPassEncoderDraw(pass.get(), 4, kParticleSlots, 0, 0);
        wgpuRenderPassEncoderEnd(pass.get());
    }
    post.record(frame);
}

}  // namespace virels
