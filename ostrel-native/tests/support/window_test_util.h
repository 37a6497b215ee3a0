// Helpers for tests that run the runner in a real window on their private X server: the window, a quit
// request, a pixel of it, other programs (xdotool), a chrome description like the piece's, and an app
// that only clears the window.
#pragma once

#include <SDL.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "frame.h"
#include "overlay/chrome.h"

namespace ostrel::testing {

// The runner's window (the only one the test process has), or null.
SDL_Window* the_window();
// Asks the runner's event loop to stop, as closing the window does.
void push_quit();
// One pixel of the runner's window as 0xRRGGBB, read back from the X server.
unsigned long pixel_at(int x, int y);
// A rectangle of the runner's window as 0xRRGGBB, row by row (empty when it cannot be read).
std::vector<unsigned long> pixels_in(int x, int y, int width, int height);
// Runs a program found on PATH and waits for it; its exit status, or -1.
int run_program(std::vector<std::string> args);
// A chrome with the piece's values: the embedded logo and font, a contact link and the logo's link.
Chrome test_chrome();

// An app whose frame is one clear of the window in `colour` (so an overlay draws in a pass of its
// own), calling `on_update` in each update and `on_render` (when given) as each frame is rendered,
// when the overlay holds everything drawn that frame, the chrome included.
class ClearApp final : public App {
public:
    ClearApp(std::array<double, 4> colour, std::function<void(FrameContext&)> on_update,
             std::function<void()> on_render = {})
        : colour_(colour), on_update_(std::move(on_update)), on_render_(std::move(on_render)) {}
    void resize(const GpuContext&, const SurfaceSize&) override {}
    void update(FrameContext& frame) override { on_update_(frame); }
    void render(RenderContext& frame) override;

private:
    std::array<double, 4> colour_;
    std::function<void(FrameContext&)> on_update_;
    std::function<void()> on_render_;
};

}  // namespace ostrel::testing
