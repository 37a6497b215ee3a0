/*
 * Feeds SDL events into the input record and pairs each character key's press with the text that
 * follows it. SdlInput::handle first flushes a waiting press unless the event is text, then
 * dispatches by type. KeyboardText holds at most one press: named keys pass straight through,
 * while a character key waits until text, another event or the end of the batch settles it. The
 * waiting press is the state shared between events, so events must arrive in SDL's order and each
 * batch must be closed with end_batch. Pointer and touch positions are divided by the units per
 * pixel on the way.
 */
#include "window/sdl_input.h"

namespace ostrel {

std::optional<Key> named_key_from_sdl(const SDL_Keysym& k) {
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
        // F1 to F12 follow one another in SDL's numbering: F10 is 9 + 1 = 10, so the name gets '1'
        // and then '0' + 0.
        int n = static_cast<int>(k.sym - SDLK_F1) + 1;
        if (n < 10) {
            name[1] = static_cast<char>('0' + n);
        } else {
            name[1] = '1';
            name[2] = static_cast<char>('0' + n - 10);
        }
        return Key::named(name);
    }
    // No name tells KeyboardText to wait for text. Space is named above for that reason among the
    // others: its press is recorded at once, and the " " that follows finds nothing waiting.
    return std::nullopt;
}

Key character_key_without_text(const SDL_Keysym& k) {
    // Outside printable ASCII the key code is not taken as a character, so the key stays empty.
    if (k.sym < 0x20 || k.sym >= 0x7F) return Key{};
    char c = static_cast<char>(k.sym);
    const bool shift = (k.mod & KMOD_SHIFT) != 0;
    if (c >= 'a' && c <= 'z') {
        // Shift and Caps Lock together cancel out: "a" with one of them becomes "A", with both it
        // stays "a".
        if (shift != ((k.mod & KMOD_CAPS) != 0)) c = static_cast<char>(c - 'a' + 'A');
    } else if (shift) {
        return Key{};
    }
    const char text[2] = {c, 0};
    return Key::named(text);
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

void KeyboardText::key(const SDL_KeyboardEvent& event, Input& input) {
    // A press still waiting goes out first, so two presses without text between them are both
    // recorded, in the order they were made.
    flush(input);
    const bool down = event.state == SDL_PRESSED;
    const bool repeat = event.repeat != 0;
    if (auto named = named_key_from_sdl(event.keysym)) {
        input.key(*named, down, repeat);
    } else if (down) {
        // The repeat flag is stored with the press, because SDL's text event does not carry one.
        waiting_ = Waiting{event.keysym, repeat};
    }  // a character key's release has nothing to add: releases are not recorded
}

void KeyboardText::text(std::string_view text, Input& input) {
    // Text without a waiting press (an input method's composed string, the space bar's " ") is not
    // a key of its own.
    if (!waiting_) return;
    input.key(Key::named(text), true, waiting_->repeat);
    // One press takes one text; a second text event before the next press finds nothing waiting
    // and is ignored.
    waiting_.reset();
}

void KeyboardText::flush(Input& input) {
    if (!waiting_) return;
    input.key(character_key_without_text(waiting_->keysym), true, waiting_->repeat);
    waiting_.reset();
}

// The flush comes before the dispatch, so a waiting key is recorded ahead of the event that ended
// its wait: "a" followed by a click arrives as key, then click.
void SdlInput::handle(const SDL_Event& event, double now, SDL_Window* window, Input& input) {
    // A key's text comes right after its press; anything else means none is coming.
    if (event.type != SDL_TEXTINPUT) keyboard_.flush(input);
    switch (event.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            input.modifiers((SDL_GetModState() & KMOD_SHIFT) != 0);
            keyboard_.key(event.key, input);
            break;
        case SDL_TEXTINPUT: keyboard_.text(event.text.text, input); break;
        case SDL_MOUSEMOTION:
            if (event.motion.which == SDL_TOUCH_MOUSEID) break;  // the touch arrives as itself
            // With 2 window units per logical pixel, x = 300 reaches the input as 150. units_
            // cannot be 0 or negative, because its setter replaces such values with 1.
            input.cursor_moved(now, static_cast<float>(event.motion.x) / units_, static_cast<float>(event.motion.y) / units_);
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            if (event.button.which == SDL_TOUCH_MOUSEID) break;
            // Buttons beyond the five known ones are ignored.
            if (auto button = button_from_sdl(event.button.button)) {
                input.mouse_button(now, *button, event.type == SDL_MOUSEBUTTONDOWN);
            }
            break;
        case SDL_FINGERDOWN:
        case SDL_FINGERMOTION:
        case SDL_FINGERUP: {
            // Finger positions are fractions of the window; the record wants logical pixels.
            int lw = 0, lh = 0;
            // Without a window the size stays 0 by 0 and the touch lands at the origin.
            if (window != nullptr) SDL_GetWindowSize(window, &lw, &lh);
            const TouchPhase phase = event.type == SDL_FINGERDOWN ? TouchPhase::Started
                                     : event.type == SDL_FINGERUP ? TouchPhase::Ended
                                                                  : TouchPhase::Moved;
            // A finger at x = 0.5 in a window 800 units wide, at 2 units per pixel, is at 0.5 *
            // 800 / 2 = 200.
            input.touch(now, static_cast<uint64_t>(event.tfinger.fingerId), phase,
                        event.tfinger.x * static_cast<float>(lw) / units_, event.tfinger.y * static_cast<float>(lh) / units_);
            break;
        }
        case SDL_DROPFILE:
            // SDL hands ownership of the file name to the receiver of the event, so it is freed
            // here. The input learns only that something was dropped, not what.
            SDL_free(event.drop.file);
            input.file_dropped();
            break;
        case SDL_WINDOWEVENT:
            switch (event.window.event) {
                case SDL_WINDOWEVENT_LEAVE: input.cursor_left(now); break;
                case SDL_WINDOWEVENT_FOCUS_LOST: input.focus(now, false); break;
                case SDL_WINDOWEVENT_FOCUS_GAINED: input.focus(now, true); break;
                default: break;
            }
            break;
        default: break;
    }
}

}  // namespace ostrel
