/*
 * Turns SDL key symbols and mouse button numbers into the input model's keys and buttons, keeping
 * no state between calls. A key symbol is tried against the fixed names first, then the F1 to F12
 * range, then printable ASCII, and the first match returns. Whatever is left gives an empty Key,
 * or no button.
 */
#include "sdl_input.h"

namespace ostrel {

Key key_from_sdl(const SDL_Keysym& k) {
    switch (k.sym) {
        case SDLK_LALT: case SDLK_RALT: return Key::named("Alt");
        case SDLK_LCTRL: case SDLK_RCTRL: return Key::named("Control");
        case SDLK_LSHIFT: case SDLK_RSHIFT: return Key::named("Shift");
        case SDLK_LGUI: case SDLK_RGUI: return Key::named("Meta");
        case SDLK_RETURN: case SDLK_KP_ENTER: return Key::named("Enter");
        case SDLK_TAB: return Key::named("Tab");
        case SDLK_SPACE: return Key::named(" ");
        case SDLK_DOWN: return Key::named("ArrowDown");
        case SDLK_LEFT: return Key::named("ArrowLeft");
        case SDLK_RIGHT: return Key::named("ArrowRight");
        case SDLK_UP: return Key::named("ArrowUp");
        case SDLK_END: return Key::named("End");
        case SDLK_HOME: return Key::named("Home");
        case SDLK_PAGEDOWN: return Key::named("PageDown");
        case SDLK_PAGEUP: return Key::named("PageUp");
        case SDLK_BACKSPACE: return Key::named("Backspace");
        case SDLK_DELETE: return Key::named("Delete");
        case SDLK_ESCAPE: return Key::named("Escape");
        default: break;
    }
    if (k.sym >= SDLK_F1 && k.sym <= SDLK_F12) {
        char name[4] = {'F', 0, 0, 0};
        // SDL numbers F1 to F12 in a row, so the distance from F1 plus one is the key's number:
        // F12 gives 11 + 1 = 12, written as '1' and '0' + 2. The zeros already in the array end
        // the string.
        int n = static_cast<int>(k.sym - SDLK_F1) + 1;
        if (n < 10) {
            name[1] = static_cast<char>('0' + n);
        } else {
            name[1] = '1';
            name[2] = static_cast<char>('0' + n - 10);
        }
        return Key::named(name);
    }
    // Printable keys: SDL's key code is the layout's unshifted character.
    if (k.sym >= 0x20 && k.sym < 0x7F) {
        char c = static_cast<char>(k.sym);
        if (c >= 'a' && c <= 'z') {
            // Shift and Caps Lock cancel each other for letters: either one alone gives "A", both
            // together give "a".
            bool upper = ((k.mod & KMOD_SHIFT) != 0) != ((k.mod & KMOD_CAPS) != 0);
            if (upper) c = static_cast<char>(c - 'a' + 'A');
        }
        char text[2] = {c, 0};
        return Key::named(text);
    }
    return Key{};
}

std::optional<MouseButton> button_from_sdl(uint8_t button) {
    switch (button) {
        case SDL_BUTTON_LEFT: return MouseButton::Left;
        case SDL_BUTTON_RIGHT: return MouseButton::Right;
        case SDL_BUTTON_MIDDLE: return MouseButton::Middle;
        case SDL_BUTTON_X1: return MouseButton::Back;
        case SDL_BUTTON_X2: return MouseButton::Forward;
        default: return std::nullopt;
    }
}

}  // namespace ostrel
