/*
 * Turns window events into the input a frame reads, of two kinds: the frame's own events, which
 * end_frame clears, and held state such as buttons, touches and the pointer position, which lasts
 * until another event changes it. Mouse and touch feed the same pointer_events list, so a reader
 * can follow one pointer whichever device moved it. Losing focus drops what is held, since the
 * releases may never arrive.
 */
#include "input.h"

#include <algorithm>
#include <cstring>

namespace ostrel {

// A name that does not fit gives a default Key rather than a cut one, which could match a
// different, shorter name.
Key Key::named(std::string_view name) {
    Key k;
    if (name.size() > k.name.size()) return k;  // longer than any name a reader compares against
    std::memcpy(k.name.data(), name.data(), name.size());
    k.length = static_cast<uint8_t>(name.size());
    return k;
}

Input::Input() {
    // Room for a busy frame, so recording events does not allocate in steady state.
    pressed.reserve(32);
    repeated.reserve(32);
    pointer_events.reserve(256);
    touches.reserve(16);
}

bool Input::is_pressed(std::string_view name) const {
    if (name == "Space") name = " ";
    // Without this, an empty name would match a key whose text is empty.
    if (name.empty()) return false;
    auto match = [&](const Key& k) { return k.text() == name; };
    return std::any_of(pressed.begin(), pressed.end(), match) ||
           std::any_of(repeated.begin(), repeated.end(), match);
}

// Releases are ignored, so the lists hold presses alone. An auto-repeat goes to its own list and
// does not count as user activation.
void Input::key(const Key& k, bool down, bool repeat) {
    if (!down) return;
    if (repeat) {
        repeated.push_back(k);
        return;
    }
    user_activation = true;
    pressed.push_back(k);
}

void Input::modifiers(bool shift_held) { shift = shift_held; }

void Input::cursor_moved(double time, float x, float y) {
    pointer_x = x;
    pointer_y = y;
    pointer_inside = true;
    pointer_touch = false;
    pointer_events.push_back({time, x, y, PointerKind::Move, MouseButton::Left, false});
}

void Input::cursor_left(double time) {
    pointer_inside = false;
    pointer_events.push_back({time, pointer_x, pointer_y, PointerKind::Leave, MouseButton::Left, pointer_touch});
}

void Input::mouse_button(double time, MouseButton button, bool down) {
    if (down) {
        buttons |= button_bit(button);
        pointer_events.push_back({time, pointer_x, pointer_y, PointerKind::Press, button, false});
        user_activation = true;
        if (button == MouseButton::Left) main_down = true;
    } else {
        buttons &= static_cast<uint8_t>(~button_bit(button));
        pointer_events.push_back({time, pointer_x, pointer_y, PointerKind::Release, button, false});
        if (button == MouseButton::Left) main_down = false;
    }
}

// Works in two stages: the list of touches is updated for whichever finger the event names, then
// the primary touch is played as a mouse with its left button.
void Input::touch(double time, uint64_t id, TouchPhase phase, float x, float y) {
    switch (phase) {
        case TouchPhase::Started: touches.push_back({id, time, x, y}); break;
        case TouchPhase::Moved:
            for (auto& t : touches) {
                if (t.id == id) t.x = x, t.y = y;
            }
            break;
        case TouchPhase::Ended:
        case TouchPhase::Cancelled:
            touches.erase(std::remove_if(touches.begin(), touches.end(), [&](const Touch& t) { return t.id == id; }),
                          touches.end());
            break;
    }
    // While a primary touch is held, other fingers stop here: with finger 1 primary, a Started for
    // finger 2 adds to touches but sends no pointer event.
    if (primary_touch && *primary_touch != id) return;

    auto push = [&](PointerKind kind, float px, float py) {
        pointer_events.push_back({time, px, py, kind, MouseButton::Left, true});
    };
    switch (phase) {
        case TouchPhase::Started:
            primary_touch = id;
            pointer_x = x, pointer_y = y;
            pointer_inside = true;
            pointer_touch = true;
            // Move comes before Press, so a reader has the new position before the button goes
            // down.
            push(PointerKind::Move, x, y);
            buttons |= button_bit(MouseButton::Left);
            push(PointerKind::Press, x, y);
            user_activation = true;
            main_down = true;
            break;
        case TouchPhase::Moved:
            pointer_x = x, pointer_y = y;
            pointer_inside = true;
            pointer_touch = true;
            push(PointerKind::Move, x, y);
            break;
        case TouchPhase::Ended:
            primary_touch.reset();
            pointer_x = x, pointer_y = y;
            push(PointerKind::Move, x, y);
            buttons &= static_cast<uint8_t>(~button_bit(MouseButton::Left));
            push(PointerKind::Release, x, y);
            main_down = false;
            pointer_inside = false;
            push(PointerKind::Leave, x, y);
            break;
        case TouchPhase::Cancelled:
            primary_touch.reset();
            // Cancel is sent only if something was held, and at the last known position, not at
            // this event's x and y. Leave follows in either case.
            if (buttons != 0 || main_down) {
                buttons = 0;
                main_down = false;
                push(PointerKind::Cancel, pointer_x, pointer_y);
            }
            pointer_inside = false;
            push(PointerKind::Leave, pointer_x, pointer_y);
            break;
    }
}

void Input::focus(double time, bool gained) {
    if (gained) return;
    primary_touch.reset();
    touches.clear();
    shift = false;
    // Cancel rather than Release, so a reader can tell an interrupted drag from a finished one.
    if (buttons != 0 || main_down) {
        buttons = 0;
        main_down = false;
        pointer_events.push_back(
            {time, pointer_x, pointer_y, PointerKind::Cancel, MouseButton::Left, pointer_touch});
    }
}

void Input::file_dropped() { user_activation = true; }

// Clearing the lists keeps the room reserved in the constructor.
void Input::end_frame() {
    pressed.clear();
    repeated.clear();
    pointer_events.clear();
    user_activation = false;
}

}  // namespace ostrel
