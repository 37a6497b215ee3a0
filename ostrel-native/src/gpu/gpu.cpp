/*
 * Thin layer that copies the program's descriptor structs into WebGPU's, makes the call and puts
 * the returned handle in its wrapper type. The C descriptors point at arrays and sub-structs on
 * the stack, which only have to last until the call that reads them. Pipelines take a longer
 * route: creation is asynchronous, and finish_pipeline waits for it so that callers get a pipeline
 * or an Error. Reading a buffer back joins several helpers in order: copy, submit, map with a
 * wait, copy out.
 */
#include "gpu.h"

#include <algorithm>
#include <cstring>

namespace ostrel::gpu {

// Blocks without a time limit, which needs an instance created with timed waits enabled. True
// means the future completed and its callback has run, not that the operation succeeded; callers
// look at what their callback stored.
bool wait(WGPUInstance instance, WGPUFuture future) {
    WGPUFutureWaitInfo info{future, 0};
    return wgpuInstanceWaitAny(instance, 1, &info, UINT64_MAX) == WGPUWaitStatus_Success && info.completed != 0;
}

// A WGSL error doesn't show up in the return value: the library still gives a module and reports
// the fault through the device's error callback, and pipelines built from that module fail.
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

// The pipeline or "<label>: <reason>", from an asynchronous creation that is waited for.
template <typename Owned, typename Raw, typename Info, typename Start>
Result<Owned> finish_pipeline(WGPUInstance instance, std::string_view label, Start start) {
    // The callback writes here through userdata1, and with the wait-only mode it does so during
    // the wait below, while this frame is still alive. start receives the filled callback info and
    // returns the future, which leaves the render and compute variants to differ only in their
    // types and that one call.
    PipelineResult<Raw> result;
    Info cb{};
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = on_pipeline<Raw>;
    cb.userdata1 = &result;
    if (!wait(instance, start(cb))) {
        Owned discarded(result.pipeline);
        return Error{std::string(label) + ": waiting for the pipeline failed"};
    }
    if (result.pipeline == nullptr) return Error{std::string(label) + ": " + result.error};
    return Owned(result.pipeline);
}

// Fills only the member that fits the kind. The zeroed buffer, sampler and texture parts mean not
// used in webgpu.h, and a binding must use exactly one of them.
WGPUBindGroupLayoutEntry layout_entry(const LayoutEntry& e) {
    WGPUBindGroupLayoutEntry out{};
    out.binding = e.binding;
    out.visibility = e.visibility;
    auto texture = [&](WGPUTextureSampleType type) {
        out.texture.sampleType = type;
        out.texture.viewDimension = WGPUTextureViewDimension_2D;
    };
    switch (e.kind) {
        case Binding::Uniform: out.buffer.type = WGPUBufferBindingType_Uniform; break;
        case Binding::Storage: out.buffer.type = WGPUBufferBindingType_Storage; break;
        case Binding::ReadOnlyStorage: out.buffer.type = WGPUBufferBindingType_ReadOnlyStorage; break;
        case Binding::Texture: texture(WGPUTextureSampleType_Float); break;
        // WebGPU doesn't allow such a texture to be sampled through a filtering sampler, the only
        // sampler kind offered here, which leaves textureLoad for reading it.
        case Binding::UnfilterableTexture: texture(WGPUTextureSampleType_UnfilterableFloat); break;
        case Binding::Sampler: out.sampler.type = WGPUSamplerBindingType_Filtering; break;
    }
    return out;
}

}  // namespace

