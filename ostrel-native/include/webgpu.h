// Our own declarations of the part of the standard `wgpu*` C API that this program calls.
//
// The GPU library is a prebuilt Dawn that ships without a header, so the layouts below mirror that
// exact build (x86-64): field order, enum values and sType numbers differ from newer public headers.
// Every struct the library reads or writes is checked with static_asserts at the end of this file.
// Nothing else in the program declares GPU API symbols: another implementation of the same C API can
// replace the library by replacing this file.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

using WGPUBool = uint32_t;
using WGPUFlags = uint64_t;

// Each handle becomes a pointer to its own struct that is declared but not defined here, so
// WGPUBuffer is WGPUBufferImpl* and passing it where a WGPUTexture is expected fails to compile.
// The pointers can be stored, compared and tested for null, but not dereferenced or deleted;
// lifetime goes through the matching AddRef and Release functions.
#define OSTREL_WGPU_HANDLE(name) \
    struct name##Impl;           \
    using name = name##Impl*;
OSTREL_WGPU_HANDLE(WGPUInstance)
OSTREL_WGPU_HANDLE(WGPUAdapter)
OSTREL_WGPU_HANDLE(WGPUDevice)
OSTREL_WGPU_HANDLE(WGPUQueue)
OSTREL_WGPU_HANDLE(WGPUSurface)
OSTREL_WGPU_HANDLE(WGPUBuffer)
OSTREL_WGPU_HANDLE(WGPUTexture)
OSTREL_WGPU_HANDLE(WGPUTextureView)
OSTREL_WGPU_HANDLE(WGPUSampler)
OSTREL_WGPU_HANDLE(WGPUShaderModule)
OSTREL_WGPU_HANDLE(WGPUBindGroupLayout)
OSTREL_WGPU_HANDLE(WGPUBindGroup)
OSTREL_WGPU_HANDLE(WGPUPipelineLayout)
OSTREL_WGPU_HANDLE(WGPURenderPipeline)
OSTREL_WGPU_HANDLE(WGPUComputePipeline)
OSTREL_WGPU_HANDLE(WGPUCommandEncoder)
OSTREL_WGPU_HANDLE(WGPUCommandBuffer)
OSTREL_WGPU_HANDLE(WGPURenderPassEncoder)
OSTREL_WGPU_HANDLE(WGPUComputePassEncoder)
OSTREL_WGPU_HANDLE(WGPUQuerySet)
#undef OSTREL_WGPU_HANDLE

// ---- Enums (values of this build) ----

enum WGPUSType : uint32_t {
    // The tag a chained struct carries so that the library knows what it may cast the chain
    // pointer to. A tag that does not match the struct around it makes the library read the wrong
    // layout.
    WGPUSType_ShaderSourceWGSL = 2,
    WGPUSType_SurfaceSourceXlibWindow = 6,
    WGPUSType_SurfaceSourceWaylandSurface = 7,
    WGPUSType_DawnTogglesDescriptor = 327690,
};

// Says where a callback may run: inside wgpuInstanceWaitAny alone, also inside
// wgpuInstanceProcessEvents, or at a moment of the library's choosing, possibly on another thread.
// With the last mode the callback and its userdata need their own synchronisation.
enum WGPUCallbackMode : uint32_t {
    WGPUCallbackMode_WaitAnyOnly = 1,
    WGPUCallbackMode_AllowProcessEvents = 2,
    WGPUCallbackMode_AllowSpontaneous = 3,
};

// The outcome of the wait itself, not of the operation waited for: Success says that a future
// completed, while its callback's status says whether the operation worked.
enum WGPUWaitStatus : uint32_t {
    WGPUWaitStatus_Success = 1,
    WGPUWaitStatus_TimedOut = 2,
    WGPUWaitStatus_Error = 3,
};

// Success alone is listed, here and in the similar status enums below. The fixed underlying type
// lets a variable hold the library's other values too, so test for equality with Success and treat
// the rest as failure.
enum WGPURequestAdapterStatus : uint32_t {
    WGPURequestAdapterStatus_Success = 1,
};

enum WGPURequestDeviceStatus : uint32_t {
    WGPURequestDeviceStatus_Success = 1,
};

enum WGPUCreatePipelineAsyncStatus : uint32_t {
    WGPUCreatePipelineAsyncStatus_Success = 1,
};

enum WGPUMapAsyncStatus : uint32_t {
    WGPUMapAsyncStatus_Success = 1,
};

enum WGPUQueueWorkDoneStatus : uint32_t {
    WGPUQueueWorkDoneStatus_Success = 1,
};

// Destroyed is the expected answer to wgpuDeviceDestroy, so a lost-device callback has to tell it
// from a real loss. FailedCreation reports a device that could not be made in the first place.
enum WGPUDeviceLostReason : uint32_t {
    WGPUDeviceLostReason_Unknown = 1,
    WGPUDeviceLostReason_Destroyed = 2,
    WGPUDeviceLostReason_CallbackCancelled = 3,
    WGPUDeviceLostReason_FailedCreation = 4,
};

// NoError is 1, not 0, so an error type cannot be tested as a boolean.
enum WGPUErrorType : uint32_t {
    WGPUErrorType_NoError = 1,
    WGPUErrorType_Validation = 2,
    WGPUErrorType_OutOfMemory = 3,
    WGPUErrorType_Internal = 4,
    WGPUErrorType_Unknown = 5,
};

// In WGPURequestAdapterOptions, Undefined leaves the choice of backend to the library; the other
// values restrict the request to that backend.
enum WGPUBackendType : uint32_t {
    WGPUBackendType_Undefined = 0,
    WGPUBackendType_Null = 1,
    WGPUBackendType_WebGPU = 2,
    WGPUBackendType_D3D11 = 3,
    WGPUBackendType_D3D12 = 4,
    WGPUBackendType_Metal = 5,
    WGPUBackendType_Vulkan = 6,
    WGPUBackendType_OpenGL = 7,
    WGPUBackendType_OpenGLES = 8,
};

// CPU is what a software implementation reports; it helps to tell a slow but correct run from one
// on real hardware.
enum WGPUAdapterType : uint32_t {
    WGPUAdapterType_DiscreteGPU = 1,
    WGPUAdapterType_IntegratedGPU = 2,
    WGPUAdapterType_CPU = 3,
    WGPUAdapterType_Unknown = 4,
};

// Optional abilities: check for them with wgpuAdapterHasFeature and list them in requiredFeatures
// when requesting the device, because a device does not turn on a feature merely because its
// adapter has it. Timestamp query sets need the first; the second makes Dawn lock inside the
// device so that several threads may call it.
enum WGPUFeatureName : uint32_t {
    WGPUFeatureName_TimestampQuery = 3,
    WGPUFeatureName_ImplicitDeviceSynchronization = 327684,
};

// The numbers have gaps because just a part of the API's formats is declared. The Srgb variants
// hold the same bytes as their Unorm partners but decode on sampling and encode on writing, so
// swapping one for the other changes brightness without an error. RG11B10Ufloat has neither alpha
// nor negative values.
enum WGPUTextureFormat : uint32_t {
    WGPUTextureFormat_Undefined = 0,
    WGPUTextureFormat_R8Unorm = 1,
    WGPUTextureFormat_R16Float = 7,
    WGPUTextureFormat_R32Float = 12,
    WGPUTextureFormat_RG16Float = 17,
    WGPUTextureFormat_RGBA8Unorm = 18,
    WGPUTextureFormat_RGBA8UnormSrgb = 19,
    WGPUTextureFormat_BGRA8Unorm = 23,
    WGPUTextureFormat_BGRA8UnormSrgb = 24,
    WGPUTextureFormat_RGB10A2Unorm = 26,
    WGPUTextureFormat_RG11B10Ufloat = 27,
    WGPUTextureFormat_RGBA16Float = 34,
    WGPUTextureFormat_RGBA32Float = 35,
    WGPUTextureFormat_Depth24Plus = 40,
    WGPUTextureFormat_Depth32Float = 42,
};

