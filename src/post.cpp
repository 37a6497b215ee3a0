/*
 * Turns the scene's colour picture into the finished frame: a bloom chain filters it, shrinks it
 * level by level and grows it back, then a final pass combines picture and bloom in the output.
 * create compiles the four pipelines and makes the uniform buffer, resize builds the textures and
 * the ordered chain of records, and record replays that chain every frame. So resize has to come
 * after create and before warm_up or record. The passes share one uniform block, which upload
 * fills.
 */
#include "post.h"

#include <thread>

#include "log.h"
#include "piece_shaders.h"

namespace virels {

using namespace ostrel;

PostBlock post_block(const SceneState& scene) {
    const double energy = scene.audio.energy;
    const double kick = scene.audio.kick.envelope;
    // Braced initialisers don't narrow a double to a float by themselves, hence the explicit cast.
    const auto f = [](double v) { return static_cast<float>(v); };
    return {.grade = {f(1.0 + 0.15 * energy), 1.04f, 1.15f, 0.35f},
            .lens = {0.003f, 0.02f, f(scene.time), 0.0f},
            .bloom = {f(0.6 * (1.0 + 0.5 * energy + 0.4 * kick)), 0.6f, 1.3f, 0.0f},
            .resolution = {f(scene.width), f(scene.height), f(1.0 / std::max<uint32_t>(scene.height, 1)), 0.0f}};
}

// Each level halves the one before, rounding down but never below 1. For 1920x1080 the first level
// is 960x540, or 480x270 when stretched. Stretched starts one halving later and has one level
// fewer, so the smallest level has the same size either way.
BloomLevels bloom_sizes(uint32_t width, uint32_t height, bool stretched) {
    BloomLevels levels;
    levels.count = stretched ? kBloomLevels - 1 : kBloomLevels;
    const uint32_t first = stretched ? 4 : 2;
    uint32_t w = std::max<uint32_t>(width / first, 1), h = std::max<uint32_t>(height / first, 1);
    for (size_t k = 0; k < levels.count; ++k) {
        levels.sizes[k] = {w, h};
        w = std::max<uint32_t>(w / 2, 1);
        h = std::max<uint32_t>(h / 2, 1);
    }
    return levels;
}

// The enum's value indexes both name tables, so their order must follow PostPass. Binding 3 exists
// only for the two passes that read a second texture.
PassDescription post_description(PostPass pass) {
    static constexpr const char* kFiles[] = {"bloom_prefilter", "bloom_downsample", "bloom_upsample", "final"};
    static constexpr const char* kLabels[] = {"post/bloom-prefilter", "post/bloom-downsample", "post/bloom-upsample",
                                              "post/final"};
    const auto i = static_cast<size_t>(pass);
    PassDescription d;
    d.label = kLabels[i];
    d.source = post_source(kFiles[i]);
    d.bindings = {{"post", 0, 0, kPostBytes}, {"linearSampler", 0, 1, 0}, {"source", 0, 2, 0}};
    if (pass == PostPass::Upsample) d.bindings.push_back({"previous", 0, 3, 0});
    if (pass == PostPass::Final) d.bindings.push_back({"bloomTexture", 0, 3, 0});
    return d;
}

std::unique_ptr<Post> Post::create(const GpuContext& gpu) {
    std::unique_ptr<Post> post(new Post());
    // Only the pointer is kept, and resize and warm_up read through it later, so the context must
    // outlive this object.
    post->gpu_ = &gpu;
    std::vector<std::optional<Result<Pass>>> compiled(4);
    {
        // Each worker writes only its own preallocated slot, so no lock is needed. The threads
        // join at the end of this block, before the results are read.
        std::vector<std::jthread> workers;
        for (size_t i = 0; i < 4; ++i) {
            workers.emplace_back([&, i] {
                const auto which = static_cast<PostPass>(i);
                // The pipeline's format must match its target: the bloom textures made in resize
                // are half-float, while the final pass draws into the output's format.
                compiled[i] = Pass::compile(gpu, post_description(which),
                                            which == PostPass::Final ? gpu.format : WGPUTextureFormat_RGBA16Float);
            });
        }
    }
    for (auto& result : compiled) {
        if (!result || !*result) {
            if (result) log_line(result->error());
            fatal("a post pipeline compiles");
        }
        // Pushed in PostPass order, whichever thread finished first.
        post->passes_.push_back(std::move(*result).value());
    }
    post->uniform_ = gpu::create_buffer(gpu.device.get(),
                                        {.label = "post",
                                         .size = kPostBytes,
                                         .usage = wgpu_flags::BufferUsage_Uniform | wgpu_flags::BufferUsage_CopyDst});
    return post;
}

// Rebuilds everything that depends on the size. The bind groups hold scene_color, so a new scene
// target needs another call even at the same size. At least two levels are required, since the
// first upsample reads the last two.
void Post::resize(WGPUTextureView scene_color, uint32_t width, uint32_t height, bool stretched) {
    WGPUDevice device = gpu_->device.get();
    const BloomLevels levels = bloom_sizes(width, height, stretched);
    const auto& sizes = levels.sizes;
    textures_.clear();
    chain_.clear();
    std::vector<WGPUTextureView> down, up;
    auto make = [&](const char* label, std::pair<uint32_t, uint32_t> size) {
        textures_.push_back(gpu::create_texture(
            device, {.label = label,
                     .width = size.first,
                     .height = size.second,
                     .format = WGPUTextureFormat_RGBA16Float,
                     .usage = wgpu_flags::TextureUsage_TextureBinding | wgpu_flags::TextureUsage_RenderAttachment}));
        return gpu::default_view(textures_.back().get());
    };
    std::vector<gpu::TextureView> down_views, up_views;
    for (size_t k = 0; k < levels.count; ++k) down_views.push_back(make("bloom-down", sizes[k]));
    const size_t last = levels.count - 1;
    // Tests before decrementing, so the unsigned index runs from last - 1 down to 0 without
    // wrapping. The views therefore go from small to large.
    for (size_t k = last; k-- > 0;) up_views.push_back(make("bloom-up", sizes[k]));

    const PassResource uniform{uniform_.get(), kPostBytes, nullptr, nullptr};
    const PassResource sampler{nullptr, 0, gpu_->linear_sampler.get(), nullptr};
    auto texture = [](WGPUTextureView v) { return PassResource{nullptr, 0, nullptr, v}; };
    auto add = [&](PostPass kind, gpu::TextureView target, std::pair<uint32_t, uint32_t> size, WGPUTextureView source,
                   WGPUTextureView previous) {
        // The resources follow the order of the pass's bindings; only an upsample passes a
        // previous view, and so gets the fourth.
        std::vector<PassResource> resources{uniform, sampler, texture(source)};
        if (previous != nullptr) resources.push_back(texture(previous));
        gpu::BindGroup group = pass(kind).bind_group(device, resources);
        chain_.push_back({kind, std::move(target), std::move(group), size});
    };
    // The views are shared between the records that write and read them.
    add(PostPass::Prefilter, down_views[0].share(), sizes[0], scene_color, nullptr);
    for (size_t k = 1; k < levels.count; ++k) {
        add(PostPass::Downsample, down_views[k].share(), sizes[k], down_views[k - 1].get(), nullptr);
    }
    add(PostPass::Upsample, up_views[0].share(), sizes[last - 1], down_views[last].get(), down_views[last - 1].get());
    // With four levels, the first upsample reads down 3 and down 2 into size 2; this loop then
    // reads up 0 with down 1 into size 1, and up 1 with down 0 into size 0. The last result is
    // what the final pass reads.
    for (size_t k = 1; k < last; ++k) {
        add(PostPass::Upsample, up_views[k].share(), sizes[last - 1 - k], up_views[k - 1].get(),
            down_views[last - 1 - k].get());
    }
    final_group_ = pass(PostPass::Final).bind_group(device, std::vector<PassResource>{uniform, sampler,
                                                                                      texture(scene_color),
                                                                                      texture(up_views.back().get())});
}

void Post::warm_up(WarmUp& warm) const {
    // The first record of each kind in the chain; the final pass into a target of the output's format.
    bool drawn[3] = {};
    // The chain never holds the final pass, so three flags cover its kinds.
    for (const Record& r : chain_) {
        bool& done = drawn[static_cast<size_t>(r.kind)];
        if (done) continue;
        warm.draw({.pipeline = pass(r.kind).pipeline(), .target = r.target.get(), .groups = {r.group.get()}});
        done = true;
    }
    warm.draw({.pipeline = pass(PostPass::Final).pipeline(),
               .target = warm.scratch(gpu_->format),
               .groups = {final_group_.get()}});
}

// The first call always writes. Later ones skip an identical block, which includes the scene's
// time, so that must stand still too.
void Post::upload(WGPUQueue queue, const PostBlock& block) {
    if (uploaded_ && *uploaded_ == block) return;
    wgpuQueueWriteBuffer(queue, uniform_.get(), 0, &block, sizeof(block));
    uploaded_ = block;
}

void Post::record(RenderContext& frame) {
    // Returns the pass still open, so the caller can add draws before ending it. The three
    // vertices come without a vertex buffer.
    auto run = [&](WGPUCommandEncoder encoder, const Pass& p, const char* label, WGPUTextureView target,
                   WGPUBindGroup group) {
        auto writes = frame.timestamp_writes(label);
        gpu::RenderPassEncoder pass = gpu::begin_color_pass(
            encoder, {.label = label, .target = target, .timestamps = writes ? &*writes : nullptr});
        wgpuRenderPassEncoderSetPipeline(pass.get(), p.pipeline());
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, group, 0, nullptr);
        wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
        return pass;
    };
    for (const Record& r : chain_) {
        const Pass& p = pass(r.kind);
        gpu::RenderPassEncoder pass = run(frame.encoder(), p, p.label().c_str(), r.target.get(), r.group.get());
        wgpuRenderPassEncoderEnd(pass.get());
    }
    // Asking for the output submits the offscreen work first, then waits for the display.
    auto output = frame.output();
    // Without an output the bloom passes are already recorded, and only the final pass and the
    // overlay are skipped.
    if (!output) return;
    gpu::RenderPassEncoder final_pass =
        run(output->encoder, pass(PostPass::Final), "final", output->view, final_group_.get());
    // The overlay draws over the finished picture in the same pass.
    frame.draw_overlay(final_pass.get());
    wgpuRenderPassEncoderEnd(final_pass.get());
}

}  // namespace virels
