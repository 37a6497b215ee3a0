// Desktop integration: the scale an X11 desktop asks windows to draw at, the reduced-motion preference (read from the desktop settings and followed by a
// watcher thread) and opening links with the desktop's default handler. Both run external programs
// directly, never through a shell.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel {

// Written by the watcher thread, read by the main thread once per frame; only the latest value
// matters, so relaxed loads and stores suffice.
struct ReducedMotionFlag {
    std::atomic<bool> value{false};
};

// True when the desktop says animations are off: "gsettings get org.gnome.desktop.interface
// enable-animations" printed something starting with "false". False when the program cannot run.
bool animations_disabled();
// The rule applied to the program's standard output.
bool animations_disabled_from(std::string_view output);

// The watcher thread's name, as short as Linux thread names must be (15 bytes).
inline constexpr char kReducedMotionThreadName[] = "ostrel-reduced-";
static_assert(sizeof kReducedMotionThreadName - 1 <= 15);

// Reads the setting once; unless forced, starts the watcher thread ("ostrel-reduced-"), which
// re-reads it every second for as long as the returned flag is alive.
std::shared_ptr<ReducedMotionFlag> start_reduced_motion(bool forced);

// The scale a desktop asks of windows on X11, where the window system itself has none: GDK_SCALE (a
// whole number), else QT_SCALE_FACTOR, else the resource database's Xft.dpi over 96; 1 when none is
// set or sensible. Bounded to 1..4.
float desktop_scale_from(const char* gdk_scale, const char* qt_scale_factor, std::string_view resources);
// The same for this process's environment and the X server of DISPLAY (its RESOURCE_MANAGER).
float x11_desktop_scale();
// Whether a window manager manages the X server of DISPLAY (someone owns the WM_S0 selection). Without
// one, nobody acts on a window's requests to go full screen, and the window sizes itself.
bool x11_window_manager_running();

// Opens url with "xdg-open" (the URL as its only argument). The child is reaped by a short-lived thread.
// Failure to start prints one line.
void open_link(const std::string& url);

// The program that opens links; tests point it elsewhere.
struct LinkOpener {
    std::string program = "xdg-open";
};
void open_link(const std::string& url, const LinkOpener& opener);

}  // namespace ostrel
