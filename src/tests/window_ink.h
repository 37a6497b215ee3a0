// Reading a real window back from its X server: how much of the interface's ink a rectangle holds.
// Kept apart from the tests because the X headers define names that clash with the test framework's.
#pragma once

#include <cstdint>

namespace virels::testing {

// Light, nearly grey pixels (the interface's ink over the dark, saturated picture) in the rectangle
// x, y, width, height of the window, in window pixels; -1 when the window cannot be read.
int ink_pixels(void* display, uint64_t window, int x, int y, int width, int height);

}  // namespace virels::testing
