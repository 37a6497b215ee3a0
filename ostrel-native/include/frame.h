// The render step shared by the window and the headless runs: one command encoder, the piece's
// passes, the frame output acquired only when a pass first needs it (after the offscreen work has been
// submitted), the target's finishing pass, the timer's resolve, submission, and the target's hand-over
// of the frame (presenting it, for a window). Main thread only.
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

struct FrameOutput {
    WGPUTextureView view = nullptr;  // what the frame's last passes draw into
    gpu::Texture surface_texture;    // to present; empty for the headless target
    gpu::TextureView surface_view;   // a default view of the surface texture, when there is one
    // The view is a smaller picture that `finish` stretches onto the surface. The overlay is then not
    // drawn into it but over the stretched picture, at the surface's own resolution, so its text and
    // lines stay as sharp as the window's pixels whatever the picture's resolution.
    bool stretched = false;
};

class FrameTarget {
public:
    virtual ~FrameTarget() = default;
    virtual std::optional<FrameOutput> acquire(const GpuContext& gpu) = 0;
    // Records what follows all of the frame's passes; for a stretched output, `overlay` (when given)
    // is drawn last, over the stretched picture. A pass recorded here takes `timestamps` when given.
    virtual void finish(WGPUCommandEncoder encoder, const FrameOutput& output, OverlayRenderer* overlay,
                        const WGPUPassTimestampWrites* timestamps) = 0;
    // Hands a submitted frame to where it is seen: a window presents its surface texture. False when
    // the frame was held back and never reached the screen. An offscreen frame is already where it is
    // read from.
    virtual bool present(const GpuContext&, gpu::Texture /*surface_texture*/) { return true; }
};

// The frame output and the encoder that records the passes drawing into it.
struct OutputTarget {
    WGPUTextureView view = nullptr;
    WGPUCommandEncoder encoder = nullptr;
};

// The frame's facts a render context hands to the piece's passes.
struct RenderFacts {
    double time = 0.0;
    float dt = 0.0f;
    uint64_t frame_number = 0;
    SurfaceSize size;
    const float* background = nullptr;  // the description's background colour, RGBA
    Timer* timer = nullptr;             // when passes are timed
    OverlayRenderer* overlay = nullptr;  // drawn last, over the picture
    // False for a frame that is only stepped, never seen (a render's frames before the part it
    // keeps): the piece records what carries over to later frames (its simulation) and draws nothing.
    bool draws = true;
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
    RenderContext(const GpuContext& gpu, FrameTarget& target, const RenderFacts& facts);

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
    const float* background() const { return background_; }
    double time() const { return time_; }
    float dt() const { return dt_; }
    uint64_t frame_number() const { return frame_number_; }
    bool draws() const { return draws_; }
    const SurfaceSize& size() const { return size_; }
    Timer* timer() const { return timer_; }

    // The runner's end of the frame: finish, resolve, submit.
    struct Result {
        bool frame = false;  // an output was acquired
        gpu::Texture surface_texture;
        double acquire_ms = 0.0;
    };
    Result submit();

private:
    const GpuContext& gpu_;
    FrameTarget& target_;
    Timer* timer_;
    const float* background_;
    double time_;
    float dt_;
    uint64_t frame_number_;
    SurfaceSize size_;
    OverlayRenderer* overlay_;
    bool draws_;
    bool overlay_drawn_ = false;
    gpu::CommandEncoder encoder_;
    gpu::CommandEncoder output_encoder_;
    std::optional<FrameOutput> output_;
    bool tried_ = false;
    double acquire_ms_ = 0.0;
};

// Waits until the GPU has finished everything submitted so far.
void wait_idle(const GpuContext& gpu);

}  // namespace ostrel
