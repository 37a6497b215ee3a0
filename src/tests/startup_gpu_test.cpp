// The whole piece, with the runtime's overlay, made as a headless run makes it: every pipeline exists
// before the first frame, and the frames that follow (a page change, a new render size, the chrome
// fading in) make none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entry.h"
#include "frame/frame_driver.h"
#include "runs/offscreen_run.h"
#include "piece.h"
#include "gpu/gpu_setup.h"

namespace virels {
namespace {

TEST(Startup, NoPipelineIsMadeOnceFramesAreDrawn) {
    const std::vector<std::string> args{"virels", "--virels", "256"};
    const ostrel::PieceDescription description = describe_piece(args);
    ostrel::Options options = ostrel::parse_options(args, std::nullopt);
    options.mode = ostrel::Capture{};
    options.width = 160;
    options.height = 100;
    options.scale = 1;
    options.reduced_motion = true;  // no watcher thread
    auto opened = ostrel::Offscreen::open(description, options);
    ASSERT_TRUE(opened) << opened.error();
    ostrel::Offscreen& offscreen = *opened;
    const ostrel::GpuContext& gpu = offscreen.gpu();
    const auto made = [&] { return gpu.events->pipelines.load(); };

    bool told = false;
    ostrel::FrameDriver driver(
        ostrel::DriverConfig{.description = description, .options = options, .args = args, .headless = true}, gpu,
        [&](const ostrel::AppContext& context) {
            ostrel::AppContext marked = context;
            const auto inner = context.pipelines_ready;
            marked.pipelines_ready = [&, inner] {
                told = true;
                if (inner) inner();
            };
            return create_piece(marked);
        },
        offscreen.size());
    // The piece says when its pipelines are done, and by then they all exist: the canvas's nine, the
    // post chain's four, the overlay's three.
    EXPECT_TRUE(told);
    const uint32_t before = made();
    EXPECT_GE(before, 16u);

    ostrel::Input input;
    ostrel::SurfaceSize size = offscreen.size();
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        if (i == 5) input.key(ostrel::Key::named("ArrowRight"), true, false);  // a page change
        if (i == 6) input.key(ostrel::Key::named("ArrowRight"), false, false);
        if (i == 10) {
            size.width = 120;
            size.height = 80;
            driver.resize(gpu, size);
        }
        offscreen.render(driver, input, i / 60.0, i == 0 ? 0.0f : 1.0f / 60, ostrel::FrameStart::now());
        EXPECT_EQ(made(), before);
    }
    ostrel::wait_idle(gpu);
    EXPECT_EQ(gpu.events->errors.count(), 0u);
}

}  // namespace
}  // namespace virels
