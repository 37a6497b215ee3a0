// The frame driver as a headless mode of its own would use it: an offscreen target, frames stepped at
// simulated times of the caller's choosing and read back after each one.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "frame/frame_driver.h"
#include "runs/offscreen_run.h"
#include "tiny_run.h"

namespace ostrel {
namespace {

// Clears the frame to a red that encodes the time its update was given, and lets the test write
// requests during the update.
class TimeColourApp final : public App {
public:
    explicit TimeColourApp(std::function<void(FrameContext&)> on_update) : on_update_(std::move(on_update)) {}
    void resize(const GpuContext&, const SurfaceSize&) override {}
    void update(FrameContext& frame) override {
        red_ = frame.time / 4.0;
        on_update_(frame);
    }
    void render(RenderContext& frame) override {
        auto output = frame.output();
        if (!output) return;
        gpu::RenderPassEncoder pass = gpu::begin_color_pass(
            output->encoder, {.label = "test", .target = output->view, .clear = std::array<double, 4>{red_, 0, 0, 1}});
        wgpuRenderPassEncoderEnd(pass.get());
    }

private:
    std::function<void(FrameContext&)> on_update_;
    double red_ = 0.0;
};

// A tiny run whose piece clears the frame and calls `on_update` from its update.
std::unique_ptr<FrameDriver> time_colour_driver(testing::TinyRun& run, StatsUse stats,
                                                std::function<void(FrameContext&)> on_update) {
    return run.driver(stats, [on_update](const AppContext&) -> std::unique_ptr<App> {
        return std::make_unique<TimeColourApp>(on_update);
    });
}

TEST(FrameDriver, StepsAtTheGivenTimesAndHandsBackEachFramesRequestsOnce) {
    testing::TinyRun run;
    ASSERT_TRUE(run.offscreen) << run.offscreen.error();
    Offscreen& offscreen = *run.offscreen;

    struct Seen {
        double time;
        float dt;
        uint64_t frame_number;
        float render_scale;
    };
    std::vector<Seen> seen;
    size_t requests_at = 1;  // the frame whose update asks for full screen and a render scale
    auto owned = time_colour_driver(run, StatsUse::None, [&](FrameContext& f) {
        seen.push_back({f.time, f.dt, f.frame_number, f.render_scale});
        if (seen.size() - 1 == requests_at) {
            f.requests.fullscreen = true;
            f.requests.render_scale = 0.5f;
        }
    });
    FrameDriver& driver = *owned;

    // Uneven simulated steps, with a dt that is not their difference: the driver takes both as given.
    struct Frame {
        double time;
        float dt;
        int red;  // the time's red, as the 8-bit target stores it
    };
    const Frame frames[] = {{0.0, 0.0f, 0}, {1.0, 0.25f, 64}, {3.0, 0.5f, 191}, {3.5, 0.1f, 223}};
    Input input;
    for (size_t i = 0; i < std::size(frames); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const WindowRequests requests =
            driver.step(offscreen.gpu(), FrameFacts{.time = frames[i].time, .dt = frames[i].dt}, input);
        // A request comes back from the step it was made in, and from no later one.
        EXPECT_EQ(requests.fullscreen, i == requests_at ? std::optional<bool>(true) : std::nullopt);
        EXPECT_EQ(requests.render_scale, i == requests_at ? std::optional<float>(0.5f) : std::nullopt);

        const FramePresented presented = driver.present(offscreen.gpu(), offscreen.target(), FrameStart::now());
        EXPECT_TRUE(presented.acquired);
        EXPECT_TRUE(presented.shown);
        EXPECT_FALSE(presented.stats_line);  // no statistics asked for
        const Image picture = offscreen.read_back();
        ASSERT_EQ(picture.rgba.size(), 16u * 8u * 4u);
        const size_t last = picture.rgba.size() - 4;
        EXPECT_NEAR(picture.rgba[last], frames[i].red, 1);
        EXPECT_EQ(picture.rgba[last + 1], 0);
        EXPECT_EQ(picture.rgba[last + 3], 255);
    }
    ASSERT_EQ(seen.size(), std::size(frames));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].time, frames[i].time);
        EXPECT_EQ(seen[i].dt, frames[i].dt);
        EXPECT_EQ(seen[i].frame_number, i);
        EXPECT_EQ(seen[i].render_scale, 1.0f);  // nothing applies requests here
    }
}

