// The GPU context a piece is handed: API instance, adapter and its facts, the device "ostrel-native"
// and its queue, and, with a window, the window's surface and the format frames are presented in; also
// the two shared samplers. How it is made, and what the device's callbacks write, is the runtime's
// (gpu_setup.h).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gpu.h"
#include "result.h"

namespace ostrel {

struct AdapterInfo {
    std::string name;
    WGPUBackendType backend = WGPUBackendType_Undefined;
    WGPUAdapterType device_type = WGPUAdapterType_Unknown;
};

// What the device's callbacks write (the runtime's own; see gpu_setup.h).
struct DeviceEvents;

struct GpuContext {
    // Declared first so it outlives the device: releasing the device still reports to it.
    std::shared_ptr<DeviceEvents> events;
    gpu::Instance instance;
    gpu::Adapter adapter;
    AdapterInfo adapter_info;
    gpu::Device device;
    gpu::Queue queue;
    bool timestamps = false;
    // What the device was created with (the adapter's own limits): sizes and counts are checked
    // against these before anything is created from them.
    WGPULimits limits{};
    gpu::Surface surface;  // empty without a window
    WGPUTextureFormat format = WGPUTextureFormat_BGRA8Unorm;
    gpu::Sampler linear_sampler;
    gpu::Sampler nearest_sampler;

    // The device-lost callback has run.
    bool lost() const;
};

// A pipeline on the context's device (gpu.h), counted in its events. Every pipeline of the program is
// made through these, before the first frame. Safe to call from several threads at once.
Result<gpu::RenderPipeline> create_render_pipeline(const GpuContext& gpu, const gpu::RenderPipelineDesc& desc);
Result<gpu::ComputePipeline> create_compute_pipeline(const GpuContext& gpu, const gpu::ComputePipelineDesc& desc);

}  // namespace ostrel
