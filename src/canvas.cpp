#include "canvas.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core_mesh.h"
#include "log.h"
#include "post.h"
#include "piece_shaders.h"

namespace virels {

using namespace ostrel;
namespace flags = wgpu_flags;

namespace {

constexpr WGPUFlags kVertexFragment = flags::ShaderStage_Vertex | flags::ShaderStage_Fragment;
constexpr WGPUFlags kCompute = flags::ShaderStage_Compute;
constexpr WGPUFlags kTarget = flags::TextureUsage_TextureBinding | flags::TextureUsage_RenderAttachment;

// The core mesh's vertex: position (w = field kind) at location 0, normal at location 1.
constexpr gpu::VertexAttribute kCoreAttributes[] = {{WGPUVertexFormat_Float32x4, 0, 0},
                                                    {WGPUVertexFormat_Float32x4, 16, 1}};

uint32_t scaled(uint32_t x, double divisor) {
    // Rounds to the nearest pixel, halves upward, and never goes below 1: 1441 over 2 gives 721,
    // and 1 over 4 gives 1 instead of an empty texture.
    return std::max<uint32_t>(static_cast<uint32_t>(std::lround(x / divisor)), 1);
}

// The pipeline, or its error on the log and the program stopped with the message of its kind.
template <typename Pipeline>
Pipeline checked(Result<Pipeline>& result, const char* failure) {
    if (!result) {
        log_line(result.error());
        fatal(failure);
    }
    return std::move(result).value();
}

}  // namespace

uint32_t lines_drawn(const SceneState& scene) {
    // While the countdown of a switch runs, the larger count stays in use. With 8000 active and a
    // largest count of 24576, 24576 lines are drawn until the countdown reaches zero, and 8000
    // after that.
    if (scene.switch_countdown > 0.0 && scene.active < scene.largest_active) return scene.largest_active;
    return scene.active;
}

uint32_t points_drawn(const FrameBlock& block) {
    // Bounded as the shader bounds it: at least 1 (a stride that is no number too), at most the last point.
    const float stride = block.drawing[0];
    const uint32_t step = !(stride >= 1.0f) ? 1u
                          : stride >= static_cast<float>(kPointsPerVirel - 1) ? kPointsPerVirel - 1
                                                                              : static_cast<uint32_t>(stride);
    return (kPointsPerVirel - 1 + step - 1) / step + 1;  // the last point too
}

uint32_t traced_virels(const FrameBlock& block, uint32_t capacity) {
    const float count = block.virel[0];
    // A count the shader could not be followed in gets the whole capacity.
    if (!(count >= 0.0f && count < 4294967296.0f)) return capacity;
    // The test above lets through only values a uint32_t can hold, so this cast is well defined;
    // NaN and negative counts have already returned. The fraction is dropped (100.7 gives 100),
    // and the capacity keeps the dispatch within the buffers.
    return std::min(static_cast<uint32_t>(count), capacity);
}

uint32_t max_virels(const WGPULimits& limits) {
    // The points are bound whole as one storage buffer, so both the buffer size and the binding
    // size limit them. At 80 points of 16 bytes, a virel takes 1280 bytes, and a 128 MiB binding
    // holds 104857 of them. The dispatch limit counts workgroups of 64 virels: 65535 groups would
    // allow 4194240, so here the buffer decides. The last bound keeps the cast in range.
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
    c->create_buffers();
    c->create_line_buffers(1, nullptr);
    c->create_groups();
    c->create_pipelines();
    return c;
}

void Canvas::create_buffers() {
    WGPUDevice device = gpu_->device.get();
    const CoreMesh mesh = build_core_mesh();
    core_kinds_ = mesh.kinds;
    const struct {
        gpu::Buffer Canvas::*member;
        gpu::BufferDesc desc;
    } buffers[] = {
        {&Canvas::frame_, {"frame", kFrameBytes, flags::BufferUsage_Uniform | flags::BufferUsage_CopyDst}},
        {&Canvas::particles_, {"particles", kParticleSlots * kParticleBytes, flags::BufferUsage_Storage}},
        {&Canvas::core_vertices_,
         {"core vertices", mesh.vertices.size() * 4, flags::BufferUsage_Vertex | flags::BufferUsage_CopyDst}},
        {&Canvas::core_indices_,
         {"core indices", mesh.indices.size() * 4, flags::BufferUsage_Index | flags::BufferUsage_CopyDst}},
    };
    for (const auto& b : buffers) this->*b.member = gpu::create_buffer(device, b.desc);
    WGPUQueue queue = gpu_->queue.get();
    wgpuQueueWriteBuffer(queue, core_vertices_.get(), 0, mesh.vertices.data(), mesh.vertices.size() * 4);
    wgpuQueueWriteBuffer(queue, core_indices_.get(), 0, mesh.indices.data(), mesh.indices.size() * 4);
}

// The buffers of `lines` lines: the virels, their points, and the points they morph from. With an
// encoder, what the buffers they replace hold is copied into them there (the new tail stays zeroed, so
// its virels are born on their first active frame).
void Canvas::create_line_buffers(uint32_t lines, WGPUCommandEncoder keep_from) {
    WGPUDevice device = gpu_->device.get();
    constexpr WGPUFlags kCopies = flags::BufferUsage_CopySrc | flags::BufferUsage_CopyDst;
    // Points are four floats, kPointsPerVirel to a virel.
    const uint64_t points = uint64_t{lines} * kPointsPerVirel * kPointBytes;
    const struct {
        gpu::Buffer Canvas::*member;
        gpu::BufferDesc desc;
        uint64_t kept;
    } buffers[] = {
        {&Canvas::virels_, {"virels", uint64_t{lines} * kVirelBytes, flags::BufferUsage_Storage | kCopies},
         uint64_t{capacity_} * kVirelBytes},
        {&Canvas::points_, {"points", points, flags::BufferUsage_Storage | kCopies},
         uint64_t{capacity_} * kPointsPerVirel * kPointBytes},
        {&Canvas::from_points_, {"from points", points, flags::BufferUsage_Storage | kCopies},
         uint64_t{capacity_} * kPointsPerVirel * kPointBytes},
    };
    for (const auto& b : buffers) {
        gpu::Buffer grown = gpu::create_buffer(device, b.desc);
        // The command buffer holds the old buffer until the copy has run.
        if (keep_from != nullptr && b.kept > 0)
            wgpuCommandEncoderCopyBufferToBuffer(keep_from, (this->*b.member).get(), 0, grown.get(), 0, b.kept);
        this->*b.member = std::move(grown);
    }
    capacity_ = lines;
}

// Room for `lines` lines (at most the canvas's count): the next power of two, so that a count that
// climbs step by step regrows the buffers only a few times. The copies are submitted at once, ahead
// of the frame that draws with the new buffers.
void Canvas::reserve_lines(uint32_t lines) {
    lines = std::min(lines, active_);
    if (lines <= capacity_) return;
    const uint32_t grown = std::min<uint64_t>(std::bit_ceil(uint64_t{lines}), active_);
    gpu::CommandEncoder encoder = gpu::create_encoder(gpu_->device.get(), "lines grown");
    create_line_buffers(grown, encoder.get());
    gpu::submit(gpu_->queue.get(), std::move(encoder));
    create_groups();
}

// Bind groups of four buffers at bindings 0 to 3 (the frame block first), and the layout of the layer
// groups: a texture and the linear sampler.
void Canvas::create_groups() {
    WGPUDevice device = gpu_->device.get();
    using gpu::Binding;
    // The layouts are made once (the pipelines are made with them); the groups again whenever the line
    // buffers grow.
    const bool first = !layer_layout_;
    if (first) {
        layer_layout_ = gpu::create_bind_group_layout(
            device, {.label = "layer",
                     .entries = {{0, Binding::Texture, kVertexFragment}, {1, Binding::Sampler, kVertexFragment}}});
    }
    const struct {
        const char* label;
        gpu::BindGroupLayout Canvas::*layout;
        gpu::BindGroup Canvas::*group;
        WGPUFlags visibility;
        Binding kinds[4];
        gpu::Buffer Canvas::*buffers[4];
    } groups[] = {
        {"render", &Canvas::render_layout_, &Canvas::render_group_, flags::ShaderStage_Vertex,
         {Binding::Uniform, Binding::ReadOnlyStorage, Binding::ReadOnlyStorage, Binding::ReadOnlyStorage},
         {&Canvas::frame_, &Canvas::virels_, &Canvas::points_, &Canvas::particles_}},
        {"trace", &Canvas::trace_layout_, &Canvas::trace_group_, kCompute,
         {Binding::Uniform, Binding::Storage, Binding::Storage, Binding::ReadOnlyStorage},
         {&Canvas::frame_, &Canvas::virels_, &Canvas::points_, &Canvas::from_points_}},
        {"particles", &Canvas::particles_layout_, &Canvas::particles_group_, kCompute,
         {Binding::Uniform, Binding::ReadOnlyStorage, Binding::ReadOnlyStorage, Binding::Storage},
         {&Canvas::frame_, &Canvas::virels_, &Canvas::points_, &Canvas::particles_}},
    };
    for (const auto& g : groups) {
        gpu::LayoutEntry layout[4];
        gpu::GroupEntry entries[4];
        for (uint32_t i = 0; i < 4; ++i) {
            // The frame block is read by the fragment stage as well.
            layout[i] = {i, g.kinds[i], i == 0 && g.visibility != kCompute ? kVertexFragment : g.visibility};
            entries[i] = {.binding = i, .buffer = (this->*g.buffers[i]).get()};
        }
        if (first) this->*g.layout = gpu::create_bind_group_layout(device, {.label = g.label, .entries = layout});
        this->*g.group =
            gpu::create_bind_group(device, {.label = g.label, .layout = (this->*g.layout).get(), .entries = entries});
    }
}

// The render pipelines all draw into the float scene targets; the occluder draws the core mesh with a
// depth test, the rest make their vertices from the indices alone. Every pipeline but the occluder
// compiles on a worker thread of its own, the occluder on this one.
void Canvas::create_pipelines() {
    const GpuContext& gpu = *gpu_;
    WGPUDevice device = gpu.device.get();
    // Every render pipeline shares this layout, frame data at group 0 and one layer at group 1.
    // Thus group 0 stays bound when a pass changes pipeline, and each pass has to bind some layer,
    // whether or not its shader samples it.
    render_pipeline_layout_ = gpu::create_pipeline_layout(
        device, {.label = "render", .groups = {render_layout_.get(), layer_layout_.get()}});
    render_module_ = gpu::wgsl_module(device, "render", render_source());
    static constexpr struct {
        const char* label;
        const char* vertex;
        const char* fragment;
        WGPUPrimitiveTopology topology;
        bool additive;
        gpu::RenderPipeline Canvas::*member;
    } kRender[] = {
        {"stage", "vsStage", "fsStage", WGPUPrimitiveTopology_TriangleList, false, &Canvas::stage_},
        {"blur x", "vsStage", "fsBlurX", WGPUPrimitiveTopology_TriangleList, false, &Canvas::blur_x_},
        {"blur y", "vsStage", "fsBlurY", WGPUPrimitiveTopology_TriangleList, false, &Canvas::blur_y_},
        {"line", "vsLine", "fsLine", WGPUPrimitiveTopology_TriangleStrip, true, &Canvas::line_},
        {"line soft", "vsLineSoft", "fsLine", WGPUPrimitiveTopology_TriangleStrip, true, &Canvas::line_soft_},
        {"particle", "vsParticle", "fsParticle", WGPUPrimitiveTopology_TriangleStrip, true, &Canvas::particle_},
        {"occluder", "vsCore", "fsOccluder", WGPUPrimitiveTopology_TriangleList, false, &Canvas::occluder_},
    };
    // The occluder has to remain the last row of the table: its index is taken from the table's
    // size, it alone gets a vertex buffer and a depth test, and the worker loop below covers just
    // the rows before it.
    constexpr size_t kOccluder = std::size(kRender) - 1;
    auto render = [&](size_t i) {
        const auto& spec = kRender[i];
        const bool occluder = i == kOccluder;
        return create_render_pipeline(
            gpu,
            {.label = spec.label,
             .layout = render_pipeline_layout_.get(),
             .module = render_module_.get(),
             .vertex_entry = spec.vertex,
             .fragment_entry = spec.fragment,
             .vertex_buffer = occluder ? std::optional(gpu::VertexBuffer{.stride = 32, .attributes = kCoreAttributes})
                                       : std::nullopt,
             .topology = spec.topology,
             .depth = occluder ? std::optional(gpu::DepthTest{}) : std::nullopt,
             .targets = {{.format = WGPUTextureFormat_RGBA16Float,
                          .blend = spec.additive ? std::optional(gpu::kAdditiveBlend) : std::nullopt}}});
    };
    // The compute pipelines each have a module of their own.
    auto compute = [&](const char* label, const char* module_label, const std::string& source, const char* entry,
                       const gpu::BindGroupLayout& group) {
        // The module and the layout are released when this function returns; the pipeline holds
        // what it needs of them itself.
        gpu::ShaderModule module = gpu::wgsl_module(device, module_label, source);
        gpu::PipelineLayout layout = gpu::create_pipeline_layout(device, {.label = label, .groups = {group.get()}});
        return create_compute_pipeline(gpu,
                                       {.label = label, .layout = layout.get(), .module = module.get(), .entry = entry});
    };

    // The slots exist before any thread starts, and each thread writes only its own, so no lock is
    // needed and the vector never moves while they work. A slot stays empty until its compile has
    // delivered a pipeline or an error.
    std::vector<std::optional<Result<gpu::RenderPipeline>>> rendered(std::size(kRender));
    std::optional<Result<gpu::ComputePipeline>> trace, simulate;
    {
        // Leaving this block destroys the workers, and a jthread joins in its destructor. The
        // results are declared outside the block so that they are read only after every writer has
        // finished.
        std::vector<std::jthread> workers;
        workers.emplace_back([&] { trace = compute("trace", "virels", trace_source(), "trace", trace_layout_); });
        workers.emplace_back(
            [&] { simulate = compute("simulate", "particles", particles_source(), "simulate", particles_layout_); });
        for (size_t i = 0; i < kOccluder; ++i) workers.emplace_back([&, i] { rendered[i] = render(i); });
        rendered[kOccluder] = render(kOccluder);
    }  // joins
    // Failures are checked here rather than in the workers, so a single thread does the logging
    // and stops the program. With several failures, the first one in this order is reported.
    occluder_ = checked(*rendered[kOccluder], "a render pipeline compiles");
    for (size_t i = 0; i < kOccluder; ++i) this->*kRender[i].member = checked(*rendered[i], "a render pipeline compiles");
    simulate_ = checked(*simulate, "the particle pipeline compiles");
    trace_ = checked(*trace, "the trace pipeline compiles");
}

std::unique_ptr<Canvas> Canvas::create_alongside(const std::function<std::unique_ptr<Canvas>()>& make,
                                                 const std::function<void()>& meanwhile) {
    // Runs make on a second thread and meanwhile on the calling one, and returns when both are
    // done. The two run at the same time, so they must not touch the same data without their own
    // synchronisation.
    std::unique_ptr<Canvas> canvas;
    // An exception leaving a thread would end the program without a word: it is caught on the
    // canvas thread and reported here, after the work on this thread is done.
    bool failed = false;
    {
        // Declared empty and assigned inside the try, so that a failure to start the thread can be
        // caught while the thread object itself lives until the end of the block. The plain flag
        // and pointer it writes are read only after the join.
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
            // There is no fallback to compiling on this thread: without the second thread the
            // program stops before meanwhile is run.
            log_line(std::string("canvas: ") + e.what());
            fatal("the canvas compiles");
        }
        meanwhile();
    }  // joins
    if (failed || !canvas) fatal("the canvas compiles");
    return canvas;
}

