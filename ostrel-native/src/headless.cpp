#include "headless.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "compare.h"
#include "context.h"
#include "frame.h"
#include "log.h"
#include "runner_state.h"

namespace ostrel {

namespace {

class HeadlessTarget final : public FrameTarget {
public:
    explicit HeadlessTarget(WGPUTextureView view) : view_(view) {}
    std::optional<FrameOutput> acquire(const GpuContext&) override {
        FrameOutput out;
        out.view = view_;
        return out;
    }
    void finish(WGPUCommandEncoder, const FrameOutput&) override {}

private:
    WGPUTextureView view_;
};

// The offscreen texture as tightly packed RGBA with alpha 255.
Image read_back(const GpuContext& gpu, WGPUTexture texture, uint32_t width, uint32_t height) {
    Image image;
    image.width = width;
    image.height = height;
    image.rgba = read_texels(gpu, texture, width, height);
    const bool bgra = gpu.format == WGPUTextureFormat_BGRA8Unorm || gpu.format == WGPUTextureFormat_BGRA8UnormSrgb;
    for (size_t i = 0; i < image.rgba.size(); i += 4) {
        if (bgra) std::swap(image.rgba[i], image.rgba[i + 2]);
        image.rgba[i + 3] = 255;
    }
    return image;
}

int capture_and_compare(const GpuContext& gpu, const Options& options, const Capture& capture, WGPUTexture texture,
                        uint32_t width, uint32_t height) {
    Image image = read_back(gpu, texture, width, height);
    std::string error = write_png(capture.path, image);
    if (!error.empty()) {
        log_line("the capture didn't save: " + error);
        return 1;
    }
    std::cout << "[capture] " << capture.path << std::endl;
    if (!options.compare) return 0;

    const std::string& reference_path = *options.compare;
    auto reference = read_image(reference_path);
    if (!reference) {
        std::cerr << "[compare] " << reference_path << " doesn't open" << std::endl;
        return 1;
    }
    if (reference->width != width || reference->height != height) {
        std::cerr << "[compare] the reference is " << reference->width << "x" << reference->height << ", the capture "
                  << width << "x" << height << ": resizing the reference" << std::endl;
        *reference = resize_triangle(*reference, width, height);
    }
    Comparison result = compare_images(image, *reference, options.tolerance);
    std::string diff = difference_path(capture.path);
    write_png(diff, result.difference);  // a difference image that cannot be written is not reported
    std::cout << "[compare] mean " << fixed(result.mean, 3) << " / 255, max " << result.max_difference << ", "
              << fixed(result.percent, 3) << "% of pixels differ by more than " << shortest(options.tolerance)
              << " | diff: " << diff << std::endl;
    return 0;
}

}  // namespace

std::vector<uint8_t> read_texels(const GpuContext& gpu, WGPUTexture texture, uint32_t width, uint32_t height) {
    const uint32_t row = (width * 4 + 255) / 256 * 256;  // the copy's row pitch must be a multiple of 256
    WGPUBufferDescriptor bd{};
    bd.label = gpu::text("ostrel-capture");
    bd.usage = wgpu_flags::BufferUsage_CopyDst | wgpu_flags::BufferUsage_MapRead;
    bd.size = uint64_t{row} * height;
    gpu::Buffer buffer(wgpuDeviceCreateBuffer(gpu.device.get(), &bd));

    gpu::CommandEncoder encoder = frame_encoder(gpu.device.get(), "capture");
    WGPUTexelCopyTextureInfo src{};
    src.texture = texture;
    src.aspect = WGPUTextureAspect_All;
    WGPUTexelCopyBufferInfo dst{};
    dst.layout = {0, row, height};
    dst.buffer = buffer.get();
    WGPUExtent3D extent{width, height, 1};
    wgpuCommandEncoderCopyTextureToBuffer(encoder.get(), &src, &dst, &extent);
    gpu::submit(gpu.queue.get(), std::move(encoder));

    bool mapped = false;
    WGPUBufferMapCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView, void* ok, void*) {
        *static_cast<bool*>(ok) = status == WGPUMapAsyncStatus_Success;
    };
    cb.userdata1 = &mapped;
    gpu::wait(gpu.instance.get(),
              wgpuBufferMapAsync(buffer.get(), wgpu_flags::MapMode_Read, 0, static_cast<size_t>(bd.size), cb));

    std::vector<uint8_t> texels(size_t{width} * height * 4, 0);
    if (!mapped) return texels;
    auto* bytes = static_cast<const uint8_t*>(wgpuBufferGetConstMappedRange(buffer.get(), 0, bd.size));
    for (uint32_t y = 0; y < height; ++y) {
        std::memcpy(&texels[size_t{y} * width * 4], bytes + size_t{y} * row, size_t{width} * 4);
    }
    wgpuBufferUnmap(buffer.get());
    return texels;
}

uint64_t headless_total_frames(const Options& options) {
    if (const auto* bench = std::get_if<Bench>(&options.mode)) return uint64_t{bench->frames} + options.warmup;
    const auto& capture = std::get<Capture>(options.mode);
    double product = std::round(capture.at * options.fps);
    if (!(product > 0.0)) product = 0.0;
    if (product > 1e15) product = 1e15;
    return static_cast<uint64_t>(product) + 1;
}

