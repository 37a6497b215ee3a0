// Owning handles for GPU API objects: one move-only type per object kind, releasing its reference on
// destruction, so teardown order is member order and an early return never leaks.
// Also the small helpers every GPU caller needs (labels as string views, blocking on a future).
// Any thread may hold handles; the API objects themselves are used from the frame thread, except
// pipeline creation, which the device allows from several threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <utility>

#include "webgpu.h"

namespace ostrel::gpu {

template <typename Raw, void (*AddRef)(Raw), void (*Release)(Raw)>
class Handle {
public:
    Handle() = default;
    // Takes over a reference the caller owns (what every create call returns).
    explicit Handle(Raw raw) : raw_(raw) {}
    ~Handle() { reset(); }

    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            raw_ = std::exchange(other.raw_, nullptr);
        }
        return *this;
    }

    // A second owner of the same object (the API counts references).
    Handle share() const {
        if (raw_ != nullptr) AddRef(raw_);
        return Handle(raw_);
    }

    void reset() {
        if (raw_ != nullptr) Release(std::exchange(raw_, nullptr));
    }
    Raw get() const { return raw_; }
    explicit operator bool() const { return raw_ != nullptr; }

private:
    Raw raw_ = nullptr;
};

using Instance = Handle<WGPUInstance, wgpuInstanceAddRef, wgpuInstanceRelease>;
using Adapter = Handle<WGPUAdapter, wgpuAdapterAddRef, wgpuAdapterRelease>;
using Device = Handle<WGPUDevice, wgpuDeviceAddRef, wgpuDeviceRelease>;
using Queue = Handle<WGPUQueue, wgpuQueueAddRef, wgpuQueueRelease>;
using Surface = Handle<WGPUSurface, wgpuSurfaceAddRef, wgpuSurfaceRelease>;
using Buffer = Handle<WGPUBuffer, wgpuBufferAddRef, wgpuBufferRelease>;
using Texture = Handle<WGPUTexture, wgpuTextureAddRef, wgpuTextureRelease>;
using TextureView = Handle<WGPUTextureView, wgpuTextureViewAddRef, wgpuTextureViewRelease>;
using Sampler = Handle<WGPUSampler, wgpuSamplerAddRef, wgpuSamplerRelease>;
using ShaderModule = Handle<WGPUShaderModule, wgpuShaderModuleAddRef, wgpuShaderModuleRelease>;
using BindGroupLayout = Handle<WGPUBindGroupLayout, wgpuBindGroupLayoutAddRef, wgpuBindGroupLayoutRelease>;
using BindGroup = Handle<WGPUBindGroup, wgpuBindGroupAddRef, wgpuBindGroupRelease>;
using PipelineLayout = Handle<WGPUPipelineLayout, wgpuPipelineLayoutAddRef, wgpuPipelineLayoutRelease>;
using RenderPipeline = Handle<WGPURenderPipeline, wgpuRenderPipelineAddRef, wgpuRenderPipelineRelease>;
using ComputePipeline = Handle<WGPUComputePipeline, wgpuComputePipelineAddRef, wgpuComputePipelineRelease>;
using CommandEncoder = Handle<WGPUCommandEncoder, wgpuCommandEncoderAddRef, wgpuCommandEncoderRelease>;
using CommandBuffer = Handle<WGPUCommandBuffer, wgpuCommandBufferAddRef, wgpuCommandBufferRelease>;
using RenderPassEncoder = Handle<WGPURenderPassEncoder, wgpuRenderPassEncoderAddRef, wgpuRenderPassEncoderRelease>;
using ComputePassEncoder =
    Handle<WGPUComputePassEncoder, wgpuComputePassEncoderAddRef, wgpuComputePassEncoderRelease>;
using QuerySet = Handle<WGPUQuerySet, wgpuQuerySetAddRef, wgpuQuerySetRelease>;