void Canvas::resize(Post& post, uint32_t width, uint32_t height, bool stretched) {
    // A minimised window can report a size of zero, but a texture needs at least one pixel each
    // way.
    width = std::max<uint32_t>(width, 1);
    height = std::max<uint32_t>(height, 1);
    // On the first call there is no scene texture yet, so the targets are always made. Later calls
    // with the same size and stretching keep everything. The stretched flag does not affect the
    // textures here, but a change of it still has to reach the post passes.
    if (scene_color_ && width == width_ && height == height_ && stretched == stretched_) return;
    WGPUDevice device = gpu_->device.get();
    // For 1440 by 900 the soft lines get 720 by 450 and the occluder 360 by 225.
    const uint32_t hw = scaled(width, 2), hh = scaled(height, 2), qw = scaled(width, 4), qh = scaled(height, 4);
    // The scene's colour at full size, the soft lines at half, the occluder's layers at a quarter.
    const struct {
        gpu::Texture Canvas::*texture;
        gpu::TextureView Canvas::*view;
        gpu::TextureDesc desc;
    } targets[] = {
        {&Canvas::scene_color_, &Canvas::scene_color_view_,
         {"scene color", width, height, WGPUTextureFormat_RGBA16Float, kTarget}},
        {&Canvas::soft_color_, &Canvas::soft_color_view_, {"soft color", hw, hh, WGPUTextureFormat_RGBA16Float, kTarget}},
        {&Canvas::occluder_tex_, &Canvas::occluder_view_, {"occluder", qw, qh, WGPUTextureFormat_RGBA16Float, kTarget}},
        {&Canvas::occluder_spread_, &Canvas::occluder_spread_view_,
         {"occluder spread", qw, qh, WGPUTextureFormat_RGBA16Float, kTarget}},
        {&Canvas::occluder_blurred_, &Canvas::occluder_blurred_view_,
         {"occluder blurred", qw, qh, WGPUTextureFormat_RGBA16Float, kTarget}},
        {&Canvas::occluder_depth_, &Canvas::occluder_depth_view_,
         {"occluder depth", qw, qh, WGPUTextureFormat_Depth32Float, flags::TextureUsage_RenderAttachment}},
    };
    for (const auto& t : targets) {
        // Assigning over the member drops the canvas's reference to the old texture; its view has
        // to be renewed right after, or it would still point at the old one.
        this->*t.texture = gpu::create_texture(device, t.desc);
        this->*t.view = gpu::default_view((this->*t.texture).get());
    }
    // The layers the passes read through group 1.
    const struct {
        gpu::BindGroup Canvas::*group;
        const char* label;
        WGPUTextureView view;
    } layers[] = {
        {&Canvas::layer_occluder_blurred_, "occluder blurred", occluder_blurred_view_.get()},
        {&Canvas::layer_occluder_, "occluder", occluder_view_.get()},
        {&Canvas::layer_occluder_spread_, "occluder spread", occluder_spread_view_.get()},
        {&Canvas::layer_soft_color_, "soft color", soft_color_view_.get()},
    };
    // A bind group holds on to the exact views it was made with, so these are rebuilt after every
    // change of the targets. Without this the passes would go on sampling the old textures.
    for (const auto& l : layers) {
        this->*l.group = gpu::create_bind_group(
            device, {.label = l.label,
                     .layout = layer_layout_.get(),
                     .entries = {{.binding = 0, .view = l.view}, {.binding = 1, .sampler = gpu_->linear_sampler.get()}}});
    }
    width_ = width;
    height_ = height;
    stretched_ = stretched;
    // The post passes read the scene colour, so they are handed its new view once it exists.
    post.resize(scene_color_view_.get(), width, height, stretched);
}

