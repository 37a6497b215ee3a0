// The chrome in a real window on a private X server, driven by real X input events (XTest through
// xdotool): the hand cursor over a link, a click on the logo and Tab then Enter on the contact link
// reaching the desktop's link opener (a stand-in on PATH), the focus ring and the finished fade-in.
#include <SDL.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "assets.h"
#include "frame.h"
#include "gpu.h"
#include "overlay/overlay.h"
#include "runner.h"
#include "window.h"
#include "window_test_util.h"
#include "xvfb.h"
#include "wait.h"

extern char** environ;

namespace ostrel {
namespace {

using testing::ClearApp;
using testing::pixel_at;
using testing::push_quit;
using testing::run_program;
using testing::the_window;

namespace fs = std::filesystem;

// xdotool on the test's X server, with window-relative pointer positions.
int xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return run_program(std::move(args));
}

std::string window_id() {
    auto native = native_window(the_window());
    return native ? std::to_string(native->xlib_window) : "0";
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ChromeWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.running()) << "Xvfb did not start";
        dir_ = fs::temp_directory_path() / ("virels-chrome-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The desktop's link opener, replaced by one that writes down what it was given.
        const fs::path opener = dir_ / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir_ / "opened").string() << "'\n";
        fs::permissions(opener, fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "";
        setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        fs::remove_all(dir_);
    }

    int run_with(std::function<void(FrameContext&)>& on_update, int* creates = nullptr,
                 const GpuContext** gpu = nullptr) {
        PieceDescription d;
        d.title = "chrome test";
        d.window_size[0] = 320;
        d.window_size[1] = 200;
        Chrome c = testing::test_chrome();
        c.reduced_motion_fade_duration = 0.2f;
        d.chrome = c;
        const std::vector<std::string> args{"chrome-test", "--reduced-motion"};
        return run(d, args,
                   [&](const AppContext& context) -> std::unique_ptr<App> {
                       if (creates != nullptr) ++*creates;
                       if (gpu != nullptr) *gpu = &context.gpu;
                       // Only a clear: the overlay then draws in a pass of its own.
                       return std::make_unique<ClearApp>(std::array<double, 4>{0.0, 0.0, 0.0, 1.0}, on_update);
                   });
    }

    std::string opened() const { return slurp(dir_ / "opened"); }

    testing::Xvfb xvfb_;
    fs::path dir_;
    std::string old_path_;
};