// Fifo waits for the display's refresh and is the mode a surface must support; the others need
// checking against WGPUSurfaceCapabilities. Mailbox replaces a waiting frame with a newer one, and
// Immediate may tear.
enum WGPUPresentMode : uint32_t {
    WGPUPresentMode_Undefined = 0,
    WGPUPresentMode_Fifo = 1,
    WGPUPresentMode_FifoRelaxed = 2,
    WGPUPresentMode_Immediate = 3,
    WGPUPresentMode_Mailbox = 4,
};

// Auto is zero, so a zero-initialised surface configuration leaves this choice to the library.
enum WGPUCompositeAlphaMode : uint32_t {
    WGPUCompositeAlphaMode_Auto = 0,
    WGPUCompositeAlphaMode_Opaque = 1,
    WGPUCompositeAlphaMode_Premultiplied = 2,
    WGPUCompositeAlphaMode_Unpremultiplied = 3,
    WGPUCompositeAlphaMode_Inherit = 4,
};

// Two values mean that a texture was obtained: testing for SuccessOptimal alone would drop usable
// frames. Suboptimal and Outdated call for configuring the surface again, for instance after a
// resize; Lost calls for a new surface.
enum WGPUSurfaceGetCurrentTextureStatus : uint32_t {
    WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal = 1,
    WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal = 2,
    WGPUSurfaceGetCurrentTextureStatus_Timeout = 3,
    WGPUSurfaceGetCurrentTextureStatus_Outdated = 4,
    WGPUSurfaceGetCurrentTextureStatus_Lost = 5,
    WGPUSurfaceGetCurrentTextureStatus_Error = 6,
};

enum WGPUTextureDimension : uint32_t {
    WGPUTextureDimension_2D = 2,
};

// Undefined lets the library derive the view's dimension from the texture.
enum WGPUTextureViewDimension : uint32_t {
    WGPUTextureViewDimension_Undefined = 0,
    WGPUTextureViewDimension_2D = 2,
};

enum WGPUTextureAspect : uint32_t {
    WGPUTextureAspect_All = 1,
};

enum WGPUAddressMode : uint32_t {
    WGPUAddressMode_ClampToEdge = 1,
    WGPUAddressMode_Repeat = 2,
};

enum WGPUFilterMode : uint32_t {
    WGPUFilterMode_Nearest = 1,
    WGPUFilterMode_Linear = 2,
};

enum WGPUMipmapFilterMode : uint32_t {
    WGPUMipmapFilterMode_Nearest = 1,
    WGPUMipmapFilterMode_Linear = 2,
};

// These are consecutive enum values, not bit flags, although the ones listed happen to be powers
// of two: Less | LessEqual would be 6, a different comparison. Undefined in a sampler descriptor
// makes an ordinary sampler rather than a comparison one.
enum WGPUCompareFunction : uint32_t {
    WGPUCompareFunction_Undefined = 0,
    WGPUCompareFunction_Less = 2,
    WGPUCompareFunction_LessEqual = 4,
    WGPUCompareFunction_Always = 8,
};

// BindingNotUsed is zero here and in the sampler, texture and storage texture enums below, so a
// zeroed WGPUBindGroupLayoutEntry declares no resource until one of its four members is given a
// type.
enum WGPUBufferBindingType : uint32_t {
    WGPUBufferBindingType_BindingNotUsed = 0,
    WGPUBufferBindingType_Uniform = 2,
    WGPUBufferBindingType_Storage = 3,
    WGPUBufferBindingType_ReadOnlyStorage = 4,
};

enum WGPUSamplerBindingType : uint32_t {
    WGPUSamplerBindingType_BindingNotUsed = 0,
    WGPUSamplerBindingType_Filtering = 2,
    WGPUSamplerBindingType_NonFiltering = 3,
};

// Float promises that the texture can be filtered. R32Float cannot be without an extra device
// feature, so it goes with UnfilterableFloat and a NonFiltering sampler or plain texel loads.
enum WGPUTextureSampleType : uint32_t {
    WGPUTextureSampleType_BindingNotUsed = 0,
    WGPUTextureSampleType_Float = 2,
    WGPUTextureSampleType_UnfilterableFloat = 3,
    WGPUTextureSampleType_Depth = 4,
};

enum WGPUStorageTextureAccess : uint32_t {
    WGPUStorageTextureAccess_BindingNotUsed = 0,
};

enum WGPUVertexStepMode : uint32_t {
    WGPUVertexStepMode_Vertex = 1,
    WGPUVertexStepMode_Instance = 2,
};

// Sizes in bytes, needed for attribute offsets and strides: 4, 8, 12 and 16 for the float formats
// in order, then 4 for Uint32 and 16 for Uint32x4.
enum WGPUVertexFormat : uint32_t {
    WGPUVertexFormat_Float32 = 28,
    WGPUVertexFormat_Float32x2 = 29,
    WGPUVertexFormat_Float32x3 = 30,
    WGPUVertexFormat_Float32x4 = 31,
    WGPUVertexFormat_Uint32 = 32,
    WGPUVertexFormat_Uint32x4 = 35,
};

enum WGPUPrimitiveTopology : uint32_t {
    WGPUPrimitiveTopology_PointList = 1,
    WGPUPrimitiveTopology_LineList = 2,
    WGPUPrimitiveTopology_LineStrip = 3,
    WGPUPrimitiveTopology_TriangleList = 4,
    WGPUPrimitiveTopology_TriangleStrip = 5,
};

// Undefined suits the stripIndexFormat of list topologies; an indexed strip has to name its format
// in the pipeline, since the highest index value restarts the strip.
enum WGPUIndexFormat : uint32_t {
    WGPUIndexFormat_Undefined = 0,
    WGPUIndexFormat_Uint16 = 1,
    WGPUIndexFormat_Uint32 = 2,
};

enum WGPUFrontFace : uint32_t {
    WGPUFrontFace_CCW = 1,
    WGPUFrontFace_CW = 2,
};

enum WGPUCullMode : uint32_t {
    WGPUCullMode_None = 1,
    WGPUCullMode_Front = 2,
    WGPUCullMode_Back = 3,
};

enum WGPUStencilOperation : uint32_t {
    WGPUStencilOperation_Keep = 1,
};

// Max ignores weighting: WebGPU requires both blend factors to be One with it.
enum WGPUBlendOperation : uint32_t {
    WGPUBlendOperation_Add = 1,
    WGPUBlendOperation_Max = 5,
};

// Factors multiply the source and the destination before the operation joins them. With SrcAlpha
// and OneMinusSrcAlpha, a source of 0.5 at alpha 0.25 over 0.8 gives 0.5 * 0.25 + 0.8 * 0.75 =
// 0.725. Premultiplied colours take One as the source factor, otherwise alpha is applied twice.
enum WGPUBlendFactor : uint32_t {
    WGPUBlendFactor_Zero = 1,
    WGPUBlendFactor_One = 2,
    WGPUBlendFactor_Src = 3,
    WGPUBlendFactor_OneMinusSrc = 4,
    WGPUBlendFactor_SrcAlpha = 5,
    WGPUBlendFactor_OneMinusSrcAlpha = 6,
    WGPUBlendFactor_Dst = 7,
    WGPUBlendFactor_OneMinusDst = 8,
};

// Clear starts from the attachment's clear value; Load keeps what earlier passes stored and so
// depends on their having used Store.
enum WGPULoadOp : uint32_t {
    WGPULoadOp_Load = 1,
    WGPULoadOp_Clear = 2,
};

// Discard lets the contents go after the pass, which suits a depth buffer that nothing reads
// later.
enum WGPUStoreOp : uint32_t {
    WGPUStoreOp_Store = 1,
    WGPUStoreOp_Discard = 2,
};

enum WGPUQueryType : uint32_t {
    WGPUQueryType_Occlusion = 1,
    WGPUQueryType_Timestamp = 2,
};