void Canvas::warm_up(WarmUp& warm, Post& post) const {
    // Each pipeline into the target of its frame pass, bound as there, drawing one instance.
    const WGPUBindGroup render = render_group_.get();
    // Bindings and targets mirror those in encode; a change to a pass there belongs here as well.
    // Targets and layer groups come from resize, so that has to have run.
    warm.draw({.pipeline = occluder_.get(),
               .target = occluder_view_.get(),
               .groups = {render, layer_soft_color_.get()},
               .depth = occluder_depth_view_.get(),
               .vertices = core_vertices_.get(),
               .indices = core_indices_.get()});
    warm.draw({.pipeline = blur_x_.get(), .target = occluder_spread_view_.get(), .groups = {render, layer_occluder_.get()}});
    warm.draw({.pipeline = blur_y_.get(),
               .target = occluder_blurred_view_.get(),
               .groups = {render, layer_occluder_spread_.get()}});
    const WGPUTextureView soft = soft_color_view_.get(), scene = scene_color_view_.get();
    const WGPUBindGroup blurred = layer_occluder_blurred_.get();
    // Two vertices for each point of a line form its strip: 80 points make 160 vertices.
    warm.draw({.pipeline = line_soft_.get(), .target = soft, .groups = {render, blurred}, .count = 2 * kPointsPerVirel});
    warm.draw({.pipeline = stage_.get(), .target = scene, .groups = {render, layer_soft_color_.get()}});
    warm.draw({.pipeline = line_.get(), .target = scene, .groups = {render, blurred}, .count = 2 * kPointsPerVirel});
    warm.draw({.pipeline = particle_.get(), .target = scene, .groups = {render, blurred}, .count = 4});
    post.warm_up(warm);
}

