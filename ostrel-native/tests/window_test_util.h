// Helpers for tests that run the runner in a real window on their private X server: the window, a quit
// request, a pixel of it, other programs (xdotool), and a chrome description like the piece's.
#pragma once

#include <SDL.h>

#include <string>
#include <vector>

#include "overlay/chrome.h"

namespace ostrel::testing {

// The runner's window (the only one the test process has), or null.
SDL_Window* the_window();
// Asks the runner's event loop to stop, as closing the window does.
void push_quit();
// One pixel of the runner's window as 0xRRGGBB, read back from the X server.
unsigned long pixel_at(int x, int y);
// Runs a program found on PATH and waits for it; its exit status, or -1.
int run_program(std::vector<std::string> args);
// A chrome with the piece's values: the embedded logo and font, a contact link and the logo's link.
Chrome test_chrome();

}  // namespace ostrel::testing