Result<RenderPipeline> create_render_pipeline(WGPUInstance instance, WGPUDevice device,
                                              const RenderPipelineDesc& desc) {
    // Checked before anything is copied, since the loops below write into arrays of fixed size.
    if (desc.targets.size() > kMostColorTargets ||
        (desc.vertex_buffer && desc.vertex_buffer->attributes.size() > kMostVertexAttributes)) {
        return Error{std::string(desc.label) + ": more colour targets or vertex attributes than the layer holds"};
    }
    std::array<WGPUColorTargetState, kMostColorTargets> targets{};
    // A colour target refers to its blend state by pointer, so the copies need storage of their
    // own that lasts until the pipeline is requested. Targets without a blend keep a null pointer,
    // which means the colour is written unblended.
    std::array<WGPUBlendState, kMostColorTargets> blends{};
    for (size_t i = 0; i < desc.targets.size(); ++i) {
        targets[i].format = desc.targets[i].format;
        targets[i].writeMask = wgpu_flags::ColorWriteMask_All;
        if (desc.targets[i].blend) {
            blends[i] = *desc.targets[i].blend;
            targets[i].blend = &blends[i];
        }
    }
    WGPUFragmentState fragment{};
    fragment.module = desc.module;
    fragment.entryPoint = text(desc.fragment_entry);
    fragment.targetCount = desc.targets.size();
    fragment.targets = targets.data();

    std::array<WGPUVertexAttribute, kMostVertexAttributes> attributes{};
    WGPUVertexBufferLayout vertex_buffer{};
    if (desc.vertex_buffer) {
        const VertexBuffer& v = *desc.vertex_buffer;
        for (size_t i = 0; i < v.attributes.size(); ++i) {
            attributes[i].format = v.attributes[i].format;
            attributes[i].offset = v.attributes[i].offset;
            attributes[i].shaderLocation = v.attributes[i].location;
        }
        vertex_buffer.stepMode = v.step;
        vertex_buffer.arrayStride = v.stride;
        vertex_buffer.attributeCount = v.attributes.size();
        vertex_buffer.attributes = attributes.data();
    }

    WGPUDepthStencilState depth{};
    if (desc.depth) {
        depth.format = desc.depth->format;
        depth.depthWriteEnabled = desc.depth->write ? 1 : 0;
        depth.depthCompare = desc.depth->compare;
        // Always and Keep make the stencil test pass and leave the stencil values as they are, so
        // the masks have no effect.
        depth.stencilFront = depth.stencilBack = {WGPUCompareFunction_Always, WGPUStencilOperation_Keep,
                                                  WGPUStencilOperation_Keep, WGPUStencilOperation_Keep};
        depth.stencilReadMask = depth.stencilWriteMask = 0xFFFFFFFFu;
    }

    WGPURenderPipelineDescriptor d{};
    d.label = text(desc.label);
    d.layout = desc.layout;
    d.vertex.module = desc.module;
    d.vertex.entryPoint = text(desc.vertex_entry);
    if (desc.vertex_buffer) {
        d.vertex.bufferCount = 1;
        d.vertex.buffers = &vertex_buffer;
    }
    d.depthStencil = desc.depth ? &depth : nullptr;
    d.primitive.topology = desc.topology;
    d.primitive.frontFace = WGPUFrontFace_CCW;
    d.primitive.cullMode = WGPUCullMode_None;
    d.multisample.count = 1;
    d.multisample.mask = 0xFFFFFFFFu;
    // Without colour targets the fragment stage is left out altogether, so desc.fragment_entry has
    // no effect and the pipeline can write only depth.
    d.fragment = desc.targets.empty() ? nullptr : &fragment;
    return finish_pipeline<RenderPipeline, WGPURenderPipeline, WGPUCreateRenderPipelineAsyncCallbackInfo>(
        instance, desc.label,
        [&](WGPUCreateRenderPipelineAsyncCallbackInfo cb) { return wgpuDeviceCreateRenderPipelineAsync(device, &d, cb); });
}

Result<ComputePipeline> create_compute_pipeline(WGPUInstance instance, WGPUDevice device,
                                                const ComputePipelineDesc& desc) {
    WGPUComputePipelineDescriptor d{};
    d.label = text(desc.label);
    d.layout = desc.layout;
    d.compute.module = desc.module;
    d.compute.entryPoint = text(desc.entry);
    return finish_pipeline<ComputePipeline, WGPUComputePipeline, WGPUCreateComputePipelineAsyncCallbackInfo>(
        instance, desc.label,
        [&](WGPUCreateComputePipelineAsyncCallbackInfo cb) { return wgpuDeviceCreateComputePipelineAsync(device, &d, cb); });
}

Texture create_texture(WGPUDevice device, const TextureDesc& desc) {
    WGPUTextureDescriptor d{};
    d.label = text(desc.label);
    d.usage = desc.usage;
    d.dimension = WGPUTextureDimension_2D;
    d.size = {desc.width, desc.height, 1};
    d.format = desc.format;
    d.mipLevelCount = desc.mip_levels;
    d.sampleCount = 1;
    return Texture(wgpuDeviceCreateTexture(device, &d));
}

