// The GPU timer: brackets passes with timestamp queries and reads them back a few frames later over
// four readback slots, so the CPU never waits for the GPU. Main thread only; buffer mapping completes
// while the runner polls the device.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "context.h"
#include "gpu.h"
#include "report/stats.h"

namespace ostrel {

// Turns one frame's timestamps (begin and end per pass, in encoding order) into pass times, busy time
// and span. Pairs with a zero begin or a begin after the end are skipped. scratch holds the intervals
// between calls so nothing is allocated per frame.
void collect_timestamps(std::span<const uint64_t> timestamps, std::span<const std::string_view> labels,
                        double period_ns, GpuFrame& out, std::vector<std::pair<uint64_t, uint64_t>>& scratch);

// How much a timer times. Each timestamp costs the GPU a little (on a software rasteriser each pass's
// pair is a stall of its own), so per-pass times are taken only where someone reads them.
enum class TimerDetail : uint8_t {
    Passes,  // every pass the frame asks for (the statistics and the bench)
    Frame,   // only the frame's GPU time: one span over each command buffer of the frame
};

class Timer {
public:
    static constexpr uint32_t kSlots = 4;
    static constexpr uint32_t kPassesPerFrame = 128;
    static constexpr uint32_t kQueriesPerSlot = kPassesPerFrame * 2;

    // Absent when the device cannot write timestamps, after a warning line unless quiet.
    static std::unique_ptr<Timer> create(const GpuContext& gpu, bool quiet = false,
                                         TimerDetail detail = TimerDetail::Passes);

    // The timestamp writes for a pass, or nothing when this frame is not timed, is full, or passes
    // are not timed one by one. Labels must outlive the timer (they are the passes' static names).
    std::optional<WGPUPassTimestampWrites> timestamp_writes(std::string_view label);
    // With TimerDetail::Frame: the writes that open a span (its beginning only) and close the span
    // opened last (its end only), each for an empty pass at the start and the end of a command buffer;
    // nothing otherwise, or when the frame is not timed.
    std::optional<WGPUPassTimestampWrites> span_begin(std::string_view label);
    std::optional<WGPUPassTimestampWrites> span_end();
    void end_frame();
    // Records the resolution and copies of every slot that waits for it.
    void resolve(WGPUCommandEncoder encoder);
    // After submission: starts mapping every resolved slot.
    void map();
    // At the start of a frame: turns mapped slots into frame results (recorded into stats when given)
    // and picks the next slot to time. Returns how many frames were collected.
    size_t collect(Stats* stats);
    // The frame that collect turned into a result last.
    const GpuFrame& latest() const { return result_; }
    // Drops every sample in flight and starts over (bench warm-up).
    void reset();
    // Some timed frame has not come back yet.
    bool pending() const;

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

private:
    Timer() = default;
    enum class SlotState : uint8_t { Free, WaitingForResolve, Resolved, Mapping, Mapped };
    struct Slot {
        gpu::Buffer readback;
        std::array<std::string_view, kPassesPerFrame> labels{};
        uint32_t passes = 0;
        SlotState state = SlotState::Free;
    };

    gpu::Instance instance_;  // to run the map callbacks still pending when the timer goes
    gpu::Device device_;
    gpu::QuerySet queries_;
    gpu::Buffer resolve_buffer_;
    std::array<Slot, kSlots> slots_;
    uint32_t current_ = 0;
    uint32_t frame_passes_ = 0;
    bool frame_timed_ = true;
    bool span_open_ = false;
    TimerDetail detail_ = TimerDetail::Passes;
    double period_ns_ = 1.0;
    std::vector<std::pair<uint64_t, uint64_t>> scratch_;
    GpuFrame result_;
    std::array<uint64_t, kQueriesPerSlot> stamps_{};
};

}  // namespace ostrel
