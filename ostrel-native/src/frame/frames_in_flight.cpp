/*
 * Keeps the futures of submitted frames in a ring with one slot more than kFrames, so the newest
 * can be stored before the oldest is waited for, and logs each wait as it begins.
 */
#include "frame/frames_in_flight.h"

#include "gpu.h"

namespace ostrel {

void FramesInFlight::submitted(const GpuContext& gpu) {
    WGPUQueueWorkDoneCallbackInfo cb{};
    // Only our wait completes it: nothing runs behind the frame loop's back.
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = [](WGPUQueueWorkDoneStatus, WGPUStringView, void*, void*) {};
    const uint32_t slot = (oldest_ + count_) % ring_.size();
    ring_[slot] = Pending{wgpuQueueOnSubmittedWorkDone(gpu.queue.get(), cb), frames_};
    ++count_;
    ++frames_;
    if (count_ > kFrames) wait_oldest(gpu);
}

void FramesInFlight::drain(const GpuContext& gpu) {
    while (count_ > 0) wait_oldest(gpu);
}

// frames_, waits_ and the log stay, so the numbering carries on across a device loss.
void FramesInFlight::forget() {
    oldest_ = 0;
    count_ = 0;
}

// With 20 waits done and 16 log slots, indices 4 to 19 are still held; older ones have been
// overwritten.
std::optional<FramesInFlight::Wait> FramesInFlight::wait(uint64_t index) const {
    if (index >= waits_ || waits_ - index > kLog) return std::nullopt;
    return log_[index % kLog];
}

void FramesInFlight::wait_oldest(const GpuContext& gpu) {
    const Pending& oldest = ring_[oldest_];
    log_[waits_ % kLog] = Wait{frames_ - 1, oldest.frame};
    ++waits_;
    gpu::wait(gpu.instance.get(), oldest.future);
    oldest_ = (oldest_ + 1) % ring_.size();
    --count_;
}

}  // namespace ostrel
