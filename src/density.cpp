#include "density.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace virels {

Density::Density(uint32_t capacity, uint32_t floor, bool gpu_times, bool software)
    : capacity_(std::max<uint32_t>(capacity, 1)),
      floor_(std::clamp<uint32_t>(floor, 1, std::max<uint32_t>(capacity, 1))),
      count_(!gpu_times ? capacity_ : software ? floor_ : std::max(capacity_ / kStartDivisor, floor_)),
      scale_step_(gpu_times && software ? kSoftwareStartStep : 0) {}

void Density::change_to(uint32_t count, size_t scale_step, bool raised) {
    // Lowering right after a raise means the raise was too much: wait longer before the next one.
    if (!raised && last_change_raised_) raise_wait_ = std::min(raise_wait_ * 2.0, kLongestRaiseWait);
    if (raised) before_raise_ = count_;
    last_change_raised_ = raised;
    count_ = count;
    scale_step_ = scale_step;
    frames_since_change_ = 0;
    miss_seconds_ = miss_sum_ = 0.0;
    misses_ = 0;
    headroom_seconds_ = headroom_sum_ = 0.0;
    headroom_samples_ = 0;
    latest_gpu_.reset();
}

uint32_t Density::update(const FrameTiming& timing) {
    const double display = timing.display_ms > 0.0 && std::isfinite(timing.display_ms) ? timing.display_ms : 1000.0 / 60;
    ++frames_since_change_;

    const bool interval_counts = timing.interval_ms > 0.0 && frames_since_change_ > kIntervalLag;
    if (timing.gpu_ms && *timing.gpu_ms >= 0.0) last_gpu_seen_ = *timing.gpu_ms;
    const bool gpu_counts = timing.gpu_ms && *timing.gpu_ms >= 0.0 && frames_since_change_ > kGpuLag;
    if (gpu_counts) latest_gpu_ = *timing.gpu_ms;

    if (interval_counts) {
        if (timing.interval_ms > kMiss * display) {
            miss_seconds_ += timing.interval_ms / 1000.0;
            miss_sum_ += timing.interval_ms;
            ++misses_;
        } else {
            miss_seconds_ = miss_sum_ = 0.0;
            misses_ = 0;
        }
    }

    // Lower: frames have missed the display for a while, one after another, and the GPU takes most
    // of each frame (otherwise fewer virels would not help). Lowering in proportion to the miss
    // assumes the frame time scales with the count; it has fixed costs too, so the step undershoots
    // the need rather than overshooting it and the next miss finishes the job.
    // A single frame that lasted several times the sustain time counts on its own (the first frames
    // at start can take seconds each on a software driver).
    const bool sustained = (misses_ >= 2 && miss_seconds_ >= kSustain) || miss_seconds_ >= 4.0 * kSustain;
    constexpr size_t kLeastScale = std::size(kScales) - 1;
    if (sustained && (count_ > floor_ || scale_step_ < kLeastScale)) {
        const double interval = miss_sum_ / misses_;
        const bool gpu_bound = !latest_gpu_ || *latest_gpu_ >= 0.5 * interval;
        if (gpu_bound) {
            decided_interval_ = interval;
            decided_gpu_ = latest_gpu_ ? latest_gpu_ : last_gpu_seen_;
            if (count_ > floor_) {
                const double factor = std::clamp(display / interval, 1.0 / 8.0, 0.75);
                auto lowered = static_cast<uint32_t>(std::floor(count_ * factor));
                // A miss right after a raise takes the raise back: the count before it kept up.
                if (last_change_raised_) lowered = std::max(lowered, std::min(before_raise_, count_ - 1));
                change_to(std::max(lowered, floor_), scale_step_, false);
            } else {
                // The least count still misses: fewer pixels, which also cuts the fixed costs.
                change_to(count_, scale_step_ + 1, false);
            }
            return count_;
        }
    }

    // Raise: the GPU has had headroom for the whole wait, frame after frame.
    if (gpu_counts) {
        if (*timing.gpu_ms < kHeadroom * display && misses_ == 0) {
            headroom_sum_ += *timing.gpu_ms;
            ++headroom_samples_;
        } else {
            headroom_seconds_ = headroom_sum_ = 0.0;
            headroom_samples_ = 0;
        }
    }
    if (headroom_samples_ > 0 && interval_counts) headroom_seconds_ += timing.interval_ms / 1000.0;
    if (headroom_samples_ >= 4 && headroom_seconds_ >= raise_wait_) {
        const double gpu = headroom_sum_ / headroom_samples_;
        if (scale_step_ > 0) {
            // The full picture first; the pixel cost grows with the square of the scale, and a raise
            // that would miss is not tried.
            const double growth = kScales[scale_step_ - 1] / kScales[scale_step_];
            if (gpu * growth * growth < 0.85 * display) {
                decided_interval_ = 0.0;
                decided_gpu_ = gpu;
                change_to(count_, scale_step_ - 1, true);
            }
        } else if (count_ < capacity_) {
            const double factor = std::min(kLargestRaise, 0.85 * display / std::max(gpu, 1e-3));
            const auto raised = static_cast<uint32_t>(std::min<double>(std::ceil(count_ * factor), capacity_));
            if (raised > count_) {
                decided_interval_ = 0.0;
                decided_gpu_ = gpu;
                change_to(raised, 0, true);
            }
        }
    }
    return count_;
}

}  // namespace virels
