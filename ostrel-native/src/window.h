// The bridge from an SDL window to what the GPU API needs for its surface. Main thread only.
#pragma once

#include <optional>

#include "context.h"

struct SDL_Window;

namespace ostrel {

// The window's display connection and handle on X11 or Wayland; absent on other window systems.
std::optional<NativeWindow> native_window(SDL_Window* window);

}  // namespace ostrel
