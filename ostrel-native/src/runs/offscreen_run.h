// One run of the piece in simulated time without a window. The capture, the bench and the render are
// this loop, each with a sink of its own: the loop steps every frame, draws the ones the sink shows,
// reads back the ones it keeps (the copy recorded with the frame, taken while the GPU draws the next),
// prints the statistics line and the progress; the sink feeds the frame's sound and pointer, and takes
// the pixels. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "frame/frame_target.h"
#include "frame/frame_driver.h"
#include "pictures/image.h"
#include "context.h"
#include "description.h"
#include "options.h"
#include "result.h"
#include "input.h"
#include "progress.h"
#include "gpu/texture_readback.h"

namespace ostrel {

// The frame target of an offscreen run: the offscreen texture, never presented; a frame marked to be
// kept is copied out at the end of its commands, to be taken while the next frame is drawn.
class ReadbackTarget final : public FrameTarget {
public:
    ReadbackTarget(const GpuContext& gpu, WGPUTexture texture, uint32_t width, uint32_t height);

    // Whether the next frame presented is copied out.
    void keep_next(bool keep) { keep_ = keep; }
    TextureReadback& readback() { return readback_; }

    std::optional<FrameOutput> acquire(const GpuContext&) override;
    void finish(WGPUCommandEncoder encoder, const FrameOutput&, OverlayRenderer*, const WGPUPassTimestampWrites*) override;
    bool present(const GpuContext&, gpu::Texture) override;

private:
    gpu::TextureView view_;
    TextureReadback readback_;
    bool keep_ = false;
};

// Where a headless run draws: a GPU context without a window and the offscreen texture at the run's
// render size, which a frame driver renders into and the picture is read back from. Any tool that
// renders the piece in simulated time is this, a `FrameDriver` built on it, and `run_offscreen`.
class Offscreen {
public:
    // The GPU and the texture for the options' size and scale; the error is the line to print: no GPU,
    // or a render size beyond the GPU's largest texture (checked before anything is created: the
    // device would only report errors and leave a black picture).
    static Result<Offscreen> open(const PieceDescription& description, const Options& options);

    const GpuContext& gpu() const { return gpu_; }
    const SurfaceSize& size() const { return size_; }
    // Where the frames are drawn, and read back from when kept (the frame driver keeps a long run from
    // queueing unbounded work: see FramesInFlight).
    ReadbackTarget& target() { return *target_; }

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
    std::unique_ptr<ReadbackTarget> target_;  // held apart, so that the offscreen moves as a whole
};

// The texels of a 2D texture with 4-byte texels, tightly packed in the texture's own channel order,
// top row first. Waits for the GPU. For tests.
std::vector<uint8_t> read_texels(const GpuContext& gpu, WGPUTexture texture, uint32_t width, uint32_t height);

// What a run does with its frames.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Before frame k (from 0) is stepped: what it has heard, where the pointer is, when measuring starts.
    virtual void before_step(int64_t k, FrameDriver& driver, Input& input) = 0;
    // Whether frame k is drawn; one that is not is only stepped (the frames before a render's part).
    virtual bool draws(int64_t) const { return true; }
    // Whether frame k, drawn, is read back and handed over.
    virtual bool keeps(int64_t) const { return false; }
    // Where the next frame kept is packed, as RGBA, width x height x 4 bytes.
    virtual std::span<uint8_t> frame_pixels() { return {}; }
    // The frame kept is in frame_pixels(); false ends the run (the sink knows why).
    virtual bool took_frame() { return true; }
    // After frame k is on its way to the GPU (and the frame before it handed over); false ends the run.
    virtual bool after_frame(int64_t) { return true; }
    // Asked between frames and while a frame is waited for: true ends the run at once.
    virtual bool stopped() const { return false; }
};

struct OffscreenRun {
    int64_t frames = 0;  // stepped, from frame 0
    double fps = 60.0;
    std::string_view name;  // the progress line's label: "capture", "bench", "render" (a static text)
    Progress::Style progress_style = Progress::Style::Silent;
    // The progress counts frames from here on, and starts with the first of them: the render's part.
    int64_t counted_from = 0;
};

enum class RunEnd : uint8_t {
    Done,
    Stopped,     // the sink said stop, or a frame it kept was abandoned while waited for
    SinkFailed,  // the sink ended it: a frame or a step it could not take
    GpuFailed,   // a frame kept did not come back from the GPU
};

// Runs frames 0 to run.frames - 1 at simulated time k / fps, each stepped, presented into `target`
// and handed to `sink`. The frames still kept on their way are handed over at the end, unless the
// run ended early.
RunEnd run_offscreen(const GpuContext& gpu, FrameDriver& driver, ReadbackTarget& target, const OffscreenRun& run,
                     FrameSink& sink);

}  // namespace ostrel
