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

namespace {

template <typename Raw>
struct PipelineResult {
    Raw pipeline = nullptr;
    std::string error;
};

template <typename Raw>
void on_pipeline(WGPUCreatePipelineAsyncStatus status, Raw pipeline, WGPUStringView message, void* userdata, void*) {
    auto* out = static_cast<PipelineResult<Raw>*>(userdata);
    if (status == WGPUCreatePipelineAsyncStatus_Success && pipeline != nullptr) {
        out->pipeline = pipeline;
    } else {
        out->error = std::string(text(message));
        if (out->error.empty()) out->error = "the pipeline could not be created";
    }
}

}  // namespace

RenderPipeline render_pipeline(WGPUInstance instance, WGPUDevice device, const WGPURenderPipelineDescriptor& d,
                               std::string& error) {
    PipelineResult<WGPURenderPipeline> result;
    WGPUCreateRenderPipelineAsyncCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = on_pipeline<WGPURenderPipeline>;
    cb.userdata1 = &result;
    if (!wait(instance, wgpuDeviceCreateRenderPipelineAsync(device, &d, cb))) {
        error = "waiting for the pipeline failed";
        return RenderPipeline(result.pipeline);
    }
    error = result.error;
    return RenderPipeline(result.pipeline);
}

ComputePipeline compute_pipeline(WGPUInstance instance, WGPUDevice device, const WGPUComputePipelineDescriptor& d,
                                 std::string& error) {
    PipelineResult<WGPUComputePipeline> result;
    WGPUCreateComputePipelineAsyncCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = on_pipeline<WGPUComputePipeline>;
    cb.userdata1 = &result;
    if (!wait(instance, wgpuDeviceCreateComputePipelineAsync(device, &d, cb))) {
        error = "waiting for the pipeline failed";
        return ComputePipeline(result.pipeline);
    }
    error = result.error;
    return ComputePipeline(result.pipeline);
}

FullScreenPipeline::FullScreenPipeline(std::string_view label, WGPUPipelineLayout layout, WGPUShaderModule module,
                                       std::string_view vertex_entry, std::string_view fragment_entry,
                                       WGPUTextureFormat format) {
    target.format = format;
    target.writeMask = wgpu_flags::ColorWriteMask_All;
    fragment.module = module;
    fragment.entryPoint = text(fragment_entry);
    fragment.targetCount = 1;
    fragment.targets = &target;
    descriptor.label = text(label);
    descriptor.layout = layout;
    descriptor.vertex.module = module;
    descriptor.vertex.entryPoint = text(vertex_entry);
    descriptor.primitive.topology = WGPUPrimitiveTopology_TriangleList;
    descriptor.primitive.frontFace = WGPUFrontFace_CCW;
    descriptor.primitive.cullMode = WGPUCullMode_None;
    descriptor.multisample.count = 1;
    descriptor.multisample.mask = 0xFFFFFFFFu;
    descriptor.fragment = &fragment;
}

void submit(WGPUQueue queue, CommandEncoder encoder) {
    WGPUCommandBufferDescriptor descriptor{};
    descriptor.label = no_text();
    CommandBuffer commands(wgpuCommandEncoderFinish(encoder.get(), &descriptor));
    WGPUCommandBuffer raw = commands.get();
    wgpuQueueSubmit(queue, 1, &raw);
}

}  // namespace ostrel::gpu
