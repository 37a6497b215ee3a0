#include "runs/headless.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>

#include <unistd.h>

#include "pictures/compare.h"
#include "context.h"
#include "pictures/file_output.h"
#include "frame.h"
#include "log.h"
#include "progress.h"
#include "runs/offscreen_run.h"
#include "number_text.h"
#include "gpu/gpu_setup.h"

namespace ostrel {

namespace {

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

// Where the tool's result lines go: standard output, unless the tool's file goes there ("-",
// "/dev/stdout"), which must then hold that file alone.
std::ostream& result_lines(const std::string& file) {
    return descriptor_behind(file) == STDOUT_FILENO ? std::cerr : std::cout;
}

int capture_and_compare(const Image& image, const Options& options, const Capture& capture,
                        std::optional<Reference> reference) {
    const uint32_t width = image.width;
    const uint32_t height = image.height;
    std::ostream& lines = result_lines(capture.path);
    remove_leftovers(capture.path, reference ? reference->path : std::string());
    std::string error = write_png(capture.path, image);
    if (!error.empty()) {
        log_line("the capture didn't save: " + error);
        return 1;
    }
    lines << "[capture] " << capture.path << std::endl;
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
    // not be written is said once, and the result line then names none. A capture into a stream
    // (standard output, a pipe) has no folder of its own to put one beside.
    Result<OutputWay> way = OutputFile::check(capture.path);
    std::string unsaved = way && *way == OutputWay::Stream ? capture.path + " is a stream, not a file to put it beside"
                                                            : difference_collision(diff, capture.path, reference->path);
    if (unsaved.empty()) {
        remove_leftovers(diff, reference->path);
        unsaved = write_png(diff, result.difference);
    }
    if (!unsaved.empty()) log_line("the difference image didn't save: " + unsaved);
    lines << "[compare] mean " << fixed(result.mean, 3) << " / 255, max " << result.max_difference << ", "
              << fixed(result.percent, 3) << "% of pixels differ by more than " << shortest(options.tolerance)
              << (unsaved.empty() ? " | diff: " + diff : std::string()) << std::endl;
    return 0;
}

// The capture's and the bench's frames, the pointer scripted before each step. The bench draws every
// frame and keeps none, and starts measuring once its warm-up is over. The capture draws and keeps
// only its last frame, the picture: the frames before it are stepped (the piece runs their compute
// work, as a render's part does for the frames before its own) and nobody would see them drawn, which
// on a software GPU was almost all of a capture's time.
class ToolSink final : public FrameSink {
public:
    ToolSink(const Options& options, uint64_t total, uint32_t warmup, std::function<void()> start_measuring, Image picture)
        : options_(options),
          total_(total),
          bench_(std::holds_alternative<Bench>(options.mode)),
          warmup_(warmup),
          start_measuring_(std::move(start_measuring)),
          picture_(std::move(picture)) {}

    const Image& picture() const { return picture_; }

    void before_step(int64_t k, FrameDriver&, Input& input) override {
        const auto frame = static_cast<uint64_t>(k);
        if (bench_ && frame == warmup_) start_measuring_();
        // The simulated pointer goes through the same input record, and so the same overlay, as a
        // window's.
        script_pointer(options_, frame, total_, static_cast<double>(k) / options_.fps, input);
    }
    bool draws(int64_t k) const override { return bench_ || static_cast<uint64_t>(k) + 1 == total_; }
    bool keeps(int64_t k) const override { return !bench_ && static_cast<uint64_t>(k) + 1 == total_; }
    std::span<uint8_t> frame_pixels() override {
        picture_.rgba.resize(size_t{picture_.width} * picture_.height * 4);
        return picture_.rgba;
    }

private:
    const Options& options_;
    uint64_t total_;
    bool bench_;
    uint32_t warmup_;
    std::function<void()> start_measuring_;
    Image picture_;
};

}  // namespace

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
    const Clock::time_point started = Clock::now();
    std::optional<Reference> reference = read_reference(options);
    Result<Offscreen> opened = Offscreen::open(description, options);
    if (!opened) {
        log_line(opened.error());
        return 1;
    }
    const Clock::time_point device_ready = Clock::now();
    Offscreen& offscreen = *opened;
    const GpuContext& gpu = offscreen.gpu();
    const uint32_t width = offscreen.size().width;
    const uint32_t height = offscreen.size().height;
    const bool bench = std::holds_alternative<Bench>(options.mode);
    const uint64_t total = headless_total_frames(options);