// Bit flags are 64-bit in this API.
namespace wgpu_flags {
// The shifts are done in 32 bits and then widened, which loses nothing as the highest shift here
// is 9. WebGPU lets MapRead be combined with CopyDst alone, and MapWrite with CopySrc alone, so
// reading back a storage buffer takes a copy into a second buffer.
inline constexpr WGPUFlags BufferUsage_MapRead = 1u << 0;
inline constexpr WGPUFlags BufferUsage_MapWrite = 1u << 1;
inline constexpr WGPUFlags BufferUsage_CopySrc = 1u << 2;
inline constexpr WGPUFlags BufferUsage_CopyDst = 1u << 3;
inline constexpr WGPUFlags BufferUsage_Index = 1u << 4;
inline constexpr WGPUFlags BufferUsage_Vertex = 1u << 5;
inline constexpr WGPUFlags BufferUsage_Uniform = 1u << 6;
inline constexpr WGPUFlags BufferUsage_Storage = 1u << 7;
inline constexpr WGPUFlags BufferUsage_Indirect = 1u << 8;
// Required of the buffer that wgpuCommandEncoderResolveQuerySet writes into.
inline constexpr WGPUFlags BufferUsage_QueryResolve = 1u << 9;
// Texture flags reuse the bits of the buffer flags with other meanings: CopySrc is 1 for a texture
// but 4 for a buffer. Both have type WGPUFlags, so the compiler does not catch a mix-up; 4 given
// to a texture means TextureBinding.
inline constexpr WGPUFlags TextureUsage_CopySrc = 1u << 0;
inline constexpr WGPUFlags TextureUsage_CopyDst = 1u << 1;
inline constexpr WGPUFlags TextureUsage_TextureBinding = 1u << 2;
inline constexpr WGPUFlags TextureUsage_StorageBinding = 1u << 3;
inline constexpr WGPUFlags TextureUsage_RenderAttachment = 1u << 4;
inline constexpr WGPUFlags ShaderStage_Vertex = 1u << 0;
inline constexpr WGPUFlags ShaderStage_Fragment = 1u << 1;
inline constexpr WGPUFlags ShaderStage_Compute = 1u << 2;
// Passed to wgpuBufferMapAsync; the buffer must have been created with the matching MapRead or
// MapWrite usage.
inline constexpr WGPUFlags MapMode_Read = 1u << 0;
inline constexpr WGPUFlags MapMode_Write = 1u << 1;
// One bit for each of the four colour channels. A writeMask left at zero writes no colour at all.
inline constexpr WGPUFlags ColorWriteMask_All = 0xF;
}  // namespace wgpu_flags

// Used as a WGPUStringView length, it tells the library to find the end of the text by its
// terminating zero.
inline constexpr size_t WGPU_STRLEN = SIZE_MAX;
// Means from the given offset to the end of the buffer, for bindings and for vertex and index
// buffers.
inline constexpr uint64_t WGPU_WHOLE_SIZE = UINT64_MAX;
// Required in a colour attachment whose view is not 3D. Zero would name a real slice, so a
// zero-initialised attachment has to be given this value explicitly.
inline constexpr uint32_t WGPU_DEPTH_SLICE_UNDEFINED = 0xFFFFFFFFu;
// Leaves out the timestamp at one end of a pass; zero would write to the first query.
inline constexpr uint32_t WGPU_QUERY_SET_INDEX_UNDEFINED = 0xFFFFFFFFu;

// ---- Structs ----

struct WGPUStringView {
    // Not necessarily zero-terminated: a message handed to a callback must be read by its length,
    // not as a C string, and copied if it is needed after the callback returns.
    const char* data;
    size_t length;
};

// Header of every extension struct. An extension embeds it as its first member, so the address of
// the chain is also the address of the whole struct; the library follows next until null and casts
// by sType. The linked structs must stay alive until the call they are passed to returns.
struct WGPUChainedStruct {
    const WGPUChainedStruct* next;
    WGPUSType sType;
};

// Names a pending asynchronous operation. It is a plain number with nothing to release.
struct WGPUFuture {
    uint64_t id;
};

struct WGPUFutureWaitInfo {
    WGPUFuture future;
    // Written by wgpuInstanceWaitAny: after a successful wait over several futures, this tells
    // which of them finished.
    WGPUBool completed;
};

struct WGPUInstanceCapabilities {
    WGPUChainedStruct* nextInChain;
    // Must be set when the instance is created for wgpuInstanceWaitAny to accept a timeout other
    // than zero.
    WGPUBool timedWaitAnyEnable;
    size_t timedWaitAnyMaxCount;
};

struct WGPUInstanceDescriptor {
    const WGPUChainedStruct* nextInChain;
    // Held by value, not by pointer: 8 bytes of chain pointer plus the 24 of this struct give the
    // 32 asserted below.
    WGPUInstanceCapabilities features;
};

struct WGPURequestAdapterOptions {
    const WGPUChainedStruct* nextInChain;
    // This and powerPreference are plain integers because their enums are not declared here; zero
    // leaves the choice to the library.
    uint32_t featureLevel;
    uint32_t powerPreference;
    WGPUBool forceFallbackAdapter;
    WGPUBackendType backendType;
    // May be null for a run without a window; when given, the adapter must be able to present to
    // this surface.
    WGPUSurface compatibleSurface;
};

using WGPURequestAdapterCallback = void (*)(WGPURequestAdapterStatus status, WGPUAdapter adapter,
                                            WGPUStringView message, void* userdata1, void* userdata2);
// Passed by value, so the struct itself may be a temporary, but whatever userdata1 and userdata2
// point to must live until the callback has run. The other callback infos follow the same pattern.
struct WGPURequestAdapterCallbackInfo {
    const WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPURequestAdapterCallback callback;
    void* userdata1;
    void* userdata2;
};

using WGPURequestDeviceCallback = void (*)(WGPURequestDeviceStatus status, WGPUDevice device,
                                           WGPUStringView message, void* userdata1, void* userdata2);
struct WGPURequestDeviceCallbackInfo {
    const WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPURequestDeviceCallback callback;
    void* userdata1;
    void* userdata2;
};

// device is NULL when the loss came from releasing the device.
using WGPUDeviceLostCallback = void (*)(const WGPUDevice* device, WGPUDeviceLostReason reason,
                                        WGPUStringView message, void* userdata1, void* userdata2);
// This callback can come long after the device was created, so its userdata has to outlive the
// device, not just the request. It receives a pointer to the handle, unlike the request callback,
// which receives the handle itself.
struct WGPUDeviceLostCallbackInfo {
    const WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPUDeviceLostCallback callback;
    void* userdata1;
    void* userdata2;
};

using WGPUUncapturedErrorCallback = void (*)(const WGPUDevice* device, WGPUErrorType type,
                                             WGPUStringView message, void* userdata1, void* userdata2);
// Has no mode member, unlike the other callback infos, so callback sits at offset 8 and the struct
// takes 32 bytes instead of 40. Adding a mode for symmetry would shift every later member.
struct WGPUUncapturedErrorCallbackInfo {
    const WGPUChainedStruct* nextInChain;
    WGPUUncapturedErrorCallback callback;
    void* userdata1;
    void* userdata2;
};

using WGPUBufferMapCallback = void (*)(WGPUMapAsyncStatus status, WGPUStringView message, void* userdata1,
                                       void* userdata2);
// The mapped range may be fetched once this callback has reported Success; before that the buffer
// is still pending.
struct WGPUBufferMapCallbackInfo {
    const WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPUBufferMapCallback callback;
    void* userdata1;
    void* userdata2;
};

using WGPUQueueWorkDoneCallback = void (*)(WGPUQueueWorkDoneStatus status, WGPUStringView message,
                                           void* userdata1, void* userdata2);
// Reports that the GPU has finished the work submitted up to the request, which is what a timing
// or a frame limit waits for.
struct WGPUQueueWorkDoneCallbackInfo {
    const WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPUQueueWorkDoneCallback callback;
    void* userdata1;
    void* userdata2;
};

using WGPUCreateRenderPipelineAsyncCallback = void (*)(WGPUCreatePipelineAsyncStatus status,
                                                        WGPURenderPipeline pipeline, WGPUStringView message,
                                                        void* userdata1, void* userdata2);
// A successful callback hands over a reference to the pipeline, which the receiver has to release.
struct WGPUCreateRenderPipelineAsyncCallbackInfo {
    const WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPUCreateRenderPipelineAsyncCallback callback;
    void* userdata1;
    void* userdata2;
};

using WGPUCreateComputePipelineAsyncCallback = void (*)(WGPUCreatePipelineAsyncStatus status,
                                                         WGPUComputePipeline pipeline, WGPUStringView message,
                                                         void* userdata1, void* userdata2);
