// The input record: keyboard, mouse, touch and focus events of the window (or the simulated pointer
// of a headless run) turned into one per-frame record with web-style key names and button masks.
// Only the event-loop (main) thread touches it; the per-frame lists are cleared at the end of each
// frame step. Platform events are translated by the runner; the rules here are platform-free.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// A key as the layout reports it: a name ("Enter", "ArrowUp", " " for the space bar) or the text of a
// character key ("f", "F"). Keys without a name have an empty one and never match.
struct Key {
    // Short names fit in place, so recording a key allocates nothing.
    std::array<char, 16> name{};
    uint8_t length = 0;

    static Key named(std::string_view name);
    std::string_view text() const { return {name.data(), length}; }
    bool operator==(const Key& other) const { return text() == other.text(); }
};

enum class PointerKind : uint8_t { Cancel, Press, Leave, Move, Release };
enum class MouseButton : uint8_t { Back, Forward, Left, Middle, Right };

inline constexpr uint8_t button_bit(MouseButton b) {
    switch (b) {
        case MouseButton::Left: return 1;
        case MouseButton::Right: return 2;
        case MouseButton::Middle: return 4;
        case MouseButton::Back: return 8;
        case MouseButton::Forward: return 16;
    }
    return 0;
}

struct PointerEvent {
    double time = 0.0;
    float x = 0.0f;
    float y = 0.0f;
    PointerKind kind = PointerKind::Move;
    MouseButton button = MouseButton::Left;
    bool touch = false;
};

enum class TouchPhase : uint8_t { Started, Moved, Ended, Cancelled };

struct Touch {
    uint64_t id = 0;
    double time = 0.0;
    float x = 0.0f;
    float y = 0.0f;
};

struct Input {
    std::vector<Key> pressed;
    std::vector<Key> repeated;
    bool shift = false;
    float pointer_x = 0.0f;
    float pointer_y = 0.0f;
    bool pointer_inside = false;
    bool pointer_touch = false;
    std::vector<PointerEvent> pointer_events;
    bool user_activation = false;
    uint8_t buttons = 0;
    bool main_down = false;
    std::vector<Touch> touches;
    std::optional<uint64_t> primary_touch;

    Input();

    // True when a key of that name went down this frame, first press or repeat; "Space" finds " ".
    bool is_pressed(std::string_view name) const;

    void key(const Key& key, bool down, bool repeat);
    void modifiers(bool shift_held);
    // Positions are logical pixels (the platform's physical position over the scale factor).
    void cursor_moved(double time, float x, float y);
    void cursor_left(double time);
    void mouse_button(double time, MouseButton button, bool down);
    void touch(double time, uint64_t id, TouchPhase phase, float x, float y);
    void focus(double time, bool gained);
    void file_dropped();

    void end_frame();
};

}  // namespace ostrel
