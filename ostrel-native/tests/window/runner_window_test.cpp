// The runner driving a small test piece in a real window, each test on its own X server.
#include <SDL.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "frame.h"
#include "runner.h"
#include "window/window.h"
#include "window_test_util.h"
#include "xvfb.h"
#include "wait.h"

extern char** environ;

namespace ostrel {
namespace {

using testing::pixel_at;
using testing::push_quit;
using testing::run_program;
using testing::the_window;

void push_window_event(Uint8 kind, int a = 0, int b = 0) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = SDL_GetWindowID(the_window());
    e.window.event = kind;
    e.window.data1 = a;
    e.window.data2 = b;
    SDL_PushEvent(&e);
}

// What the test piece saw, and what it does each frame.
struct Script {
    int creates = 0;
    bool hidden_at_create = false;
    std::vector<SurfaceSize> resizes;
    std::vector<float> dts;
    int frames_this_app = 0;
    const GpuContext* gpu = nullptr;
    WGPUColor colour{0.2, 0.6, 1.0, 1.0};
    std::function<void(FrameContext&, Script&)> on_update;
};

class TestApp final : public App {
public:
    explicit TestApp(Script& s) : s_(s) {}
    void resize(const GpuContext&, const SurfaceSize& size) override { s_.resizes.push_back(size); }
    void update(FrameContext& frame) override {
        s_.dts.push_back(frame.dt);
        s_.on_update(frame, s_);
        ++s_.frames_this_app;
    }
    void render(RenderContext& frame) override {
        auto output = frame.output();
        if (!output) return;
        const WGPUColor& c = s_.colour;
        auto writes = frame.timestamp_writes("test");
        gpu::RenderPassEncoder pass = gpu::begin_color_pass(
            output->encoder, {.label = "test",
                              .target = output->view,
                              .clear = std::array<double, 4>{c.r, c.g, c.b, c.a},
                              .timestamps = writes ? &*writes : nullptr});
        wgpuRenderPassEncoderEnd(pass.get());
    }

private:
    Script& s_;
};

class RunnerWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.running()) << "Xvfb did not start";
        setenv("SDL_VIDEODRIVER", "x11", 1);
    }

    int run_with(Script& script, std::vector<std::string> extra = {}, bool gpu_frame_times = false) {
        PieceDescription d;
        d.title = "runner test";
        d.gpu_frame_times = gpu_frame_times;
        d.window_size[0] = 320;
        d.window_size[1] = 200;
        std::vector<std::string> args{"runner-test", "--reduced-motion"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(d, args, [&](const AppContext& ctx) -> std::unique_ptr<App> {
            ++script.creates;
            script.frames_this_app = 0;
            script.gpu = &ctx.gpu;
            SDL_Window* w = the_window();
            script.hidden_at_create = w != nullptr && (SDL_GetWindowFlags(w) & SDL_WINDOW_HIDDEN) != 0;
            return std::make_unique<TestApp>(script);
        });
    }

    testing::Xvfb xvfb_;
};

