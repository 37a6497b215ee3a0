// The frame driver as a headless mode of its own would use it: an offscreen target, frames stepped at
// simulated times of the caller's choosing and read back after each one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "frame_driver.h"
#include "headless.h"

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

TEST(FrameDriver, StepsAtTheGivenTimesAndHandsBackEachFramesRequestsOnce) {
    PieceDescription description;
    Options options;
    options.mode = Capture{};
    options.width = 16;
    options.height = 8;
    options.scale = 1;
    options.reduced_motion = true;  // no watcher thread
    Result<Offscreen> opened = Offscreen::open(description, options);
    ASSERT_TRUE(opened) << opened.error();
    Offscreen& offscreen = *opened;

    struct Seen {
        double time;
        float dt;
        uint64_t frame_number;
        float render_scale;
    };
    std::vector<Seen> seen;
    size_t requests_at = 1;  // the frame whose update asks for full screen and a render scale
    const std::vector<std::string> args{"driver-test"};
    FrameDriver driver(DriverConfig{.description = description, .options = options, .args = args, .headless = true},
                       offscreen.gpu(),
                       [&](const AppContext&) -> std::unique_ptr<App> {
                           return std::make_unique<TimeColourApp>([&](FrameContext& f) {
                               seen.push_back({f.time, f.dt, f.frame_number, f.render_scale});
                               if (seen.size() - 1 == requests_at) {
                                   f.requests.fullscreen = true;
                                   f.requests.render_scale = 0.5f;
                               }
                           });
                       },
                       offscreen.size());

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
        const StepRequests requests =
            driver.step(offscreen.gpu(), FrameFacts{.time = frames[i].time, .dt = frames[i].dt}, input);
        // A request comes back from the step it was made in, and from no later one.
        EXPECT_EQ(requests.piece.fullscreen, i == requests_at ? std::optional<bool>(true) : std::nullopt);
        EXPECT_EQ(requests.piece.render_scale, i == requests_at ? std::optional<float>(0.5f) : std::nullopt);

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

}  // namespace
}  // namespace ostrel
