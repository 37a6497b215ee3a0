// Helpers for tests that render on the real GPU library (lavapipe here): offscreen textures and
// read-back of their texels.
#pragma once

#include <cstdint>
#include <vector>

#include "context.h"
#include "gpu.h"

namespace ostrel::testing {

gpu::Texture make_texture(const GpuContext& gpu, uint32_t width, uint32_t height, WGPUTextureFormat format,
                          WGPUFlags usage);

// Tightly packed 4-byte texels of a 2D texture in its own channel order, top row first.
std::vector<uint8_t> read_texels(const GpuContext& gpu, WGPUTexture texture, uint32_t width, uint32_t height);

}  // namespace ostrel::testing