TEST_F(RunnerWindow, DrawsResizesAndPausesWhileMinimised) {
    Script s;
    unsigned long drawn = 0;
    bool shown_at_first_frame = false;
    size_t resizes_before_same_size = 0;
    size_t resizes_after_same_size = 0;
    std::atomic<bool> restored{false};
    int frames_while_minimised = -1;
    float dt_after_restore = -1.0f;
    int minimised_at = -1;

    s.on_update = [&](FrameContext& f, Script& s) {
        const int n = s.frames_this_app;
        if (n == 0) shown_at_first_frame = (SDL_GetWindowFlags(the_window()) & SDL_WINDOW_SHOWN) != 0;
        if (n == 5) drawn = pixel_at(160, 100);
        if (n == 6) {
            resizes_before_same_size = s.resizes.size();
            push_window_event(SDL_WINDOWEVENT_SIZE_CHANGED, 320, 200);
        }
        if (n == 8) {
            resizes_after_same_size = s.resizes.size();
            SDL_SetWindowSize(the_window(), 240, 160);
        }
        if (n == 30) {
            minimised_at = n;
            push_window_event(SDL_WINDOWEVENT_MINIMIZED);
            SDL_AddTimer(
                300,
                [](Uint32, void* flag) -> Uint32 {
                    static_cast<std::atomic<bool>*>(flag)->store(true);
                    push_window_event(SDL_WINDOWEVENT_RESTORED);
                    return 0;
                },
                &restored);
        }
        if (minimised_at >= 0 && n == minimised_at + 1) {
            frames_while_minimised = restored.load() ? 0 : 1;
            dt_after_restore = f.dt;
        }
        if (minimised_at >= 0 && n == minimised_at + 4) push_quit();
        if (n > 400) push_quit();  // a safety net, should the window events never come
    };
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_TIMER), 0);
    EXPECT_EQ(run_with(s), 0);

    EXPECT_EQ(s.creates, 1);
    EXPECT_FALSE(s.hidden_at_create);  // shown while the piece is made
    EXPECT_TRUE(shown_at_first_frame);
    ASSERT_FALSE(s.dts.empty());
    EXPECT_EQ(s.dts.front(), 0.0f);
    EXPECT_NEAR(static_cast<double>((drawn >> 16) & 0xFF), 51, 1);
    EXPECT_NEAR(static_cast<double>((drawn >> 8) & 0xFF), 153, 1);
    EXPECT_NEAR(static_cast<double>(drawn & 0xFF), 255, 1);

    // Created with the window's size, then only real changes reach the piece.
    ASSERT_GE(s.resizes.size(), 2u);
    EXPECT_EQ(s.resizes[0].width, 320u);
    EXPECT_EQ(s.resizes[0].height, 200u);
    EXPECT_EQ(s.resizes[0].pixel_ratio, 1.0f);
    EXPECT_EQ(resizes_before_same_size, 1u);
    EXPECT_EQ(resizes_after_same_size, 1u);
    EXPECT_EQ(s.resizes.back().width, 240u);
    EXPECT_EQ(s.resizes.back().height, 160u);

    // No frame while minimised; the first one after it starts with dt 0.
    EXPECT_EQ(frames_while_minimised, 0);
    EXPECT_EQ(dt_after_restore, 0.0f);
    SDL_QuitSubSystem(SDL_INIT_TIMER);
}

// On a bare X server nobody acts on a window's request to go full screen: the window itself covers the
// screen (800 x 600 here), from the start with --fullscreen, leaves it with Escape back to where it was,
// and covers it again on the piece's request; the piece is told its size each time, never a size the
// window does not have.
TEST_F(RunnerWindow, FullscreenRequestsAndEscape) {
    Script s;
    auto geometry = [] {
        auto native = native_window(the_window());
        return native ? testing::window_geometry(native->display, native->xlib_window) : testing::WindowGeometry{};
    };
    bool fullscreen_at_start = false, after_escape = true, after_request = false;
    testing::WindowGeometry at_start, escaped, requested;
    int phase = 0;
    s.on_update = [&](FrameContext& f, Script&) {
        // Each state is waited for: the X server and then the piece see each change a little later.
        if (phase == 0 && f.fullscreen && f.size.logical_width == 800.0f) {
            fullscreen_at_start = f.fullscreen;
            at_start = geometry();
            SDL_Event e{};
            e.type = SDL_KEYDOWN;
            e.key.windowID = SDL_GetWindowID(the_window());
            e.key.state = SDL_PRESSED;
            e.key.keysym.sym = SDLK_ESCAPE;
            e.key.keysym.scancode = SDL_SCANCODE_ESCAPE;
            SDL_PushEvent(&e);
            phase = 1;
        } else if (phase == 1 && !f.fullscreen && f.size.logical_width == 320.0f) {
            after_escape = f.fullscreen;
            escaped = geometry();
            f.requests.fullscreen = true;
            phase = 2;
        } else if (phase == 2 && f.fullscreen && f.size.logical_width == 800.0f) {
            after_request = f.fullscreen;
            requested = geometry();
            push_quit();
        } else if (s.frames_this_app > 3000) {
            push_quit();  // bounded: the expectations below fail
        }
    };
    EXPECT_EQ(run_with(s, {"--fullscreen"}), 0);
    EXPECT_TRUE(fullscreen_at_start);
    EXPECT_EQ(at_start.width, 800);
    EXPECT_EQ(at_start.height, 600);
    EXPECT_FALSE(after_escape);
    EXPECT_EQ(escaped.width, 320);
    EXPECT_EQ(escaped.height, 200);
    EXPECT_TRUE(after_request);
    EXPECT_EQ(requested.x, 0);
    EXPECT_EQ(requested.y, 0);
    EXPECT_EQ(requested.width, 800);
    EXPECT_EQ(requested.height, 600);
}

