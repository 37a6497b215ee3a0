/*
 * Asks SDL for the window's native handles and copies those a GPU surface needs into a
 * NativeWindow tagged with its window system. A failed query gives nothing.
 */
#include "window.h"

#include <SDL.h>
#include <SDL_syswm.h>

namespace ostrel {

std::optional<NativeWindow> native_window(SDL_Window* window) {
    SDL_SysWMinfo info;
    // SDL checks this version to know the layout of the struct it fills, so it must be set before
    // the query.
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

}  // namespace ostrel
