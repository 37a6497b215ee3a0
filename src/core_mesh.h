// The six core shapes the occluder pass draws, as one indexed triangle mesh: five spheres and a torus,
// each vertex tagged with the field kind it belongs to. Pure geometry, no GPU; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace virels {

struct CoreMesh {
    std::vector<float> vertices;  // 8 floats a vertex: position (w = field kind), normal
    std::vector<uint32_t> indices;
};

CoreMesh build_core_mesh();

}  // namespace virels
