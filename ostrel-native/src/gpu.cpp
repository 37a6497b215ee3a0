#include "gpu.h"

namespace ostrel::gpu {

bool wait(WGPUInstance instance, WGPUFuture future) {
    WGPUFutureWaitInfo info{future, 0};
    return wgpuInstanceWaitAny(instance, 1, &info, UINT64_MAX) == WGPUWaitStatus_Success && info.completed != 0;
}

ShaderModule wgsl_module(WGPUDevice device, std::string_view label, std::string_view source) {
    WGPUShaderSourceWGSL wgsl{};
    wgsl.chain.sType = WGPUSType_ShaderSourceWGSL;
    wgsl.code = text(source);
    WGPUShaderModuleDescriptor descriptor{};
    descriptor.nextInChain = &wgsl.chain;
    descriptor.label = text(label);
    return ShaderModule(wgpuDeviceCreateShaderModule(device, &descriptor));
}

void submit(WGPUQueue queue, CommandEncoder encoder) {
    WGPUCommandBufferDescriptor descriptor{};
    descriptor.label = no_text();
    CommandBuffer commands(wgpuCommandEncoderFinish(encoder.get(), &descriptor));
    WGPUCommandBuffer raw = commands.get();
    wgpuQueueSubmit(queue, 1, &raw);
}

}  // namespace ostrel::gpu