int run_headless(const PieceDescription& description, const Options& options, Args args, const AppFactory& factory) {
    auto gpu = create_gpu_context(description, nullptr);
    if (!gpu) {
        log_line("no GPU: " + gpu.error());
        return 1;
    }
    const bool bench = std::holds_alternative<Bench>(options.mode);
    const uint64_t total = headless_total_frames(options);

    RunnerState state;
    state.description = description;
    state.options = options;
    state.args = args;
    state.headless = true;
    state.size = surface_size(options.width, options.height, options.scale, description.max_pixel_ratio);
    const uint32_t width = state.size.width;
    const uint32_t height = state.size.height;

    WGPUTextureDescriptor td{};
    td.label = gpu::text("ostrel-offscreen");
    td.usage = wgpu_flags::TextureUsage_RenderAttachment | wgpu_flags::TextureUsage_CopySrc;
    td.dimension = WGPUTextureDimension_2D;
    td.size = {width, height, 1};
    td.format = gpu->format;
    td.mipLevelCount = 1;
    td.sampleCount = 1;
    gpu::Texture offscreen(wgpuDeviceCreateTexture(gpu->device.get(), &td));
    gpu::TextureView offscreen_view(wgpuTextureCreateView(offscreen.get(), nullptr));
    HeadlessTarget target(offscreen_view.get());

    state.setup(*gpu, factory, bench || options.stats, static_cast<size_t>(std::min<uint64_t>(total, 1u << 20)));

    log_line(std::string(bench ? "bench" : "capture") + " " + shortest(options.width) + "x" +
             shortest(options.height) + " at " + shortest(state.size.pixel_ratio) + "x (" + std::to_string(width) +
             "x" + std::to_string(height) + "), " + std::to_string(total) + " frames at " + shortest(options.fps) +
             " fps on " + gpu->adapter_info.name + " (" + std::string(backend_name(gpu->adapter_info.backend)) +
             "), " + std::string(format_name(gpu->format)));

    const uint32_t warmup = bench ? options.warmup : 0;
    auto measure_start = Clock::now();
    int in_flight = 0;
    for (uint64_t i = 0; i < total; ++i) {
        if (bench && i == warmup) {
            wait_idle(*gpu);
            if (state.timer) {
                state.timer->collect(nullptr);
                state.timer->reset();
            }
            state.stats->clear();
            measure_start = Clock::now();
        }
        const double t = static_cast<double>(i) / options.fps;
        const auto frame_start = Clock::now();

        std::optional<std::array<float, 2>> position;
        if (options.move_path) {
            const auto& m = *options.move_path;
            const double f = static_cast<double>(i) / static_cast<double>(std::max<uint64_t>(total - 1, 1));
            position = {{static_cast<float>(m[0] + (m[2] - m[0]) * f), static_cast<float>(m[1] + (m[3] - m[1]) * f)}};
        } else if (options.orbit) {
            const double a = 0.8 * t;
            position = {{static_cast<float>((0.5 + 0.25 * std::cos(a)) * options.width),
                         static_cast<float>((0.5 + 0.25 * std::sin(1.3 * a)) * options.height)}};
        } else if (options.pointer) {
            position = *options.pointer;
        }
        if (position) state.input.cursor_moved(t, (*position)[0], (*position)[1]);
        if (i == 0 && options.press) state.input.mouse_button(t, MouseButton::Left, true);

        state.time = t;
        state.dt = i == 0 ? 0.0f : static_cast<float>(1.0 / options.fps);
        state.frame_step(*gpu);
        auto result = state.render_step(*gpu, target);
        if (result.frame) state.first_frame_shown = true;

        // The CPU figure ends here: the wait for the GPU below is measured on its own, or a slow GPU
        // would show up as CPU time.
        const auto cpu_end = Clock::now();
        if (++in_flight >= 3) {
            wait_idle(*gpu);
            in_flight = 2;
        }
        if (state.stats) {
            auto now = Clock::now();
            state.stats->record_frame(now, std::chrono::duration<double, std::milli>(cpu_end - frame_start).count(),
                                      0.0, std::chrono::duration<double, std::milli>(now - cpu_end).count());
            // A bench keeps its samples for the report; a capture asked for stats reports every second.
            if (!bench) {
                if (auto line = state.stats->report_if_due(now)) std::cerr << *line << std::flush;
            }
        }
    }
    wait_idle(*gpu);
    const double measured_ms = std::chrono::duration<double, std::milli>(Clock::now() - measure_start).count();

    int status = 0;
    if (bench) {
        if (state.timer) {
            // The GPU is idle; mapping the last slots finishes a little later. Collect until every
            // timed frame is back (bounded, should a map never complete).
            for (int round = 0; round < 200 && state.timer->pending(); ++round) {
                wgpuInstanceProcessEvents(gpu->instance.get());
                state.timer->collect(state.stats.get());
                state.timer->map();
                if (state.timer->pending()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        const uint32_t frames = std::get<Bench>(options.mode).frames;
        std::cout << state.stats->bench_text(frames, warmup, measured_ms) << std::flush;
        if (options.json) {
            std::string json = state.stats->bench_json(frames, width, height, state.size.pixel_ratio, measured_ms);
            std::ofstream out(*options.json, std::ios::binary | std::ios::trunc);
            if (out) out << json;
            if (!out || !out.flush()) {
                log_line("the bench report didn't save: " + std::string(std::strerror(errno)));
            }
        }
    } else {
        status = capture_and_compare(*gpu, options, std::get<Capture>(options.mode), offscreen.get(), width, height);
    }
    state.app.reset();
    state.timer.reset();
    return status;
}

}  // namespace ostrel
