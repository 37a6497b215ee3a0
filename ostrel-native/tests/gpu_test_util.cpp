#include "gpu_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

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

std::vector<uint8_t> read_texels(const GpuContext& gpu, WGPUTexture texture, uint32_t width, uint32_t height) {
    const uint32_t row = (width * 4 + 255) / 256 * 256;
    WGPUBufferDescriptor bd{};
    bd.label = gpu::text("test readback");
    bd.usage = wgpu_flags::BufferUsage_CopyDst | wgpu_flags::BufferUsage_MapRead;
    bd.size = uint64_t{row} * height;
    gpu::Buffer buffer(wgpuDeviceCreateBuffer(gpu.device.get(), &bd));

    WGPUCommandEncoderDescriptor ed{};
    gpu::CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(gpu.device.get(), &ed));
    WGPUTexelCopyTextureInfo src{};
    src.texture = texture;
    src.aspect = WGPUTextureAspect_All;
    WGPUTexelCopyBufferInfo dst{};
    dst.layout = {0, row, height};
    dst.buffer = buffer.get();
    WGPUExtent3D extent{width, height, 1};
    wgpuCommandEncoderCopyTextureToBuffer(encoder.get(), &src, &dst, &extent);
    gpu::submit(gpu.queue.get(), std::move(encoder));

    bool mapped = false;
    WGPUBufferMapCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView, void* ok, void*) {
        *static_cast<bool*>(ok) = status == WGPUMapAsyncStatus_Success;
    };
    cb.userdata1 = &mapped;
    EXPECT_TRUE(gpu::wait(gpu.instance.get(), wgpuBufferMapAsync(buffer.get(), wgpu_flags::MapMode_Read, 0,
                                                                 static_cast<size_t>(bd.size), cb)));
    EXPECT_TRUE(mapped);
    std::vector<uint8_t> out(size_t{width} * height * 4);
    if (!mapped) return out;
    auto* bytes = static_cast<const uint8_t*>(wgpuBufferGetConstMappedRange(buffer.get(), 0, bd.size));
    for (uint32_t y = 0; y < height; ++y) std::memcpy(&out[size_t{y} * width * 4], bytes + size_t{y} * row, width * 4);
    wgpuBufferUnmap(buffer.get());
    return out;
}

}  // namespace ostrel::testing