struct WGPUCreateComputePipelineAsyncCallbackInfo {
    const WGPUChainedStruct* nextInChain;
    WGPUCallbackMode mode;
    WGPUCreateComputePipelineAsyncCallback callback;
    void* userdata1;
    void* userdata2;
};

// The four strings belong to the library: copy what is to be kept, then give the struct to
// wgpuAdapterInfoFreeMembers. Size: 8 for the chain, 4 * 16 for the strings and 6 * 4 for the
// numbers make 96.
struct WGPUAdapterInfo {
    WGPUChainedStruct* nextInChain;
    WGPUStringView vendor;
    WGPUStringView architecture;
    WGPUStringView device;
    WGPUStringView description;
    WGPUBackendType backendType;
    WGPUAdapterType adapterType;
    uint32_t vendorID;
    uint32_t deviceID;
    uint32_t subgroupMinSize;
    uint32_t subgroupMaxSize;
};

// Filled in by wgpuAdapterGetLimits, and passed back in WGPUDeviceDescriptor to ask for more than
// the defaults. Member order is the ABI: a member added or moved shifts every limit after it, and
// the library would then read one limit as another.
struct WGPULimits {
    WGPUChainedStruct* nextInChain;
    uint32_t maxTextureDimension1D;
    uint32_t maxTextureDimension2D;
    uint32_t maxTextureDimension3D;
    uint32_t maxTextureArrayLayers;
    uint32_t maxBindGroups;
    uint32_t maxBindGroupsPlusVertexBuffers;
    uint32_t maxBindingsPerBindGroup;
    uint32_t maxDynamicUniformBuffersPerPipelineLayout;
    uint32_t maxDynamicStorageBuffersPerPipelineLayout;
    uint32_t maxSampledTexturesPerShaderStage;
    uint32_t maxSamplersPerShaderStage;
    uint32_t maxStorageBuffersPerShaderStage;
    uint32_t maxStorageTexturesPerShaderStage;
    uint32_t maxUniformBuffersPerShaderStage;
    // The first 64-bit member: 8 bytes of pointer and fourteen 32-bit limits put it at offset 64
    // without padding.
    uint64_t maxUniformBufferBindingSize;
    uint64_t maxStorageBufferBindingSize;
    // A buffer binding's offset must be a multiple of this. With an alignment of 256, for example,
    // uniform blocks of 100 bytes sharing one buffer start at 0, 256 and 512.
    uint32_t minUniformBufferOffsetAlignment;
    uint32_t minStorageBufferOffsetAlignment;
    uint32_t maxVertexBuffers;
    // Three 32-bit members precede it from offset 80, so four bytes of padding bring it to 96.
    uint64_t maxBufferSize;
    uint32_t maxVertexAttributes;
    uint32_t maxVertexBufferArrayStride;
    uint32_t maxInterStageShaderVariables;
    uint32_t maxColorAttachments;
    uint32_t maxColorAttachmentBytesPerSample;
    uint32_t maxComputeWorkgroupStorageSize;
    uint32_t maxComputeInvocationsPerWorkgroup;
    uint32_t maxComputeWorkgroupSizeX;
    uint32_t maxComputeWorkgroupSizeY;
    uint32_t maxComputeWorkgroupSizeZ;
    uint32_t maxComputeWorkgroupsPerDimension;
    uint32_t maxImmediateSize;
    uint32_t maxStorageBuffersInVertexStage;
    uint32_t maxStorageTexturesInVertexStage;
    uint32_t maxStorageBuffersInFragmentStage;
    uint32_t maxStorageTexturesInFragmentStage;
};

struct WGPUQueueDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
};

struct WGPUDeviceDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    size_t requiredFeatureCount;
    const WGPUFeatureName* requiredFeatures;
    // Null asks for the default limits. A limit better than the adapter's own makes the device
    // request fail, so raised values are normally taken from wgpuAdapterGetLimits.
    const WGPULimits* requiredLimits;
    WGPUQueueDescriptor defaultQueue;
    // Set before the device exists because losses and errors can occur from its creation on; there
    // is no function here to install these callbacks later.
    WGPUDeviceLostCallbackInfo deviceLostCallbackInfo;
    WGPUUncapturedErrorCallbackInfo uncapturedErrorCallbackInfo;
};

// Switches Dawn's named toggles on or off when chained to a descriptor with
// WGPUSType_DawnTogglesDescriptor. The names are zero-terminated C strings, and each count must
// match its array.
struct DawnTogglesDescriptor {
    WGPUChainedStruct chain;
    size_t enabledToggleCount;
    const char* const* enabledToggles;
    size_t disabledToggleCount;
    const char* const* disabledToggles;
};

// Says nothing about the window itself: nextInChain must lead to one of the two platform sources
// below, with its matching sType.
struct WGPUSurfaceDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
};

// The Xlib Display pointer and the window's id. The untyped pointer spares this header the X11
// includes, so the compiler cannot check what is passed. The display connection must stay open as
// long as the surface.
struct WGPUSurfaceSourceXlibWindow {
    WGPUChainedStruct chain;
    void* display;
    uint64_t window;
};

// Takes the wl_display and wl_surface pointers. It has the same size as the Xlib source, so sType
// is what tells them apart.
struct WGPUSurfaceSourceWaylandSurface {
    WGPUChainedStruct chain;
    void* display;
    void* surface;
};

// The arrays are allocated by the library and released with wgpuSurfaceCapabilitiesFreeMembers;
// copy a choice out before that. Formats come in order of preference, so the first is the
// surface's preferred one.
struct WGPUSurfaceCapabilities {
    WGPUChainedStruct* nextInChain;
    WGPUFlags usages;
    size_t formatCount;
    const WGPUTextureFormat* formats;
    size_t presentModeCount;
    const WGPUPresentMode* presentModes;
    size_t alphaModeCount;
    const WGPUCompositeAlphaMode* alphaModes;
};

struct WGPUSurfaceConfiguration {
    const WGPUChainedStruct* nextInChain;
    WGPUDevice device;
    WGPUTextureFormat format;
    WGPUFlags usage;
    // Width and height are in device pixels and must not be zero, so a window without area cannot
    // be configured.
    uint32_t width;
    uint32_t height;
    size_t viewFormatCount;
    const WGPUTextureFormat* viewFormats;
    WGPUCompositeAlphaMode alphaMode;
    WGPUPresentMode presentMode;
};

struct WGPUSurfaceTexture {
    WGPUChainedStruct* nextInChain;
    // Holds a reference the caller must release, and is to be used when status is one of the two
    // success values.
    WGPUTexture texture;
    WGPUSurfaceGetCurrentTextureStatus status;
};

struct WGPUExtent3D {
    uint32_t width;
    uint32_t height;
    // Must be 1 for a plain 2D texture or copy; a zero left by initialisation describes an empty
    // extent.
    uint32_t depthOrArrayLayers;
};

struct WGPUOrigin3D {
    uint32_t x;
    uint32_t y;
    uint32_t z;
};

struct WGPUTextureDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    // Fixed for the texture's life: every later use, such as sampling, copying or drawing into it,
    // needs its bit here.
    WGPUFlags usage;
    WGPUTextureDimension dimension;
    WGPUExtent3D size;
    WGPUTextureFormat format;
    // At least 1. A full chain halves the larger side down to one texel: 1024 by 512 takes 11
    // levels, from 1024 to 1.
    uint32_t mipLevelCount;
    uint32_t sampleCount;
    // Formats other than the texture's own that its views may use, such as the Srgb partner of a
    // Unorm format.
    size_t viewFormatCount;
    const WGPUTextureFormat* viewFormats;
};

struct WGPUTextureViewDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUTextureFormat format;
    WGPUTextureViewDimension dimension;
    uint32_t baseMipLevel;
    // Counted from baseMipLevel, and the two together must not pass the texture's own count. A
    // view used as a render target must cover exactly one level.
    uint32_t mipLevelCount;
    uint32_t baseArrayLayer;
    uint32_t arrayLayerCount;
    WGPUTextureAspect aspect;
    // Zero takes over the texture's usage; otherwise it must be a subset of that.
    WGPUFlags usage;
};

