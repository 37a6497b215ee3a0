/*
 * Collects the timings of frames and turns them into a live line or a benchmark report. Each frame
 * adds one sample to several series, GPU results add theirs separately, and a report runs each
 * series through summarize, which sorts it where it lies. That is why the reporting methods are
 * not const and why a series no longer tells the order of its frames once reported. The live line
 * empties the series after printing; the benchmark reports leave them filled, so the caller clears
 * after the warm-up.
 */
#include "report/stats.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "log.h"
#include "number_text.h"

namespace ostrel {

namespace {

std::string summary_text(Summary s) {
    return "avg " + fixed(s.average, 3) + " ms, p50 " + fixed(s.p50, 3) + ", p95 " + fixed(s.p95, 3) + ", p99 " +
           fixed(s.p99, 3) + ", max " + fixed(s.maximum, 3);
}

std::string summary_json(Summary s) {
    return "{\"average\": " + fixed(s.average, 4) + ", \"maximum\": " + fixed(s.maximum, 4) + ", \"p50\": " +
           fixed(s.p50, 4) + ", \"p95\": " + fixed(s.p95, 4) + ", \"p99\": " + fixed(s.p99, 4) + "}";
}

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

// An empty series gives all zeros, so callers need no test of their own. NaN samples sort to the
// end, where they become the maximum and make the average NaN too.
Summary summarize(std::span<double> samples) {
    Summary s;
    s.count = samples.size();
    if (samples.empty()) return s;
    std::sort(samples.begin(), samples.end(), [](double a, double b) {
        // A total order, so a stray NaN cannot break the sort.
        if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
        return a < b;
    });
    double sum = 0.0;
    for (double v : samples) sum += v;
    const size_t n = samples.size();
    s.average = sum / static_cast<double>(n);
    s.maximum = samples.back();
    // Nearest rank: the share times the count, rounded up, is a position counted from 1. With 10
    // samples p50 is the 5th, while p95 (9.5) and p99 (9.9) are both the 10th, the maximum. The
    // clamp keeps the index within the series whatever the rounding does.
    auto rank = [&](double p) {
        auto k = static_cast<size_t>(std::ceil(p * static_cast<double>(n)));
        return samples[k == 0 ? 0 : std::min(k, n) - 1];
    };
    s.p50 = rank(0.5);
    s.p95 = rank(0.95);
    s.p99 = rank(0.99);
    return s;
}

StartupPhases startup_phases(const StartupMarks& marks, Clock::time_point first_frame_drawn) {
    // Without the mark the pipelines phase runs up to the prewarm mark, and the prewarm phase
    // comes out as 0.
    const Clock::time_point pipelines = marks.pipelines.value_or(marks.prewarm);
    return {.device_ms = ms_between(marks.start, marks.device),
            .pipelines_ms = ms_between(marks.device, pipelines),
            .prewarm_ms = ms_between(pipelines, marks.prewarm),
            .first_frame_ms = ms_between(marks.prewarm, first_frame_drawn)};
}

std::string startup_line(const StartupPhases& p) {
    const double all = p.device_ms + p.pipelines_ms + p.prewarm_ms + p.first_frame_ms;
    return "[stats] start-up: device " + fixed(p.device_ms, 0) + " ms, pipelines " + fixed(p.pipelines_ms, 0) +
           " ms, prewarm " + fixed(p.prewarm_ms, 0) + " ms, first frame " + fixed(p.first_frame_ms, 0) + " ms (" +
           fixed(all, 0) + " ms in all)\n";
}

Stats::Stats(size_t expected_frames) : reserve_(std::max<size_t>(expected_frames, 16)) {
    for (auto* v : {&cpu_, &acquire_, &present_, &wait_, &gpu_busy_, &gpu_span_}) v->reserve(reserve_);
}

// The interval needs an earlier frame, so the very first call adds none and the present series
// starts one sample behind the others.
void Stats::record_frame(Clock::time_point now, double cpu_ms, double acquire_ms, double wait_ms) {
    cpu_.push_back(cpu_ms);
    acquire_.push_back(acquire_ms);
    wait_.push_back(wait_ms);
    if (previous_frame_) present_.push_back(ms_between(*previous_frame_, now));
    previous_frame_ = now;
    ++frames_since_report_;
}

void Stats::record_gpu(const GpuFrame& frame) {
    gpu_busy_.push_back(frame.busy_ms);
    gpu_span_.push_back(frame.span_ms);
    for (const auto& [label, ms] : frame.passes) {
        // The map's transparent comparison looks the label up without building a string. Only a
        // label not seen before is copied, and its series gets its full reserve then, so later
        // frames seldom allocate.
        auto it = passes_.find(label);
        if (it == passes_.end()) {
            it = passes_.emplace(std::string(label), std::vector<double>{}).first;
            it->second.reserve(reserve_);
        }
        it->second.push_back(ms);
    }
}

// Keeps the capacity and the pass labels, so recording goes on without new allocations; the
// reports skip a pass whose series is empty. The previous frame's time stays as well, so the
// interval that spans a clear is still counted, and so do the report clock and the error total.
void Stats::clear() {
    for (auto* v : {&cpu_, &acquire_, &present_, &wait_, &gpu_busy_, &gpu_span_}) v->clear();
    for (auto& [label, series] : passes_) series.clear();
    frames_since_report_ = 0;
}

// The first call only starts the clock. Later the second is counted from the actual report, not
// from when it was due: a report at 1.3 s puts the next at 2.3 s or after.
std::optional<std::string> Stats::report_if_due(Clock::time_point now) {
    if (!last_report_) last_report_ = now;
    if (now - *last_report_ < std::chrono::seconds(1)) return std::nullopt;
    last_report_ = now;
    std::string line = stats_line();
    clear();
    return line;
}

std::string Stats::stats_line() {
    Summary cpu = summarize(cpu_);
    Summary acquire = summarize(acquire_);
    Summary present = summarize(present_);
    std::string line = "[stats] " + std::to_string(frames_since_report_) + " frames | cpu " + fixed(cpu.average, 2) +
                       " ms (p95 " + fixed(cpu.p95, 2) + ") | acquire " + fixed(acquire.average, 2) + " ms";
    // GPU samples may be absent, and then the part is left out rather than shown as zeros.
    if (!gpu_busy_.empty()) {
        Summary busy = summarize(gpu_busy_);
        Summary span = summarize(gpu_span_);
        line += " | gpu " + fixed(busy.average, 2) + " ms (p95 " + fixed(busy.p95, 2) + ", span " +
                fixed(span.average, 2) + ")";
    }
    line += " | present " + fixed(present.average, 2) + " ms (p95 " + fixed(present.p95, 2) + ")";
    Summary wait = summarize(wait_);
    line += " | wait " + fixed(wait.average, 2) + " ms (p95 " + fixed(wait.p95, 2) + ")";
    if (gpu_errors_ > 0) line += " | gpu errors " + std::to_string(gpu_errors_);
    bool any_pass = false;
    // Passes come in the map's order, sorted by label, not in the order they ran.
    for (auto& [label, series] : passes_) {
        if (series.empty()) continue;
        if (!any_pass) line += "\n        passes:";
        any_pass = true;
        line += " " + label + " " + fixed(summarize(series).average, 2);
    }
    return line + "\n";
}

std::string Stats::bench_text(uint32_t frames, uint32_t warmup, double measured_ms) {
    std::string out = "[bench] " + std::to_string(frames) + " frames measured after " + std::to_string(warmup) +
                      " warm-up frames\n";
    out += "[bench] cpu (update + encode + submit): " + summary_text(summarize(cpu_)) + "\n";
    if (!gpu_busy_.empty()) {
        out += "[bench] gpu busy (union of timed passes): " + summary_text(summarize(gpu_busy_)) + "\n";
        out += "[bench] gpu span (first pass start to last pass end): " + summary_text(summarize(gpu_span_)) + "\n";
        for (auto& [label, series] : passes_) {
            if (!series.empty()) out += "[bench]   " + label + ": " + summary_text(summarize(series)) + "\n";
        }
    } else {
        out += "[bench] gpu: no timestamps (the adapter lacks TIMESTAMP_QUERY or no pass asked for one)\n";
    }
    // No measured frame, no throughput: zero rather than a rate made up from an empty interval.
    const double per_frame = frames > 0 ? measured_ms / frames : 0.0;
    out += "[bench] throughput: " + fixed(per_frame, 3) + " ms a frame (" +
           // Two decimals, as the other rates print: a rate of 17 digits says nothing more.
           (per_frame > 0.0 ? fixed(1000.0 / per_frame, 2) : std::string("0")) +
           " frames a second, 2 frames in flight)\n";
    out += "[bench] wait (frames in flight and the driver): " + summary_text(summarize(wait_)) + "\n";
    return out;
}

// Unlike the text report, this writes the GPU keys even without samples, as summaries of zeros, so
// a reader finds the same top-level keys in each report.
std::string Stats::bench_json(uint32_t frames, uint32_t width, uint32_t height, float scale, double measured_ms) {
    const std::string zeros = summary_json(Summary{});
    const double per_frame = frames > 0 ? measured_ms / frames : 0.0;
    std::string out = "{\n";
    out += "  \"frames\": " + std::to_string(frames) + ",\n";
    out += "  \"width\": " + std::to_string(width) + ",\n";
    out += "  \"height\": " + std::to_string(height) + ",\n";
    out += "  \"scale\": " + shortest(scale) + ",\n";
    out += "  \"cpu\": " + summary_json(summarize(cpu_)) + ",\n";
    out += "  \"gpu\": " + summary_json(summarize(gpu_busy_)) + ",\n";
    out += "  \"span\": " + summary_json(summarize(gpu_span_)) + ",\n";
    out += "  \"allocations\": " + zeros + ",\n";
    out += "  \"update_allocations\": " + zeros + ",\n";
    out += "  \"render_allocations\": " + zeros + ",\n";
    // Milliseconds per frame, not frames per second: a lower value is faster.
    out += "  \"throughput\": " + fixed(per_frame, 4) + ",\n";
    out += "  \"passes\": {";
    bool first = true;
    for (auto& [label, series] : passes_) {
        if (series.empty()) continue;
        out += first ? "\n" : ",\n";
        first = false;
        out += "    " + json_string(label) + ": " + summary_json(summarize(series));
    }
    // If no pass was written the object closes on the same line as {}, otherwise on a line of its
    // own.
    out += first ? "}" : "\n  }";
    out += ",\n  \"wait\": " + summary_json(summarize(wait_)) + "\n";
    out += "}\n";
    return out;
}

}  // namespace ostrel
