#include "report/stats.h"

#include <gtest/gtest.h>

#include <numeric>

#include "gpu/timer.h"

namespace ostrel {
namespace {

TEST(Stats, NearestRankSummaries) {
    std::vector<double> one{4.5};
    Summary s = summarize(one);
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(s.average, 4.5);
    EXPECT_EQ(s.maximum, 4.5);
    EXPECT_EQ(s.p50, 4.5);
    EXPECT_EQ(s.p95, 4.5);
    EXPECT_EQ(s.p99, 4.5);

    std::vector<double> hundred(100);
    std::iota(hundred.rbegin(), hundred.rend(), 1.0);  // 100 .. 1, unsorted on purpose
    s = summarize(hundred);
    EXPECT_EQ(s.p50, 50.0);
    EXPECT_EQ(s.p95, 95.0);
    EXPECT_EQ(s.p99, 99.0);
    EXPECT_EQ(s.maximum, 100.0);
    EXPECT_EQ(s.average, 50.5);

    std::vector<double> none;
    s = summarize(none);
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(s.average, 0.0);
    EXPECT_EQ(s.p99, 0.0);
}

GpuFrame collect(std::vector<uint64_t> stamps, std::vector<std::string_view> labels, double period = 1.0) {
    GpuFrame out;
    std::vector<std::pair<uint64_t, uint64_t>> scratch;
    collect_timestamps(stamps, labels, period, out, scratch);
    return out;
}

TEST(Timer, SameLabelTwiceSumsIntoOneEntry) {
    // Two "blur" passes of 1 ms and 2 ms around a 0.5 ms "scene" pass, back to back.
    GpuFrame f = collect({1'000'000, 2'000'000, 2'000'000, 2'500'000, 3'000'000, 5'000'000},
                         {"blur", "scene", "blur"});
    ASSERT_EQ(f.passes.size(), 2u);
    EXPECT_EQ(f.passes[0].first, "blur");
    EXPECT_DOUBLE_EQ(f.passes[0].second, 3.0);
    EXPECT_EQ(f.passes[1].first, "scene");
    EXPECT_DOUBLE_EQ(f.passes[1].second, 0.5);
    EXPECT_DOUBLE_EQ(f.busy_ms, 3.5);  // the gap from 2.5 to 3 ms is idle
    EXPECT_DOUBLE_EQ(f.span_ms, 4.0);
}

TEST(Timer, OverlappingPassesCountTheOverlapOnce) {
    // a: 0..4 ms; b: 2..6 ms overlaps a by 2 ms; c: 10..11 ms.
    GpuFrame f = collect({1, 4'000'001, 2'000'001, 6'000'001, 10'000'001, 11'000'001}, {"a", "b", "c"});
    ASSERT_EQ(f.passes.size(), 3u);
    EXPECT_DOUBLE_EQ(f.passes[0].second, 4.0);
    EXPECT_DOUBLE_EQ(f.passes[1].second, 2.0);  // only the part after a ended
    EXPECT_DOUBLE_EQ(f.passes[2].second, 1.0);
    EXPECT_DOUBLE_EQ(f.busy_ms, 7.0);
    EXPECT_DOUBLE_EQ(f.span_ms, 11.0);

    // A pass wholly inside an earlier one contributes nothing of its own.
    GpuFrame inner = collect({1, 10'000'001, 2'000'001, 3'000'001}, {"outer", "inner"});
    EXPECT_DOUBLE_EQ(inner.passes[1].second, 0.0);
    EXPECT_DOUBLE_EQ(inner.busy_ms, 10.0);
}

TEST(Timer, InvalidPairsAreSkipped) {
    // A zero begin and a begin after its end are ignored entirely; the period scales ticks.
    GpuFrame f = collect({0, 500, 900, 800, 1000, 1500}, {"unwritten", "backwards", "ok"}, 2.0);
    ASSERT_EQ(f.passes.size(), 1u);
    EXPECT_EQ(f.passes[0].first, "ok");
    EXPECT_DOUBLE_EQ(f.passes[0].second, 0.001);
    EXPECT_DOUBLE_EQ(f.busy_ms, 0.001);
    EXPECT_DOUBLE_EQ(f.span_ms, 0.001);

    GpuFrame empty = collect({0, 0}, {"nothing"});
    EXPECT_TRUE(empty.passes.empty());
    EXPECT_EQ(empty.busy_ms, 0.0);
    EXPECT_EQ(empty.span_ms, 0.0);
}

// GPU errors are printed once per distinct message; the once-a-second line keeps the running total.
TEST(Stats, LineCarriesTheGpuErrorCountWhenThereAreAny) {
    Stats stats;
    stats.record_frame(Clock::now(), 1.0, 0.0);
    EXPECT_EQ(stats.stats_line().find("gpu errors"), std::string::npos);
    stats.set_gpu_errors(7);
    const std::string line = stats.stats_line();
    EXPECT_EQ(line.size() - line.rfind(") | gpu errors 7\n"), std::string(") | gpu errors 7\n").size()) << line;
}

TEST(Stats, ReportsCarryTheirFigures) {
    Stats stats;
    auto t0 = Clock::now();
    stats.record_frame(t0, 2.0, 0.5, 10.0);
    stats.record_frame(t0 + std::chrono::milliseconds(16), 4.0, 1.5, 12.0);
    GpuFrame g;
    g.passes = {{"trace", 1.0}, {"bloom", 0.5}};
    g.busy_ms = 1.5;
    g.span_ms = 2.0;
    stats.record_gpu(g);
    EXPECT_EQ(stats.stats_line(),
              "[stats] 2 frames | cpu 3.00 ms (p95 4.00) | acquire 1.00 ms | gpu 1.50 ms (p95 1.50, span 2.00) | "
              "present 16.00 ms (p95 16.00) | wait 11.00 ms (p95 12.00)\n        passes: bloom 0.50 trace 1.00\n");
    EXPECT_FALSE(stats.report_if_due(t0));
    auto line = stats.report_if_due(t0 + std::chrono::milliseconds(1001));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("[stats] 2 frames", 0), 0u);
    EXPECT_EQ(stats.stats_line().rfind("[stats] 0 frames | cpu 0.00 ms (p95 0.00) | acquire 0.00 ms | present", 0), 0u);

