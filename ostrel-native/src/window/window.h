// The bridge from an SDL window to what the GPU API needs for its surface. Main thread only.
#pragma once

#include <optional>

#include "context.h"
#include "gpu/gpu_setup.h"

struct SDL_Window;

namespace ostrel {

// The window's display connection and handle on X11 or Wayland; absent on other window systems.
std::optional<NativeWindow> native_window(SDL_Window* window);

// A rectangle in the window system's screen units.
struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ScreenRect&) const = default;
};

// Where a window of the wanted size opens in the usable area of a display: at that size when it fits,
// else at the largest size of the same proportions that fits (never below 1 x 1); centred either way.
ScreenRect fit_window(int width, int height, const ScreenRect& usable);

// What a window manager's frame adds on each side of a window (its title bar, its borders).
struct FrameBorders {
    int top = 0;
    int left = 0;
    int bottom = 0;
    int right = 0;
};

// Where a window goes so that its frame too lies in the usable area: nothing when it already does;
// else its size fitted, keeping its shape, to the room the frame leaves, centred there.
std::optional<ScreenRect> fit_framed(const ScreenRect& client, const FrameBorders& borders, const ScreenRect& usable);

}  // namespace ostrel