void Canvas::record_compute(WGPUCommandEncoder encoder, const FrameBlock& block, RenderContext* frame,
                            uint32_t least_simulated) {
    auto compute = [&](const char* label, WGPUComputePipeline pipeline, WGPUBindGroup group, uint32_t workgroups) {
        std::optional<WGPUPassTimestampWrites> writes;
        if (frame != nullptr) writes = frame->timestamp_writes(label);
        gpu::ComputePassEncoder pass =
            gpu::begin_compute_pass(encoder, {.label = label, .timestamps = writes ? &*writes : nullptr});
        wgpuComputePassEncoderSetPipeline(pass.get(), pipeline);
        wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group, 0, nullptr);
        // The pass stays (its time is reported) when it has nothing to do.
        if (workgroups > 0) wgpuComputePassEncoderDispatchWorkgroups(pass.get(), workgroups, 1, 1);
        wgpuComputePassEncoderEnd(pass.get());
    };
    // Invocations beyond the traced virels, or on particle slots that are dead and launch nothing,
    // would return without a write: only the workgroups that reach work are started. The particle
    // shader takes its slot from the invocation, so its dispatch starts at slot 0.
    work_.trace_workgroups = (traced_virels(block, capacity_) + 63) / 64;
    work_.particles = live_particles_.step(block);
    work_.simulate_workgroups = (work_.particles.simulated + 63) / 64;
    compute("trace", trace_.get(), trace_group_.get(), work_.trace_workgroups);
    compute("particles", simulate_.get(), particles_group_.get(), std::max(work_.simulate_workgroups, least_simulated));
}

