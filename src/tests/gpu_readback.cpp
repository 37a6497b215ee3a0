#include "gpu_readback.h"

#include <cstring>
#include <string>

#include "frame.h"
#include "gpu.h"

namespace virels::testing {

using namespace ostrel;

std::vector<float> read_buffer(const GpuContext& gpu, WGPUBuffer buffer, uint64_t bytes, bool uniform) {
    const uint64_t words = bytes / 4;
    const std::string source =
        uniform ? "@group(0) @binding(0) var<uniform> src: array<vec4<u32>, " + std::to_string((words + 3) / 4) +
                      ">;\n"
                      "@group(0) @binding(1) var<storage, read_write> dst: array<u32>;\n"
                      "@compute @workgroup_size(64) fn main(@builtin(global_invocation_id) id: vec3u) {\n"
                      "  if (id.x < arrayLength(&dst)) { dst[id.x] = src[id.x / 4u][id.x % 4u]; }\n}\n"
                : "@group(0) @binding(0) var<storage, read> src: array<u32>;\n"
                  "@group(0) @binding(1) var<storage, read_write> dst: array<u32>;\n"
                  "@compute @workgroup_size(64) fn main(@builtin(global_invocation_id) id: vec3u) {\n"
                  "  if (id.x < arrayLength(&dst)) { dst[id.x] = src[id.x]; }\n}\n";
    WGPUDevice device = gpu.device.get();
    gpu::ShaderModule module = gpu::wgsl_module(device, "test copy", source);
    WGPUComputePipelineDescriptor pd{};
    pd.label = gpu::text("test copy");
    pd.compute.module = module.get();
    pd.compute.entryPoint = gpu::text("main");
    gpu::ComputePipeline pipeline(wgpuDeviceCreateComputePipeline(device, &pd));

    gpu::Buffer copy = gpu::create_buffer(
        device, {.label = "test copy",
                 .size = words * 4,
                 .usage = wgpu_flags::BufferUsage_Storage | wgpu_flags::BufferUsage_CopySrc});

    gpu::BindGroupLayout layout(wgpuComputePipelineGetBindGroupLayout(pipeline.get(), 0));
    WGPUBindGroupEntry entries[2]{};
    entries[0].binding = 0;
    entries[0].buffer = buffer;
    entries[0].size = uniform ? ((words + 3) / 4) * 16 : words * 4;
    entries[1].binding = 1;
    entries[1].buffer = copy.get();
    entries[1].size = words * 4;
    WGPUBindGroupDescriptor bd{};
    bd.layout = layout.get();
    bd.entryCount = 2;
    bd.entries = entries;
    gpu::BindGroup group(wgpuDeviceCreateBindGroup(device, &bd));

    gpu::CommandEncoder encoder = frame_encoder(device, "test copy");
    WGPUComputePassDescriptor cd{};
    gpu::ComputePassEncoder pass(wgpuCommandEncoderBeginComputePass(encoder.get(), &cd));
    wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
    wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
    wgpuComputePassEncoderDispatchWorkgroups(pass.get(), static_cast<uint32_t>((words + 63) / 64), 1, 1);
    wgpuComputePassEncoderEnd(pass.get());
    gpu::submit(gpu.queue.get(), std::move(encoder));

    auto copied = gpu::read_buffer(gpu.instance.get(), device, gpu.queue.get(), copy.get(), words * 4);
    std::vector<float> out(words, 0.0f);
    if (copied.size() == words * 4) std::memcpy(out.data(), copied.data(), words * 4);
    return out;
}

}  // namespace virels::testing
