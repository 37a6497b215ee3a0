#include "headless.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <thread>

#include <unistd.h>

#include "compare.h"
#include "context.h"
#include "file_output.h"
#include "frame.h"
#include "log.h"
#include "progress.h"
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
    void finish(WGPUCommandEncoder, const FrameOutput&, OverlayRenderer*) override {}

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

// The reference of a comparison, read before anything is rendered or written: a reference that does
// not open is told at once rather than after the whole render, and a capture saved over the reference
// (the same path, or a link to it) cannot change what it is compared with.
struct Reference {
    std::string path;
    Result<Image> image;
};

std::optional<Reference> read_reference(const Options& options) {
    if (!options.compare || !std::holds_alternative<Capture>(options.mode)) return std::nullopt;
    Reference reference{*options.compare, read_image(*options.compare)};
    if (!reference.image) {
        std::cerr << "[compare] " << reference.path << " doesn't open: " << reference.image.error() << std::endl;
    }
    return reference;
}

// Why the difference image may not go to `diff`, or empty: it would replace the reference or the
// capture it was made from, under whatever name either is reached.
std::string difference_collision(const std::string& diff, const std::string& capture, const std::string& reference) {
    if (same_file(diff, reference)) return diff + " is the reference image";
    if (same_file(diff, capture)) return diff + " is the capture";
    return {};
}

int capture_and_compare(const GpuContext& gpu, const Options& options, const Capture& capture,
                        std::optional<Reference> reference, WGPUTexture texture, uint32_t width, uint32_t height) {
    Image image = read_back(gpu, texture, width, height);
    std::string error = write_png(capture.path, image);
    if (!error.empty()) {
        log_line("the capture didn't save: " + error);
        return 1;
    }
    std::cout << "[capture] " << capture.path << std::endl;
    if (!reference) return 0;
    // Its reason was printed before the render; the capture is saved all the same, for whoever
    // relies on it.
    if (!reference->image) return 1;

    Image& picture = reference->image.value();
    if (picture.width != width || picture.height != height) {
        std::cerr << "[compare] the reference is " << picture.width << "x" << picture.height << ", the capture "
                  << width << "x" << height << ": resizing the reference" << std::endl;
        picture = resize_triangle(picture, width, height);
    }
    Comparison result = compare_images(image, picture, options.tolerance);
    const std::string diff = difference_path(capture.path);
    // The comparison never fails the run: its figures are the result. A difference image that could
    // not be written is said once, and the result line then names none.
    std::string unsaved = difference_collision(diff, capture.path, reference->path);
    if (unsaved.empty()) unsaved = write_png(diff, result.difference);
    if (!unsaved.empty()) log_line("the difference image didn't save: " + unsaved);
    std::cout << "[compare] mean " << fixed(result.mean, 3) << " / 255, max " << result.max_difference << ", "
              << fixed(result.percent, 3) << "% of pixels differ by more than " << shortest(options.tolerance)
              << (unsaved.empty() ? " | diff: " + diff : std::string()) << std::endl;
    return 0;
}

