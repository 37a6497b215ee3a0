/*
 * Reads the native handles a GPU surface needs, and works out where a window fits on the screen.
 * fit_framed checks the window together with its borders against the usable area. If any side
 * sticks out, it passes the room left within the borders to fit_window, which shrinks in
 * proportion and centres the result.
 */
#include "window/window.h"
#include "gpu/gpu_setup.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>
#include <cmath>

namespace ostrel {

std::optional<NativeWindow> native_window(SDL_Window* window) {
    SDL_SysWMinfo info;
    // SDL reads the version to know which struct layout it is filling, so this comes before the
    // query.
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info)) return std::nullopt;
    NativeWindow out;
    switch (info.subsystem) {
#if defined(SDL_VIDEO_DRIVER_X11)
        case SDL_SYSWM_X11:
            out.kind = NativeWindow::Kind::Xlib;
            out.display = info.info.x11.display;
            out.xlib_window = static_cast<uint64_t>(info.info.x11.window);
            return out;
#endif
#if defined(SDL_VIDEO_DRIVER_WAYLAND)
        case SDL_SYSWM_WAYLAND:
            out.kind = NativeWindow::Kind::Wayland;
            out.display = info.info.wl.display;
            out.wayland_surface = info.info.wl.surface;
            return out;
#endif
        default:
            return std::nullopt;
    }
}

ScreenRect fit_window(int width, int height, const ScreenRect& usable) {
    width = std::max(width, 1);
    height = std::max(height, 1);
    if (usable.width > 0 && usable.height > 0 && (width > usable.width || height > usable.height)) {
        // Rounded down, so the fitted side never exceeds the room it was fitted to (the epsilon keeps
        // the side that fits exactly from losing a pixel to the division).
        const double factor =
            std::min(static_cast<double>(usable.width) / width, static_cast<double>(usable.height) / height);
        // For 1920 by 1080 in 1600 by 1000, the factor is the smaller of 0.833 and 0.926, giving
        // 1600 by 900. The clamp keeps a very flat window at least 1 high.
        width = std::clamp(static_cast<int>(std::floor(width * factor + 1e-6)), 1, usable.width);
        height = std::clamp(static_cast<int>(std::floor(height * factor + 1e-6)), 1, usable.height);
    }
    // A window that already fits keeps its size but is still centred: 900 high in 1000 starts 50
    // down.
    return ScreenRect{usable.x + (usable.width - width) / 2, usable.y + (usable.height - height) / 2, width, height};
}

std::optional<ScreenRect> fit_framed(const ScreenRect& client, const FrameBorders& b, const ScreenRect& usable) {
    const bool inside = client.x - b.left >= usable.x && client.y - b.top >= usable.y &&
                        client.x + client.width + b.right <= usable.x + usable.width &&
                        client.y + client.height + b.bottom <= usable.y + usable.height;
    // Nothing means the window can stay where it is; the case below, with no room inside the
    // borders, gives the same answer.
    if (inside) return std::nullopt;
    // The room is for the client area alone: a top border of 30 in a usable height of 1000 leaves
    // 970, starting 30 lower.
    const ScreenRect room{usable.x + b.left, usable.y + b.top, usable.width - b.left - b.right,
                          usable.height - b.top - b.bottom};
    if (room.width < 1 || room.height < 1) return std::nullopt;  // a frame larger than the screen
    return fit_window(client.width, client.height, room);
}

}  // namespace ostrel
