/*
 * Wraps the WebGPU C API in small helpers that fill in descriptors and return owning handles, and
 * turns some of its asynchronous calls into blocking ones. Pipeline creation and buffer mapping
 * follow the same path: the callback mode is WaitAnyOnly, the callback writes into a local of the
 * waiting function, and wait() runs it before that local is read. The two read-back functions copy
 * into a mappable buffer, submit the copy, map the buffer and return its bytes, so each stalls the
 * caller until the GPU has done the copy.
 */
#include "gpu.h"

#include <cstring>

namespace ostrel::gpu {

// Blocks with no time limit. True means that the future completed, not that its operation
// succeeded: that status goes to the callback.
bool wait(WGPUInstance instance, WGPUFuture future) {
    WGPUFutureWaitInfo info{future, 0};
    return wgpuInstanceWaitAny(instance, 1, &info, UINT64_MAX) == WGPUWaitStatus_Success && info.completed != 0;
}

ShaderModule wgsl_module(WGPUDevice device, std::string_view label, std::string_view source) {
    WGPUShaderSourceWGSL wgsl{};
    // The WGSL source travels as a chained struct, which the library recognises by its sType.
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

// A success with a null pipeline counts as a failure, and a failure without a message gets a text
// of its own, so after a completed wait an empty error means that there is a pipeline.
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

// Creates the pipeline asynchronously and waits, so that a failure comes back as a message.
// `error` is overwritten on every call and is empty on success, so callers need not clear it
// first.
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

// The descriptor points at this object's own fragment, which points at its own target, so the
// object must stay alive and in place while the descriptor is used; a member-wise copy would still
// point into the first object.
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

// A null descriptor asks for the default view, with all of the texture's mip levels and layers.
TextureView default_view(WGPUTexture texture) { return TextureView(wgpuTextureCreateView(texture, nullptr)); }

Buffer create_buffer(WGPUDevice device, const BufferDesc& desc) {
    WGPUBufferDescriptor d{};
    d.label = text(desc.label);
    d.usage = desc.usage;
    d.size = desc.size;
    return Buffer(wgpuDeviceCreateBuffer(device, &d));
}

RenderPassEncoder begin_color_pass(WGPUCommandEncoder encoder, const ColorPass& pass) {
    WGPURenderPassColorAttachment color{};
    color.view = pass.target;
    // Required for a view that is not 3D; a zero left here would name a slice and fail validation.
    color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
    // Without a clear colour the pass loads what the target already holds and draws over it.
    color.loadOp = pass.clear ? WGPULoadOp_Clear : WGPULoadOp_Load;
    color.storeOp = WGPUStoreOp_Store;
    if (pass.clear) color.clearValue = {(*pass.clear)[0], (*pass.clear)[1], (*pass.clear)[2], (*pass.clear)[3]};
    WGPURenderPassDescriptor d{};
    d.label = text(pass.label);
    d.colorAttachmentCount = 1;
    d.colorAttachments = &color;
    d.timestampWrites = pass.timestamps;
    return RenderPassEncoder(wgpuCommandEncoderBeginRenderPass(encoder, &d));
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
    // The wait has to come first in the condition: it runs the callback that sets mapped.
    return wait(instance, wgpuBufferMapAsync(buffer, wgpu_flags::MapMode_Read, 0, static_cast<size_t>(size), cb)) &&
           mapped;
}

CommandEncoder encoder_for(WGPUDevice device, std::string_view label) {
    WGPUCommandEncoderDescriptor d{};
    d.label = text(label);
    return CommandEncoder(wgpuDeviceCreateCommandEncoder(device, &d));
}

}  // namespace

// Returns one mip level as tightly packed rows of four bytes per texel, so the format must be a
// four-byte one and the texture must allow being copied from. width and height are those of the
// level, not of the whole texture. An empty vector means that the map failed.
std::vector<uint8_t> read_texture(WGPUInstance instance, WGPUDevice device, WGPUQueue queue, WGPUTexture texture,
                                  uint32_t width, uint32_t height, uint32_t level) {
    // The copy's row pitch must be a multiple of 256 bytes.
    const uint64_t row = (uint64_t{width} * 4 + 255) / 256 * 256;
    // A width of 100 gives 400 bytes, padded to a row of 512; with a height of 50 the buffer takes
    // 25600 bytes.
    const uint64_t size = row * height;
    Buffer buffer = create_buffer(device, {.label = "ostrel-readback",
                                           .size = size,
                                           .usage = wgpu_flags::BufferUsage_CopyDst | wgpu_flags::BufferUsage_MapRead});
    CommandEncoder encoder = encoder_for(device, "ostrel-readback");
    WGPUTexelCopyTextureInfo src{};
    src.texture = texture;
    src.mipLevel = level;
    src.aspect = WGPUTextureAspect_All;
    WGPUTexelCopyBufferInfo dst{};
    dst.layout = {0, static_cast<uint32_t>(row), height};
    dst.buffer = buffer.get();
    WGPUExtent3D extent{width, height, 1};
    wgpuCommandEncoderCopyTextureToBuffer(encoder.get(), &src, &dst, &extent);
    // The copy must be submitted before the map is asked for, because a buffer with a map pending
    // cannot be used in a submission.
    submit(queue, std::move(encoder));
    if (!map_for_reading(instance, buffer.get(), size)) return {};
    std::vector<uint8_t> texels(size_t{width} * height * 4, 0);
    auto* bytes = static_cast<const uint8_t*>(wgpuBufferGetConstMappedRange(buffer.get(), 0, static_cast<size_t>(size)));
    for (uint32_t y = 0; y < height; ++y) {
        // Leaves out each row's padding: at a width of 100, 400 of every 512 bytes are kept.
        std::memcpy(&texels[size_t{y} * width * 4], bytes + size_t{y} * row, size_t{width} * 4);
    }
    wgpuBufferUnmap(buffer.get());
    return texels;
}

std::vector<uint8_t> read_buffer(WGPUInstance instance, WGPUDevice device, WGPUQueue queue, WGPUBuffer buffer,
                                 uint64_t size) {
    // Buffer copies must be a multiple of four bytes long: a size of 10 becomes 12. The source
    // must hold the padded length too, and the extra bytes are left out of the result.
    const uint64_t padded = (size + 3) / 4 * 4;
    Buffer readback = create_buffer(device, {.label = "ostrel-readback",
                                             .size = padded,
                                             .usage = wgpu_flags::BufferUsage_CopyDst | wgpu_flags::BufferUsage_MapRead});
    CommandEncoder encoder = encoder_for(device, "ostrel-readback");
    wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), buffer, 0, readback.get(), 0, padded);
    submit(queue, std::move(encoder));
    if (!map_for_reading(instance, readback.get(), padded)) return {};
    auto* bytes =
        static_cast<const uint8_t*>(wgpuBufferGetConstMappedRange(readback.get(), 0, static_cast<size_t>(padded)));
    std::vector<uint8_t> out(bytes, bytes + size);
    wgpuBufferUnmap(readback.get());
    return out;
}

// Takes the encoder by value because finishing it ends its use. The command buffer's handle may be
// released right after the submit, as the queue keeps what it needs.
void submit(WGPUQueue queue, CommandEncoder encoder) {
    WGPUCommandBufferDescriptor descriptor{};
    descriptor.label = no_text();
    CommandBuffer commands(wgpuCommandEncoderFinish(encoder.get(), &descriptor));
    WGPUCommandBuffer raw = commands.get();
    wgpuQueueSubmit(queue, 1, &raw);
}

}  // namespace ostrel::gpu
