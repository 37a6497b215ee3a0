// The chrome in a real window on a private X server, driven by real X input events (XTest through
// xdotool): the hand cursor over a link, a click on the logo and Tab then Enter on the contact link
// reaching the desktop's link opener (a stand-in on PATH), the focus ring and the finished fade-in;
// and the overlay as sharp at half the render scale as at full scale.
#include <SDL.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "assets.h"
#include "child_process.h"
#include "frame.h"
#include "gpu.h"
#include "overlay_inside.h"
#include "overlay/siphash.h"
#include "runner.h"
#include "window/window.h"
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

// The red channel of a window pixel.
int red_at(int x, int y) { return static_cast<int>((pixel_at(x, y) >> 16) & 0xFF); }

// What a focus ring drawn as `ring` (an overlay instance, window pixels) shows on screen: the red of
// the middle pixel of each side, and the brightest red of the pixels just outside them.
struct RingOnScreen {
    std::array<int, 4> sides{-1, -1, -1, -1};  // top, bottom, left, right
    int outside = -1;
};
RingOnScreen ring_on_screen(const Instance& ring) {
    const int left = static_cast<int>(ring.rect[0]), top = static_cast<int>(ring.rect[1]);
    const int right = left + static_cast<int>(ring.rect[2]) - 1, bottom = top + static_cast<int>(ring.rect[3]) - 1;
    const int mid_x = (left + right) / 2, mid_y = (top + bottom) / 2;
    RingOnScreen out;
    int width = 0, height = 0;
    SDL_GetWindowSizeInPixels(the_window(), &width, &height);
    if (ring.shape[1] <= 0.0f || left < 1 || top < 1 || right + 1 >= width || bottom + 1 >= height) return out;
    out.sides = {red_at(mid_x, top), red_at(mid_x, bottom), red_at(left, mid_y), red_at(right, mid_y)};
    out.outside = std::max({red_at(mid_x, top - 1), red_at(mid_x, bottom + 1), red_at(left - 1, mid_y),
                            red_at(right + 1, mid_y)});
    return out;
}