// The GPU is idle, but mapping the last timed frames finishes a little later: collects until every
// one is back, into `stats` or nowhere (bounded, should a map never complete).
void drain_timer(const GpuContext& gpu, Timer& timer, Stats* stats) {
    for (int round = 0; round < 200 && timer.pending(); ++round) {
        wgpuInstanceProcessEvents(gpu.instance.get());
        timer.collect(stats);
        timer.map();
        if (timer.pending()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

std::vector<uint8_t> read_texels(const GpuContext& gpu, WGPUTexture texture, uint32_t width, uint32_t height) {
    auto texels = gpu::read_texture(gpu.instance.get(), gpu.device.get(), gpu.queue.get(), texture, width, height);
    if (texels.empty()) texels.assign(size_t{width} * height * 4, 0);
    return texels;
}

void script_pointer(const Options& options, uint64_t frame, uint64_t total, double t, Input& input) {
    std::optional<std::array<float, 2>> position;
    if (options.move_path) {
        const auto& m = *options.move_path;
        const double f = static_cast<double>(frame) / static_cast<double>(std::max<uint64_t>(total - 1, 1));
        position = {{static_cast<float>(m[0] + (m[2] - m[0]) * f), static_cast<float>(m[1] + (m[3] - m[1]) * f)}};
    } else if (options.orbit) {
        const double a = 0.8 * t;
        position = {{static_cast<float>((0.5 + 0.25 * std::cos(a)) * options.width),
                     static_cast<float>((0.5 + 0.25 * std::sin(1.3 * a)) * options.height)}};
    } else if (options.pointer) {
        position = *options.pointer;
    }
    if (position) input.cursor_moved(t, (*position)[0], (*position)[1]);
    if (frame == 0 && options.press) input.mouse_button(t, MouseButton::Left, true);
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
    std::optional<Reference> reference = read_reference(options);
    auto gpu = create_gpu_context(description.linear_surface, nullptr);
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
    // Checked before anything is created: beyond the largest texture the device would only report
    // errors and leave a black picture, and the read-back's row pitch would overflow.
    const uint32_t max_side = gpu->limits.maxTextureDimension2D;
    if (width > max_side || height > max_side) {
        log_line("the render size " + std::to_string(width) + "x" + std::to_string(height) +
                 " is beyond this GPU's limit of " + std::to_string(max_side) + " pixels a side");
        return 1;
    }

    gpu::Texture offscreen = gpu::create_texture(
        gpu->device.get(), {.label = "ostrel-offscreen",
                            .width = width,
                            .height = height,
                            .format = gpu->format,
                            .usage = wgpu_flags::TextureUsage_RenderAttachment | wgpu_flags::TextureUsage_CopySrc});
    gpu::TextureView offscreen_view = gpu::default_view(offscreen.get());
    HeadlessTarget target(offscreen_view.get());

    // A run asked for in a few characters can take days: it says so before it starts.
    if (total > kLongRun) {
        log_line(std::to_string(total) + " frames to render" +
                 (bench ? std::string(" for the bench")
                        : " before the capture at " + shortest(std::get<Capture>(options.mode).at) + " s"));
    }

    state.setup(*gpu, factory, bench || options.stats, static_cast<size_t>(std::min<uint64_t>(total, 1u << 20)));

    log_line(std::string(bench ? "bench" : "capture") + " " + shortest(options.width) + "x" +
             shortest(options.height) + " at " + shortest(state.size.pixel_ratio) + "x (" + std::to_string(width) +
             "x" + std::to_string(height) + "), " + std::to_string(total) + " frames at " + shortest(options.fps) +
             " fps on " + gpu->adapter_info.name + " (" + std::string(backend_name(gpu->adapter_info.backend)) +
             "), " + std::string(format_name(gpu->format)));

    const uint32_t warmup = bench ? options.warmup : 0;
    auto measure_start = Clock::now();
    // Everything the warm-up left behind is dropped, GPU times still on their way back included, so
    // the report holds measured frames only (none at all for a bench of zero frames).
    auto start_measuring = [&] {
        wait_idle(*gpu);
        if (state.timer) {
            drain_timer(*gpu, *state.timer, nullptr);
            state.timer->reset();
        }
        state.stats->clear();
        measure_start = Clock::now();
    };
    // On a terminal the run shows how far it is; anywhere else its output stays as scripts know it.
    Progress progress(STDERR_FILENO, Progress::style_for(STDERR_FILENO), bench ? "bench" : "capture", "frames", total,
                      Clock::now());
    int in_flight = 0;
    for (uint64_t i = 0; i < total; ++i) {
        if (bench && i == warmup) start_measuring();
        const double t = static_cast<double>(i) / options.fps;
        const auto frame_start = Clock::now();

        // The simulated pointer goes through the same input record, and so the same overlay, as a
        // window's.
        script_pointer(options, i, total, t, state.input);

        state.time = t;
        state.dt = i == 0 ? 0.0f : static_cast<float>(1.0 / options.fps);
        state.frame_step(*gpu);
        auto result = state.render_step(*gpu, target);
        if (result.frame) state.reveal.frame_shown();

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
                state.stats->set_gpu_errors(gpu->events->errors.count());
                if (auto line = state.stats->report_if_due(now)) {
                    progress.clear();
                    std::cerr << *line << std::flush;
                }
            }
        }
        progress.update(i + 1, Clock::now());
    }
    progress.clear();
    if (bench && total == warmup) start_measuring();
    wait_idle(*gpu);
    const double measured_ms = std::chrono::duration<double, std::milli>(Clock::now() - measure_start).count();

    int status = 0;
    if (bench) {
        if (state.timer) drain_timer(*gpu, *state.timer, state.stats.get());
        const uint32_t frames = std::get<Bench>(options.mode).frames;
        std::cout << state.stats->bench_text(frames, warmup, measured_ms) << std::flush;
        if (options.json) {
            std::string json = state.stats->bench_json(frames, width, height, state.size.pixel_ratio, measured_ms);
            // The text report on standard output is the bench's result: an unsaved JSON copy is said,
            // and the status stays 0.
            if (std::string error = write_file(*options.json, json); !error.empty()) {
                log_line("the bench report didn't save: " + error);
            }
        }
    } else {
        status = capture_and_compare(*gpu, options, std::get<Capture>(options.mode), std::move(reference),
                                     offscreen.get(), width, height);
    }
    state.app.reset();
    state.timer.reset();
    return status;
}

}  // namespace ostrel
