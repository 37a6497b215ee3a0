// The headless tool runs: render the piece offscreen in simulated time, then save a frame as PNG
// (optionally comparing it with a reference) or report frame and pass timings; and the offscreen
// target they render into, for any other run that steps the piece in simulated time. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "app.h"
#include "compare.h"
#include "context.h"
#include "description.h"
#include "frame.h"
#include "frame_driver.h"
#include "input.h"
#include "options.h"
#include "result.h"

namespace ostrel {

// The frame target of a headless run: the offscreen texture, drawn into and never presented. (The
// frame driver keeps a long run from queueing unbounded work: see FramesInFlight.)
class HeadlessTarget final : public FrameTarget {
public:
    explicit HeadlessTarget(WGPUTextureView view) : view_(view) {}
    std::optional<FrameOutput> acquire(const GpuContext&) override;
    void finish(WGPUCommandEncoder, const FrameOutput&, OverlayRenderer*, const WGPUPassTimestampWrites*) override {}

private:
    WGPUTextureView view_;
};

// Where a headless run draws: a GPU context without a window and the offscreen texture at the run's
// render size, which a frame driver renders into and the picture is read back from. Any tool that
// renders the piece in simulated time (capture, bench) is this, a `FrameDriver` built on it, and one
// `render` per frame.
class Offscreen {
public:
    // The GPU and the texture for the options' size and scale; the error is the line to print: no GPU,
    // or a render size beyond the GPU's largest texture (checked before anything is created: the
    // device would only report errors and leave a black picture).
    static Result<Offscreen> open(const PieceDescription& description, const Options& options);

    const GpuContext& gpu() const { return gpu_; }
    const SurfaceSize& size() const { return size_; }
    FrameTarget& target() { return target_; }
    // The texture the frames are drawn into (usable as a copy source), for a run that reads every
    // frame back.
    WGPUTexture texture() const { return texture_.get(); }

    // The frame at simulated `time`, `dt` after the one before: the piece's step, then its passes
    // rendered into the texture. Requests for the window are dropped: a tool run has none.
    // frame_start: when the frame's CPU work began, for the statistics.
    FramePresented render(FrameDriver& driver, Input& input, double time, float dt, const FrameStart& frame_start);

    // The texture as tightly packed RGBA with alpha 255; waits for the GPU.
    Image read_back() const;

private:
    Offscreen(GpuContext gpu, const SurfaceSize& size);

    GpuContext gpu_;  // first, so that it goes last
    SurfaceSize size_;
    gpu::Texture texture_;
    gpu::TextureView view_;
    HeadlessTarget target_;
};

// Capture: round(at x fps) + 1 frames (a negative or non-number product counts as 0); Bench: frames
// plus warm-up.
uint64_t headless_total_frames(const Options& options);

// The simulated pointer of frame `frame` of `total` at time t: "--move" along its line, "--orbit" around
// the middle, or resting at "--pointer"; "--press" presses the main button on the first frame.
void script_pointer(const Options& options, uint64_t frame, uint64_t total, double t, Input& input);

// The texels of a 2D texture with 4-byte texels, tightly packed in the texture's own channel order,
// top row first. Waits for the GPU. The buffer is labelled "ostrel-capture".
std::vector<uint8_t> read_texels(const GpuContext& gpu, WGPUTexture texture, uint32_t width, uint32_t height);

// Runs the Capture, Bench or Render mode of options; returns the exit status.
int run_headless(const PieceDescription& description, const Options& options, Args args, const AppFactory& factory);

}  // namespace ostrel
