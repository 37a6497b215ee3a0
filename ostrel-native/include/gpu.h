// Owning handles for GPU API objects: one move-only type per object kind, releasing its reference on
// destruction, so teardown order is member order and an early return never leaks. The labelled
// descriptions every GPU object is made from (below), and the small helpers every GPU caller needs
// (labels as string views, blocking on a future, read-back).
// Any thread may hold handles; the API objects themselves are used from the frame thread, except
// pipeline creation, which the device allows from several threads.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"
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

// Descriptions with defaults: every GPU object is made from a small record with a label. Fill only
// what differs, with designated initialisers at the call; the record's member initialisers are its
// defaults, and what no caller chooses (one sample, stencil left alone, LOD range, ...) is filled in
// one place, the function that turns the record into the API's descriptor. These functions are the
// only code that fills the API's descriptor structs.

// A view of records a description refers to: a braced list written in the call, or an array or span
// that outlives the call. A braced list lives until the end of the full expression it is written in,
// which is the creating call when the description is written as its argument: a description holding
// a braced list is therefore built in the call that uses it, never kept in a variable. (The same rule
// as a span over an initializer list; the compiler's warning about it is silenced for this
// constructor alone.)
template <typename T>
class Items {
public:
    constexpr Items() = default;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
    constexpr Items(std::initializer_list<T> list) : data_(list.begin()), size_(list.size()) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    constexpr Items(std::span<const T> span) : data_(span.data()), size_(span.size()) {}
    template <size_t N>
    constexpr Items(const T (&array)[N]) : data_(array), size_(N) {}

    constexpr const T* data() const { return data_; }
    constexpr size_t size() const { return size_; }
    constexpr bool empty() const { return size_ == 0; }
    constexpr const T* begin() const { return data_; }
    constexpr const T* end() const { return data_ + size_; }
    constexpr const T& operator[](size_t i) const { return data_[i]; }

private:
    const T* data_ = nullptr;
    size_t size_ = 0;
};

// A 2D texture: one mip level and one sample unless told otherwise.
struct TextureDesc {
    std::string_view label{};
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
    std::string_view label{};
    uint64_t size = 0;
    WGPUFlags usage = wgpu_flags::BufferUsage_CopyDst;
};
Buffer create_buffer(WGPUDevice device, const BufferDesc& desc);

// Clamped at the edges, no anisotropy, the full LOD range.
struct SamplerDesc {
    std::string_view label{};
    WGPUFilterMode filter = WGPUFilterMode_Linear;  // magnification and minification
    WGPUMipmapFilterMode mipmap_filter = WGPUMipmapFilterMode_Nearest;
};
Sampler create_sampler(WGPUDevice device, const SamplerDesc& desc);

struct QuerySetDesc {
    std::string_view label{};
    uint32_t count = 0;
    WGPUQueryType type = WGPUQueryType_Timestamp;
};
QuerySet create_query_set(WGPUDevice device, const QuerySetDesc& desc);

// What a binding of a bind group layout holds. Textures are 2D, single-sampled; samplers filter.
enum class Binding : uint8_t { Uniform, Storage, ReadOnlyStorage, Texture, UnfilterableTexture, Sampler };

struct LayoutEntry {
    uint32_t binding = 0;
    Binding kind = Binding::Uniform;
    WGPUFlags visibility = wgpu_flags::ShaderStage_Fragment;
};

struct BindGroupLayoutDesc {
    std::string_view label{};
    Items<LayoutEntry> entries{};
};
BindGroupLayout create_bind_group_layout(WGPUDevice device, const BindGroupLayoutDesc& desc);

struct PipelineLayoutDesc {
    std::string_view label{};
    Items<WGPUBindGroupLayout> groups{};  // group 0 first
};
PipelineLayout create_pipeline_layout(WGPUDevice device, const PipelineLayoutDesc& desc);

// The resource of one binding: exactly one of buffer, sampler and view is set. A buffer is bound from
// its start, `size` bytes of it (all of it by default).
struct GroupEntry {
    uint32_t binding = 0;
    WGPUBuffer buffer = nullptr;
    uint64_t size = WGPU_WHOLE_SIZE;
    WGPUSampler sampler = nullptr;
    WGPUTextureView view = nullptr;
};