struct WGPUSamplerDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUAddressMode addressModeU;
    WGPUAddressMode addressModeV;
    WGPUAddressMode addressModeW;
    WGPUFilterMode magFilter;
    WGPUFilterMode minFilter;
    WGPUMipmapFilterMode mipmapFilter;
    float lodMinClamp;
    // Left at zero, it pins sampling to the first mip level however many the texture has.
    float lodMaxClamp;
    WGPUCompareFunction compare;
    // Must be at least 1, so zero initialisation is not enough; above 1, all three filters have to
    // be Linear.
    uint16_t maxAnisotropy;
};

struct WGPUBufferDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUFlags usage;
    uint64_t size;
    // Makes the buffer writable by the CPU at once, even without MapWrite usage. Its size must
    // then be a multiple of 4, and it has to be unmapped before a submission uses it.
    WGPUBool mappedAtCreation;
};

// Carries no source of its own: the WGSL text comes in a chained WGPUShaderSourceWGSL, without
// which there is nothing to compile.
struct WGPUShaderModuleDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
};

struct WGPUShaderSourceWGSL {
    WGPUChainedStruct chain;
    WGPUStringView code;
};

struct WGPUBufferBindingLayout {
    const WGPUChainedStruct* nextInChain;
    WGPUBufferBindingType type;
    WGPUBool hasDynamicOffset;
    // Zero postpones the size check to each draw or dispatch; a real size lets it happen once,
    // when the bind group is made.
    uint64_t minBindingSize;
};

struct WGPUSamplerBindingLayout {
    const WGPUChainedStruct* nextInChain;
    WGPUSamplerBindingType type;
};

struct WGPUTextureBindingLayout {
    const WGPUChainedStruct* nextInChain;
    WGPUTextureSampleType sampleType;
    WGPUTextureViewDimension viewDimension;
    WGPUBool multisampled;
};

struct WGPUStorageTextureBindingLayout {
    const WGPUChainedStruct* nextInChain;
    WGPUStorageTextureAccess access;
    WGPUTextureFormat format;
    WGPUTextureViewDimension viewDimension;
};

// Describes one binding by filling in one of its four resource members and leaving the others
// zeroed. The 64-bit visibility follows a 32-bit binding, hence the padding that puts it at offset
// 16 and, after bindingArraySize, the buffer member at 32.
struct WGPUBindGroupLayoutEntry {
    const WGPUChainedStruct* nextInChain;
    uint32_t binding;
    WGPUFlags visibility;
    uint32_t bindingArraySize;
    WGPUBufferBindingLayout buffer;
    WGPUSamplerBindingLayout sampler;
    WGPUTextureBindingLayout texture;
    WGPUStorageTextureBindingLayout storageTexture;
};

struct WGPUBindGroupLayoutDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    size_t entryCount;
    const WGPUBindGroupLayoutEntry* entries;
};

// One of buffer, sampler and textureView is set; offset and size matter for a buffer alone. Size
// may be WGPU_WHOLE_SIZE, whereas a zero size is not shorthand for the rest of the buffer.
struct WGPUBindGroupEntry {
    const WGPUChainedStruct* nextInChain;
    uint32_t binding;
    WGPUBuffer buffer;
    uint64_t offset;
    uint64_t size;
    WGPUSampler sampler;
    WGPUTextureView textureView;
};

struct WGPUBindGroupDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUBindGroupLayout layout;
    // The entries must match the layout's bindings exactly. With a layout derived from a shader,
    // an entry for a variable the shader declares but does not use is an error.
    size_t entryCount;
    const WGPUBindGroupEntry* entries;
};

struct WGPUPipelineLayoutDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    size_t bindGroupLayoutCount;
    const WGPUBindGroupLayout* bindGroupLayouts;
    uint32_t immediateSize;
};

// Sets a WGSL override constant by name or numeric id. The value is a double whatever the
// constant's type and is converted when the pipeline is created.
struct WGPUConstantEntry {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView key;
    double value;
};

struct WGPUVertexAttribute {
    const WGPUChainedStruct* nextInChain;
    WGPUVertexFormat format;
    uint64_t offset;
    uint32_t shaderLocation;
};

struct WGPUVertexBufferLayout {
    const WGPUChainedStruct* nextInChain;
    WGPUVertexStepMode stepMode;
    // Bytes from one vertex or instance to the next, a multiple of 4. A Float32x3 at offset 0
    // followed by a Float32x2 at offset 12 gives 20.
    uint64_t arrayStride;
    size_t attributeCount;
    const WGPUVertexAttribute* attributes;
};

struct WGPUVertexState {
    const WGPUChainedStruct* nextInChain;
    WGPUShaderModule module;
    WGPUStringView entryPoint;
    size_t constantCount;
    const WGPUConstantEntry* constants;
    size_t bufferCount;
    const WGPUVertexBufferLayout* buffers;
};

struct WGPUPrimitiveState {
    const WGPUChainedStruct* nextInChain;
    WGPUPrimitiveTopology topology;
    // Left Undefined for list topologies.
    WGPUIndexFormat stripIndexFormat;
    WGPUFrontFace frontFace;
    WGPUCullMode cullMode;
    WGPUBool unclippedDepth;
};

struct WGPUStencilFaceState {
    WGPUCompareFunction compare;
    WGPUStencilOperation failOp;
    WGPUStencilOperation depthFailOp;
    WGPUStencilOperation passOp;
};

// Passed by pointer from the render pipeline, where null means no depth attachment. Its format
// must equal that of the depth view the pass uses. For a format without stencil, the faces still
// need the neutral settings, Always and Keep.
struct WGPUDepthStencilState {
    const WGPUChainedStruct* nextInChain;
    WGPUTextureFormat format;
    WGPUBool depthWriteEnabled;
    WGPUCompareFunction depthCompare;
    WGPUStencilFaceState stencilFront;
    WGPUStencilFaceState stencilBack;
    uint32_t stencilReadMask;
    uint32_t stencilWriteMask;
    int32_t depthBias;
    float depthBiasSlopeScale;
    float depthBiasClamp;
};

struct WGPUMultisampleState {
    const WGPUChainedStruct* nextInChain;
    uint32_t count;
    // One bit per sample; zero would discard every sample, so the usual value has all bits set,
    // even with a count of 1.
    uint32_t mask;
    WGPUBool alphaToCoverageEnabled;
};

// The result is source * srcFactor, operation, destination * dstFactor. Colour and alpha each have
// their own component, so alpha can accumulate by a different rule.
struct WGPUBlendComponent {
    WGPUBlendOperation operation;
    WGPUBlendFactor srcFactor;
    WGPUBlendFactor dstFactor;
};

struct WGPUBlendState {
    WGPUBlendComponent color;
    WGPUBlendComponent alpha;
};

struct WGPUColorTargetState {
    const WGPUChainedStruct* nextInChain;
    WGPUTextureFormat format;
    // Null overwrites the target without blending.
    const WGPUBlendState* blend;
    WGPUFlags writeMask;
};

struct WGPUFragmentState {
    const WGPUChainedStruct* nextInChain;
    WGPUShaderModule module;
    WGPUStringView entryPoint;
    size_t constantCount;
    const WGPUConstantEntry* constants;
    size_t targetCount;
    const WGPUColorTargetState* targets;
};

struct WGPURenderPipelineDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    // Null asks the library to derive the layout from the shaders; its groups are then fetched
    // with wgpuRenderPipelineGetBindGroupLayout, and bind groups made for another pipeline's
    // derived layout do not fit.
    WGPUPipelineLayout layout;
    WGPUVertexState vertex;
    WGPUPrimitiveState primitive;
    const WGPUDepthStencilState* depthStencil;
    WGPUMultisampleState multisample;
    // Null makes a pipeline that writes depth but no colour.
    const WGPUFragmentState* fragment;
};

struct WGPUComputeState {
    const WGPUChainedStruct* nextInChain;
    WGPUShaderModule module;
    WGPUStringView entryPoint;
    size_t constantCount;
    const WGPUConstantEntry* constants;
};

struct WGPUComputePipelineDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUPipelineLayout layout;
    WGPUComputeState compute;
};

struct WGPUCommandEncoderDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
};

struct WGPUCommandBufferDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
};

struct WGPUColor {
    double r;
    double g;
    double b;
    double a;
};