// The ink colour (0.914 red at alpha 0.86) over black.
constexpr int kRingRed = 200;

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
                 const GpuContext** gpu = nullptr, std::function<void()> on_render = {}) {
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
                       return std::make_unique<ClearApp>(std::array<double, 4>{0.0, 0.0, 0.0, 1.0}, on_update,
                                                         on_render);
                   });
    }

    std::string opened() const { return testing::file_bytes(dir_ / "opened"); }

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
    RingOnScreen ring;
    unsigned long inside_pixel = 0;
    int failures = 0;
    enum class Stage { Start, Hover, Away, Logo, Keys, Ring, Rebuilt, Done } stage = Stage::Start;
    int creates = 0;
    const GpuContext* gpu = nullptr;
    float fade_after_rebuild = -1.0f;
    Overlay* overlay = nullptr;
    Instance last_drawn;  // the last instance of the frame rendered last: the ring, once there is focus
    int stage_frame = 0;
    double ring_time = 0.0;
    auto next = [&](Stage s) {
        stage = s;
        stage_frame = frame;
    };
    std::function<void(FrameContext&)> on_update = [&](FrameContext& f) {
        ++frame;
        overlay = f.overlay;
        if (frame == 1) fade_before_reveal = f.overlay->chrome_fade(f.time);
        for (const Region& r : testing::renderer(*f.overlay).interaction().last_regions()) {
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
                    // The ring is the last thing drawn; the link's region has a fractional x, but every side
                    // of the ring is a whole pixel in the ink colour, black around it.
                    ring = ring_on_screen(last_drawn);
                    inside_pixel = pixel_at(static_cast<int>(last_drawn.rect[0]) + 1,
                                            static_cast<int>(link_region->y + link_region->height / 2));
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
    auto on_render = [&] {
        if (overlay == nullptr) return;
        const auto& drawn = testing::renderer(*overlay).list().instances();
        if (!drawn.empty()) last_drawn = drawn.back();
    };
    ::testing::internal::CaptureStderr();
    const int status = run_with(on_update, &creates, &gpu, on_render);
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
    for (int side : ring.sides) EXPECT_NEAR(side, kRingRed, 2);
    EXPECT_EQ(ring.outside, 0);
    EXPECT_EQ(inside_pixel & 0xFFFFFF, 0u) << std::hex << inside_pixel;
}

// At half the render scale (where the adaptive density settles on a weak GPU) the picture renders at
// 160 x 100 and is stretched onto the 320 x 200 window, and at a quarter (the lowest step, on a software
// GPU) at 80 x 50; the overlay is drawn after the stretch at the window's own resolution. A text and the
// logo then read back as they do at full scale, with edges as sharp, at both, and the focus ring around
// the logo shows all four sides as crisp lines.
TEST_F(ChromeWindow, TheOverlayIsAsSharpAtLowerRenderScales) {
    // Each lower scale in turn, with the render width it gives the 320-pixel window.
    struct Scaled {
        float scale;
        uint32_t width;
        uint32_t width_seen = 0;
        std::vector<unsigned long> pixels;
    };
    std::array<Scaled, 2> scaled{{{0.5f, 160}, {0.25f, 80}}};
    enum class Stage { Full, Scaling, Scaled, Ring, Done } stage = Stage::Full;
    size_t at_scale = 0;  // the entry of `scaled` being asked for or read
    int frame = 0, stage_frame = 0, failures = 0;
    std::optional<TextId> text;
    std::vector<Rect> areas;  // the text's box and the logo's, window pixels
    std::vector<unsigned long> full;
    RingOnScreen ring;
    Overlay* overlay = nullptr;
    Instance last_drawn;
    auto next = [&](Stage s) {
        stage = s;
        stage_frame = frame;
    };
    auto read_areas = [&] {
        std::vector<unsigned long> out;
        for (const Rect& a : areas) {
            auto p = testing::pixels_in(int(a.x), int(a.y), int(a.width), int(a.height));
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    std::function<void(FrameContext&)> on_update = [&](FrameContext& f) {
        ++frame;
        overlay = f.overlay;
        if (!text) {
            text = f.overlay->text({Span{{}, std::nullopt, "Sharp lines 0123", std::nullopt}},
                                   TextStyle{*f.overlay->chrome_font(), -0.2f, 22.0f, 14.0f, false});
            const auto [w, h] = f.overlay->text_size(*text);
            areas = {Rect{18, 88, std::ceil(w) + 4, h + 4}, Rect{14, 14, 118, 26}};
        }
        f.overlay->draw_text(*text, Color{1, 1, 1, 1}, 20, 90);
        if (frame == 3) SDL_SetWindowInputFocus(the_window());
        const int waited = frame - stage_frame;
        switch (stage) {
            case Stage::Full:
                // Fully faded in (0.8 s delay, 0.2 s reduced-motion fade) and on screen for a few frames.
                if (f.overlay->chrome_fade(f.time) < 1.0f) {
                    stage_frame = frame;
                } else if (waited == 5) {
                    full = read_areas();
                    f.requests.render_scale = scaled[at_scale].scale;
                    next(Stage::Scaling);
                }
                break;
            case Stage::Scaling:
                if (f.size.width == scaled[at_scale].width) {
                    scaled[at_scale].width_seen = f.size.width;
                    next(Stage::Scaled);
                }
                break;
            case Stage::Scaled:
                if (waited < 5) break;
                scaled[at_scale].pixels = read_areas();
                if (++at_scale < scaled.size()) {
                    f.requests.render_scale = scaled[at_scale].scale;
                    next(Stage::Scaling);
                } else {
                    // The keyboard reaches the window under the pointer: away from the logo and the link.
                    failures += xdotool({"mousemove", "--window", window_id(), "160", "150", "key", "Tab"}) != 0;
                    next(Stage::Ring);
                }
                break;
            case Stage::Ring:
                // Tab focuses the chrome's first control, the logo.
                if (f.overlay->focused() == url_link_id("https://example.org/")) {
                    if (waited < 5) break;
                    ring = ring_on_screen(last_drawn);
                    next(Stage::Done);
                    push_quit();
                } else {
                    stage_frame = frame;
                }
                break;
            case Stage::Done: break;
        }
        if (f.time > 30.0) push_quit();  // a safety net, should the events never arrive
    };
    auto on_render = [&] {
        if (overlay == nullptr) return;
        const auto& drawn = testing::renderer(*overlay).list().instances();
        if (!drawn.empty()) last_drawn = drawn.back();
    };
    ASSERT_EQ(run_with(on_update, nullptr, nullptr, on_render), 0);
    EXPECT_EQ(failures, 0) << "xdotool did not run";
    ASSERT_EQ(stage, Stage::Done) << "stopped at stage " << static_cast<int>(stage);

    // The same pixels at every scale, up to rounding; edges as sharp (the summed steps between
    // neighbouring pixels of each row, which a stretched text loses).
    ASSERT_FALSE(full.empty());
    auto largest_difference = [&](const std::vector<unsigned long>& p) {
        int worst = 0;
        for (size_t i = 0; i < full.size(); ++i) {
            for (int shift : {0, 8, 16}) {
                worst = std::max(worst, std::abs(int((full[i] >> shift) & 0xFF) - int((p[i] >> shift) & 0xFF)));
            }
        }
        return worst;
    };
    auto sharpness = [&](const std::vector<unsigned long>& p) {
        long sum = 0;
        size_t at = 0;
        for (const Rect& a : areas) {
            for (int y = 0; y < int(a.height); ++y) {
                for (int x = 1; x < int(a.width); ++x) {
                    sum += std::abs(int(p[at + y * int(a.width) + x] >> 16 & 0xFF) -
                                    int(p[at + y * int(a.width) + x - 1] >> 16 & 0xFF));
                }
            }
            at += size_t(a.width) * size_t(a.height);
        }
        return sum;
    };
    const long sharp_full = sharpness(full);
    EXPECT_GT(sharp_full, 10000);  // the areas do hold the text and the logo
    for (const Scaled& s : scaled) {
        EXPECT_EQ(s.width_seen, s.width) << "at " << s.scale;
        ASSERT_EQ(s.pixels.size(), full.size()) << "at " << s.scale;
        const long sharp = sharpness(s.pixels);
        const int worst = largest_difference(s.pixels);
        std::printf("[sharp] edge contrast at full scale %ld, at %.2f %ld; largest pixel difference %d\n", sharp_full,
                    static_cast<double>(s.scale), sharp, worst);
        EXPECT_LE(worst, 3) << "at " << s.scale;
        EXPECT_GE(sharp, sharp_full * 97 / 100) << "at " << s.scale;
    }

    for (int side : ring.sides) EXPECT_NEAR(side, kRingRed, 2);
    EXPECT_EQ(ring.outside, 0);
}

}  // namespace
}  // namespace ostrel