struct BindGroupDesc {
    std::string_view label{};
    WGPUBindGroupLayout layout = nullptr;
    Items<GroupEntry> entries{};  // at most kMostGroupEntries
};
inline constexpr size_t kMostGroupEntries = 16;
BindGroup create_bind_group(WGPUDevice device, const BindGroupDesc& desc);

struct VertexAttribute {
    WGPUVertexFormat format = WGPUVertexFormat_Float32x4;
    uint64_t offset = 0;
    uint32_t location = 0;
};

struct VertexBuffer {
    uint64_t stride = 0;
    WGPUVertexStepMode step = WGPUVertexStepMode_Vertex;
    Items<VertexAttribute> attributes{};  // at most kMostVertexAttributes
};
inline constexpr size_t kMostVertexAttributes = 16;

// A depth test against a depth attachment of the pass (stencil unused).
struct DepthTest {
    WGPUTextureFormat format = WGPUTextureFormat_Depth32Float;
    bool write = true;
    WGPUCompareFunction compare = WGPUCompareFunction_Less;
};

// One colour target: replaced by the fragment's output unless a blend is given; all channels written.
struct ColorTarget {
    WGPUTextureFormat format = WGPUTextureFormat_RGBA8Unorm;
    std::optional<WGPUBlendState> blend{};
};

// src + dst, colour and alpha.
inline constexpr WGPUBlendState kAdditiveBlend{{WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_One},
                                               {WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_One}};
// A premultiplied source over the target.
inline constexpr WGPUBlendState kPremultipliedOverBlend{
    {WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_OneMinusSrcAlpha},
    {WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_OneMinusSrcAlpha}};

// A render pipeline; the defaults make the one-triangle full-screen pass: no vertex buffer, triangle
// list, no culling, no depth, one sample. Without a layout the API derives one from the shader.
struct RenderPipelineDesc {
    std::string_view label{};
    WGPUPipelineLayout layout = nullptr;
    WGPUShaderModule module = nullptr;
    std::string_view vertex_entry = "vs";
    std::string_view fragment_entry = "fs";
    std::optional<VertexBuffer> vertex_buffer{};  // bound at slot 0
    WGPUPrimitiveTopology topology = WGPUPrimitiveTopology_TriangleList;
    std::optional<DepthTest> depth{};
    Items<ColorTarget> targets{};  // at most kMostColorTargets; none: no fragment stage
};
inline constexpr size_t kMostColorTargets = 4;

struct ComputePipelineDesc {
    std::string_view label{};
    WGPUPipelineLayout layout = nullptr;  // none: derived from the shader
    WGPUShaderModule module = nullptr;
    std::string_view entry = "main";
};

// Pipelines are created asynchronously and waited for, so that a failure comes back as
// "<label>: <reason>" instead of an invalid object. Safe to call from several threads at once.
Result<RenderPipeline> create_render_pipeline(WGPUInstance instance, WGPUDevice device,
                                              const RenderPipelineDesc& desc);
Result<ComputePipeline> create_compute_pipeline(WGPUInstance instance, WGPUDevice device,
                                                const ComputePipelineDesc& desc);

// A render pass with one colour target: cleared to `clear` when given, else the target's contents are
// kept and drawn over. A depth target, when given, is cleared to depth_clear and stored.
struct ColorPass {
    std::string_view label{};
    WGPUTextureView target = nullptr;
    std::optional<std::array<double, 4>> clear = std::array<double, 4>{0.0, 0.0, 0.0, 1.0};
    const WGPUPassTimestampWrites* timestamps = nullptr;
    WGPUTextureView depth = nullptr;
    float depth_clear = 1.0f;
};
RenderPassEncoder begin_color_pass(WGPUCommandEncoder encoder, const ColorPass& pass);

struct ComputePass {
    std::string_view label{};
    const WGPUPassTimestampWrites* timestamps = nullptr;
};
ComputePassEncoder begin_compute_pass(WGPUCommandEncoder encoder, const ComputePass& pass);

CommandEncoder create_encoder(WGPUDevice device, std::string_view label);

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
