// Test helper: the contents of a GPU buffer that has no copy-source usage, read through a small
// compute copy into a mappable buffer.
#pragma once

#include <cstdint>
#include <vector>

#include "context.h"

namespace virels::testing {

// bytes must be a multiple of 4; uniform buffers are read as uniforms (at most 64 KiB).
std::vector<float> read_buffer(const ostrel::GpuContext& gpu, WGPUBuffer buffer, uint64_t bytes, bool uniform = false);

}  // namespace virels::testing
