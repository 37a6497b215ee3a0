// What the piece's passes are handed each frame: the encoders, the frame output acquired only when a
// pass first needs it (after the offscreen work has been submitted), the overlay to draw last, and the
// frame's facts. The runtime then finishes, resolves, submits and hands the frame over. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "app.h"
#include "context.h"
#include "gpu.h"

namespace ostrel {

class OverlayRenderer;
class Timer;
// The runtime's side of a frame (frame_target.h): where it is drawn.
class FrameTarget;
struct FrameOutput;

// The frame output and the encoder that records the passes drawing into it.
struct OutputTarget {
    WGPUTextureView view = nullptr;
    WGPUCommandEncoder encoder = nullptr;
};

// What a pass of the piece is handed: the encoders, the lazily acquired frame output, the overlay to
// draw last, and the frame's facts.
//
// A frame has two encoders. The offscreen one records everything that does not touch the frame output;
// the first call to `output` submits it (so the GPU works while we wait for the display) and opens a
// second one for the passes on the output, which the returned record carries. Neither handle changes
// after it has been handed out.
class RenderContext {
public:
    // The frame's time, size and the like are the piece's from its update (`FrameContext`); a render
    // context adds only what drawing needs. `overlay` is drawn last, over the picture; `timer` times
    // the passes, when they are timed. A frame that does not `draw` is only stepped, never seen (a
    // render's frames before the part it keeps): the piece records what carries over to later frames
    // (its simulation) and draws nothing.
    RenderContext(const GpuContext& gpu, FrameTarget& target, OverlayRenderer* overlay = nullptr, Timer* timer = nullptr,
                  bool draws = true);

    // The encoder for passes that do not draw into the frame output; it is submitted when the output is
    // acquired, so those passes come first.
    WGPUCommandEncoder encoder() const { return encoder_.get(); }
    // The frame output, acquired on first use; absent when it could not be had.
    std::optional<OutputTarget> output();
    // Records the overlay into an open pass on the frame output, once per frame. The piece calls it
    // from its last pass; when it does not, `submit` draws the overlay in a pass of its own. A stretched
    // output gets the overlay from the target's `finish` instead, after the stretch.
    void draw_overlay(WGPURenderPassEncoder pass);
    bool overlay_drawn() const { return overlay_drawn_; }
    // Timestamp writes for a pass under this label, when passes are being timed.
    std::optional<WGPUPassTimestampWrites> timestamp_writes(const char* label);

    const GpuContext& gpu() const { return gpu_; }
    bool draws() const { return draws_; }

    // The runner's end of the frame: finish, resolve, submit.
    struct Result {
        bool frame = false;  // an output was acquired
        gpu::Texture surface_texture;
        double acquire_ms = 0.0;
    };
    Result submit();

private:
    void open_span(WGPUCommandEncoder encoder, const char* label);
    void close_span(WGPUCommandEncoder encoder);

    const GpuContext& gpu_;
    FrameTarget& target_;
    OverlayRenderer* overlay_;
    Timer* timer_;
    bool draws_;
    bool overlay_drawn_ = false;
    gpu::CommandEncoder encoder_;
    gpu::CommandEncoder output_encoder_;
    // What the target handed out, once acquired: the view drawn into, and for a window the surface
    // texture (to present) with its view, and whether the picture is stretched onto it.
    WGPUTextureView output_view_ = nullptr;
    gpu::Texture surface_texture_;
    gpu::TextureView surface_view_;
    bool stretched_ = false;
    bool acquired_ = false;
    bool tried_ = false;
    double acquire_ms_ = 0.0;
};

// Waits until the GPU has finished everything submitted so far.
void wait_idle(const GpuContext& gpu);

}  // namespace ostrel
