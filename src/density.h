// Adaptive virel density for the window: decides how many virels are traced and drawn, and at the
// least count the share of the pixel ratio to render at, so that frames keep up with the display. It
// lowers the count (then the render scale) when frames miss the display's rate for a sustained time
// (the GPU being the bottleneck) and raises the render scale, then the count, again when the GPU has
// headroom, with a band between the two thresholds and a growing wait after every raise that had to be
// taken back, so it settles instead of oscillating. Pure: time and measurements come in as arguments.
// Main thread.
#pragma once

#include <cstdint>
#include <optional>

namespace virels {

// One frame's measurements, all in milliseconds.
struct FrameTiming {
    double interval_ms = 0.0;         // since the previous frame (0 when unknown: first frame, after hiding)
    std::optional<double> gpu_ms;     // GPU time of a frame whose timings came back now, if any
    double display_ms = 1000.0 / 60;  // the display's refresh period
};

class Density {
public:
    // Frames missing the display by more than this factor lower the count...
    static constexpr double kMiss = 1.25;
    // ...GPU times below this share of the display period raise it.
    static constexpr double kHeadroom = 0.6;
    // How long a miss must last before the count is lowered (seconds of frame intervals).
    static constexpr double kSustain = 0.5;
    // The first wait for headroom before a raise; it doubles whenever a raise had to be taken back.
    static constexpr double kFirstRaiseWait = 2.0;
    static constexpr double kLongestRaiseWait = 64.0;
    // Frames whose measurements are ignored after a change: their work was submitted before it (the
    // GPU times come back up to four frames late; the frame interval lags by the frames in flight).
    static constexpr uint32_t kIntervalLag = 2;
    static constexpr uint32_t kGpuLag = 4;
    // The render scales, from the full pixel ratio down; each step below three quarters roughly halves
    // the pixels. The steps under a half are for machines whose GPU is the processor (a software
    // rasteriser): there the pixels are most of a frame's cost, and a softer picture that keeps up
    // is better than a sharp one that stutters. The interface is drawn at the window's own resolution
    // whatever the scale.
    static constexpr float kScales[] = {1.0f, 0.75f, 0.5f, 0.35f, 0.25f};
    // Where a software adapter starts: the least count at half the pixel ratio, which such a GPU
    // falls to within seconds anyway (each frame on the way there takes most of a second).
    static constexpr size_t kSoftwareStartStep = 2;

    // The share of the capacity to start from when GPU times will come. A first frame at the full
    // count can take seconds on a slow GPU (and the prewarm before it longer); a GPU that keeps up
    // doubles its way to the full count within a few seconds.
    static constexpr uint32_t kStartDivisor = 8;
    // The largest raise, as a factor of the count.
    static constexpr double kLargestRaise = 2.0;

    // capacity: the count the buffers hold and the count to grow back to; floor: the least count;
    // gpu_times: whether GPU times will come, without which nothing can be raised (so it starts full);
    // software: the GPU is a software rasteriser (the adapter says so), which starts at the floor
    // (with GPU times; without them it starts full, as any other).
    Density(uint32_t capacity, uint32_t floor, bool gpu_times = true, bool software = false);

    // Feeds one frame; returns the count to trace and draw from now on.
    uint32_t update(const FrameTiming& timing);

    uint32_t count() const { return count_; }
    float scale() const { return kScales[scale_step_]; }
    uint32_t capacity() const { return capacity_; }
    // Averages of the measurements that led to the latest change (for the statistics line). A lowering
    // can come before any GPU time of the current count is back (slow frames miss for long enough
    // within the lag); its GPU figure is then the latest that came back, from the frames before the
    // change. Nothing when no GPU time has ever come back.
    double decided_interval_ms() const { return decided_interval_; }
    std::optional<double> decided_gpu_ms() const { return decided_gpu_; }
    double raise_wait() const { return raise_wait_; }

private:
    void change_to(uint32_t count, size_t scale_step, bool raised);

    uint32_t capacity_;
    uint32_t floor_;
    uint32_t count_;
    size_t scale_step_ = 0;  // into kScales
    uint32_t frames_since_change_ = kGpuLag;  // nothing to wait out at the start
    bool last_change_raised_ = false;
    uint32_t before_raise_ = 0;  // the count the last raise started from, which kept up
    double raise_wait_ = kFirstRaiseWait;

    // The current run of frames that missed the display, one after another.
    double miss_seconds_ = 0.0;
    double miss_sum_ = 0.0;
    uint32_t misses_ = 0;
    // The current run of GPU times with headroom, and the frame time it lasted.
    double headroom_seconds_ = 0.0;
    double headroom_sum_ = 0.0;
    uint32_t headroom_samples_ = 0;
    std::optional<double> latest_gpu_;
    std::optional<double> last_gpu_seen_;  // the latest GPU time that came back, lag or not

    double decided_interval_ = 0.0;
    std::optional<double> decided_gpu_;
};

}  // namespace virels
