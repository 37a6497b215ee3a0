#include "gpu_test_util.h"

#include <gtest/gtest.h>


namespace ostrel::testing {

gpu::Texture make_texture(const GpuContext& gpu, uint32_t width, uint32_t height, WGPUTextureFormat format,
                          WGPUFlags usage) {
    WGPUTextureDescriptor d{};
    d.label = gpu::text("test texture");
    d.usage = usage;
    d.dimension = WGPUTextureDimension_2D;
    d.size = {width, height, 1};
    d.format = format;
    d.mipLevelCount = 1;
    d.sampleCount = 1;
    return gpu::Texture(wgpuDeviceCreateTexture(gpu.device.get(), &d));
}

}  // namespace ostrel::testing