struct WGPURenderPassColorAttachment {
    const WGPUChainedStruct* nextInChain;
    WGPUTextureView view;
    uint32_t depthSlice;
    // Receives the averaged samples of a multisampled view at the end of the pass; null when there
    // is nothing to resolve.
    WGPUTextureView resolveTarget;
    WGPULoadOp loadOp;
    WGPUStoreOp storeOp;
    WGPUColor clearValue;
};

struct WGPURenderPassDepthStencilAttachment {
    const WGPUChainedStruct* nextInChain;
    WGPUTextureView view;
    WGPULoadOp depthLoadOp;
    WGPUStoreOp depthStoreOp;
    float depthClearValue;
    WGPUBool depthReadOnly;
    // The stencil operations are plain integers so that zero can stand for none, which a format
    // without stencil requires; the two enums above start at 1.
    uint32_t stencilLoadOp;
    uint32_t stencilStoreOp;
    uint32_t stencilClearValue;
    WGPUBool stencilReadOnly;
};

struct WGPUPassTimestampWrites {
    const WGPUChainedStruct* nextInChain;
    WGPUQuerySet querySet;
    // The two indices must differ, and either may be WGPU_QUERY_SET_INDEX_UNDEFINED to skip that
    // end of the pass.
    uint32_t beginningOfPassWriteIndex;
    uint32_t endOfPassWriteIndex;
};

struct WGPURenderPassDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    size_t colorAttachmentCount;
    const WGPURenderPassColorAttachment* colorAttachments;
    const WGPURenderPassDepthStencilAttachment* depthStencilAttachment;
    WGPUQuerySet occlusionQuerySet;
    const WGPUPassTimestampWrites* timestampWrites;
};

struct WGPUComputePassDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    const WGPUPassTimestampWrites* timestampWrites;
};

struct WGPUTexelCopyBufferLayout {
    uint64_t offset;
    // For copies recorded on a command encoder this must be a multiple of 256: a row of 100 RGBA8
    // pixels is 400 bytes and takes 512, and the reader has to skip the 112 bytes of padding.
    // wgpuQueueWriteTexture has no such rule.
    uint32_t bytesPerRow;
    uint32_t rowsPerImage;
};

struct WGPUTexelCopyBufferInfo {
    WGPUTexelCopyBufferLayout layout;
    WGPUBuffer buffer;
};

struct WGPUTexelCopyTextureInfo {
    WGPUTexture texture;
    uint32_t mipLevel;
    WGPUOrigin3D origin;
    WGPUTextureAspect aspect;
};

struct WGPUQuerySetDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUQueryType type;
    uint32_t count;
};

// ---- Functions ----

WGPUInstance wgpuCreateInstance(const WGPUInstanceDescriptor* descriptor);
// Returns at once; the adapter arrives through the callback, which runs as its mode allows, so the
// caller has to wait on the future or process events.
WGPUFuture wgpuInstanceRequestAdapter(WGPUInstance instance, const WGPURequestAdapterOptions* options,
                                      WGPURequestAdapterCallbackInfo callbackInfo);
// Returns when at least one of the futures has completed, having run its callback. A timeout of
// zero just polls; a longer one needs timedWaitAnyEnable on the instance.
WGPUWaitStatus wgpuInstanceWaitAny(WGPUInstance instance, size_t futureCount, WGPUFutureWaitInfo* futures,
                                   uint64_t timeoutNS);
void wgpuInstanceProcessEvents(WGPUInstance instance);
WGPUSurface wgpuInstanceCreateSurface(WGPUInstance instance, const WGPUSurfaceDescriptor* descriptor);
// Objects are reference-counted: a create or get function returns one reference, AddRef adds one
// for a second owner, and each is given back by one Release. The same holds for the pairs below.
void wgpuInstanceAddRef(WGPUInstance instance);
void wgpuInstanceRelease(WGPUInstance instance);

// Returns a status as a plain integer, as do the limits and surface capabilities queries; no enum
// for it is declared here.
uint32_t wgpuAdapterGetInfo(WGPUAdapter adapter, WGPUAdapterInfo* info);
void wgpuAdapterInfoFreeMembers(WGPUAdapterInfo info);
uint32_t wgpuAdapterGetLimits(WGPUAdapter adapter, WGPULimits* limits);
WGPUBool wgpuAdapterHasFeature(WGPUAdapter adapter, WGPUFeatureName feature);
WGPUFuture wgpuAdapterRequestDevice(WGPUAdapter adapter, const WGPUDeviceDescriptor* descriptor,
                                    WGPURequestDeviceCallbackInfo callbackInfo);
void wgpuAdapterAddRef(WGPUAdapter adapter);
void wgpuAdapterRelease(WGPUAdapter adapter);

// Returns a new reference to the device's one queue, to be released by the caller.
WGPUQueue wgpuDeviceGetQueue(WGPUDevice device);
WGPUBool wgpuDeviceHasFeature(WGPUDevice device, WGPUFeatureName feature);
// Invalid descriptors do not show as null: the device's create functions normally return an error
// object and report through the uncaptured error callback, so testing the handle does not prove
// success.
WGPUBuffer wgpuDeviceCreateBuffer(WGPUDevice device, const WGPUBufferDescriptor* descriptor);
WGPUTexture wgpuDeviceCreateTexture(WGPUDevice device, const WGPUTextureDescriptor* descriptor);
WGPUSampler wgpuDeviceCreateSampler(WGPUDevice device, const WGPUSamplerDescriptor* descriptor);
WGPUShaderModule wgpuDeviceCreateShaderModule(WGPUDevice device, const WGPUShaderModuleDescriptor* descriptor);
WGPUBindGroupLayout wgpuDeviceCreateBindGroupLayout(WGPUDevice device,
                                                    const WGPUBindGroupLayoutDescriptor* descriptor);
WGPUBindGroup wgpuDeviceCreateBindGroup(WGPUDevice device, const WGPUBindGroupDescriptor* descriptor);
WGPUPipelineLayout wgpuDeviceCreatePipelineLayout(WGPUDevice device,
                                                  const WGPUPipelineLayoutDescriptor* descriptor);
WGPURenderPipeline wgpuDeviceCreateRenderPipeline(WGPUDevice device,
                                                  const WGPURenderPipelineDescriptor* descriptor);
WGPUComputePipeline wgpuDeviceCreateComputePipeline(WGPUDevice device,
                                                    const WGPUComputePipelineDescriptor* descriptor);
// Compiles without holding up the caller and reports a failure to this callback rather than as an
// uncaptured error. The descriptor need not outlive the call.
WGPUFuture wgpuDeviceCreateRenderPipelineAsync(WGPUDevice device, const WGPURenderPipelineDescriptor* descriptor,
                                               WGPUCreateRenderPipelineAsyncCallbackInfo callbackInfo);
WGPUFuture wgpuDeviceCreateComputePipelineAsync(WGPUDevice device, const WGPUComputePipelineDescriptor* descriptor,
                                                WGPUCreateComputePipelineAsyncCallbackInfo callbackInfo);
WGPUCommandEncoder wgpuDeviceCreateCommandEncoder(WGPUDevice device,
                                                  const WGPUCommandEncoderDescriptor* descriptor);
WGPUQuerySet wgpuDeviceCreateQuerySet(WGPUDevice device, const WGPUQuerySetDescriptor* descriptor);
// Makes the device lost on purpose, which lets the handling of a loss be exercised without a real
// driver failure.
void wgpuDeviceForceLoss(WGPUDevice device, WGPUDeviceLostReason type, WGPUStringView message);
void wgpuDeviceDestroy(WGPUDevice device);
void wgpuDeviceAddRef(WGPUDevice device);
void wgpuDeviceRelease(WGPUDevice device);

// Each command buffer can be submitted once; recording starts over with a new encoder for the next
// frame.
void wgpuQueueSubmit(WGPUQueue queue, size_t commandCount, const WGPUCommandBuffer* commands);
// Copies the data before returning, so the source may be reused at once. The write takes effect
// before later submissions, not between draws already recorded: two writes to one range before a
// single submit leave both draws with the second value. Offset and size must be multiples of 4.
void wgpuQueueWriteBuffer(WGPUQueue queue, WGPUBuffer buffer, uint64_t bufferOffset, const void* data,
                          size_t size);
