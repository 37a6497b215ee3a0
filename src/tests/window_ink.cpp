/*
 * Counts a window's light, nearly grey pixels by copying the rectangle from the X server and
 * testing each pixel's channels.
 */
#include "window_ink.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>

namespace virels::testing {

int ink_pixels(void* display, uint64_t window, int x, int y, int width, int height) {
    if (width < 1 || height < 1) return -1;
    auto* d = static_cast<Display*>(display);
    XSync(d, False);
    XImage* image = XGetImage(d, static_cast<Window>(window), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return -1;
    int count = 0;
    for (int j = 0; j < height; ++j) {
        for (int i = 0; i < width; ++i) {
            const unsigned long p = XGetPixel(image, i, j);
            // The shifts take eight bits a channel with red in bits 16 to 23, green and blue
            // below.
            const int red = static_cast<int>((p >> 16) & 0xFF);
            const int green = static_cast<int>((p >> 8) & 0xFF);
            const int blue = static_cast<int>(p & 0xFF);
            const int lo = std::min({red, green, blue}), hi = std::max({red, green, blue});
            // 200, 210, 190 counts (darkest 190, spread 20); 120, 200, 200 does not, its spread
            // being 80.
            count += lo >= 110 && hi - lo <= 40 ? 1 : 0;
        }
    }
    XDestroyImage(image);
    return count;
}

}  // namespace virels::testing
