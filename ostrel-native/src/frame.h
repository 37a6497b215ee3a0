// The render step shared by the window and the headless runs: one command encoder, the piece's
// passes, the frame output acquired only when a pass first needs it (after the offscreen work has been
// submitted), the target's finishing pass, the timer's resolve, and submission. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "app.h"
#include "context.h"
#include "gpu.h"
#include "timer.h"

namespace ostrel {

struct FrameOutput {
    WGPUTextureView view = nullptr;  // what the frame's last passes draw into
    gpu::Texture surface_texture;    // to present; empty for the headless target
    gpu::TextureView surface_view;   // a default view of the surface texture, when there is one
};

class FrameTarget {
public:
    virtual ~FrameTarget() = default;
    virtual std::optional<FrameOutput> acquire(const GpuContext& gpu) = 0;
    virtual void finish(WGPUCommandEncoder encoder, const FrameOutput& output) = 0;
};

// What a pass of the piece is handed: the encoder, the lazily acquired frame output and the frame's
// facts.
class RenderContext {
public:
    RenderContext(const GpuContext& gpu, FrameTarget& target, Timer* timer, const float background[4], double time,
                  float dt, uint64_t frame_number, const SurfaceSize& size);

    WGPUCommandEncoder encoder() const { return encoder_.get(); }
    // The view the final passes draw into, acquired on first use; null when it could not be had.
    WGPUTextureView output();
    // Timestamp writes for a pass under this label, when passes are being timed.
    std::optional<WGPUPassTimestampWrites> timestamp_writes(const char* label);

    const GpuContext& gpu() const { return gpu_; }
    const float* background() const { return background_; }
    double time() const { return time_; }
    float dt() const { return dt_; }
    uint64_t frame_number() const { return frame_number_; }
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
    gpu::CommandEncoder encoder_;
    std::optional<FrameOutput> output_;
    bool tried_ = false;
    double acquire_ms_ = 0.0;
};

gpu::CommandEncoder frame_encoder(WGPUDevice device, const char* label = "ostrel-frame");

// Waits until the GPU has finished everything submitted so far.
void wait_idle(const GpuContext& gpu);

}  // namespace ostrel
