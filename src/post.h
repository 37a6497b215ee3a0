// Post-processing: the bloom chain (prefilter, six downsamples, five upsamples) and the final pass
// that grades, tone maps and encodes the picture into the frame output. The four passes compile on
// worker threads; the post uniform is uploaded only when it changed. Main thread after creation.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "context.h"
#include "frame.h"
#include "gpu.h"
#include "pass.h"
#include "utils/uniforms.h"
#include "virels.h"
#include "warm_up.h"

namespace virels {

namespace gpu = ostrel::gpu;

// The Post block for this frame: grade, lens, bloom, resolution.
PostBlock post_block(const SceneState& scene);

// The bloom's levels: D1 at half the render size, each next level halving again, six in all. A picture
// that the window stretches (rendered below the screen's resolution) starts at a quarter instead, five
// levels: the half-size level costs three quarters of the bloom (a full-screen write and two reads) and
// its fine glow is lost in the stretch. The prefilter's four bilinear taps then average the whole 4 x 4
// block under each pixel of D1.
inline constexpr size_t kBloomLevels = 6;
struct BloomLevels {
    std::array<std::pair<uint32_t, uint32_t>, kBloomLevels> sizes{};
    size_t count = kBloomLevels;
};
// Bloom level sizes for a render size (each side at least 1).
BloomLevels bloom_sizes(uint32_t width, uint32_t height, bool stretched = false);

enum class PostPass : uint8_t { Prefilter, Downsample, Upsample, Final };
ostrel::PassDescription post_description(PostPass pass);

class Post {
public:
    // Compiles the four passes on four threads; a failure stops the program.
    static std::unique_ptr<Post> create(const ostrel::GpuContext& gpu);

    // Rebuilds the chain's textures and bind groups for a new scene target; `stretched`: the window
    // stretches the picture (see bloom_sizes).
    void resize(WGPUTextureView scene_color, uint32_t width, uint32_t height, bool stretched = false);
    void upload(WGPUQueue queue, const PostBlock& block);
    // One draw with each of the four passes, bound as the chain binds them (after a resize).
    void warm_up(ostrel::WarmUp& warm) const;
    // The bloom passes (a prefilter, then as many down and up as there are levels after the first),
    // then the final pass into the frame output (skipped without one).
    void record(ostrel::RenderContext& frame);

    const ostrel::Pass& pass(PostPass which) const { return passes_[static_cast<size_t>(which)]; }
    size_t chain_length() const { return chain_.size(); }
    std::pair<uint32_t, uint32_t> chain_size(size_t index) const { return chain_[index].size; }

private:
    struct Record {
        PostPass kind;
        gpu::TextureView target;
        gpu::BindGroup group;
        std::pair<uint32_t, uint32_t> size;
    };

    const ostrel::GpuContext* gpu_ = nullptr;
    std::vector<ostrel::Pass> passes_;
    gpu::Buffer uniform_;
    std::optional<PostBlock> uploaded_;
    std::vector<gpu::Texture> textures_;
    std::vector<Record> chain_;
    gpu::BindGroup final_group_;
};

}  // namespace virels
