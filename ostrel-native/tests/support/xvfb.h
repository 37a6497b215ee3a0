// A private X server for tests that need a real window: Xvfb picks a free display number itself and
// the server is stopped when the object goes away.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

class Xvfb {
public:
    // screen: the screen's WIDTHxHEIGHTxDEPTH.
    explicit Xvfb(const std::string& screen = "800x600x24");
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool running() const { return pid_ > 0 && !display_.empty(); }
    // ":N", also exported as DISPLAY while the server runs.
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// One pixel of a window as 0xRRGGBB, read back from the X server (all ones when it cannot be read).
unsigned long window_pixel(void* display, uint64_t window, int x, int y);

// A rectangle of a window's pixels as 0xRRGGBB, row by row; empty when it cannot be read.
std::vector<unsigned long> window_pixels(void* display, uint64_t window, int x, int y, int width, int height);

// Looked at from outside the program, over a connection of the caller's own (as another client of the
// display would): the shown top-level window titled `title`, one pixel of it (0xRRGGBB), or nothing
// when no such window is shown.
std::optional<unsigned long> titled_window_pixel(const std::string& title, int x, int y);
// Resizes that window as a window manager would; false when none is shown.
bool resize_titled_window(const std::string& title, int width, int height);

// Where the X server has a window: its top-left corner on the screen and its size.
struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
WindowGeometry window_geometry(void* display, uint64_t window);
// The geometry of the window's frame: its ancestor just below the root, where a window manager puts its
// title bar and borders (the window itself without one).
WindowGeometry frame_geometry(void* display, uint64_t window);
// Sets the X server's resource database (the root window's RESOURCE_MANAGER, as xrdb does), e.g.
// "Xft.dpi:\t192\n"; an empty text removes it. False when DISPLAY does not open.
bool set_x_resources(const std::string& resources);
// Waits (bounded) until a window manager manages the screen of DISPLAY: it owns the WM_S0 selection.
bool wait_for_window_manager();

// What the X server (at DISPLAY) shows as the pointer's cursor now: its size, hot spot and a hash of its
// pixels, so that two cursors can be told apart.
std::string current_cursor();

}  // namespace ostrel::testing