TEST_F(ChromeWindow, PointerKeyboardAndLinksThroughTheXServer) {
    // A 320-pixel window uses the narrow layout: margin 16, the logo's box at (16, 16, 114 x 22), the
    // contact link at 13 pixels ending 16 pixels from the right edge.
    int frame = 0;
    std::string arrow, over_link, away;
    std::optional<Rect> link_region;
    float fade_before_reveal = -1.0f, fade_at_end = -1.0f;
    int ring_red = -1;  // summed over the pixels the ring's left side can cover
    double ring_share = 0.0;  // of a pixel's worth, that those pixels should show
    unsigned long inside_pixel = 0;
    int failures = 0;
    enum class Stage { Start, Hover, Away, Logo, Keys, Ring, Rebuilt, Done } stage = Stage::Start;
    int creates = 0;
    const GpuContext* gpu = nullptr;
    float fade_after_rebuild = -1.0f;
    int stage_frame = 0;
    double ring_time = 0.0;
    auto next = [&](Stage s) {
        stage = s;
        stage_frame = frame;
    };
    std::function<void(FrameContext&)> on_update = [&](FrameContext& f) {
        ++frame;
        if (frame == 1) fade_before_reveal = f.overlay->chrome_fade(f.time);
        for (const Region& r : f.overlay->interaction().last_regions()) {
            if (r.id >= 0x80000000u && r.x > 160) link_region = Rect{r.x, r.y, r.width, r.height};
        }
        const int waited = frame - stage_frame;
        switch (stage) {
            case Stage::Start:
                if (frame == 3) {
                    SDL_SetWindowInputFocus(the_window());
                    failures += xdotool({"mousemove", "--window", window_id(), "160", "150"}) != 0;
                }
                if (frame == 8 && link_region) {
                    arrow = testing::current_cursor();
                    const int x = static_cast<int>(link_region->x + link_region->width / 2);
                    const int y = static_cast<int>(link_region->y + link_region->height / 2);
                    failures += xdotool({"mousemove", "--window", window_id(), std::to_string(x), std::to_string(y)}) != 0;
                    next(Stage::Hover);
                }
                break;
            case Stage::Hover:
                if (waited == 5) {
                    over_link = testing::current_cursor();
                    failures += xdotool({"mousemove", "--window", window_id(), "160", "150"}) != 0;
                    next(Stage::Away);
                }
                break;
            case Stage::Away:
                if (waited == 5) {
                    away = testing::current_cursor();
                    failures += xdotool({"mousemove", "--window", window_id(), "40", "27", "click", "1"}) != 0;
                    next(Stage::Logo);
                }
                break;
            case Stage::Logo:
                if (opened().find("https://example.org/") != std::string::npos) {
                    // Off the logo, so that only the keyboard acts next.
                    failures += xdotool({"mousemove", "--window", window_id(), "160", "150", "key", "--delay", "40",
                                         "Tab", "Tab", "Return"}) != 0;
                    next(Stage::Keys);
                }
                break;
            case Stage::Keys:
                if (opened().find("mailto:") != std::string::npos) {
                    ring_time = f.time;
                    next(Stage::Ring);
                }
                break;
            case Stage::Ring:
                // The reduced-motion fade (0.8 s delay, 0.2 s) has run its course a second later.
                if (f.time > ring_time + 1.2 && link_region) {
                    fade_at_end = f.overlay->chrome_fade(f.time);
                    // The ring's left side is one pixel wide from x - 7 (offset 6, plus its own pixel). The
                    // region's x is fractional, so the side falls across two pixels; the quad is not grown,
                    // so only pixels whose centres it covers are drawn, each with its share.
                    const double edge = link_region->x - 7.0;
                    const int left = static_cast<int>(std::floor(edge));
                    const int y = static_cast<int>(link_region->y + link_region->height / 2);
                    ring_red = 0;
                    ring_share = 0.0;
                    for (int x = left; x <= left + 1; ++x) {
                        ring_red += static_cast<int>((pixel_at(x, y) >> 16) & 0xFF);
                        if (x + 0.5 >= edge) ring_share += std::clamp(std::min(x + 1.0, edge + 1.0) - std::max(double(x), edge), 0.0, 1.0);
                    }
                    inside_pixel = pixel_at(left + 3, y);
                    // The device goes; the runner builds a new overlay, whose chrome is already faded in.
                    wgpuDeviceForceLoss(gpu->device.get(), WGPUDeviceLostReason_Unknown, gpu::text("pulled out"));
                    next(Stage::Rebuilt);
                }
                break;
            case Stage::Rebuilt:
                if (creates == 2) {
                    fade_after_rebuild = f.overlay->chrome_fade(f.time);
                    next(Stage::Done);
                    push_quit();
                }
                break;
            case Stage::Done: break;
        }
        // A safety net, should the events never arrive; generous, since a busy machine may take seconds a frame.
        if (f.time > testing::kEventBound.count() / 1000.0 * 4) push_quit();
    };
    ::testing::internal::CaptureStderr();
    const int status = run_with(on_update, &creates, &gpu);
    ::testing::internal::GetCapturedStderr();  // the device-loss lines
    ASSERT_EQ(status, 0);
    EXPECT_EQ(failures, 0) << "xdotool did not run";
    ASSERT_EQ(stage, Stage::Done) << "stopped at stage " << static_cast<int>(stage) << "; opened: " << opened();

    EXPECT_NE(over_link, arrow) << "the cursor over the link is the arrow";
    EXPECT_EQ(away, arrow) << "the arrow did not come back";
    EXPECT_EQ(opened(), "https://example.org/\nmailto:hello@example.org\n");

    EXPECT_NEAR(fade_before_reveal, 0.01f, 1e-6);
    EXPECT_EQ(fade_at_end, 1.0f);
    EXPECT_EQ(fade_after_rebuild, 1.0f);  // from the rebuilt overlay's first frame
    // The ring is drawn in the ink colour (alpha 0.86 over black); inside it, black.
    EXPECT_GT(ring_share, 0.4);
    EXPECT_NEAR(ring_red, 0.914 * 0.86 * 255 * ring_share, 8);
    EXPECT_EQ(inside_pixel & 0xFFFFFF, 0u) << std::hex << inside_pixel;
}

}  // namespace
}  // namespace ostrel