inline WGPUStringView text(std::string_view s) { return WGPUStringView{s.data(), s.size()}; }
inline WGPUStringView no_text() { return WGPUStringView{nullptr, WGPU_STRLEN}; }
inline std::string_view text(WGPUStringView s) {
    if (s.data == nullptr) return {};
    if (s.length == WGPU_STRLEN) return std::string_view(s.data);
    return std::string_view(s.data, s.length);
}

// Blocks until the future completes. Returns false if the wait itself failed.
bool wait(WGPUInstance instance, WGPUFuture future);

// A shader module from WGSL source; compilation errors go to the device's error callback.
ShaderModule wgsl_module(WGPUDevice device, std::string_view label, std::string_view source);

// Pipelines created so that a failure comes back as a message instead of an invalid object: empty
// pipeline and the reason in error. Safe to call from several threads at once.
RenderPipeline render_pipeline(WGPUInstance instance, WGPUDevice device, const WGPURenderPipelineDescriptor& d,
                               std::string& error);
ComputePipeline compute_pipeline(WGPUInstance instance, WGPUDevice device, const WGPUComputePipelineDescriptor& d,
                                 std::string& error);

// The description of a one-triangle, full-screen render pipeline: triangle list, no culling, no depth,
// one sample, one colour target of the format without blending, all channels written. The record
// owns the pieces the descriptor points to, so it must stay where it is while the pipeline is made.
struct FullScreenPipeline {
    WGPUColorTargetState target{};
    WGPUFragmentState fragment{};
    WGPURenderPipelineDescriptor descriptor{};

    FullScreenPipeline(std::string_view label, WGPUPipelineLayout layout, WGPUShaderModule module,
                       std::string_view vertex_entry, std::string_view fragment_entry, WGPUTextureFormat format);
    FullScreenPipeline(const FullScreenPipeline&) = delete;
    FullScreenPipeline& operator=(const FullScreenPipeline&) = delete;
};

// Descriptions with defaults: fill what differs, every object gets a label.

// A 2D texture: one mip level and one sample unless told otherwise.
struct TextureDesc {
    std::string_view label;
    uint32_t width = 1;
    uint32_t height = 1;
    WGPUTextureFormat format = WGPUTextureFormat_RGBA8Unorm;
    WGPUFlags usage = wgpu_flags::TextureUsage_TextureBinding | wgpu_flags::TextureUsage_CopyDst;
    uint32_t mip_levels = 1;
};
Texture create_texture(WGPUDevice device, const TextureDesc& desc);
// A view of every mip level of a 2D texture.
TextureView default_view(WGPUTexture texture);

struct BufferDesc {
    std::string_view label;
    uint64_t size = 0;
    WGPUFlags usage = wgpu_flags::BufferUsage_CopyDst;
};
Buffer create_buffer(WGPUDevice device, const BufferDesc& desc);

// A render pass with one colour target: cleared to `clear` when given, else the target's contents are
// kept and drawn over.
struct ColorPass {
    std::string_view label;
    WGPUTextureView target = nullptr;
    std::optional<std::array<double, 4>> clear = std::array<double, 4>{0.0, 0.0, 0.0, 1.0};
    const WGPUPassTimestampWrites* timestamps = nullptr;
};
RenderPassEncoder begin_color_pass(WGPUCommandEncoder encoder, const ColorPass& pass);

// Copies the texels of mip level `level` of a 2D texture (4 bytes a texel, copy-source usage) and waits
// for them: rows packed tightly, top row first. Empty when mapping failed.
std::vector<uint8_t> read_texture(WGPUInstance instance, WGPUDevice device, WGPUQueue queue, WGPUTexture texture,
                                  uint32_t width, uint32_t height, uint32_t level = 0);
// The first `size` bytes of a buffer with copy-source usage, waited for. Empty when mapping failed.
std::vector<uint8_t> read_buffer(WGPUInstance instance, WGPUDevice device, WGPUQueue queue, WGPUBuffer buffer,
                                 uint64_t size);

// A command encoder, finished and submitted in one step.
void submit(WGPUQueue queue, CommandEncoder encoder);

}  // namespace ostrel::gpu
