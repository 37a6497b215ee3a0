// The six core shapes the occluder pass draws, as one indexed triangle mesh: five spheres and a torus,
// each vertex tagged with the field kind it belongs to, and which of them a frame has to draw. Pure
// geometry, no GPU; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "utils/uniforms.h"

namespace virels {

inline constexpr size_t kCoreKinds = 6;

// The core shader hides a core whose scale (its spring times the beat's swell, 1 + kCoreSwell times
// the swell amount) is at most kCoreShownAbove: such a core would cover no pixel. The render shader
// takes both numbers from here, so that the draw and the shader agree on which cores have a size.
inline constexpr float kCoreShownAbove = 0.01f;
inline constexpr float kCoreSwell = 0.75f;

struct IndexRange {
    uint32_t first = 0;
    uint32_t count = 0;
    bool operator==(const IndexRange&) const = default;
};

struct CoreMesh {
    std::vector<float> vertices;  // 8 floats a vertex: position (w = field kind), normal
    std::vector<uint32_t> indices;
    std::array<IndexRange, kCoreKinds> kinds{};  // each shape's indices, in kind order
};

CoreMesh build_core_mesh();

// The index ranges to draw for a frame: the shapes the shader shows, in kind order, neighbours
// merged. Only the current page's core has a size once a change has settled; during a change the
// springs of the old and the new page both do for a second or two. Drawing the others would only
// run their vertices into the hidden position.
struct CoreDraws {
    std::array<IndexRange, kCoreKinds> ranges{};
    uint32_t count = 0;
    uint32_t indices() const;
};
CoreDraws core_draws(const std::array<IndexRange, kCoreKinds>& kinds, const FrameBlock& block);

}  // namespace virels
