// Translation of SDL's keyboard and mouse vocabulary into the input model's: logical key names and
// texts, and mouse buttons. Main thread.
#pragma once

#include <SDL.h>

#include <optional>
#include <string_view>

#include "input.h"

namespace ostrel {

// Named keys get their web-style names; other keys none.
std::optional<Key> named_key_from_sdl(const SDL_Keysym& key);

// A character key when no text came with it (SDL sends none while Control is held, for example):
// the key code's character, which is the layout's unshifted one, with the case that Shift or Caps
// Lock give letters. With Shift held on any other character the layout's symbol is unknown, so the
// key gets no name rather than the wrong one (Shift+1 must not read as "1").
Key character_key_without_text(const SDL_Keysym& key);

std::optional<MouseButton> button_from_sdl(uint8_t button);

// Pairs key presses with the text input that SDL sends right after them, so that a character key
// carries the text the keyboard layout produced ("!" for Shift+1 on a US layout, "A" for Shift+a).
// Named keys and releases reach the record at once; a character key's press waits for its text
// until the next event that is not text, or until the end of the batch of events (flush).
class KeyboardText {
public:
    void key(const SDL_KeyboardEvent& event, Input& input);
    void text(std::string_view text, Input& input);
    // Delivers a press still waiting for text with the key code's character.
    void flush(Input& input);

private:
    struct Waiting {
        SDL_Keysym keysym;
        bool repeat;
    };
    std::optional<Waiting> waiting_;
};

// SDL's input events into the input record: keys with their layout's text, the mouse, the primary touch,
// the pointer leaving the window and focus changes. Other events are left to the caller.
class SdlInput {
public:
    // now: seconds since the runner's start; window: where touch positions are measured.
    void handle(const SDL_Event& event, double now, SDL_Window* window, Input& input);
    // The end of a batch of events: no text is coming for a key still waiting for one.
    void end_batch(Input& input) { keyboard_.flush(input); }
    // Window units per logical pixel: above 1 where the window system counts in device pixels and the
    // desktop asks for a scale (X11 with Xft.dpi), so that positions reach the input in logical pixels.
    void set_units_per_pixel(float units) { units_ = units > 0.0f ? units : 1.0f; }

private:
    KeyboardText keyboard_;
    float units_ = 1.0f;
};

}  // namespace ostrel
