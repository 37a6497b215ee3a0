// Translation of SDL's keyboard and mouse vocabulary into the input model's: logical key names and
// texts, and mouse buttons. Main thread.
#pragma once

#include <SDL.h>

#include <optional>

#include "input.h"

namespace ostrel {

// Named keys get their web-style names; character keys their text as the layout gives it, with the
// case that Shift or Caps Lock produce for letters; other keys have no name.
Key key_from_sdl(const SDL_Keysym& key);

std::optional<MouseButton> button_from_sdl(uint8_t button);

}  // namespace ostrel