void wgpuQueueWriteTexture(WGPUQueue queue, const WGPUTexelCopyTextureInfo* destination, const void* data,
                           size_t dataSize, const WGPUTexelCopyBufferLayout* dataLayout,
                           const WGPUExtent3D* writeSize);
WGPUFuture wgpuQueueOnSubmittedWorkDone(WGPUQueue queue, WGPUQueueWorkDoneCallbackInfo callbackInfo);
void wgpuQueueAddRef(WGPUQueue queue);
void wgpuQueueRelease(WGPUQueue queue);

uint32_t wgpuSurfaceGetCapabilities(WGPUSurface surface, WGPUAdapter adapter,
                                    WGPUSurfaceCapabilities* capabilities);
void wgpuSurfaceCapabilitiesFreeMembers(WGPUSurfaceCapabilities capabilities);
void wgpuSurfaceConfigure(WGPUSurface surface, const WGPUSurfaceConfiguration* config);
void wgpuSurfaceUnconfigure(WGPUSurface surface);
// Fills in the texture for this frame; draw into it and submit before wgpuSurfacePresent, after
// which it must no longer be used.
void wgpuSurfaceGetCurrentTexture(WGPUSurface surface, WGPUSurfaceTexture* surfaceTexture);
void wgpuSurfacePresent(WGPUSurface surface);
void wgpuSurfaceAddRef(WGPUSurface surface);
void wgpuSurfaceRelease(WGPUSurface surface);

// The offset must be a multiple of 8 and the size a multiple of 4. From this call until
// wgpuBufferUnmap the buffer must not be used by a submission.
WGPUFuture wgpuBufferMapAsync(WGPUBuffer buffer, WGPUFlags mode, size_t offset, size_t size,
                              WGPUBufferMapCallbackInfo callbackInfo);
// The one to use for a buffer mapped for reading; wgpuBufferGetMappedRange is for writable
// mappings and gives null for a read mapping.
const void* wgpuBufferGetConstMappedRange(WGPUBuffer buffer, size_t offset, size_t size);
void* wgpuBufferGetMappedRange(WGPUBuffer buffer, size_t offset, size_t size);
// Ends the validity of every pointer obtained from the mapped ranges, so copy the data out first.
void wgpuBufferUnmap(WGPUBuffer buffer);
uint64_t wgpuBufferGetSize(WGPUBuffer buffer);
// Frees the memory at once whatever references remain, whereas Release gives back one reference; a
// destroyed buffer's handle still has to be released.
void wgpuBufferDestroy(WGPUBuffer buffer);
void wgpuBufferAddRef(WGPUBuffer buffer);
void wgpuBufferRelease(WGPUBuffer buffer);

// A null descriptor gives a view of the whole texture in its own format.
WGPUTextureView wgpuTextureCreateView(WGPUTexture texture, const WGPUTextureViewDescriptor* descriptor);
void wgpuTextureDestroy(WGPUTexture texture);
uint32_t wgpuTextureGetWidth(WGPUTexture texture);
uint32_t wgpuTextureGetHeight(WGPUTexture texture);
uint32_t wgpuTextureGetMipLevelCount(WGPUTexture texture);
WGPUTextureFormat wgpuTextureGetFormat(WGPUTexture texture);
WGPUFlags wgpuTextureGetUsage(WGPUTexture texture);
void wgpuTextureAddRef(WGPUTexture texture);
void wgpuTextureRelease(WGPUTexture texture);
void wgpuTextureViewAddRef(WGPUTextureView view);
void wgpuTextureViewRelease(WGPUTextureView view);
void wgpuSamplerAddRef(WGPUSampler sampler);
void wgpuSamplerRelease(WGPUSampler sampler);
void wgpuShaderModuleAddRef(WGPUShaderModule module);
void wgpuShaderModuleRelease(WGPUShaderModule module);
void wgpuBindGroupLayoutAddRef(WGPUBindGroupLayout layout);
void wgpuBindGroupLayoutRelease(WGPUBindGroupLayout layout);
void wgpuBindGroupAddRef(WGPUBindGroup group);
void wgpuBindGroupRelease(WGPUBindGroup group);
void wgpuPipelineLayoutAddRef(WGPUPipelineLayout layout);
void wgpuPipelineLayoutRelease(WGPUPipelineLayout layout);
// Returns a new reference on each call, which the caller releases.
WGPUBindGroupLayout wgpuRenderPipelineGetBindGroupLayout(WGPURenderPipeline pipeline, uint32_t groupIndex);
void wgpuRenderPipelineAddRef(WGPURenderPipeline pipeline);
void wgpuRenderPipelineRelease(WGPURenderPipeline pipeline);
WGPUBindGroupLayout wgpuComputePipelineGetBindGroupLayout(WGPUComputePipeline pipeline, uint32_t groupIndex);
void wgpuComputePipelineAddRef(WGPUComputePipeline pipeline);
void wgpuComputePipelineRelease(WGPUComputePipeline pipeline);
void wgpuQuerySetDestroy(WGPUQuerySet querySet);
void wgpuQuerySetAddRef(WGPUQuerySet querySet);
void wgpuQuerySetRelease(WGPUQuerySet querySet);

// Locks the command encoder until the pass is ended: no copy, second pass or finish may be
// recorded in between.
WGPURenderPassEncoder wgpuCommandEncoderBeginRenderPass(WGPUCommandEncoder encoder,
                                                        const WGPURenderPassDescriptor* descriptor);
WGPUComputePassEncoder wgpuCommandEncoderBeginComputePass(WGPUCommandEncoder encoder,
                                                          const WGPUComputePassDescriptor* descriptor);
// Fills the range with zeros; offset and size must be multiples of 4.
void wgpuCommandEncoderClearBuffer(WGPUCommandEncoder encoder, WGPUBuffer buffer, uint64_t offset, uint64_t size);
void wgpuCommandEncoderCopyBufferToBuffer(WGPUCommandEncoder encoder, WGPUBuffer source, uint64_t sourceOffset,
                                          WGPUBuffer destination, uint64_t destinationOffset, uint64_t size);
void wgpuCommandEncoderCopyTextureToBuffer(WGPUCommandEncoder encoder, const WGPUTexelCopyTextureInfo* source,
                                           const WGPUTexelCopyBufferInfo* destination,
                                           const WGPUExtent3D* copySize);
// Writes 8 bytes per query, at a destination offset that must be a multiple of 256.
void wgpuCommandEncoderResolveQuerySet(WGPUCommandEncoder encoder, WGPUQuerySet querySet, uint32_t firstQuery,
                                       uint32_t queryCount, WGPUBuffer destination, uint64_t destinationOffset);
// Closes the encoder, which can record nothing afterwards but still has to be released. Errors
// made while recording surface here.
WGPUCommandBuffer wgpuCommandEncoderFinish(WGPUCommandEncoder encoder,
                                           const WGPUCommandBufferDescriptor* descriptor);
void wgpuCommandEncoderAddRef(WGPUCommandEncoder encoder);
void wgpuCommandEncoderRelease(WGPUCommandEncoder encoder);
void wgpuCommandBufferAddRef(WGPUCommandBuffer buffer);
void wgpuCommandBufferRelease(WGPUCommandBuffer buffer);

void wgpuRenderPassEncoderSetPipeline(WGPURenderPassEncoder pass, WGPURenderPipeline pipeline);
// Takes one dynamic offset for each binding whose layout has hasDynamicOffset, in order of binding
// number, and a count of zero otherwise.
void wgpuRenderPassEncoderSetBindGroup(WGPURenderPassEncoder pass, uint32_t groupIndex, WGPUBindGroup group,
                                       size_t dynamicOffsetCount, const uint32_t* dynamicOffsets);
void wgpuRenderPassEncoderSetVertexBuffer(WGPURenderPassEncoder pass, uint32_t slot, WGPUBuffer buffer,
                                          uint64_t offset, uint64_t size);
void wgpuRenderPassEncoderSetIndexBuffer(WGPURenderPassEncoder pass, WGPUBuffer buffer, WGPUIndexFormat format,
                                         uint64_t offset, uint64_t size);