TEST(FrameDriver, KeepsTwoFramesInFlightWaitingForTheFrameTwoBefore) {
    testing::TinyRun run;
    ASSERT_TRUE(run.offscreen) << run.offscreen.error();
    const GpuContext& gpu = run.offscreen->gpu();
    auto driver = time_colour_driver(run, StatsUse::None, [](FrameContext&) {});
    const FramesInFlight& frames = driver->frames_in_flight();
    constexpr uint64_t kFrames = 20;
    Input input;
    for (uint64_t n = 0; n < kFrames; ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        const FrameStart start = FrameStart::now();
        driver->step(gpu, FrameFacts{.time = static_cast<double>(n) / 60}, input);
        EXPECT_TRUE(driver->present(gpu, run.offscreen->target(), start).shown);
        // Frame n and the one before it are left to the GPU; from the third frame on, each frame
        // waited once, for the frame two before it (never for the GPU to go idle).
        EXPECT_EQ(frames.frames(), n + 1);
        EXPECT_EQ(frames.in_flight(), std::min<uint64_t>(n + 1, FramesInFlight::kFrames));
        ASSERT_EQ(frames.waits(), n < 2 ? 0 : n - 1);
        if (n >= 2) {
            const auto wait = frames.wait(n - 2);
            ASSERT_TRUE(wait);
            EXPECT_EQ(wait->newest, n);
            EXPECT_EQ(wait->waited_for, n - 2);
        }
    }
    // The end of a run waits for the last two, in order.
    driver->finish_frames(gpu);
    EXPECT_EQ(frames.in_flight(), 0u);
    ASSERT_EQ(frames.waits(), kFrames);
    for (uint64_t k : {kFrames - 2, kFrames - 1}) {
        const auto wait = frames.wait(k);
        ASSERT_TRUE(wait);
        EXPECT_EQ(wait->newest, kFrames - 1);
        EXPECT_EQ(wait->waited_for, k);
    }
    // The log keeps the latest waits only: its room is fixed, nothing grows with the frames.
    EXPECT_FALSE(frames.wait(kFrames - FramesInFlight::kLog - 1));
    EXPECT_TRUE(frames.wait(kFrames - FramesInFlight::kLog));
    EXPECT_FALSE(frames.wait(kFrames));
}

TEST(FrameDriver, TheCpuFigureLeavesOutTimeTheMainThreadSpentBlocked) {
    // The piece's update sleeps: the frame takes at least that long, but the main thread spends none
    // of it on the CPU, so it goes to the wait and not to the cpu figure.
    constexpr auto kBlocked = std::chrono::milliseconds(40);
    testing::TinyRun run;
    ASSERT_TRUE(run.offscreen) << run.offscreen.error();
    const GpuContext& gpu = run.offscreen->gpu();
    auto driver = time_colour_driver(run, StatsUse::Kept, [&](FrameContext&) { std::this_thread::sleep_for(kBlocked); });
    Input input;
    for (int n = 0; n < 4; ++n) {
        const FrameStart start = FrameStart::now();
        driver->step(gpu, FrameFacts{.time = n / 60.0}, input);
        driver->present(gpu, run.offscreen->target(), start);
    }
    driver->finish_frames(gpu);
    const std::string report = driver->stats()->bench_text(4, 0, 1.0);
    std::smatch cpu, wait;
    ASSERT_TRUE(std::regex_search(report, cpu, std::regex(R"(\] cpu \(update \+ encode \+ submit\): avg [0-9.]+ ms, p50 [0-9.]+, p95 [0-9.]+, p99 [0-9.]+, max ([0-9.]+))")))
        << report;
    ASSERT_TRUE(std::regex_search(report, wait, std::regex(R"(\] wait \(frames in flight and the driver\): avg [0-9.]+ ms, p50 ([0-9.]+))")))
        << report;
    const double blocked_ms = std::chrono::duration<double, std::milli>(kBlocked).count();
    EXPECT_LT(std::stod(cpu[1]), blocked_ms) << report;   // the longest frame's CPU time
    EXPECT_GE(std::stod(wait[1]), blocked_ms - 0.5) << report;  // the median frame's wait
}

}  // namespace
}  // namespace ostrel
