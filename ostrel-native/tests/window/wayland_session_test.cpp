// A Wayland desktop: a private weston (nested in the test's own X server, which gives it the seat that
// SDL's Wayland driver needs) with SDL told to use Wayland. The prebuilt GPU library has no Wayland
// surfaces, so the window must come up on X11 instead and show the picture; without an X server the
// program must say why it stops.
#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "child_process.h"
#include "frame.h"
#include "runner.h"
#include "window/window.h"
#include "window_test_util.h"
#include "xvfb.h"
#include "gpu/gpu_setup.h"

namespace ostrel {
namespace {

using testing::ClearApp;
using testing::push_quit;
using testing::the_window;

namespace fs = std::filesystem;

class WaylandSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.running()) << "Xvfb did not start";
        dir_ = fs::temp_directory_path() / ("virels-wayland-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        fs::permissions(dir_, fs::perms::owner_all);
        env_.set("XDG_RUNTIME_DIR", dir_.string());
        weston_ = testing::spawn_quiet({"weston", "--backend=x11-backend.so", "--use-pixman", "--socket=wayland-test",
                                        "--width=640", "--height=400", "--idle-time=0", "--no-config"});
        ASSERT_GT(weston_, 0) << "weston did not start";
        ASSERT_TRUE(testing::wait_for_path(dir_ / "wayland-test")) << "weston opened no socket";
        env_.set("WAYLAND_DISPLAY", "wayland-test");
        env_.set("SDL_VIDEODRIVER", "wayland");
    }
    void TearDown() override {
        testing::stop_child(weston_);
        fs::remove_all(dir_);
    }

    int run_clear_app(std::function<void()> on_update) {
        PieceDescription d;
        d.title = "wayland test";
        d.window_size[0] = 320;
        d.window_size[1] = 200;
        std::vector<std::string> args{"wayland-test", "--reduced-motion"};
        return run(d, args, [&](const AppContext&) -> std::unique_ptr<App> {
            return std::make_unique<ClearApp>(std::array<double, 4>{1.0, 0.4, 0.2, 1.0},
                                              [on_update](FrameContext&) { on_update(); });
        });
    }

    testing::Xvfb xvfb_;
    testing::EnvironmentGuard env_;
    fs::path dir_;
    pid_t weston_ = -1;
};

TEST_F(WaylandSession, TheWindowFallsBackToX11AndShowsThePicture) {
    int frames = 0;
    std::string driver;
    unsigned long drawn = ~0ul;
    ::testing::internal::CaptureStderr();
    const int status = run_clear_app([&] {
        if (++frames == 5) {
            driver = SDL_GetCurrentVideoDriver();
            if (auto native = native_window(the_window()); native && native->kind == NativeWindow::Kind::Xlib) {
                drawn = testing::window_pixel(native->display, native->xlib_window, 160, 100);
            }
            push_quit();
        }
    });
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(driver, "x11");
    EXPECT_NE(log.find("[ostrel-native] no GPU surface for a Wayland window ("), std::string::npos) << log;
    EXPECT_NE(log.find("): trying X11\n"), std::string::npos) << log;
    // The surface format is not sRGB-tagged, so the window holds the clear values times 255.
    EXPECT_NEAR(static_cast<double>((drawn >> 16) & 0xFF), 255, 1);
    EXPECT_NEAR(static_cast<double>((drawn >> 8) & 0xFF), 102, 1);
    EXPECT_NEAR(static_cast<double>(drawn & 0xFF), 51, 1);
}

TEST_F(WaylandSession, WithoutAnXServerTheProgramSaysWhyItStops) {
    env_.unset("DISPLAY");
    int frames = 0;
    ::testing::internal::CaptureStderr();
    const int status = run_clear_app([&] { ++frames; });
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(frames, 0);
    EXPECT_NE(log.find("[ostrel-native] this needs a GPU with WebGPU support: "), std::string::npos) << log;
}

}  // namespace
}  // namespace ostrel