void Canvas::prewarm_step(const SceneState& scene) {
    reserve_lines(lines_drawn(scene));
    wgpuQueueWriteBuffer(gpu_->queue.get(), frame_.get(), 0, &scene.frame_block, kFrameBytes);
    gpu::CommandEncoder encoder = gpu::create_encoder(gpu_->device.get(), "prewarm");
    // The software GPU compiles a compute program at its first dispatch, not when its pipeline is made,
    // and in silence no frame dispatches the particle simulation: the frame of the first kick compiled
    // it, and stood still for about 190 ms (a fifth of a second between the kick and the picture's
    // answer). One workgroup of it here compiles it before the first frame. Nothing is launched in the
    // prewarm (it hears nothing), so every slot it reaches is dead and returns without a write.
    record_compute(encoder.get(), scene.frame_block, nullptr, 1);
    gpu::submit(gpu_->queue.get(), std::move(encoder));
}

void Canvas::encode(RenderContext& frame, const SceneState& scene, Post& post, bool copy_points) {
    reserve_lines(lines_drawn(scene));
    WGPUQueue queue = gpu_->queue.get();
    WGPUCommandEncoder encoder = frame.encoder();
    wgpuQueueWriteBuffer(queue, frame_.get(), 0, &scene.frame_block, kFrameBytes);
    post.upload(queue, post_block(scene));
    const uint32_t traced = std::min(scene.active, active_);
    // Only the active virels are re-seeded on the new page and read the points they morph from; one
    // that becomes active later is cleared first (below) and born without a morph.
    work_.copied_point_bytes = copy_points ? uint64_t{traced} * kPointsPerVirel * kPointBytes : 0;
    if (work_.copied_point_bytes > 0) {
        wgpuCommandEncoderCopyBufferToBuffer(encoder, points_.get(), 0, from_points_.get(), 0,
                                             work_.copied_point_bytes);
    }
    // Virels that come back after the count was lowered start over as empty records, so they are born
    // again and fade in rather than resuming where they stopped.
    if (traced > traced_) {
        wgpuCommandEncoderClearBuffer(encoder, virels_.get(), uint64_t{traced_} * kVirelBytes,
                                      uint64_t{traced - traced_} * kVirelBytes);
    }
    traced_ = traced;
    record_compute(encoder, scene.frame_block, &frame);
    // A frame nobody sees needs only its simulation: nothing drawn carries over to the next frame.
    if (!frame.draws()) return;

    using Clear = std::optional<std::array<double, 4>>;
    const Clear clear = std::array<double, 4>{0, 0, 0, 0};
    const Clear black = std::array<double, 4>{0, 0, 0, 1};
    // A render pass over one colour target (and an optional depth target), timed under its label.
    auto begin = [&](const char* label, WGPUTextureView target, const Clear& color, WGPUTextureView depth = nullptr) {
        auto writes = frame.timestamp_writes(label);
        return gpu::begin_color_pass(encoder, {.label = label,
                                               .target = target,
                                               .clear = color,
                                               .timestamps = writes ? &*writes : nullptr,
                                               .depth = depth});
    };
    const uint32_t lines = lines_drawn(scene);
    const uint32_t vertices = 2 * points_drawn(scene.frame_block);
    work_.lines = lines;
    work_.cores = core_draws(core_kinds_, scene.frame_block);
    {
        auto pass = begin("occluder", occluder_view_.get(), clear, occluder_depth_view_.get());
        wgpuRenderPassEncoderSetPipeline(pass.get(), occluder_.get());
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, render_group_.get(), 0, nullptr);
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 1, layer_soft_color_.get(), 0, nullptr);
        wgpuRenderPassEncoderSetVertexBuffer(pass.get(), 0, core_vertices_.get(), 0, WGPU_WHOLE_SIZE);
        wgpuRenderPassEncoderSetIndexBuffer(pass.get(), core_indices_.get(), WGPUIndexFormat_Uint32, 0, WGPU_WHOLE_SIZE);
        for (uint32_t i = 0; i < work_.cores.count; ++i) {
            const IndexRange& r = work_.cores.ranges[i];
            wgpuRenderPassEncoderDrawIndexed(pass.get(), r.count, 1, r.first, 0, 0);
        }
        wgpuRenderPassEncoderEnd(pass.get());
    }
    auto full_screen = [&](const char* label, WGPUTextureView target, WGPURenderPipeline pipeline,
                           WGPUBindGroup layer) {
        auto pass = begin(label, target, clear);
        wgpuRenderPassEncoderSetPipeline(pass.get(), pipeline);
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, render_group_.get(), 0, nullptr);
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 1, layer, 0, nullptr);
        wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
        wgpuRenderPassEncoderEnd(pass.get());
    };
    full_screen("occluder spread", occluder_spread_view_.get(), blur_x_.get(), layer_occluder_.get());
    full_screen("occluder blurred", occluder_blurred_view_.get(), blur_y_.get(), layer_occluder_spread_.get());
    {
        auto pass = begin("soft", soft_color_view_.get(), black);
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, render_group_.get(), 0, nullptr);
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 1, layer_occluder_blurred_.get(), 0, nullptr);
        wgpuRenderPassEncoderSetPipeline(pass.get(), line_soft_.get());
        wgpuRenderPassEncoderDraw(pass.get(), vertices, lines, 0, 0);
        wgpuRenderPassEncoderEnd(pass.get());
    }
    {
        auto pass = begin("scene", scene_color_view_.get(), black);
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, render_group_.get(), 0, nullptr);
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 1, layer_soft_color_.get(), 0, nullptr);
        wgpuRenderPassEncoderSetPipeline(pass.get(), stage_.get());
        wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 1, layer_occluder_blurred_.get(), 0, nullptr);
        wgpuRenderPassEncoderSetPipeline(pass.get(), line_.get());
        wgpuRenderPassEncoderDraw(pass.get(), vertices, lines, 0, 0);
        wgpuRenderPassEncoderSetPipeline(pass.get(), particle_.get());
        for (const SlotRange& r : work_.particles.drawn) {
            if (r.count > 0) wgpuRenderPassEncoderDraw(pass.get(), 4, r.count, 0, r.first);
        }
        wgpuRenderPassEncoderEnd(pass.get());
    }
    post.record(frame);
}

}  // namespace virels