// The rectangle must lie inside the attachments, so clamp it before the call; it is not clipped by
// the library.
void wgpuRenderPassEncoderSetScissorRect(WGPURenderPassEncoder pass, uint32_t x, uint32_t y, uint32_t width,
                                         uint32_t height);
void wgpuRenderPassEncoderSetViewport(WGPURenderPassEncoder pass, float x, float y, float width, float height,
                                      float minDepth, float maxDepth);
void wgpuRenderPassEncoderDraw(WGPURenderPassEncoder pass, uint32_t vertexCount, uint32_t instanceCount,
                               uint32_t firstVertex, uint32_t firstInstance);
// baseVertex is signed and added to each index after it is read, which lets meshes with indices
// from zero share one vertex buffer.
void wgpuRenderPassEncoderDrawIndexed(WGPURenderPassEncoder pass, uint32_t indexCount, uint32_t instanceCount,
                                      uint32_t firstIndex, int32_t baseVertex, uint32_t firstInstance);
// Ends recording but does not free the pass encoder, which needs its Release as well.
void wgpuRenderPassEncoderEnd(WGPURenderPassEncoder pass);
void wgpuRenderPassEncoderAddRef(WGPURenderPassEncoder pass);
void wgpuRenderPassEncoderRelease(WGPURenderPassEncoder pass);

void wgpuComputePassEncoderSetPipeline(WGPUComputePassEncoder pass, WGPUComputePipeline pipeline);
void wgpuComputePassEncoderSetBindGroup(WGPUComputePassEncoder pass, uint32_t groupIndex, WGPUBindGroup group,
                                        size_t dynamicOffsetCount, const uint32_t* dynamicOffsets);
// Counts workgroups, not invocations: an 8 by 8 workgroup covers 1920 by 1080 pixels with 240 by
// 135 by 1. Round up when the size does not divide evenly.
void wgpuComputePassEncoderDispatchWorkgroups(WGPUComputePassEncoder pass, uint32_t x, uint32_t y, uint32_t z);
void wgpuComputePassEncoderEnd(WGPUComputePassEncoder pass);
void wgpuComputePassEncoderAddRef(WGPUComputePassEncoder pass);
void wgpuComputePassEncoderRelease(WGPUComputePassEncoder pass);

}  // extern "C"

// Layout checks against the library's ABI (x86-64).
static_assert(sizeof(WGPUStringView) == 16);
// 8 bytes of future and 4 of flag, padded to 16 so that the elements of an array stay aligned to
// 8.
static_assert(sizeof(WGPUFutureWaitInfo) == 16);
static_assert(sizeof(WGPUInstanceDescriptor) == 32);
static_assert(sizeof(WGPURequestAdapterOptions) == 32);
static_assert(sizeof(WGPURequestAdapterCallbackInfo) == 40);
static_assert(offsetof(WGPURequestAdapterCallbackInfo, mode) == 8);
static_assert(offsetof(WGPURequestAdapterCallbackInfo, callback) == 16);
static_assert(offsetof(WGPURequestAdapterCallbackInfo, userdata2) == 32);
static_assert(sizeof(WGPUUncapturedErrorCallbackInfo) == 32);
static_assert(sizeof(WGPUAdapterInfo) == 96);
// The size alone would not notice two limits of equal width being swapped; the two offsets below
// pin the places where 64-bit members begin.
static_assert(sizeof(WGPULimits) == 168);
static_assert(offsetof(WGPULimits, maxUniformBufferBindingSize) == 64);
static_assert(offsetof(WGPULimits, maxBufferSize) == 96);
static_assert(sizeof(WGPUDeviceDescriptor) == 144);
static_assert(offsetof(WGPUDeviceDescriptor, requiredFeatureCount) == 24);
static_assert(offsetof(WGPUDeviceDescriptor, requiredLimits) == 40);
static_assert(offsetof(WGPUDeviceDescriptor, defaultQueue) == 48);
static_assert(offsetof(WGPUDeviceDescriptor, deviceLostCallbackInfo) == 72);
// 72 for the lost callback info plus its 40 bytes; it would move if that struct gained or lost a
// member.
static_assert(offsetof(WGPUDeviceDescriptor, uncapturedErrorCallbackInfo) == 112);
static_assert(sizeof(DawnTogglesDescriptor) == 48);
static_assert(sizeof(WGPUSurfaceSourceXlibWindow) == 32);
static_assert(sizeof(WGPUSurfaceCapabilities) == 64);
static_assert(sizeof(WGPUSurfaceConfiguration) == 64);
static_assert(offsetof(WGPUSurfaceConfiguration, usage) == 24);
static_assert(offsetof(WGPUSurfaceConfiguration, alphaMode) == 56);
static_assert(offsetof(WGPUSurfaceConfiguration, presentMode) == 60);
static_assert(sizeof(WGPUSurfaceTexture) == 24);
static_assert(sizeof(WGPUTextureDescriptor) == 80);
static_assert(offsetof(WGPUTextureDescriptor, size) == 36);
static_assert(offsetof(WGPUTextureDescriptor, format) == 48);
static_assert(sizeof(WGPUTextureViewDescriptor) == 64);
static_assert(sizeof(WGPUSamplerDescriptor) == 64);
// The 16-bit member ends at 62, and two bytes of padding complete the 64.
static_assert(offsetof(WGPUSamplerDescriptor, maxAnisotropy) == 60);
static_assert(sizeof(WGPUBufferDescriptor) == 48);
static_assert(sizeof(WGPUShaderSourceWGSL) == 32);
static_assert(sizeof(WGPUBindGroupLayoutEntry) == 120);
static_assert(offsetof(WGPUBindGroupLayoutEntry, visibility) == 16);
static_assert(offsetof(WGPUBindGroupLayoutEntry, buffer) == 32);
static_assert(offsetof(WGPUBindGroupLayoutEntry, sampler) == 56);
static_assert(offsetof(WGPUBindGroupLayoutEntry, texture) == 72);
static_assert(offsetof(WGPUBindGroupLayoutEntry, storageTexture) == 96);
static_assert(sizeof(WGPUBindGroupEntry) == 56);
static_assert(sizeof(WGPUBindGroupDescriptor) == 48);
static_assert(sizeof(WGPUPipelineLayoutDescriptor) == 48);
static_assert(sizeof(WGPUVertexAttribute) == 32);
static_assert(sizeof(WGPUVertexBufferLayout) == 40);
static_assert(sizeof(WGPUVertexState) == 64);
static_assert(sizeof(WGPUPrimitiveState) == 32);
// Full without padding: 20 bytes up to the stencil faces, two faces of 16, then five 4-byte
// members.
static_assert(sizeof(WGPUDepthStencilState) == 72);
static_assert(sizeof(WGPUMultisampleState) == 24);
static_assert(sizeof(WGPUColorTargetState) == 32);
static_assert(sizeof(WGPUFragmentState) == 64);
static_assert(sizeof(WGPURenderPipelineDescriptor) == 168);
// The vertex state is embedded from offset 32 and takes 64 bytes, so a change to WGPUVertexState
// shows up here too.
static_assert(offsetof(WGPURenderPipelineDescriptor, primitive) == 96);
static_assert(offsetof(WGPURenderPipelineDescriptor, multisample) == 136);
static_assert(offsetof(WGPURenderPipelineDescriptor, fragment) == 160);
static_assert(sizeof(WGPUComputePipelineDescriptor) == 80);
static_assert(sizeof(WGPURenderPassColorAttachment) == 72);
// The 4-byte depthSlice is padded to keep resolveTarget at 24; the two operations then fill 32 to
// 40.
static_assert(offsetof(WGPURenderPassColorAttachment, clearValue) == 40);
static_assert(sizeof(WGPURenderPassDepthStencilAttachment) == 48);
static_assert(sizeof(WGPUPassTimestampWrites) == 24);
static_assert(sizeof(WGPURenderPassDescriptor) == 64);
static_assert(sizeof(WGPUComputePassDescriptor) == 32);
static_assert(sizeof(WGPUTexelCopyBufferInfo) == 24);
static_assert(sizeof(WGPUTexelCopyTextureInfo) == 32);
static_assert(offsetof(WGPUTexelCopyTextureInfo, aspect) == 24);
static_assert(sizeof(WGPUQuerySetDescriptor) == 32);
