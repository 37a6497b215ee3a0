// Frames in flight: the CPU records the next frame while the GPU still works on the ones before, but
// runs no more than two frames ahead. Once frame n is submitted it waits until frame n - 2 is done, not
// until the GPU is idle: waiting for idle would leave the GPU nothing queued while the CPU records frame
// n + 1, and every frame would run CPU then GPU, one after the other. The same rule holds for the
// window, the bench and the capture. Each frame's "work done" future is kept in a ring, and every
// future is waited on once (the GPU library keeps a future's record until it is). Which frame each
// wait waited for is kept in a small log of fixed size, so that the rule can be seen from outside
// without allocating per frame. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "context.h"

namespace ostrel {

class FramesInFlight {
public:
    // Frames the GPU may still be working on when the CPU starts on the next one.
    static constexpr uint32_t kFrames = 2;
    // How many of the latest waits the log keeps.
    static constexpr uint32_t kLog = 16;

    struct Wait {
        uint64_t newest = 0;      // the latest frame submitted when the wait began
        uint64_t waited_for = 0;  // the frame whose work the wait waited for
    };

    // Everything of the next frame has been submitted: takes its "work done" future and, when more
    // than kFrames frames are in flight, waits for the oldest one.
    void submitted(const GpuContext& gpu);
    // Waits for every frame still in flight (before a read-back, at the end of a run).
    void drain(const GpuContext& gpu);
    // After a device loss: the frames in flight belong to the lost device and its instance.
    void forget();

    uint64_t frames() const { return frames_; }  // submitted so far
    uint32_t in_flight() const { return count_; }
    uint64_t waits() const { return waits_; }    // done so far, drains included
    // Wait number `index` (counting from 0 since the start), while the log still holds it.
    std::optional<Wait> wait(uint64_t index) const;

private:
    void wait_oldest(const GpuContext& gpu);

    struct Pending {
        WGPUFuture future{};
        uint64_t frame = 0;
    };
    std::array<Pending, kFrames + 1> ring_{};
    uint32_t oldest_ = 0;  // index into ring_
    uint32_t count_ = 0;
    uint64_t frames_ = 0;
    uint64_t waits_ = 0;
    std::array<Wait, kLog> log_{};
};

}  // namespace ostrel
