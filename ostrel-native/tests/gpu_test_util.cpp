/*
 * Creates a texture under a fixed test label from the caller's size, format and usage, and returns
 * the owning handle.
 */
#include "gpu_test_util.h"

#include <gtest/gtest.h>


namespace ostrel::testing {

gpu::Texture make_texture(const GpuContext& gpu, uint32_t width, uint32_t height, WGPUTextureFormat format,
                          WGPUFlags usage) {
    return gpu::create_texture(gpu.device.get(),
                               {.label = "test texture", .width = width, .height = height, .format = format, .usage = usage});
}

}  // namespace ostrel::testing
