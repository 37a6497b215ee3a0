/*
 * Renders the piece into a texture in simulated time and passes selected frames to a sink. For
 * each frame the loop lets the sink prepare, steps the driver, marks whether the pixels are wanted
 * and presents. That mark steers both halves of the read-back, the copy recorded by finish and the
 * mapping started by present; hand_over later moves the pixels into the sink's buffer. A single
 * picture can also be fetched straight from the texture, at the price of waiting for the GPU.
 */
#include "runs/offscreen_run.h"
#include "gpu/gpu_setup.h"

#include <unistd.h>

#include <functional>
#include <iostream>

namespace ostrel {

ReadbackTarget::ReadbackTarget(const GpuContext& gpu, WGPUTexture texture, uint32_t width, uint32_t height)
    : view_(gpu::default_view(texture)),
      readback_(gpu.instance.get(), gpu.device.get(), texture, width, height, gpu.format) {}

std::optional<FrameOutput> ReadbackTarget::acquire(const GpuContext&) {
    FrameOutput out;
    out.view = view_.get();
    return out;
}

void ReadbackTarget::finish(WGPUCommandEncoder encoder, const FrameOutput&, OverlayRenderer*,
                            const WGPUPassTimestampWrites*) {
    if (keep_) readback_.record(encoder);
}

bool ReadbackTarget::present(const GpuContext&, gpu::Texture) {
    // Mapping waits until here because WebGPU rejects a submit that uses a buffer with a mapping
    // pending, so the copy has to be submitted first.
    if (keep_) readback_.map();
    return true;
}

// The initialisers read gpu_, not the parameter, which has been moved from by then. They run in
// the order the members are declared, so the texture exists before the target takes its view.
Offscreen::Offscreen(GpuContext gpu, const SurfaceSize& size)
    : gpu_(std::move(gpu)),
      size_(size),
      texture_(gpu::create_texture(
          gpu_.device.get(),
          {.label = "ostrel-offscreen",
           .width = size.width,
           .height = size.height,
           .format = gpu_.format,
           .usage = wgpu_flags::TextureUsage_RenderAttachment | wgpu_flags::TextureUsage_CopySrc})),
      target_(std::make_unique<ReadbackTarget>(gpu_, texture_.get(), size.width, size.height)) {}

Result<Offscreen> Offscreen::open(const PieceDescription& description, const Options& options) {
    auto gpu = create_gpu_context(description.linear_surface, nullptr);
    if (!gpu) return Error{"no GPU: " + gpu.error()};
    const SurfaceSize size = surface_size(options.width, options.height, options.scale, description.max_pixel_ratio);
    // Beyond the largest texture the device would only report errors and leave a black picture, and
    // the read-back's row pitch would overflow.
    const uint32_t max_side = gpu->limits.maxTextureDimension2D;
    // A side equal to the limit passes: with a limit of 8192, 8192 is accepted and 8193 refused.
    if (size.width > max_side || size.height > max_side) {
        return Error{"the render size " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                     " is beyond this GPU's limit of " + std::to_string(max_side) + " pixels a side"};
    }
    return Offscreen(std::move(gpu).value(), size);
}

// Leaves the target's keep mark as it stands, so this call alone asks for no copy; read_back
// fetches the picture.
FramePresented Offscreen::render(FrameDriver& driver, Input& input, double time, float dt,
                                 const FrameStart& frame_start) {
    driver.step(gpu_, FrameFacts{.time = time, .dt = dt}, input);
    return driver.present(gpu_, *target_, frame_start);
}

Image Offscreen::read_back() const {
    Image image;
    image.width = size_.width;
    image.height = size_.height;
    // The size_t factor keeps the product out of 32 bits, where 32768 x 32768 x 4 would wrap to 0.
    image.rgba.assign(size_t{size_.width} * size_.height * 4, 0);
    TextureReadback readback(gpu_.instance.get(), gpu_.device.get(), texture_.get(), size_.width, size_.height, gpu_.format);
    if (readback.read_now(gpu_.queue.get(), image.rgba, true) != TextureReadback::Taken::Frame) {
        for (size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;  // black, as nothing came back
    }
    return image;
}

std::vector<uint8_t> read_texels(const GpuContext& gpu, WGPUTexture texture, uint32_t width, uint32_t height) {
    auto texels = gpu::read_texture(gpu.instance.get(), gpu.device.get(), gpu.queue.get(), texture, width, height);
    // A failed read gives zeros at full size, so callers can index the result either way but can't
    // tell failure from an all-zero texture.
    if (texels.empty()) texels.assign(size_t{width} * height * 4, 0);
    return texels;
}

RunEnd run_offscreen(const GpuContext& gpu, FrameDriver& driver, ReadbackTarget& target, const OffscreenRun& run,
                     FrameSink& sink) {
    TextureReadback& readback = target.readback();
    const std::function<bool()> stopped = [&sink] { return sink.stopped(); };  // small: held in place
    // The oldest frame kept goes to the sink while the GPU draws the next one.
    auto hand_over = [&] {
        switch (readback.take(sink.frame_pixels(), true, stopped)) {
            case TextureReadback::Taken::Frame: return sink.took_frame() ? RunEnd::Done : RunEnd::SinkFailed;
            case TextureReadback::Taken::Abandoned: return RunEnd::Stopped;
            case TextureReadback::Taken::Failed: return RunEnd::GpuFailed;
        }
        return RunEnd::GpuFailed;
    };
    // The progress counts the frames that are drawn: frames only stepped cost a fraction as much, and
    // counting them would promise an end far too soon.
    std::optional<Progress> progress;
    Input input;
    const float dt = static_cast<float>(1.0 / run.fps);
    for (int64_t k = 0; k < run.frames; ++k) {
        // Leaves the loop rather than the function, so frames already kept still get their chance
        // below.
        if (sink.stopped()) break;
        const FrameStart frame_start = FrameStart::now();
        sink.before_step(k, driver, input);
        // Time is computed from the index, not summed from dt, so rounding doesn't build up: frame
        // 90 at 60 fps is at 1.5 s. Frame 0 has no frame before it, hence a dt of 0.
        driver.step(gpu, FrameFacts{.time = static_cast<double>(k) / run.fps, .dt = k == 0 ? 0.0f : dt}, input);
        if (!progress && k >= run.counted_from) {
            // With 300 frames counted from 100 the total is 200: frame 100 reports 1 and frame 299
            // reports 200.
            progress.emplace(STDERR_FILENO, run.progress_style, run.name, "frames",
                             static_cast<uint64_t>(run.frames - run.counted_from), Progress::Clock::now());
        }
        const bool drawn = sink.draws(k);
        // Set before present, which acts on it, and set anew for each frame so that no mark
        // carries over. A frame that isn't drawn is never kept, whatever the sink would say.
        target.keep_next(drawn && sink.keeps(k));
        const FramePresented presented = driver.present(gpu, target, frame_start, drawn);
        if (presented.stats_line) {
            if (progress) progress->clear();
            std::cerr << *presented.stats_line << std::flush;
        }
        // One kept frame may stay on its way. When every frame is kept, frame 0 is taken only
        // after frame 1 has been presented, so the wait overlaps with the GPU's work on the newer
        // frame.
        if (readback.waiting() > 1) {
            if (const RunEnd end = hand_over(); end != RunEnd::Done) return end;
        }
        if (progress) progress->update(static_cast<uint64_t>(k + 1 - run.counted_from), Progress::Clock::now());
        if (!sink.after_frame(k)) {
            if (progress) progress->clear();
            return RunEnd::SinkFailed;
        }
    }
    if (progress) progress->clear();
    // A frame still on its way is handed over; once stopped, only if it is back within a moment.
    while (readback.waiting() > 0) {
        if (const RunEnd end = hand_over(); end != RunEnd::Done) return end;
    }
    // A stop that arrives during the last frame or the final hand-over still counts as Stopped,
    // even though every frame was stepped.
    return sink.stopped() ? RunEnd::Stopped : RunEnd::Done;
}

}  // namespace ostrel
