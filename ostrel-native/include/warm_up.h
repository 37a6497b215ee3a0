// One draw with each render pipeline before the first frame. A software GPU (lavapipe here) compiles
// a pipeline's shaders for the state they are drawn with at their first draw, not when the pipeline
// is created: without these draws that compile falls into the first frame, or into the frame that
// first needs a pipeline (the upscale after a render scale change). Each draw covers one pixel of a
// target that the real frames clear before they read it, so nothing of it is ever seen. Compute
// pipelines need none here: the piece's prewarm dispatches them.
// Recorded and submitted on the thread that made the pipelines' owner, before its first frame.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "context.h"
#include "gpu.h"

namespace ostrel {

class WarmUp {
public:
    WarmUp(const GpuContext& gpu, std::string_view label);

    // A pipeline drawn as its frames draw it: bound to `groups` (group 0 first), with its vertex and
    // index buffers, into a target (and depth target) of the formats it was made for.
    struct Draw {
        WGPURenderPipeline pipeline = nullptr;
        WGPUTextureView target = nullptr;
        gpu::Items<WGPUBindGroup> groups{};
        WGPUTextureView depth = nullptr;
        WGPUBuffer vertices = nullptr;  // slot 0
        WGPUBuffer indices = nullptr;   // 32-bit; the draw is indexed when given
        uint32_t count = 3;             // vertices, or indices; one instance
    };
    void draw(const Draw& d);

    // A one-pixel target of a format, for a pipeline whose frames draw into a target that does not
    // exist yet (the frame output, a window's surface). It lives as long as the warm-up.
    WGPUTextureView scratch(WGPUTextureFormat format, WGPUFlags extra_usage = 0);

    // Submits the draws; nothing is waited for.
    void submit();

    uint32_t draws() const { return draws_; }

private:
    const GpuContext& gpu_;
    gpu::CommandEncoder encoder_;
    std::vector<gpu::Texture> scratch_textures_;
    std::vector<gpu::TextureView> scratch_views_;
    uint32_t draws_ = 0;
};

}  // namespace ostrel
