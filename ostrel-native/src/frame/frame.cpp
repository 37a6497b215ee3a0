#include "frame/frame_target.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "overlay/renderer.h"
#include "gpu/timer.h"

namespace ostrel {

namespace {

uint32_t round_pixels(double v) {
    if (!(v > 0.0)) return 1;  // also NaN
    double r = std::round(v);  // half away from zero
    if (r < 1.0) return 1;
    if (r > 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(r);
}

}  // namespace

SurfaceSize surface_size(float logical_width, float logical_height, float scale, float max_pixel_ratio) {
    SurfaceSize s;
    s.logical_width = logical_width;
    s.logical_height = logical_height;
    s.pixel_ratio = std::isnan(max_pixel_ratio) ? scale : std::min(scale, max_pixel_ratio);
    s.width = round_pixels(static_cast<double>(logical_width) * s.pixel_ratio);
    s.height = round_pixels(static_cast<double>(logical_height) * s.pixel_ratio);
    s.root_text_size = 16.0f;
    return s;
}

SurfaceSize fit_render_size(const SurfaceSize& size, uint32_t max_side) {
    max_side = std::max<uint32_t>(max_side, 1);
    const uint32_t longest = std::max(size.width, size.height);
    if (longest <= max_side) return size;
    SurfaceSize s = size;
    const double factor = static_cast<double>(max_side) / longest;
    s.pixel_ratio = static_cast<float>(size.pixel_ratio * factor);
    s.width = std::min(round_pixels(size.width * factor), max_side);
    s.height = std::min(round_pixels(size.height * factor), max_side);
    return s;
}

void wait_idle(const GpuContext& gpu) {
    WGPUQueueWorkDoneCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = [](WGPUQueueWorkDoneStatus, WGPUStringView, void*, void*) {};
    gpu::wait(gpu.instance.get(), wgpuQueueOnSubmittedWorkDone(gpu.queue.get(), cb));
    // Completes map callbacks and the like that wait for event processing.
    wgpuInstanceProcessEvents(gpu.instance.get());
}

RenderContext::RenderContext(const GpuContext& gpu, FrameTarget& target, OverlayRenderer* overlay, Timer* timer,
                             bool draws)
    : gpu_(gpu),
      target_(target),
      overlay_(overlay),
      timer_(timer),
      draws_(draws),
      encoder_(gpu::create_encoder(gpu.device.get(), "ostrel-frame")) {
    open_span(encoder_.get(), "offscreen");
}

// Without per-pass timestamps the frame's GPU time is one span over each command buffer, opened and
// closed by an empty pass that writes only its beginning or its end.
void RenderContext::open_span(WGPUCommandEncoder encoder, const char* label) {
    if (timer_ == nullptr) return;
    if (auto writes = timer_->span_begin(label)) {
        gpu::ComputePassEncoder pass = gpu::begin_compute_pass(encoder, {.label = label, .timestamps = &*writes});
        wgpuComputePassEncoderEnd(pass.get());
    }
}

void RenderContext::close_span(WGPUCommandEncoder encoder) {
    if (timer_ == nullptr) return;
    if (auto writes = timer_->span_end()) {
        gpu::ComputePassEncoder pass = gpu::begin_compute_pass(encoder, {.label = "span end", .timestamps = &*writes});
        wgpuComputePassEncoderEnd(pass.get());
    }
}

std::optional<OutputTarget> RenderContext::output() {
    if (!tried_) {
        tried_ = true;
        // The offscreen work goes to the GPU first, so it runs while we wait for the display.
        // The handle stays the same: recording into it afterwards is an error the device reports.
        close_span(encoder_.get());
        gpu::submit(gpu_.queue.get(), encoder_.share());
        output_encoder_ = gpu::create_encoder(gpu_.device.get(), "ostrel-frame");
        open_span(output_encoder_.get(), "output");
        auto before = std::chrono::steady_clock::now();
        if (std::optional<FrameOutput> got = target_.acquire(gpu_)) {
            output_view_ = got->view;
            surface_texture_ = std::move(got->surface_texture);
            surface_view_ = std::move(got->surface_view);
            stretched_ = got->stretched;
            acquired_ = true;
        }
        acquire_ms_ += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
    }
    if (!acquired_) return std::nullopt;
    return OutputTarget{output_view_, output_encoder_.get()};
}

void RenderContext::draw_overlay(WGPURenderPassEncoder pass) {
    if (overlay_drawn_ || overlay_ == nullptr || (acquired_ && stretched_)) return;
    overlay_drawn_ = true;
    overlay_->render(pass);
}

std::optional<WGPUPassTimestampWrites> RenderContext::timestamp_writes(const char* label) {
    if (timer_ == nullptr) return std::nullopt;
    return timer_->timestamp_writes(label);
}

RenderContext::Result RenderContext::submit() {
    Result result;
    const bool overlay_waits =
        draws_ && overlay_ != nullptr && !overlay_drawn_ && !overlay_->list().instances().empty();
    if (overlay_waits) {
        // The piece left no pass open for the overlay: it gets one of its own, drawn over the picture
        // (over the stretched one, by the target, when the output is stretched).
        if (auto out = output(); out && !stretched_) {
            auto writes = timestamp_writes("chrome");
            gpu::RenderPassEncoder pass = gpu::begin_color_pass(
                out->encoder,
                {.label = "chrome", .target = out->view, .clear = std::nullopt, .timestamps = writes ? &*writes : nullptr});
            draw_overlay(pass.get());
            wgpuRenderPassEncoderEnd(pass.get());
        }
    }
    if (tried_) {
        if (acquired_) {
            OverlayRenderer* over_stretched = stretched_ && overlay_waits ? overlay_ : nullptr;
            // The stretch onto the surface costs the same at any count of what the picture holds, so
            // it is timed under a name of its own: the frame's GPU time then includes it.
            auto writes = stretched_ ? timestamp_writes("upscale") : std::nullopt;
            // Lent to the target for its finishing pass and taken back: the surface texture is
            // presented after the submission.
            FrameOutput out{output_view_, std::move(surface_texture_), std::move(surface_view_), stretched_};
            target_.finish(output_encoder_.get(), out, over_stretched, writes ? &*writes : nullptr);
            surface_texture_ = std::move(out.surface_texture);
            surface_view_ = std::move(out.surface_view);
            overlay_drawn_ = overlay_drawn_ || over_stretched != nullptr;
        }
        close_span(output_encoder_.get());
        gpu::submit(gpu_.queue.get(), std::move(output_encoder_));
    } else {
        close_span(encoder_.get());
        gpu::submit(gpu_.queue.get(), std::move(encoder_));
    }
    if (timer_ != nullptr) {
        timer_->end_frame();
        gpu::CommandEncoder resolve = gpu::create_encoder(gpu_.device.get(), "ostrel-timer-resolve");
        timer_->resolve(resolve.get());
        gpu::submit(gpu_.queue.get(), std::move(resolve));
        timer_->map();
    }
    result.frame = acquired_;
    if (acquired_) result.surface_texture = std::move(surface_texture_);
    result.acquire_ms = acquire_ms_;
    return result;
}

}  // namespace ostrel
