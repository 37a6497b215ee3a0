// The GPU context: API instance, adapter and its facts, the device "ostrel-native" and its queue, and,
// with a window, the window's surface and the format frames are presented in; also the two shared
// samplers and the flag the device-lost callback raises. Created on the main thread by the runner (at
// window set-up and after a device loss) and by each headless run. Configuring the surface is the
// presenter's job, not this one's.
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

// Where a window's surface comes from: the platform display connection and window.
struct NativeWindow {
    enum class Kind : uint8_t { Xlib, Wayland };
    Kind kind = Kind::Xlib;
    void* display = nullptr;
    uint64_t xlib_window = 0;
    void* wayland_surface = nullptr;
};

struct AdapterInfo {
    std::string name;
    WGPUBackendType backend = WGPUBackendType_Undefined;
    WGPUAdapterType device_type = WGPUAdapterType_Unknown;
};

// GPU errors the program survives. A fault that repeats every frame would otherwise print thousands
// of identical lines a minute: each distinct message is printed once, then only counted. The error
// callback runs on whichever thread made the failing call (the pipeline workers included), so the
// messages seen are kept as hashes in a fixed table claimed by compare-and-swap: no lock, and no
// allocation on the frame path.
class GpuErrorLog {
public:
    // Counts the error; true when its message has not been seen before and should be printed.
    bool first_time(std::string_view message);
    // Errors so far, printed or not (relaxed: a figure for the statistics line, publishes nothing).
    uint64_t count() const { return count_.load(std::memory_order_relaxed); }
    // True once, for the first new message that no longer fits the table.
    bool table_just_filled();

    static constexpr size_t kDistinct = 64;

private:
    std::array<std::atomic<uint64_t>, kDistinct> seen_{};  // message hashes, 0 = free; claimed once
    std::atomic<uint64_t> count_{0};
    std::atomic<bool> full_{false};      // set by the first error that finds no free entry
    std::atomic<bool> full_told_{false};  // exchanged once by whoever reports the table full
};

// State the device's callbacks write. The lost flag is written once by the device-lost callback
// (relaxed is enough, nothing else is published with it) and read by the main thread once per frame.
struct DeviceEvents {
    std::atomic<bool> lost{false};
    GpuErrorLog errors;
    // Pipelines made on the device, counted by whichever thread made one (relaxed: a figure for tests,
    // which check that none is made once frames are drawn; it publishes nothing).
    std::atomic<uint32_t> pipelines{0};
};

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

    bool lost() const { return events->lost.load(std::memory_order_relaxed); }
};

// linear_surface: present into a non-sRGB format (the piece encodes sRGB itself).
Result<GpuContext> create_gpu_context(bool linear_surface, const NativeWindow* window);

// A pipeline on the context's device (gpu.h), counted in its events. Every pipeline of the program is
// made through these, before the first frame. Safe to call from several threads at once.
Result<gpu::RenderPipeline> create_render_pipeline(const GpuContext& gpu, const gpu::RenderPipelineDesc& desc);
Result<gpu::ComputePipeline> create_compute_pipeline(const GpuContext& gpu, const gpu::ComputePipelineDesc& desc);

// The surface format for a list the surface offers, in its order; absent for an empty list.
std::optional<WGPUTextureFormat> choose_surface_format(std::span<const WGPUTextureFormat> offered,
                                                       bool linear_surface);

bool is_srgb_format(WGPUTextureFormat format);

// The API's variant names, as the stats and bench lines print them.
std::string_view backend_name(WGPUBackendType backend);
std::string_view format_name(WGPUTextureFormat format);
std::string_view present_mode_name(WGPUPresentMode mode);

}  // namespace ostrel
