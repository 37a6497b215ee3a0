// The scene's GPU side: buffers, the core mesh's buffers, size-dependent targets, bind groups and the
// ten pipelines (built on worker threads), and the recording of each frame's compute and render passes.
// Recording reads the scene and never changes it: what a frame asks beyond the scene comes in as values.
// Created once per GPU device; everything after creation runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "context.h"
#include "core_mesh.h"
#include "frame.h"
#include "gpu.h"
#include "live_particles.h"
#include "virels.h"
#include "warm_up.h"

namespace virels {

namespace gpu = ostrel::gpu;

class Post;

// Instances drawn this frame: virels beyond the active count still fade out for 4 s after a change.
uint32_t lines_drawn(const SceneState& scene);

inline constexpr uint64_t kVirelBytes = 80;
inline constexpr uint64_t kParticleBytes = 48;
inline constexpr uint64_t kPointBytes = 16;

// Virels the trace works on: the shader returns at once beyond the block's count, so no workgroup is
// started there. At most the capacity.
uint32_t traced_virels(const FrameBlock& block, uint32_t capacity);
// The points each drawn line goes through: every stride-th of its trace and its last one, the stride
// bounded to 1 .. points - 1 as the shader bounds it.
uint32_t points_drawn(const FrameBlock& block);

// The counts the last frame (or prewarm step) handed to its dispatches, draws and copies.
struct FrameWork {
    uint32_t trace_workgroups = 0;
    uint32_t simulate_workgroups = 0;
    ParticleWork particles;  // the particle draws are its drawn ranges
    CoreDraws cores;
    uint32_t lines = 0;
    uint64_t copied_point_bytes = 0;
};

// The most virels a device with these limits can hold: their points must fit one storage buffer
// binding and their trace one row of workgroups.
uint32_t max_virels(const WGPULimits& limits);

class Canvas {
public:
    // Builds everything but the size-dependent targets; pipeline failures stop the program. `active`
    // is the most virels it will ever draw; the buffers of the lines hold only the lines in use (see
    // `line_capacity`).
    static std::unique_ptr<Canvas> create(const ostrel::GpuContext& gpu, uint32_t active);

    // Runs make (normally create) on a thread of its own while meanwhile runs on the calling thread,
    // and returns the canvas once both are done. A canvas thread that cannot start, throws or returns
    // no canvas stops the program with "the canvas compiles".
    static std::unique_ptr<Canvas> create_alongside(const std::function<std::unique_ptr<Canvas>()>& make,
                                                    const std::function<void()>& meanwhile);

    // Recreates the targets (and the post chain) when the size changed; 0 counts as 1. The scene
    // renders at the targets' size (`target_width`, `target_height`). `stretched`: the window stretches
    // the picture onto the screen (its bloom then starts coarser, see bloom_sizes).
    void resize(Post& post, uint32_t width, uint32_t height, bool stretched = false);

    // One draw with each render pipeline, the post chain's included, into the targets of the last
    // resize (which every frame clears first): the GPU compiles their shaders before the first frame.
    void warm_up(ostrel::WarmUp& warm, Post& post) const;

    // The compute passes alone, for the prewarm.
    void prewarm_step(const SceneState& scene);

    // One frame: uploads, the compute and scene passes, the bloom chain and the final pass into the
    // frame output. copy_points: the page has just changed, and the points traced so far become the
    // lines the new page's virels morph from.
    void encode(ostrel::RenderContext& frame, const SceneState& scene, Post& post, bool copy_points);

    WGPUBuffer frame_buffer() const { return frame_.get(); }
    WGPUBuffer virels_buffer() const { return virels_.get(); }
    WGPUBuffer points_buffer() const { return points_.get(); }
    WGPUBuffer from_points_buffer() const { return from_points_.get(); }
    WGPUBuffer particles_buffer() const { return particles_.get(); }
    WGPUTextureView scene_color() const { return scene_color_view_.get(); }
    uint32_t active() const { return active_; }
    // Lines the virel and point buffers hold now: the lines drawn so far, rounded up to a power of two
    // (at most `active`). They grow, keeping what they hold, when more lines are drawn, and never shrink:
    // a window that settles at a few hundred lines holds a few hundred, not the tens of thousands it
    // may be allowed.
    uint32_t line_capacity() const { return capacity_; }
    uint32_t target_width() const { return width_; }
    uint32_t target_height() const { return height_; }
    const FrameWork& work() const { return work_; }

private:
    Canvas() = default;
    void create_buffers();
    void create_line_buffers(uint32_t lines, WGPUCommandEncoder keep_from);
    void reserve_lines(uint32_t lines);
    void create_groups();
    void create_pipelines();
    // least_simulated: workgroups of the particle simulation to dispatch even when no slot may be alive
    // (the count in work() stays the slots' own).
    void record_compute(WGPUCommandEncoder encoder, const FrameBlock& block, ostrel::RenderContext* frame,
                        uint32_t least_simulated = 0);

    const ostrel::GpuContext* gpu_ = nullptr;
    uint32_t active_ = 0;
    uint32_t capacity_ = 0;
    uint32_t traced_ = 0;  // virels the last frame traced (the scene's active count, at most active_)
    std::array<IndexRange, kCoreKinds> core_kinds_{};
    LiveParticles live_particles_{kParticleSlots};
    FrameWork work_;

    gpu::Buffer frame_;
    gpu::Buffer virels_;
    gpu::Buffer points_;
    gpu::Buffer particles_;
    gpu::Buffer from_points_;
    gpu::Buffer core_vertices_;
    gpu::Buffer core_indices_;

    gpu::BindGroupLayout render_layout_;
    gpu::BindGroupLayout layer_layout_;
    gpu::BindGroupLayout trace_layout_;
    gpu::BindGroupLayout particles_layout_;
    gpu::BindGroup render_group_;
    gpu::BindGroup trace_group_;
    gpu::BindGroup particles_group_;
    gpu::PipelineLayout render_pipeline_layout_;
    gpu::ShaderModule render_module_;

    gpu::ComputePipeline trace_;
    gpu::ComputePipeline simulate_;
    gpu::RenderPipeline stage_;  // with the soft layer over it
    gpu::RenderPipeline blur_x_;
    gpu::RenderPipeline blur_y_;
    gpu::RenderPipeline line_;
    gpu::RenderPipeline line_soft_;
    gpu::RenderPipeline particle_;
    gpu::RenderPipeline occluder_;

    uint32_t width_ = 0;
    uint32_t height_ = 0;
    bool stretched_ = false;
    gpu::Texture scene_color_, soft_color_, occluder_tex_, occluder_spread_, occluder_blurred_, occluder_depth_;
    gpu::TextureView scene_color_view_, soft_color_view_, occluder_view_, occluder_spread_view_,
        occluder_blurred_view_, occluder_depth_view_;
    gpu::BindGroup layer_occluder_blurred_, layer_occluder_, layer_occluder_spread_, layer_soft_color_;
};

}  // namespace virels