TEST_F(RunnerWindow, RebuildsAfterADeviceLoss) {
    Script s;
    unsigned long after = 0;
    s.on_update = [&](FrameContext&, Script& s) {
        const int n = s.frames_this_app;
        if (s.creates == 1 && n == 3) {
            wgpuDeviceForceLoss(s.gpu->device.get(), WGPUDeviceLostReason_Unknown, gpu::text("pulled out"));
            s.colour = {1.0, 0.0, 0.0, 1.0};
        }
        if (s.creates == 2 && n == 5) after = pixel_at(10, 10);
        if (s.creates == 2 && n == 6) push_quit();
        if (n > 200) push_quit();
    };
    ::testing::internal::CaptureStderr();
    int status = run_with(s);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(s.creates, 2);
    EXPECT_NE(err.find("[ostrel-native] the GPU was lost: pulled out\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[ostrel-native] rebuilding the GPU device, the surface and the app\n"), std::string::npos)
        << err;
    // The new piece's frames reach the window.
    EXPECT_EQ(after, 0xFF0000ul);
    EXPECT_EQ(s.resizes.size(), 2u);
}

TEST_F(RunnerWindow, StatsLineAndCurtain) {
    Script s;
    double curtain_before = -1.0;
    double curtain_start = 0.0;
    double reveal_frame_time = -1.0;
    s.on_update = [&](FrameContext& f, Script& s) {
        const int n = s.frames_this_app;
        if (n == 0) curtain_before = f.curtain->value(f.time);
        if (n == 1) reveal_frame_time = f.time;  // the first frame after one reached the screen
        if (n == 3) {
            curtain_start = f.curtain->start;
            push_quit();
        }
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_with(s, {"--stats", "--present", "MAILBOX", "--latency", "0"}), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\[stats\] .+ \((Vulkan|Gl)\) \| Bgra8Unorm Mailbox latency 1 \| )"
                                                  R"(320x200 at 1x \| srgb-tagged false \| ([0-9]+\.[0-9] Hz|refresh rate unknown)\n)")))
        << err;
    // The start-up is told once, in the same words as a tool run's; a piece that does not say where its
    // pipelines end has no prewarm of its own.
    const std::regex startup(R"(\[stats\] start-up: device [0-9]+ ms, pipelines [0-9]+ ms, prewarm 0 ms, first frame [0-9]+ ms \([0-9]+ ms in all\)\n)");
    EXPECT_EQ(std::distance(std::sregex_iterator(err.begin(), err.end(), startup), std::sregex_iterator()), 1) << err;
    // The curtain waits for the first frame on screen, then starts once, from that moment.
    EXPECT_EQ(curtain_before, 0.0);
    EXPECT_EQ(curtain_start, reveal_frame_time);
}

// Start-up seen from outside, as another client of the display: the window of a 320 x 200 piece in
// the background colour (0.25, 0.5, 0.75) while the piece is still being made.
PieceDescription startup_description(const std::string& title) {
    PieceDescription d;
    d.title = title;
    d.window_size[0] = 320;
    d.window_size[1] = 200;
    d.background[0] = 0.25f;
    d.background[1] = 0.5f;
    d.background[2] = 0.75f;
    return d;
}

bool shows_background(const std::string& title, int x, int y) {
    const std::optional<unsigned long> p = testing::titled_window_pixel(title, x, y);
    if (!p) return false;
    auto near = [](unsigned long v, int want) { return std::abs(static_cast<int>(v & 0xFF) - want) <= 1; };
    return near(*p >> 16, 64) && near(*p >> 8, 128) && near(*p, 191);
}