    // A run asked for in a few characters can take days: it says so before it starts.
    if (total > kLongRun) {
        log_line(std::to_string(total) + " frames to render" +
                 (bench ? std::string(" for the bench")
                        : " before the capture at " + shortest(std::get<Capture>(options.mode).at) + " s"));
    }

    FrameDriver driver(DriverConfig{.description = description,
                                    .options = options,
                                    .args = args,
                                    .purpose = bench ? RunPurpose::Bench : RunPurpose::Still,
                                    .headless = true,
                                    .stats = bench           ? StatsUse::Kept
                                             : options.stats ? StatsUse::EverySecond
                                                             : StatsUse::None,
                                    .expected_frames = static_cast<size_t>(std::min<uint64_t>(total, 1u << 20)),
                                    .started = started,
                                    .device_ready = device_ready},
                       gpu, factory, offscreen.size());

    log_line(std::string(bench ? "bench" : "capture") + " " + shortest(options.width) + "x" +
             shortest(options.height) + " at " + shortest(offscreen.size().pixel_ratio) + "x (" +
             std::to_string(width) + "x" + std::to_string(height) + "), " + count_of(total, "frame", "frames") + " at " +
             shortest(options.fps) + " fps on " + gpu.adapter_info.name + " (" +
             std::string(backend_name(gpu.adapter_info.backend)) + "), " + std::string(format_name(gpu.format)));

    const uint32_t warmup = bench ? options.warmup : 0;
    auto measure_start = Clock::now();
    // Everything the warm-up left behind is dropped, GPU times still on their way back included, so
    // the report holds measured frames only (none at all for a bench of zero frames).
    auto start_measuring = [&] {
        driver.discard_measurements(gpu);
        measure_start = Clock::now();
    };
    ToolSink sink(options, total, warmup, start_measuring, Image{.width = width, .height = height, .rgba = {}});
    ReadbackTarget& target = offscreen.target();
    // On a terminal the run shows how far it is; anywhere else its output stays as scripts know it.
    const RunEnd ended = run_offscreen(gpu, driver, target,
                                       OffscreenRun{.frames = static_cast<int64_t>(total),
                                                    .fps = options.fps,
                                                    .name = bench ? "bench" : "capture",
                                                    .progress_style = Progress::style_for(STDERR_FILENO)},
                                       sink);
    if (bench && total == warmup) start_measuring();
    driver.finish_frames(gpu);
    wait_idle(gpu);
    const double measured_ms = std::chrono::duration<double, std::milli>(Clock::now() - measure_start).count();
    if (ended != RunEnd::Done) {
        log_line(std::string(bench ? "the bench" : "the capture") + " stopped: the GPU did not hand the frame back");
        return 1;
    }

    if (!bench) return capture_and_compare(sink.picture(), options, std::get<Capture>(options.mode), std::move(reference));
    driver.collect_gpu_times(gpu);
    Stats& stats = *driver.stats();
    const uint32_t frames = std::get<Bench>(options.mode).frames;
    // With the JSON report on standard output ("--json -"), the text report goes to standard error.
    (options.json ? result_lines(*options.json) : std::cout) << stats.bench_text(frames, warmup, measured_ms)
                                                            << std::flush;
    if (options.json) {
        std::string json = stats.bench_json(frames, width, height, offscreen.size().pixel_ratio, measured_ms);
        // The text report on standard output is the bench's result: an unsaved JSON copy is said, and
        // the status stays 0.
        if (std::string error = write_file(*options.json, json); !error.empty()) {
            log_line("the bench report didn't save: " + error);
        }
    }
    return 0;
}

}  // namespace ostrel
