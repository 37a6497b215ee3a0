// The adaptive density controller on synthetic frame times: a simulated GPU whose frame time depends
// on the count, frames paced by a display, GPU times that come back three frames late.
#include "density.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <vector>

namespace virels {
namespace {

constexpr double kDisplay = 1000.0 / 60;

struct Simulation {
    // GPU milliseconds of a frame drawn with a count, at a simulated time in seconds.
    std::function<double(uint32_t count, double seconds)> gpu;
    // GPU milliseconds that scale with the pixels drawn, at the full render scale.
    std::function<double(double seconds)> pixels = [](double) { return 0.0; };
    Density density{24576, 256};
    double seconds = 0.0;
    std::deque<std::pair<uint32_t, double>> in_flight;  // count drawn, GPU ms, oldest first
    std::vector<std::pair<double, uint32_t>> changes;   // when, new count
    std::vector<float> change_scales;                    // the render scale after each change

    // One frame: the interval is the display period or the GPU time, whichever is longer (frames
    // wait for the display and for the GPU); the first frame has no interval.
    void frame(bool first = false) {
        const uint32_t count = density.count();
        const float scale = density.scale();
        const double ms = gpu(count, seconds) + pixels(seconds) * scale * scale;
        const double interval = std::max(kDisplay, ms);
        in_flight.emplace_back(count, ms);
        FrameTiming t;
        t.interval_ms = first ? 0.0 : interval;
        t.display_ms = kDisplay;
        if (in_flight.size() > 3) {
            t.gpu_ms = in_flight.front().second;
            in_flight.pop_front();
        }
        seconds += interval / 1000.0;
        const uint32_t next = density.update(t);
        if (next != count || density.scale() != scale) {
            changes.emplace_back(seconds, next);
            change_scales.push_back(density.scale());
        }
    }
    void run_for(double until) {
        if (seconds == 0.0) frame(true);
        while (seconds < until) frame();
    }
};

TEST(Density, AGpuThatKeepsUpReachesTheFullCountSoonAndStays) {
    Simulation s;
    s.gpu = [](uint32_t count, double) { return 2.0 + count * 0.0004; };  // 11.8 ms at the full count
    EXPECT_EQ(s.density.count(), 24576u / Density::kStartDivisor);
    s.run_for(10.0);
    EXPECT_EQ(s.density.count(), 24576u);
    for (size_t i = 1; i < s.changes.size(); ++i) EXPECT_GT(s.changes[i].second, s.changes[i - 1].second);
    const size_t changes = s.changes.size();
    s.run_for(120.0);
    EXPECT_EQ(s.changes.size(), changes);
    EXPECT_EQ(s.density.scale(), 1.0f);
}

TEST(Density, ASlowGpuSettlesUnderTheDisplayRateAndStays) {
    // 10 ms of fixed cost and 1 ms per 100 virels: 40.7 ms at the starting count, 16.7 ms at 667.
    Simulation s;
    s.gpu = [](uint32_t count, double) { return 10.0 + count * 0.01; };
    s.run_for(10.0);
    ASSERT_FALSE(s.changes.empty());
    EXPECT_LT(s.changes.front().first, 2.0) << "the first miss is acted on within a couple of seconds";
    const uint32_t settled = s.density.count();
    EXPECT_LE(10.0 + settled * 0.01, Density::kMiss * kDisplay) << "frames no longer miss the display";
    EXPECT_GT(settled, 1083u / 2) << "not lowered far below the need (1083 misses by just the threshold)";
    // Settled between the thresholds: no headroom to raise, no miss to lower.
    EXPECT_GT(10.0 + settled * 0.01, Density::kHeadroom * kDisplay);
    const size_t changes = s.changes.size();
    s.run_for(600.0);
    EXPECT_EQ(s.changes.size(), changes);
}

TEST(Density, AVerySlowGpuGoesDownFastAndStopsAtTheLeastCountAndScale) {
    // Seconds a frame at the full count, as on a software driver: every miss cuts the count by 8.
    Simulation s;
    s.gpu = [](uint32_t count, double) { return 40.0 + count * 0.1; };
    s.run_for(30.0);
    EXPECT_EQ(s.density.count(), 256u);
    EXPECT_EQ(s.density.scale(), 0.25f);
    ASSERT_GE(s.changes.size(), 2u);
    EXPECT_EQ(s.changes[0].second, 24576u / Density::kStartDivisor / 8);
    EXPECT_LT(s.changes.back().first, 20.0);
    const size_t changes = s.changes.size();
    s.run_for(300.0);
    EXPECT_EQ(s.changes.size(), changes) << "at the floor nothing more happens";
}

TEST(Density, TheRenderScaleGoesDownOnlyAtTheLeastCountAndComesBackFirst) {
    // 30 ms of pixel work at the full scale for the first 30 seconds, 6 ms afterwards.
    Simulation s;
    s.gpu = [](uint32_t count, double) { return 0.5 + count * 0.0002; };
    s.pixels = [](double t) { return t < 30.0 ? 30.0 : 6.0; };
    s.run_for(30.0);
    EXPECT_EQ(s.density.count(), 256u);
    EXPECT_EQ(s.density.scale(), 0.75f) << "17 ms at three quarters is within the band";
    ASSERT_GE(s.changes.size(), 2u);
    for (size_t i = 0; i < s.changes.size(); ++i) {
        const bool count_changed = s.changes[i].second != (i == 0 ? 24576u : s.changes[i - 1].second);
        if (count_changed) EXPECT_EQ(s.change_scales[i], 1.0f) << "the count changes at the full scale";
        if (s.change_scales[i] < 1.0f) EXPECT_EQ(s.changes[i].second, 256u) << "the scale goes down at the least count";
    }
    s.run_for(40.0);
    EXPECT_EQ(s.density.scale(), 1.0f) << "headroom brings the full picture back first";
    s.run_for(120.0);
    EXPECT_EQ(s.density.scale(), 1.0f);
    EXPECT_GT(s.density.count(), 8000u);
    EXPECT_LT(6.0 + 0.5 + s.density.count() * 0.0002, Density::kMiss * kDisplay);
}

// The steps under a half: taken one by one at the least count while frames still miss, left one by
// one (the larger first) when the GPU has headroom again; a software adapter starts at the least count
// at half the pixel ratio and moves from there by the same rules.
TEST(Density, TheLowerScaleStepsAreTakenAndLeftInTurn) {
    struct Case {
        const char* what;
        bool software;
        double pixels_ms;  // at the full scale, for the first 60 s (then 2 ms)
        float settled;     // the scale after 60 s
    };
    const Case cases[] = {
        {"pixels that fit at 0.35", false, 140.0, 0.35f},  // 35.6 ms at 0.5, 17.7 ms at 0.35: in the band
        {"pixels that need 0.25", false, 300.0, 0.25f},    // 36.8 ms at 0.35, 18.8 ms at 0.25
        {"a software adapter, pixels that fit at 0.35", true, 140.0, 0.35f},
        {"a software adapter whose pixels fit at 0.5", true, 60.0, 0.5f},  // 15 ms: in the band
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Simulation s{.density = Density(24576, 256, true, c.software)};
        s.gpu = [](uint32_t count, double) { return 0.5 + count * 0.0002; };
        s.pixels = [&](double t) { return t < 60.0 ? c.pixels_ms : 2.0; };
        if (c.software) {
            EXPECT_EQ(s.density.count(), 256u);
            EXPECT_EQ(s.density.scale(), 0.5f);
        }
        s.run_for(60.0);
        EXPECT_EQ(s.density.count(), 256u);
        EXPECT_EQ(s.density.scale(), c.settled);
        // One step at a time, down then up, and only at the least count.
        float previous = c.software ? 0.5f : 1.0f;
        for (size_t i = 0; i < s.changes.size(); ++i) {
            const float now = s.change_scales[i];
            if (now != previous) {
                const auto at = [](float scale) { return std::find(std::begin(Density::kScales), std::end(Density::kScales), scale); };
                EXPECT_EQ(std::abs(at(now) - at(previous)), 1) << previous << " to " << now;
                EXPECT_EQ(s.changes[i].second, 256u) << "the scale moves at the least count";
            }
            previous = now;
        }
        // A light load brings the full picture back before any count is raised.
        s.run_for(150.0);
        EXPECT_EQ(s.density.scale(), 1.0f);
        EXPECT_GT(s.density.count(), 8000u);
    }
}

TEST(Density, FramesInTheBandAndShortSpikesChangeNothing) {
    struct Case {
        const char* what;
        std::function<double(uint32_t, double)> gpu;
    };
    const Case cases[] = {
        {"a little over the display period (under the miss threshold)", [](uint32_t, double) { return 1.2 * kDisplay; }},
        {"between the headroom and the display period", [](uint32_t, double) { return 0.8 * kDisplay; }},
        {"one slow frame a second", [](uint32_t, double t) { return std::fmod(t, 1.0) < 0.02 ? 300.0 : 14.0; }},
        {"a burst of slow frames shorter than the sustain time",
         [](uint32_t, double t) { return std::fmod(t, 5.0) < 0.3 ? 60.0 : 14.0; }},
        {"two slow frames a second", [](uint32_t, double t) { return std::fmod(t, 1.0) < 0.3 ? 200.0 : 14.0; }},
    };
    for (const auto& c : cases) {
        Simulation s;
        s.gpu = c.gpu;
        s.run_for(60.0);
        EXPECT_TRUE(s.changes.empty()) << c.what << ": " << s.changes.size() << " changes";
    }
}

TEST(Density, HeadroomBringsTheCountBack) {
    // A heavy load for the first 20 seconds, then a light one.
    Simulation s;
    s.gpu = [](uint32_t count, double t) { return (t < 20.0 ? 30.0 : 1.0) + count * 0.0003; };
    s.run_for(20.0);
    EXPECT_EQ(s.density.count(), 256u);
    s.run_for(60.0);
    EXPECT_EQ(s.density.count(), 24576u);
    // Raises at most double the count, so the field grows back gradually.
    for (size_t i = 1; i < s.changes.size(); ++i) {
        if (s.changes[i].second > s.changes[i - 1].second) {
            EXPECT_LE(s.changes[i].second, s.changes[i - 1].second * 2);
        }
    }
}

TEST(Density, ACliffDoesNotMakeTheCountOscillate) {
    // Up to 8000 virels the GPU has plenty of headroom, above it frames take twice the display period.
    // Each raise past the cliff is taken back to the count before it, and the wait before the next
    // probe doubles up to the longest wait.
    Simulation s;
    s.gpu = [](uint32_t count, double) { return count <= 8000 ? 6.0 : 2.0 * kDisplay; };
    s.run_for(600.0);
    std::vector<double> probes;  // when each raise past the cliff was made
    for (size_t i = 1; i + 1 < s.changes.size(); ++i) {
        const uint32_t before = s.changes[i - 1].second;
        if (s.changes[i].second > before && s.changes[i].second > 8000) {
            probes.push_back(s.changes[i].first);
            EXPECT_EQ(s.changes[i + 1].second, before) << "taken back at " << s.changes[i + 1].first << " s";
            EXPECT_LT(s.changes[i + 1].first - s.changes[i].first, 1.5) << "a probe costs well under two seconds";
        }
    }
    ASSERT_GE(probes.size(), 4u);
    for (size_t i = 2; i < probes.size(); ++i) {
        const double gap = probes[i] - probes[i - 1];
        EXPECT_GE(gap, std::min(1.5 * (probes[i - 1] - probes[i - 2]), Density::kLongestRaiseWait)) << "probe " << i;
    }
    // Waits of 2, 4, ... 64 s: no more than one probe a minute once the longest wait is reached.
    EXPECT_LE(probes.size(), 6u + 600 / 64);
    EXPECT_EQ(s.density.raise_wait(), Density::kLongestRaiseWait);
    EXPECT_LE(s.density.count(), 8000u);
}

TEST(Density, NoGpuTimesMeansNoRaise) {
    // Without timestamps only the frame interval is known: the count starts full and can go down,
    // never up.
    Density d(8192, 256, false);
    const uint32_t start = d.count();
    EXPECT_EQ(start, 8192u);
    for (int i = 0; i < 40; ++i) d.update({i == 0 ? 0.0 : 100.0, std::nullopt, kDisplay});
    const uint32_t lowered = d.count();
    EXPECT_LT(lowered, start);
    for (int i = 0; i < 4000; ++i) d.update({kDisplay, std::nullopt, kDisplay});
    EXPECT_EQ(d.count(), lowered);
}

TEST(Density, ACpuBoundMissLeavesTheCountAlone) {
    // Frames miss the display, but the GPU takes a small part of each: fewer virels would not help.
    Density d(8192, 256);
    const uint32_t start = d.count();
    for (int i = 0; i < 400; ++i) d.update({i == 0 ? 0.0 : 50.0, 12.0, kDisplay});
    EXPECT_EQ(d.count(), start);
    // Nor does a stall of seconds while the GPU keeps up.
    d.update({3000.0, 12.0, kDisplay});
    d.update({kDisplay, 12.0, kDisplay});
    EXPECT_EQ(d.count(), start);
}

TEST(Density, OneFrameOfSecondsAtTheStartIsEnough) {
    // Before any GPU time has come back, a first frame that took seconds lowers the count at once.
    Density d(24576, 256);
    d.update({0.0, std::nullopt, kDisplay});
    EXPECT_EQ(d.update({4000.0, std::nullopt, kDisplay}), 24576u / Density::kStartDivisor / 8);
}

TEST(Density, ALoweringReportsTheGpuTimeItSaw) {
    // Before any GPU time has come back there is none to report.
    Density d(24576, 256);
    d.update({0.0, std::nullopt, kDisplay});
    d.update({4000.0, std::nullopt, kDisplay});
    EXPECT_FALSE(d.decided_gpu_ms());
    // Frames slow enough miss for long enough to lower the count again while the GPU times that come
    // back are still within the lag after the change: the figure is the latest of those, not zero.
    const uint32_t first = d.count();
    double latest = 0.0;
    for (int i = 0; i < 8 && d.count() == first; ++i) {
        latest = 280.0 + i;
        d.update({300.0, latest, kDisplay});
    }
    ASSERT_LT(d.count(), first);
    ASSERT_TRUE(d.decided_gpu_ms());
    EXPECT_EQ(*d.decided_gpu_ms(), latest);
}

}  // namespace
}  // namespace virels