// A null descriptor makes the view cover every mip level and layer in the texture's own format.
TextureView default_view(WGPUTexture texture) { return TextureView(wgpuTextureCreateView(texture, nullptr)); }

Buffer create_buffer(WGPUDevice device, const BufferDesc& desc) {
    WGPUBufferDescriptor d{};
    d.label = text(desc.label);
    d.usage = desc.usage;
    d.size = desc.size;
    return Buffer(wgpuDeviceCreateBuffer(device, &d));
}

Sampler create_sampler(WGPUDevice device, const SamplerDesc& desc) {
    WGPUSamplerDescriptor d{};
    d.label = text(desc.label);
    d.addressModeU = d.addressModeV = d.addressModeW = WGPUAddressMode_ClampToEdge;
    d.magFilter = d.minFilter = desc.filter;
    d.mipmapFilter = desc.mipmap_filter;
    d.lodMinClamp = 0.0f;
    d.lodMaxClamp = 32.0f;
    // Undefined keeps this an ordinary sampler; with a compare function it would be a comparison
    // sampler and not fit the Filtering layout entries.
    d.compare = WGPUCompareFunction_Undefined;
    d.maxAnisotropy = 1;
    return Sampler(wgpuDeviceCreateSampler(device, &d));
}

QuerySet create_query_set(WGPUDevice device, const QuerySetDesc& desc) {
    WGPUQuerySetDescriptor d{};
    d.label = text(desc.label);
    d.type = desc.type;
    d.count = desc.count;
    return QuerySet(wgpuDeviceCreateQuerySet(device, &d));
}

BindGroupLayout create_bind_group_layout(WGPUDevice device, const BindGroupLayoutDesc& desc) {
    std::array<WGPUBindGroupLayoutEntry, kMostGroupEntries> entries{};
    const size_t count = std::min(desc.entries.size(), entries.size());
    for (size_t i = 0; i < count; ++i) entries[i] = layout_entry(desc.entries[i]);
    WGPUBindGroupLayoutDescriptor d{};
    d.label = text(desc.label);
    d.entryCount = count;
    d.entries = entries.data();
    return BindGroupLayout(wgpuDeviceCreateBindGroupLayout(device, &d));
}

PipelineLayout create_pipeline_layout(WGPUDevice device, const PipelineLayoutDesc& desc) {
    WGPUPipelineLayoutDescriptor d{};
    d.label = text(desc.label);
    d.bindGroupLayoutCount = desc.groups.size();
    d.bindGroupLayouts = desc.groups.data();
    return PipelineLayout(wgpuDeviceCreatePipelineLayout(device, &d));
}

BindGroup create_bind_group(WGPUDevice device, const BindGroupDesc& desc) {
    std::array<WGPUBindGroupEntry, kMostGroupEntries> entries{};
    const size_t count = std::min(desc.entries.size(), entries.size());
    for (size_t i = 0; i < count; ++i) {
        const GroupEntry& e = desc.entries[i];
        entries[i].binding = e.binding;
        entries[i].buffer = e.buffer;
        // A sampler or texture entry has no buffer and gets size 0. The offset stays 0 from the
        // zeroed struct, so a buffer is bound from its start.
        entries[i].size = e.buffer != nullptr ? e.size : 0;
        entries[i].sampler = e.sampler;
        entries[i].textureView = e.view;
    }
    WGPUBindGroupDescriptor d{};
    d.label = text(desc.label);
    d.layout = desc.layout;
    d.entryCount = count;
    d.entries = entries.data();
    return BindGroup(wgpuDeviceCreateBindGroup(device, &d));
}

