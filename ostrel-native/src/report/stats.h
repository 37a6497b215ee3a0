// Frame statistics: series of per-frame samples (CPU, acquire, GPU wait, present interval, GPU busy and span,
// per-pass GPU times), their nearest-rank summaries, the once-a-second "[stats]" line and the
// benchmark report as text and JSON. Main thread only; time comes in as arguments.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

using Clock = std::chrono::steady_clock;

struct Summary {
    size_t count = 0;
    double average = 0.0;
    double maximum = 0.0;
    double p50 = 0.0;
    double p95 = 0.0;
    double p99 = 0.0;
};

// Sorts the samples in place (no copy) and summarises them.
Summary summarize(std::span<double> samples);

// The GPU times of one frame: per pass label its exclusive milliseconds in first-appearance order,
// the union of the passes (busy) and first start to last end (span).
struct GpuFrame {
    std::vector<std::pair<std::string_view, double>> passes;
    double busy_ms = 0.0;
    double span_ms = 0.0;
};

class Stats {
public:
    explicit Stats(size_t expected_frames = 1024);

    // cpu_ms: the main thread's own CPU time over the frame; acquire_ms: the wait for the window's
    // surface texture; wait_ms: the rest of the frame, which the thread spent blocked (on frames in
    // flight, the display, or the driver inside the GPU library), so that the three add up to the
    // frame's time.
    void record_frame(Clock::time_point now, double cpu_ms, double acquire_ms, double wait_ms = 0.0);
    void record_gpu(const GpuFrame& frame);
    // After every frame: once a second, the "[stats]" line (with its newline) and the series are cleared.
    std::optional<std::string> report_if_due(Clock::time_point now);
    void clear();
    // GPU errors since the start (each distinct one is printed only once): the line carries the total.
    void set_gpu_errors(uint64_t total) { gpu_errors_ = total; }

    std::string stats_line();
    std::string bench_text(uint32_t frames, uint32_t warmup, double measured_ms);
    std::string bench_json(uint32_t frames, uint32_t width, uint32_t height, float scale, double measured_ms);

private:
    std::vector<double> cpu_;
    std::vector<double> acquire_;
    std::vector<double> present_;
    std::vector<double> wait_;
    std::vector<double> gpu_busy_;
    std::vector<double> gpu_span_;
    std::map<std::string, std::vector<double>, std::less<>> passes_;
    std::optional<Clock::time_point> previous_frame_;
    std::optional<Clock::time_point> last_report_;
    size_t frames_since_report_ = 0;
    uint64_t gpu_errors_ = 0;
    size_t reserve_;
};

// The instants a run passes on its way to the first frame: its start, the GPU device ready (with a
// window, the window open too), every pipeline made and drawn once (the overlay's, the presenter's and
// the piece's; absent when the piece does not say), the piece ready after its prewarm.
struct StartupMarks {
    Clock::time_point start{};
    Clock::time_point device{};
    std::optional<Clock::time_point> pipelines{};
    Clock::time_point prewarm{};
};

// The phases in milliseconds, each from the end of the one before; the first frame ends when the GPU
// has drawn it. Without a pipelines mark the whole of the piece's creation counts as pipelines.
struct StartupPhases {
    double device_ms = 0.0;
    double pipelines_ms = 0.0;
    double prewarm_ms = 0.0;
    double first_frame_ms = 0.0;
};
StartupPhases startup_phases(const StartupMarks& marks, Clock::time_point first_frame_drawn);

// "[stats] start-up: device 102 ms, pipelines 270 ms, prewarm 320 ms, first frame 95 ms (787 ms in
// all)", with its newline.
std::string startup_line(const StartupPhases& phases);


}  // namespace ostrel
