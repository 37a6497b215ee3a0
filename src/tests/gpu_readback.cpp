/*
 * Copies a buffer's words into a storage buffer of its own with a one-off compute shader, then
 * reads that copy back to the CPU as floats. Shader, pipeline and copy are built anew on each
 * call, so nothing is kept between reads. The words travel as u32 and are reinterpreted only at
 * the end, which keeps every bit pattern, NaNs included.
 */
#include "gpu_readback.h"

#include <cstring>
#include <string>

#include "gpu.h"

namespace virels::testing {

using namespace ostrel;

std::vector<float> read_buffer(const GpuContext& gpu, WGPUBuffer buffer, uint64_t bytes, bool uniform) {
    const uint64_t words = bytes / 4;
    // Array elements in a uniform buffer need a 16-byte stride, so words are packed four to a
    // vec4: word 6 is src[1][2]. The bound range rounds up to match: 10 words bind 3 vec4s, 48
    // bytes, which the source buffer must hold.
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
    auto compiled = gpu::create_compute_pipeline(gpu.instance.get(), device, {.label = "test copy", .module = module.get()});
    // An empty result means the pipeline could not be made.
    if (!compiled) return {};
    gpu::ComputePipeline pipeline = std::move(compiled).value();

    gpu::Buffer copy = gpu::create_buffer(
        device, {.label = "test copy",
                 .size = words * 4,
                 .usage = wgpu_flags::BufferUsage_Storage | wgpu_flags::BufferUsage_CopySrc});

    gpu::BindGroupLayout layout(wgpuComputePipelineGetBindGroupLayout(pipeline.get(), 0));
    gpu::BindGroup group = gpu::create_bind_group(
        device, {.label = "test copy",
                 .layout = layout.get(),
                 .entries = {{.binding = 0, .buffer = buffer, .size = uniform ? ((words + 3) / 4) * 16 : words * 4},
                             {.binding = 1, .buffer = copy.get(), .size = words * 4}}});

    gpu::CommandEncoder encoder = gpu::create_encoder(device, "test copy");
    gpu::ComputePassEncoder pass = gpu::begin_compute_pass(encoder.get(), {.label = "test copy"});
    wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
    wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
    // Rounded up to whole groups of 64: 65 words run 128 invocations, and the shader's arrayLength
    // test drops the surplus 63.
    wgpuComputePassEncoderDispatchWorkgroups(pass.get(), static_cast<uint32_t>((words + 63) / 64), 1, 1);
    wgpuComputePassEncoderEnd(pass.get());
    gpu::submit(gpu.queue.get(), std::move(encoder));

    auto copied = gpu::read_buffer(gpu.instance.get(), device, gpu.queue.get(), copy.get(), words * 4);
    // If the read returns another size, these zeros are the result, still at full length.
    std::vector<float> out(words, 0.0f);
    if (copied.size() == words * 4) std::memcpy(out.data(), copied.data(), words * 4);
    return out;
}

}  // namespace virels::testing