RenderPassEncoder begin_color_pass(WGPUCommandEncoder encoder, const ColorPass& pass) {
    WGPURenderPassColorAttachment color{};
    color.view = pass.target;
    // A 2D view requires the undefined value; the 0 left by zeroing would count as a slice index
    // and be rejected.
    color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
    color.loadOp = pass.clear ? WGPULoadOp_Clear : WGPULoadOp_Load;
    color.storeOp = WGPUStoreOp_Store;
    if (pass.clear) color.clearValue = {(*pass.clear)[0], (*pass.clear)[1], (*pass.clear)[2], (*pass.clear)[3]};
    WGPURenderPassDepthStencilAttachment depth{};
    depth.view = pass.depth;
    // Depth is cleared in every pass that has a depth view, even when colour is loaded, so depth
    // from an earlier pass doesn't carry over.
    depth.depthLoadOp = WGPULoadOp_Clear;
    depth.depthStoreOp = WGPUStoreOp_Store;
    depth.depthClearValue = pass.depth_clear;
    WGPURenderPassDescriptor d{};
    d.label = text(pass.label);
    d.colorAttachmentCount = 1;
    d.colorAttachments = &color;
    d.depthStencilAttachment = pass.depth != nullptr ? &depth : nullptr;
    d.timestampWrites = pass.timestamps;
    return RenderPassEncoder(wgpuCommandEncoderBeginRenderPass(encoder, &d));
}

ComputePassEncoder begin_compute_pass(WGPUCommandEncoder encoder, const ComputePass& pass) {
    WGPUComputePassDescriptor d{};
    d.label = text(pass.label);
    d.timestampWrites = pass.timestamps;
    return ComputePassEncoder(wgpuCommandEncoderBeginComputePass(encoder, &d));
}

CommandEncoder create_encoder(WGPUDevice device, std::string_view label) {
    WGPUCommandEncoderDescriptor d{};
    d.label = text(label);
    return CommandEncoder(wgpuDeviceCreateCommandEncoder(device, &d));
}

namespace {

// Maps a whole read-back buffer and waits; false when the map failed.
bool map_for_reading(WGPUInstance instance, WGPUBuffer buffer, uint64_t size) {
    bool mapped = false;
    WGPUBufferMapCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView, void* ok, void*) {
        *static_cast<bool*>(ok) = status == WGPUMapAsyncStatus_Success;
    };
    cb.userdata1 = &mapped;
    // Two conditions: the wait must finish and the callback must have reported success. mapped
    // starts false, so a failed map gives false although the wait itself went well.
    return wait(instance, wgpuBufferMapAsync(buffer, wgpu_flags::MapMode_Read, 0, static_cast<size_t>(size), cb)) &&
           mapped;
}

}  // namespace

std::vector<uint8_t> read_buffer(WGPUInstance instance, WGPUDevice device, WGPUQueue queue, WGPUBuffer buffer,
                                 uint64_t size) {
    // WebGPU copies whole multiples of 4 bytes, so the size is rounded up: 5 gives (5 + 3) / 4 * 4
    // = 8, while 8 stays 8. The source buffer must therefore hold the padded size, and it needs
    // the CopySrc usage.
    const uint64_t padded = (size + 3) / 4 * 4;
    Buffer readback = create_buffer(device, {.label = "ostrel-readback",
                                             .size = padded,
                                             .usage = wgpu_flags::BufferUsage_CopyDst | wgpu_flags::BufferUsage_MapRead});
    CommandEncoder encoder = create_encoder(device, "ostrel-readback");
    wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), buffer, 0, readback.get(), 0, padded);
    // Must come before the map: mapping completes only once submitted work that uses the buffer is
    // done, so the wait below also covers the copy.
    submit(queue, std::move(encoder));
    if (!map_for_reading(instance, readback.get(), padded)) return {};
    auto* bytes =
        static_cast<const uint8_t*>(wgpuBufferGetConstMappedRange(readback.get(), 0, static_cast<size_t>(padded)));
    // Takes size bytes and leaves the padding out, 5 of 8 in the example above. The copy precedes
    // the unmap because unmapping ends the mapped pointer's validity.
    std::vector<uint8_t> out(bytes, bytes + size);
    wgpuBufferUnmap(readback.get());
    return out;
}

// Takes the encoder by value since finishing uses it up; callers move it in. The call returns
// without waiting for the GPU, so results need a later wait, as read_buffer does with its map.
void submit(WGPUQueue queue, CommandEncoder encoder) {
    WGPUCommandBufferDescriptor descriptor{};
    descriptor.label = no_text();
    CommandBuffer commands(wgpuCommandEncoderFinish(encoder.get(), &descriptor));
    WGPUCommandBuffer raw = commands.get();
    wgpuQueueSubmit(queue, 1, &raw);
}

}  // namespace ostrel::gpu