    // The wait for frames in flight is its own figure, after every line and key that was there before,
    // and the cpu figure keeps only the CPU time.
    Stats bench;
    bench.record_frame(t0, 1.0, 0.0, 14.0);
    EXPECT_EQ(bench.bench_text(1, 0, 16.0),
              "[bench] 1 frames measured after 0 warm-up frames\n"
              "[bench] cpu (update + encode + submit): avg 1.000 ms, p50 1.000, p95 1.000, p99 1.000, max 1.000\n"
              "[bench] gpu: no timestamps (the adapter lacks TIMESTAMP_QUERY or no pass asked for one)\n"
              "[bench] throughput: 16.000 ms a frame (62.50 frames a second, 2 frames in flight)\n"
              "[bench] wait (frames in flight and the driver): avg 14.000 ms, p50 14.000, p95 14.000, p99 14.000, max 14.000\n");
    const std::string json = bench.bench_json(1, 32, 20, 1.0f, 16.0);
    const std::string one = "{\"average\": 1.0000, \"maximum\": 1.0000, \"p50\": 1.0000, \"p95\": 1.0000, \"p99\": 1.0000}";
    const std::string fourteen =
        "{\"average\": 14.0000, \"maximum\": 14.0000, \"p50\": 14.0000, \"p95\": 14.0000, \"p99\": 14.0000}";
    EXPECT_NE(json.find("  \"cpu\": " + one + ",\n"), std::string::npos) << json;
    EXPECT_NE(json.find("  \"passes\": {},\n  \"wait\": " + fourteen + "\n}\n"), std::string::npos) << json;
    EXPECT_LT(json.find("\"throughput\""), json.find("\"wait\""));

    // With pass times the passes object closes before the wait.
    GpuFrame pass;
    pass.passes = {{"scene", 3.0}};
    pass.busy_ms = pass.span_ms = 3.0;
    bench.record_gpu(pass);
    const std::string with_passes = bench.bench_json(1, 32, 20, 1.0f, 16.0);
    EXPECT_NE(with_passes.find("\"scene\": {\"average\": 3.0000"), std::string::npos) << with_passes;
    EXPECT_NE(with_passes.find("\n  },\n  \"wait\": " + fourteen + "\n}\n"), std::string::npos) << with_passes;
}

}  // namespace
}  // namespace ostrel
