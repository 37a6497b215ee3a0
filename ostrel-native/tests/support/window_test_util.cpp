/*
 * Finds the test's window through SDL, reads its pixels back over that window's own X connection,
 * runs outside programs to completion and builds fixtures for tests. The window is looked up
 * afresh on each use, so no handle is kept between calls.
 */
#include "window_test_util.h"

#include "gpu.h"

#include <spawn.h>
#include <sys/wait.h>

#include "test_assets.h"
#include "window/window.h"
#include "xvfb.h"

extern char** environ;

namespace ostrel::testing {

SDL_Window* the_window() {
    // SDL numbers windows from 1, so the first hit is the lowest live id; an id of 64 or more is
    // not found.
    for (Uint32 id = 1; id < 64; ++id) {
        if (SDL_Window* w = SDL_GetWindowFromID(id)) return w;
    }
    return nullptr;
}

void push_quit() {
    SDL_Event e{};
    e.type = SDL_QUIT;
    SDL_PushEvent(&e);
}

unsigned long pixel_at(int x, int y) {
    auto native = native_window(the_window());
    if (!native) return ~0ul;
    return window_pixel(native->display, native->xlib_window, x, y);
}

std::vector<unsigned long> pixels_in(int x, int y, int width, int height) {
    auto native = native_window(the_window());
    if (!native) return {};
    return window_pixels(native->display, native->xlib_window, x, y, width, height);
}

int run_program(std::vector<std::string> args) {
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change until the spawn; the null
    // ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    // A program ended by a signal has no exit status and gives -1 too.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

Chrome test_chrome() {
    Chrome c;
    c.fade_in = {kEase, 0.8f, 1.2f, 0.01f};
    c.links = {{"hello@example.org", "mailto:hello@example.org"}};
    c.logo_link = "https://example.org/";
    c.logo = asset("images/marvoy.svg");
    c.logo_alpha = 0.86f;
    c.font = asset("fonts/Inter.ttf");
    c.font_weight = 400.0f;
    c.link_style = {LinkStyle::Kind::Underline, 0.6f, 1.0f, 0.01f};
    c.ink = {0.914f, 0.929f, 0.949f, 0.86f};
    c.letter_spacing = -0.2f;
    c.focus_ring_offset = 6.0f;
    c.reduced_motion_fade_duration = 1.2f;
    return c;
}

// The callback runs even when there is no output to draw on. The pass records no draw: beginning
// it with a clear colour is what fills the window.
void ClearApp::render(RenderContext& frame) {
    if (on_render_) on_render_();
    auto output = frame.output();
    if (!output) return;
    gpu::RenderPassEncoder pass =
        gpu::begin_color_pass(output->encoder, {.label = "test", .target = output->view, .clear = colour_});
    wgpuRenderPassEncoderEnd(pass.get());
}

}  // namespace ostrel::testing
