// Making the GPU context, and what the runtime keeps of the device behind it: the window surface's
// origin, the errors and the loss the device's callbacks report, the surface's format and the names
// the statistics print. Created on the main thread by the runner (at window set-up and after a device
// loss) and by each headless run. Configuring the surface is the presenter's job, not this one's.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "context.h"

namespace ostrel {

// Where a window's surface comes from: the platform display connection and window.
struct NativeWindow {
    enum class Kind : uint8_t { Xlib, Wayland };
    Kind kind = Kind::Xlib;
    void* display = nullptr;
    uint64_t xlib_window = 0;
    void* wayland_surface = nullptr;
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

// linear_surface: present into a non-sRGB format (the piece encodes sRGB itself).
Result<GpuContext> create_gpu_context(bool linear_surface, const NativeWindow* window);

// The surface format for a list the surface offers, in its order; absent for an empty list.
std::optional<WGPUTextureFormat> choose_surface_format(std::span<const WGPUTextureFormat> offered,
                                                       bool linear_surface);

bool is_srgb_format(WGPUTextureFormat format);

// The API's variant names, as the stats and bench lines print them.
std::string_view backend_name(WGPUBackendType backend);
std::string_view format_name(WGPUTextureFormat format);
std::string_view present_mode_name(WGPUPresentMode mode);

}  // namespace ostrel