// Making the piece takes seconds where shaders compile slowly (a software GPU, a loaded machine).
// Meanwhile the window is already shown in the background colour, and answers: resized from outside,
// it is drawn at its new size.
TEST_F(RunnerWindow, ShownAndServicedWhileThePieceIsMade) {
    const PieceDescription d = startup_description("start-up test");
    Script s;
    s.on_update = [](FrameContext&, Script&) { push_quit(); };
    bool shown = false, resized = false;
    const std::vector<std::string> args{"startup-test", "--reduced-motion"};
    EXPECT_EQ(run(d, args,
                  [&](const AppContext&) -> std::unique_ptr<App> {
                      shown = testing::wait_until([&] { return shows_background(d.title, 160, 100); },
                                                  std::chrono::seconds(120));
                      if (shown && testing::resize_titled_window(d.title, 400, 260)) {
                          resized = testing::wait_until([&] { return shows_background(d.title, 390, 250); },
                                                        std::chrono::seconds(120));
                      }
                      return std::make_unique<TestApp>(s);
                  }),
              0);
    EXPECT_TRUE(shown) << "the window was not shown in the background colour while the piece was made";
    EXPECT_TRUE(resized) << "the window was not drawn at its new size while the piece was made";
}

// Closed (here by SIGTERM, as Ctrl-C or the desktop's logout would) while the piece is still being
// made, the run ends at once: nobody waits seconds for a shader compiler. The piece here is never
// finished, so only ending without it passes.
TEST_F(RunnerWindow, EndsAtOnceWhenClosedWhileThePieceIsMade) {
    const PieceDescription d = startup_description("stuck start-up test");
    const pid_t child = fork();
    if (child == 0) {
        const std::vector<std::string> args{"stuck-startup-test", "--reduced-motion"};
        const int status = run(d, args, [](const AppContext&) -> std::unique_ptr<App> {
            for (;;) pause();
        });
        _exit(10 + status);  // the run was expected to end the process itself
    }
    ASSERT_GT(child, 0);
    const bool shown = testing::wait_until([&] { return shows_background(d.title, 160, 100); }, std::chrono::seconds(120));
    kill(child, SIGTERM);
    int status = 0;
    const bool ended = testing::wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(60));
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(shown) << "the window was not shown while the piece was made";
    EXPECT_TRUE(ended) << "the run went on after it was closed";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(RunnerWindow, GpuTimesAndRenderScaleRequests) {
    // A piece that reads its GPU times gets them without statistics, and its render scale requests
    // resize the frame, which is then stretched onto the window; the piece is told the scale in force.
    Script s;
    int gpu_times = 0;
    double largest_gpu_ms = 0.0;
    unsigned long stretched = 0;
    std::vector<float> scales;
    s.on_update = [&](FrameContext& f, Script& s) {
        const int n = s.frames_this_app;
        scales.push_back(f.render_scale);
        if (f.gpu_ms) {
            ++gpu_times;
            EXPECT_GE(*f.gpu_ms, 0.0);
            largest_gpu_ms = std::max(largest_gpu_ms, *f.gpu_ms);
        }
        if (n == 3) f.requests.render_scale = 0.5f;
        if (n == 8) stretched = pixel_at(300, 190);
        if (n == 9) f.requests.render_scale = 1.0f;
        if (n == 12) push_quit();
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_with(s, {}, true), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[stats]"), std::string::npos) << err;
    EXPECT_GT(gpu_times, 3);
    EXPECT_GT(largest_gpu_ms, 0.0) << "the frame's spans measure the work it submitted";
    ASSERT_EQ(s.resizes.size(), 3u);
    EXPECT_EQ(s.resizes[1].width, 160u);
    EXPECT_EQ(s.resizes[1].height, 100u);
    EXPECT_EQ(s.resizes[1].pixel_ratio, 0.5f);
    EXPECT_EQ(s.resizes[1].logical_width, 320.0f);
    EXPECT_EQ(s.resizes[2].width, 320u);
    EXPECT_EQ(s.resizes[2].pixel_ratio, 1.0f);
    ASSERT_GE(scales.size(), 11u);
    EXPECT_EQ(scales[3], 1.0f);
    EXPECT_EQ(scales[4], 0.5f);  // from the frame after the request
    EXPECT_EQ(scales[9], 0.5f);
    EXPECT_EQ(scales[10], 1.0f);
    // The half-size frame covers the whole window (the bottom right corner included).
    EXPECT_NEAR(static_cast<double>((stretched >> 16) & 0xFF), 51, 1);
    EXPECT_NEAR(static_cast<double>(stretched & 0xFF), 255, 1);

    // A tool run neither times passes for the piece nor follows its requests.
    Script headless;
    headless.on_update = [&](FrameContext& f, Script&) {
        EXPECT_FALSE(f.gpu_ms);
        EXPECT_EQ(f.render_scale, 1.0f);
        f.requests.render_scale = 0.5f;
    };
    std::string png = ::testing::TempDir() + "runner-scale.png";
    EXPECT_EQ(run_with(headless, {"--capture", png, "--at", "0.1", "--size", "32x20", "--scale", "1"}, true), 0);
    ASSERT_EQ(headless.resizes.size(), 1u);
    EXPECT_EQ(headless.resizes[0].width, 32u);
}

TEST_F(RunnerWindow, TheStretchOntoTheWindowIsTimedUnderItsOwnName) {
    // At half the render scale the frame is stretched onto the surface by a pass of its own; the
    // statistics time it beside the piece's passes. A report comes once a second: the run lasts until
    // one has surely been made with the stretch in force.
    Script s;
    std::optional<double> stretched_from;
    s.on_update = [&](FrameContext& f, Script& s) {
        if (s.frames_this_app == 1) f.requests.render_scale = 0.5f;
        if (f.render_scale == 0.5f && !stretched_from) stretched_from = f.time;
        if (stretched_from && f.time > *stretched_from + 2.5) push_quit();
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_with(s, {"--stats"}), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(\n        passes: test [0-9]+\.[0-9]{2} upscale [0-9]+\.[0-9]{2}\n)")))
        << err;
}

// The window opens at the description's size when the screen has room for it, else at the largest
// size of the same shape that fits the screen, centred: as the X server places it, and as the piece is
// told its size. Each screen is a private X server of that size (no desktop panels, so the usable area
// is the whole screen).
TEST(RunnerWindowPlacement, FitsTheScreenKeepingItsShape) {
    struct Case {
        const char* screen;
        float width, height;  // the description's size
        testing::WindowGeometry expected;
    };
    const Case cases[] = {
        {"1366x768x24", 1440, 900, {69, 0, 1228, 768}},  // 1228.8 x 768 at the description's 1.6, rounded down
        {"800x600x24", 320, 200, {240, 200, 320, 200}},
        {"800x600x24", 800, 600, {0, 0, 800, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen + std::string(" ") + std::to_string(int(c.width)) + "x" + std::to_string(int(c.height)));
        testing::Xvfb xvfb(c.screen);
        ASSERT_TRUE(xvfb.running()) << "Xvfb did not start";
        setenv("SDL_VIDEODRIVER", "x11", 1);
        PieceDescription d;
        d.title = "placement test";
        d.window_size[0] = c.width;
        d.window_size[1] = c.height;
        Script s;
        testing::WindowGeometry placed;
        s.on_update = [&](FrameContext&, Script& s) {
            if (s.frames_this_app == 2) {
                auto native = native_window(the_window());
                if (native) placed = testing::window_geometry(native->display, native->xlib_window);
                push_quit();
            }
        };
        const std::vector<std::string> args{"placement-test", "--reduced-motion"};
        ASSERT_EQ(run(d, args, [&](const AppContext&) -> std::unique_ptr<App> { return std::make_unique<TestApp>(s); }), 0);
        EXPECT_EQ(placed.x, c.expected.x);
        EXPECT_EQ(placed.y, c.expected.y);
        EXPECT_EQ(placed.width, c.expected.width);
        EXPECT_EQ(placed.height, c.expected.height);
        ASSERT_FALSE(s.resizes.empty());
        EXPECT_EQ(s.resizes.front().logical_width, float(c.expected.width));
        EXPECT_EQ(s.resizes.front().logical_height, float(c.expected.height));
    }
}

// Under a window manager that frames windows (openbox), the frame fits the screen too: on a 1366 x 768
// screen the window first fitted without its frame has its bottom pushed off the screen by the title
// bar; once the frame is known, the window is fitted again with it, keeping its shape.
TEST(RunnerWindowPlacement, TheWindowManagersFrameFitsTheScreenToo) {
    testing::Xvfb xvfb("1366x768x24");
    ASSERT_TRUE(xvfb.running()) << "Xvfb did not start";
    setenv("SDL_VIDEODRIVER", "x11", 1);
    const pid_t manager = testing::spawn_quiet({"openbox", "--sm-disable"});
    ASSERT_GT(manager, 0) << "openbox did not start";
    ASSERT_TRUE(testing::wait_for_window_manager()) << "openbox never managed the screen";
    PieceDescription d;
    d.title = "frame test";
    d.window_size[0] = 1440;
    d.window_size[1] = 900;
    Script s;
    testing::WindowGeometry frame, client;
    const auto begun = std::chrono::steady_clock::now();
    s.on_update = [&](FrameContext&, Script&) {
        auto native = native_window(the_window());
        if (!native) return;
        frame = testing::frame_geometry(native->display, native->xlib_window);
        client = testing::window_geometry(native->display, native->xlib_window);
        const bool framed = frame.height > client.height;
        const bool inside = frame.x >= 0 && frame.y >= 0 && frame.x + frame.width <= 1366 && frame.y + frame.height <= 768;
        // Bounded: a window that is never framed, or never fits, ends the run and fails below.
        if ((framed && inside) || std::chrono::steady_clock::now() - begun > std::chrono::seconds(120)) push_quit();
    };
    const std::vector<std::string> args{"frame-test", "--reduced-motion"};
    EXPECT_EQ(run(d, args, [&](const AppContext&) -> std::unique_ptr<App> { return std::make_unique<TestApp>(s); }), 0);
    testing::stop_child(manager);
    EXPECT_GT(frame.height, client.height) << "the window was never framed";
    EXPECT_GE(frame.x, 0);
    EXPECT_GE(frame.y, 0);
    EXPECT_LE(frame.x + frame.width, 1366);
    EXPECT_LE(frame.y + frame.height, 768);
    EXPECT_NEAR(double(client.width) / client.height, 1.6, 0.005);  // the description's shape
    EXPECT_GE(client.height, 700);  // shrunk by the frame, no more
}

// X11 leaves scaling to programs: with the desktop's Xft.dpi at 192 (a 4K screen used at twice the
// size), or GDK_SCALE=2, the window opens twice as large in device pixels and the piece draws at pixel
// ratio 2, its logical size (and so its text in logical pixels) as at 96 dpi: text twice as tall in pixels.
TEST(RunnerWindowPlacement, TheDesktopsScaleOnX11) {
    struct Case {
        const char* resources;
        const char* gdk_scale;
        float ratio;
        int width, height;  // the window in device pixels
    };
    const Case cases[] = {
        {"Xft.dpi:\t96\n", nullptr, 1.0f, 1440, 900},
        {"Xft.antialias:\t1\nXft.dpi:\t192\n", nullptr, 2.0f, 2880, 1800},
        {"", "2", 2.0f, 2880, 1800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.resources) + (c.gdk_scale ? " GDK_SCALE" : ""));
        testing::Xvfb xvfb("3840x2160x24");
        ASSERT_TRUE(xvfb.running()) << "Xvfb did not start";
        ASSERT_TRUE(testing::set_x_resources(c.resources));
        testing::EnvironmentGuard env;
        env.set("SDL_VIDEODRIVER", "x11");
        env.unset("QT_SCALE_FACTOR");
        if (c.gdk_scale) env.set("GDK_SCALE", c.gdk_scale); else env.unset("GDK_SCALE");
        PieceDescription d;
        d.title = "scale test";
        d.window_size[0] = 1440;
        d.window_size[1] = 900;
        Script s;
        testing::WindowGeometry placed;
        SurfaceSize seen;
        s.on_update = [&](FrameContext& frame, Script& s) {
            if (s.frames_this_app == 2) {
                seen = frame.size;
                if (auto native = native_window(the_window())) placed = testing::window_geometry(native->display, native->xlib_window);
                push_quit();
            }
        };
        const std::vector<std::string> args{"scale-test", "--reduced-motion"};
        ASSERT_EQ(run(d, args, [&](const AppContext&) -> std::unique_ptr<App> { return std::make_unique<TestApp>(s); }), 0);
        EXPECT_EQ(placed.width, c.width);
        EXPECT_EQ(placed.height, c.height);
        EXPECT_EQ(seen.pixel_ratio, c.ratio);
        EXPECT_EQ(seen.logical_width, 1440.0f);
        EXPECT_EQ(seen.logical_height, 900.0f);
    }
}

TEST(RunnerWindowPlacement, FitFramedRules) {
    const ScreenRect usable{0, 0, 1366, 768};
    const FrameBorders openbox{20, 1, 5, 1};
    // Fitted without the frame, placed below the title bar: shrunk to the room the frame leaves, centred.
    EXPECT_EQ(fit_framed(ScreenRect{69, 20, 1228, 768}, openbox, usable), (ScreenRect{1 + 88, 20, 1188, 743}));
    // Frame and window inside: left as they are.
    EXPECT_EQ(fit_framed(ScreenRect{100, 100, 800, 500}, openbox, usable), std::nullopt);
    // Inside in size, but the frame off the top: moved, not shrunk.
    EXPECT_EQ(fit_framed(ScreenRect{100, 5, 800, 500}, openbox, usable), (ScreenRect{1 + 282, 20 + 121, 800, 500}));
    // A frame the screen cannot hold: nothing to do.
    EXPECT_EQ(fit_framed(ScreenRect{0, 0, 10, 10}, FrameBorders{800, 0, 0, 0}, ScreenRect{0, 0, 100, 100}), std::nullopt);
}

TEST(RunnerWindowPlacement, FitWindowRules) {
    const ScreenRect usable{10, 30, 1366, 738};  // a panel above and one at the left
    EXPECT_EQ(fit_window(1440, 900, usable), (ScreenRect{10 + 93, 30, 1180, 738}));  // 1180.8 rounded down
    EXPECT_EQ(fit_window(900, 1440, usable), (ScreenRect{10 + 452, 30, 461, 738}));
    EXPECT_EQ(fit_window(2000, 500, usable), (ScreenRect{10, 30 + 198, 1366, 341}));
    EXPECT_EQ(fit_window(1366, 738, usable), (ScreenRect{10, 30, 1366, 738}));  // exactly fits: kept
    EXPECT_EQ(fit_window(300, 200, usable), (ScreenRect{10 + 533, 30 + 269, 300, 200}));
}

// Real key events through the X server (XTest), read with its US layout: character keys carry the
// text the layout types, shifted digits and symbols included; named keys keep their names.
TEST_F(RunnerWindow, CharacterKeysCarryTheLayoutsText) {
    Script s;
    std::vector<std::string> pressed;
    bool digit_one_seen = false;
    int typed = -2;
    const auto started = std::chrono::steady_clock::now();
    s.on_update = [&](FrameContext& f, Script& s) {
        const int n = s.frames_this_app;
        for (const auto& k : f.input.pressed) pressed.emplace_back(k.text());
        digit_one_seen = digit_one_seen || f.input.is_pressed("1");
        if (n == 1) SDL_SetWindowInputFocus(the_window());
        if (n == 3) {
            // The window is centred on the 800x600 screen; the pointer goes over it as well, so the
            // keys reach it whichever way the server routes the focus.
            typed = run_program({"xdotool", "mousemove", "400", "300", "key", "--delay", "20", "shift+1", "a",
                                 "shift+a", "ctrl+b", "shift+bracketleft", "Return"});
        }
        if (!pressed.empty() && pressed.back() == "Enter") push_quit();
        // A safety net, should the keys never arrive: in seconds, since the X server delivers them in
        // its own time however fast the frames go.
        if (std::chrono::steady_clock::now() - started > 4 * testing::kEventBound) push_quit();
    };
    EXPECT_EQ(run_with(s), 0);
    ASSERT_EQ(typed, 0) << "xdotool did not run";
    const std::vector<std::string> expected{"Shift", "!", "a", "Shift", "A", "Control", "b", "Shift", "{", "Enter"};
    EXPECT_EQ(pressed, expected);
    EXPECT_FALSE(digit_one_seen);  // Shift+1 is "!", never page 1's "1"
}

}  // namespace
}  // namespace ostrel
