// Helpers for tests that render on the real GPU library (lavapipe here): offscreen textures (their
// texels come back with the runtime's own read_texels).
#pragma once

#include <cstdint>
#include <vector>

#include "context.h"
#include "gpu.h"

namespace ostrel::testing {

gpu::Texture make_texture(const GpuContext& gpu, uint32_t width, uint32_t height, WGPUTextureFormat format,
                          WGPUFlags usage);


}  // namespace ostrel::testing
