/*
 * Brings up WebGPU for the program and answers small questions about it. create_gpu_context builds
 * the parts in dependency order, from the instance through an optional window surface to the
 * device, format and samplers, and returns the first failure as an Error with a printable reason.
 * The adapter and device requests are asynchronous, so their callbacks fill a request struct on
 * the stack while gpu::wait blocks. Errors and device loss arrive later through callbacks that
 * write the shared DeviceEvents, possibly from other threads, which is why that state is atomic.
 */
#include "gpu/gpu_setup.h"

#include <string>
#include <vector>

#include "log.h"

namespace ostrel {

namespace {

struct AdapterRequest {
    gpu::Adapter adapter;
    std::string message;
};

struct DeviceRequest {
    gpu::Device device;
    std::string message;
};

// Runs inside gpu::wait, so the request struct on the waiting function's stack still exists. The
// message view belongs to the library and is copied because it ends with the callback.
void on_adapter(WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView message, void* userdata1,
                void*) {
    auto* request = static_cast<AdapterRequest*>(userdata1);
    if (status == WGPURequestAdapterStatus_Success && adapter != nullptr) {
        request->adapter = gpu::Adapter(adapter);
    } else {
        request->message = std::string(gpu::text(message));
        if (request->message.empty()) request->message = "no suitable GPU adapter";
    }
}

void on_device(WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message, void* userdata1, void*) {
    auto* request = static_cast<DeviceRequest*>(userdata1);
    if (status == WGPURequestDeviceStatus_Success && device != nullptr) {
        request->device = gpu::Device(device);
    } else {
        request->message = std::string(gpu::text(message));
        if (request->message.empty()) request->message = "the GPU device could not be created";
    }
}

// Prints a message on its first appearance. first_time has to be asked first, since it is what
// sets the full flag: with 64 entries taken, a 65th distinct message gets false there and then
// makes table_just_filled return true, so one notice is printed in its place.
void on_uncaptured_error(const WGPUDevice*, WGPUErrorType, WGPUStringView message, void* userdata1, void*) {
    auto* events = static_cast<DeviceEvents*>(userdata1);
    const std::string_view text = gpu::text(message);
    if (events->errors.first_time(text)) {
        log_line("GPU error: " + std::string(text));
    } else if (events->errors.table_just_filled()) {
        log_line("more than " + std::to_string(GpuErrorLog::kDistinct) +
                 " different GPU errors: further new ones are counted, not printed");
    }
}

// Only an unexplained loss counts: the device being destroyed or released by its owner (as in a
// rebuild) reports another reason and must not trigger another rebuild.
void on_device_lost(const WGPUDevice*, WGPUDeviceLostReason reason, WGPUStringView message, void* userdata1, void*) {
    if (reason != WGPUDeviceLostReason_Unknown) return;
    log_line("the GPU was lost: " + std::string(gpu::text(message)));
    static_cast<DeviceEvents*>(userdata1)->lost.store(true, std::memory_order_relaxed);
}

// The library owns the strings inside raw until wgpuAdapterInfoFreeMembers, so the name is copied
// into a std::string before that call. An empty device name is replaced by the description. If the
// query fails, the info goes back with its defaults.
AdapterInfo read_adapter_info(WGPUAdapter adapter) {
    WGPUAdapterInfo raw{};
    AdapterInfo info;
    if (wgpuAdapterGetInfo(adapter, &raw) == 1) {
        std::string_view device = gpu::text(raw.device);
        info.name = std::string(device.empty() ? gpu::text(raw.description) : device);
        info.backend = raw.backendType;
        info.device_type = raw.adapterType;
        wgpuAdapterInfoFreeMembers(raw);
    }
    return info;
}

}  // namespace

// Hashes the message and scans the table from the front. Entries are claimed in order and not
// released, so the first free one marks the end of what is known and the message is new. Two
// threads with the same new message meet at that same entry: one swap succeeds and returns true,
// the other finds the winner's hash in held and returns false.
bool GpuErrorLog::first_time(std::string_view message) {
    count_.fetch_add(1, std::memory_order_relaxed);
    // FNV-1a; 0 marks a free entry, so a hash of 0 is moved aside.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : message) hash = (hash ^ c) * 0x100000001b3ull;
    if (hash == 0) hash = 1;
    for (auto& entry : seen_) {
        uint64_t held = entry.load(std::memory_order_acquire);
        if (held == hash) return false;
        if (held == 0) {
            // Needs the strong form: a spurious failure of the weak one would leave held at 0 and
            // the loop would move on, leaving a gap where the same message could be stored a
            // second time.
            if (entry.compare_exchange_strong(held, hash, std::memory_order_acq_rel)) return true;
            if (held == hash) return false;  // another thread claimed it for the same message
        }
    }
    full_.store(true, std::memory_order_relaxed);
    return false;
}

bool GpuErrorLog::table_just_filled() {
    // The exchange hands false to a single caller, so of several threads arriving together one
    // reports. Testing full_ first keeps full_told_ unspent until a message has really found no
    // room.
    return full_.load(std::memory_order_relaxed) && !full_told_.exchange(true, std::memory_order_relaxed);
}

// A null window means a headless run: no surface is made and the format is chosen directly.
// Returning early at any step drops the parts already held by ctx.
Result<GpuContext> create_gpu_context(bool linear_surface, const NativeWindow* window) {
    GpuContext ctx;
    ctx.events = std::make_shared<DeviceEvents>();

    // Timed waits let us block on the adapter, device and buffer-map futures.
    WGPUInstanceDescriptor instance_descriptor{};
    instance_descriptor.features.timedWaitAnyEnable = 1;
    instance_descriptor.features.timedWaitAnyMaxCount = 64;
    ctx.instance = gpu::Instance(wgpuCreateInstance(&instance_descriptor));
    if (!ctx.instance) return Error{"the GPU API could not be initialised"};

    if (window != nullptr) {
        WGPUSurfaceSourceXlibWindow xlib{};
        WGPUSurfaceSourceWaylandSurface wayland{};
        WGPUSurfaceDescriptor surface_descriptor{};
        surface_descriptor.label = gpu::text("ostrel-surface");
        if (window->kind == NativeWindow::Kind::Xlib) {
            xlib.chain.sType = WGPUSType_SurfaceSourceXlibWindow;
            xlib.display = window->display;
            xlib.window = window->xlib_window;
            surface_descriptor.nextInChain = &xlib.chain;
        } else {
            wayland.chain.sType = WGPUSType_SurfaceSourceWaylandSurface;
            wayland.display = window->display;
            wayland.surface = window->wayland_surface;
            surface_descriptor.nextInChain = &wayland.chain;
        }
        ctx.surface = gpu::Surface(wgpuInstanceCreateSurface(ctx.instance.get(), &surface_descriptor));
        if (!ctx.surface) return Error{"the window's surface could not be created"};
    }

    AdapterRequest adapter_request;
    WGPURequestAdapterOptions adapter_options{};
    // Restricts the choice to adapters that can present to this surface, which is why the surface
    // is created before the adapter.
    adapter_options.compatibleSurface = ctx.surface.get();
    WGPURequestAdapterCallbackInfo adapter_callback{};
    // With this mode the callback runs only within a wgpuInstanceWaitAny call, so once gpu::wait
    // returns true, adapter_request has been filled.
    adapter_callback.mode = WGPUCallbackMode_WaitAnyOnly;
    adapter_callback.callback = on_adapter;
    adapter_callback.userdata1 = &adapter_request;
    if (!gpu::wait(ctx.instance.get(),
                   wgpuInstanceRequestAdapter(ctx.instance.get(), &adapter_options, adapter_callback))) {
        return Error{"waiting for a GPU adapter failed"};
    }
    if (!adapter_request.adapter) return Error{adapter_request.message};
    ctx.adapter = std::move(adapter_request.adapter);
    ctx.adapter_info = read_adapter_info(ctx.adapter.get());
    // With no Vulkan or OpenGL driver the library still hands out its null adapter, which accepts every
    // command and draws nothing: a capture or a video from it would be blank and reported as made.
    if (ctx.adapter_info.backend == WGPUBackendType_Null) {
        return Error{"no suitable GPU adapter: no Vulkan or OpenGL driver was found (only the null adapter, which draws nothing)"};
    }

    std::vector<WGPUFeatureName> features;
    if (wgpuAdapterHasFeature(ctx.adapter.get(), WGPUFeatureName_TimestampQuery)) {
        features.push_back(WGPUFeatureName_TimestampQuery);
    }
    // The piece builds its pipelines on worker threads; this library makes the device safe for that
    // only with this feature.
    if (wgpuAdapterHasFeature(ctx.adapter.get(), WGPUFeatureName_ImplicitDeviceSynchronization)) {
        features.push_back(WGPUFeatureName_ImplicitDeviceSynchronization);
    }

    // The adapter's own limits are passed as the required ones; without them the device would get
    // WebGPU's default limits, whatever the hardware could do.
    WGPULimits limits{};
    if (wgpuAdapterGetLimits(ctx.adapter.get(), &limits) != 1) return Error{"the adapter's limits are unreadable"};

    // Timestamps are otherwise rounded to 65.536 us steps, which would make pass times meaningless.
    const char* const disabled_toggles[] = {"timestamp_quantization"};
    DawnTogglesDescriptor toggles{};
    toggles.chain.sType = WGPUSType_DawnTogglesDescriptor;
    toggles.disabledToggleCount = 1;
    toggles.disabledToggles = disabled_toggles;

    WGPUDeviceDescriptor device_descriptor{};
    device_descriptor.nextInChain = &toggles.chain;
    device_descriptor.label = gpu::text("ostrel-native");
    device_descriptor.requiredFeatureCount = features.size();
    device_descriptor.requiredFeatures = features.data();
    device_descriptor.requiredLimits = &limits;
    device_descriptor.defaultQueue.label = gpu::text("ostrel-native");
    // Loss can be reported at any time, without anyone waiting on a future. The callbacks get a
    // bare pointer that adds no reference, so the DeviceEvents must outlive the device; ctx.events
    // holds it.
    device_descriptor.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowSpontaneous;
    device_descriptor.deviceLostCallbackInfo.callback = on_device_lost;
    device_descriptor.deviceLostCallbackInfo.userdata1 = ctx.events.get();
    device_descriptor.uncapturedErrorCallbackInfo.callback = on_uncaptured_error;
    device_descriptor.uncapturedErrorCallbackInfo.userdata1 = ctx.events.get();

    DeviceRequest device_request;
    WGPURequestDeviceCallbackInfo device_callback{};
    device_callback.mode = WGPUCallbackMode_WaitAnyOnly;
    device_callback.callback = on_device;
    device_callback.userdata1 = &device_request;
    if (!gpu::wait(ctx.instance.get(),
                   wgpuAdapterRequestDevice(ctx.adapter.get(), &device_descriptor, device_callback))) {
        return Error{"waiting for the GPU device failed"};
    }
    if (!device_request.device) return Error{device_request.message};
    ctx.device = std::move(device_request.device);
    ctx.queue = gpu::Queue(wgpuDeviceGetQueue(ctx.device.get()));
    ctx.timestamps = wgpuDeviceHasFeature(ctx.device.get(), WGPUFeatureName_TimestampQuery) != 0;
    ctx.limits = limits;
    ctx.limits.nextInChain = nullptr;

    if (ctx.surface) {
        WGPUSurfaceCapabilities caps{};
        // A surface the library refused (a window system it was built without) fails here, not at creation.
        if (wgpuSurfaceGetCapabilities(ctx.surface.get(), ctx.adapter.get(), &caps) != 1) {
            return Error{"the GPU library can't use the window's surface"};
        }
        // Chosen before the capabilities are freed, because the span points into memory they own;
        // the result is a plain value and survives.
        auto format = choose_surface_format({caps.formats, caps.formatCount}, linear_surface);
        wgpuSurfaceCapabilitiesFreeMembers(caps);
        if (!format) return Error{"the window's surface offers no format"};
        ctx.format = *format;
    } else {
        ctx.format = linear_surface ? WGPUTextureFormat_BGRA8Unorm : WGPUTextureFormat_BGRA8UnormSrgb;
    }

    ctx.linear_sampler = gpu::create_sampler(ctx.device.get(), {.label = "linear", .filter = WGPUFilterMode_Linear});
    ctx.nearest_sampler = gpu::create_sampler(ctx.device.get(), {.label = "nearest", .filter = WGPUFilterMode_Nearest});
    return ctx;
}

bool GpuContext::lost() const { return events->lost.load(std::memory_order_relaxed); }

// Counts before the attempt, so a pipeline that fails to build is included too. The context is
// const, but the counter is reached through its events pointer and can still change.
Result<gpu::RenderPipeline> create_render_pipeline(const GpuContext& gpu, const gpu::RenderPipelineDesc& desc) {
    gpu.events->pipelines.fetch_add(1, std::memory_order_relaxed);
    return gpu::create_render_pipeline(gpu.instance.get(), gpu.device.get(), desc);
}

Result<gpu::ComputePipeline> create_compute_pipeline(const GpuContext& gpu, const gpu::ComputePipelineDesc& desc) {
    gpu.events->pipelines.fetch_add(1, std::memory_order_relaxed);
    return gpu::create_compute_pipeline(gpu.instance.get(), gpu.device.get(), desc);
}

// Matches on the numeric enum values, so the lists hold only for a header with this numbering and
// must be checked when the header changes. In the ASTC range, 69 gives true and 70 false.
bool is_srgb_format(WGPUTextureFormat format) {
    switch (static_cast<uint32_t>(format)) {
        case 19: case 24:                            // rgba8, bgra8
        case 45: case 47: case 49: case 57:          // bc1, bc2, bc3, bc7
        case 59: case 61: case 63:                   // etc2
            return true;
        default:
            // The ASTC formats alternate unorm (even) and unorm-srgb (odd) from 68 to 95.
            return format >= 69 && format <= 95 && (format % 2) == 1;
    }
}

// Tries BGRA8, then RGBA8, in the wanted encoding, then the first format of that encoding, then
// whatever comes first. With linear_surface false, {BGRA8Unorm, RGBA8UnormSrgb} gives
// RGBA8UnormSrgb although it is listed second; {BGRA8Unorm} alone falls through to the last step
// and gives BGRA8Unorm, so a caller can't assume the encoding it asked for.
std::optional<WGPUTextureFormat> choose_surface_format(std::span<const WGPUTextureFormat> offered,
                                                       bool linear_surface) {
    auto listed = [&](WGPUTextureFormat f) {
        for (auto o : offered) {
            if (o == f) return true;
        }
        return false;
    };
    WGPUTextureFormat bgra = linear_surface ? WGPUTextureFormat_BGRA8Unorm : WGPUTextureFormat_BGRA8UnormSrgb;
    WGPUTextureFormat rgba = linear_surface ? WGPUTextureFormat_RGBA8Unorm : WGPUTextureFormat_RGBA8UnormSrgb;
    if (listed(bgra)) return bgra;
    if (listed(rgba)) return rgba;
    for (auto f : offered) {
        if (is_srgb_format(f) != linear_surface) return f;
    }
    if (!offered.empty()) return offered.front();
    return std::nullopt;
}

// The views returned by this and the two functions below refer to string literals, so they stay
// valid for the whole run. Desktop OpenGL and OpenGL ES share one name.
std::string_view backend_name(WGPUBackendType backend) {
    switch (backend) {
        case WGPUBackendType_Null: return "Noop";
        case WGPUBackendType_WebGPU: return "BrowserWebGpu";
        case WGPUBackendType_D3D11: return "Dx11";
        case WGPUBackendType_D3D12: return "Dx12";
        case WGPUBackendType_Metal: return "Metal";
        case WGPUBackendType_Vulkan: return "Vulkan";
        case WGPUBackendType_OpenGL:
        case WGPUBackendType_OpenGLES: return "Gl";
        default: return "Undefined";
    }
}

std::string_view format_name(WGPUTextureFormat format) {
    switch (format) {
        case WGPUTextureFormat_RGBA8Unorm: return "Rgba8Unorm";
        case WGPUTextureFormat_RGBA8UnormSrgb: return "Rgba8UnormSrgb";
        case WGPUTextureFormat_BGRA8Unorm: return "Bgra8Unorm";
        case WGPUTextureFormat_BGRA8UnormSrgb: return "Bgra8UnormSrgb";
        case WGPUTextureFormat_RGB10A2Unorm: return "Rgb10a2Unorm";
        case WGPUTextureFormat_RGBA16Float: return "Rgba16Float";
        default: return "Other";
    }
}

std::string_view present_mode_name(WGPUPresentMode mode) {
    switch (mode) {
        case WGPUPresentMode_Fifo: return "Fifo";
        case WGPUPresentMode_FifoRelaxed: return "FifoRelaxed";
        case WGPUPresentMode_Immediate: return "Immediate";
        case WGPUPresentMode_Mailbox: return "Mailbox";
        default: return "AutoVsync";
    }
}

}  // namespace ostrel
