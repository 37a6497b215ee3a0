/*
 * Feeds hand-made key, text, mouse, touch and focus events to an Input and checks the state it
 * builds from them. Input keeps two sorts of state: what happened in this frame (pressed and
 * repeated keys, pointer events, user activation), which end_frame clears, and what is still held
 * (buttons, touches), which outlives it. Key events from SDL go through KeyboardText first, which
 * holds a character key's press back until its text, another event or a flush settles which key
 * Input is told about. Tests therefore call end_frame between steps when they want to see only
 * what the next event adds.
 */
#include "input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window/sdl_input.h"

namespace ostrel {
namespace {

// Keeps only the kinds, in order, so one comparison catches missing, surplus and misplaced events
// alike.
std::vector<PointerKind> kinds(const Input& in) {
    std::vector<PointerKind> out;
    for (const auto& e : in.pointer_events) out.push_back(e.kind);
    return out;
}

TEST(Input, KeysAndRepeats) {
    struct Step {
        const char* key;
        bool down;
        bool repeat;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* query;
        bool pressed;
        // Set by a fresh press, even of a key without a name, but not by a repeat or a release.
        bool activation;
    };
    const Case cases[] = {
        {"first press", {{"f", true, false}}, "f", true, true},
        {"repeat counts as pressed", {{"ArrowUp", true, true}}, "ArrowUp", true, false},
        {"release is not reported", {{"f", false, false}}, "f", false, false},
        {"case matters", {{"F", true, false}}, "f", false, true},
        {"Space finds the space bar", {{" ", true, false}}, "Space", true, true},
        {"a single space finds it too", {{" ", true, false}}, " ", true, true},
        {"lower-case space does not", {{" ", true, false}}, "space", false, true},
        {"keys without a name never match", {{"", true, false}}, "", false, true},
    };
    for (const auto& c : cases) {
        Input in;
        for (const auto& s : c.steps) in.key(Key::named(s.key), s.down, s.repeat);
        EXPECT_EQ(in.is_pressed(c.query), c.pressed) << c.name;
        EXPECT_EQ(in.user_activation, c.activation) << c.name;
    }

    // Holding a key: pressed in the first frame, repeated afterwards.
    Input held;
    held.key(Key::named("ArrowRight"), true, false);
    EXPECT_EQ(held.pressed.size(), 1u);
    // No release was sent, yet the key stops counting as pressed: is_pressed answers for the
    // presses and repeats of this frame, not for whether the key is down.
    held.end_frame();
    EXPECT_FALSE(held.is_pressed("ArrowRight"));
    held.key(Key::named("ArrowRight"), true, true);
    EXPECT_TRUE(held.pressed.empty());
    EXPECT_EQ(held.repeated.size(), 1u);
    EXPECT_TRUE(held.is_pressed("ArrowRight"));
}

// Key presses paired with the text SDL sends after them. Each step is a key event (key code,
// modifiers, down, repeat), a text event, or the end of the batch of events.
TEST(KeyboardText, CharacterKeysTakeTheTextThatFollowsThem) {
    struct Step {
        SDL_Keycode sym = SDLK_UNKNOWN;  // with text == nullptr: a key event; SDLK_UNKNOWN alone: end of batch
        Uint16 mod = KMOD_NONE;
        bool down = true;
        bool repeat = false;
        const char* text = nullptr;
    };
    // Leaves sym at SDLK_UNKNOWN, as the end step does, so only the text pointer tells the two
    // apart.
    auto text = [](const char* t) { return Step{SDLK_UNKNOWN, KMOD_NONE, true, false, t}; };
    const Step end{};
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // An empty string here is a press that was reported without a name, which differs from no
        // press at all.
        std::vector<std::string> pressed;
        std::vector<std::string> repeated;
    };
    // In "the next event ends the wait", releasing c settles its press as "c" from the key code;
    // the text that comes later finds no press waiting, so the list holds one "c" and not two.
    const Case cases[] = {
        {"Shift+1 types what the layout gives",
         {{SDLK_LSHIFT, KMOD_LSHIFT}, {SDLK_1, KMOD_LSHIFT}, text("!"), end},
         {"Shift", "!"},
         {}},
        {"letters keep their case", {{SDLK_a}, text("a"), {SDLK_a, KMOD_LSHIFT}, text("A"), end}, {"a", "A"}, {}},
        {"the text wins over the key code", {{SDLK_q}, text("\xC3\xA9"), end}, {"\xC3\xA9"}, {}},
        {"a repeat stays a repeat", {{SDLK_x, KMOD_NONE, true, true}, text("x"), end}, {}, {"x"}},
        {"named keys go at once; the space bar's text adds nothing",
         {{SDLK_SPACE}, text(" "), {SDLK_RETURN}, {SDLK_KP_ENTER}, end},
         {" ", "Enter", "Enter"},
         {}},
        {"text without a press is not a key", {text("abc"), end}, {}, {}},
        {"without text (Control held) letters take the key code and its case",
         {{SDLK_b, KMOD_LCTRL}, end, {SDLK_b, KMOD_LCTRL | KMOD_LSHIFT}, end, {SDLK_b, KMOD_CAPS}, end},
         {"b", "B", "B"},
         {}},
        {"without text a shifted symbol is unknown, never the unshifted one",
         {{SDLK_1, KMOD_LCTRL | KMOD_LSHIFT}, end},
         {""},
         {}},
        {"the next event ends the wait", {{SDLK_c}, {SDLK_c, KMOD_NONE, false}, text("c"), end}, {"c"}, {}},
        {"keys without a character have no name", {{SDLK_F13}, {SDLK_VOLUMEUP}, end}, {"", ""}, {}},
    };
    for (const auto& c : cases) {
        // Shared by all steps of a case, with no end_frame between them, so presses from several
        // batches add up: the Control case flushes three times and expects three keys.
        Input input;
        KeyboardText keyboard;
        for (const auto& step : c.steps) {
            // Has to come before the test of sym, or each text step would be taken for the end of
            // a batch.
            if (step.text != nullptr) {
                keyboard.text(step.text, input);
            } else if (step.sym == SDLK_UNKNOWN) {
                keyboard.flush(input);
            } else {
                SDL_KeyboardEvent e{};
                e.type = step.down ? SDL_KEYDOWN : SDL_KEYUP;
                e.state = step.down ? SDL_PRESSED : SDL_RELEASED;
                e.repeat = step.repeat ? 1 : 0;
                e.keysym.sym = step.sym;
                e.keysym.mod = step.mod;
                keyboard.key(e, input);
            }
        }
        auto texts = [](const std::vector<Key>& keys) {
            std::vector<std::string> out;
            for (const auto& k : keys) out.emplace_back(k.text());
            return out;
        };
        EXPECT_EQ(texts(input.pressed), c.pressed) << c.name;
        EXPECT_EQ(texts(input.repeated), c.repeated) << c.name;
    }
}

TEST(Input, MouseButtonsAndPointer) {
    Input in;
    in.cursor_moved(0.5, 10, 20);
    in.mouse_button(0.6, MouseButton::Left, true);
    in.mouse_button(0.6, MouseButton::Right, true);
    // A bit set: left is 1 and right is 2, so both held give 3, and releasing the left leaves 2.
    // main_down follows the left button alone.
    EXPECT_EQ(in.buttons, 1 | 2);
    EXPECT_TRUE(in.main_down);
    EXPECT_TRUE(in.user_activation);
    in.mouse_button(0.7, MouseButton::Left, false);
    EXPECT_EQ(in.buttons, 2);
    EXPECT_FALSE(in.main_down);
    in.cursor_left(0.8);
    EXPECT_FALSE(in.pointer_inside);
    EXPECT_EQ(kinds(in), (std::vector<PointerKind>{PointerKind::Move, PointerKind::Press, PointerKind::Press,
                                                   PointerKind::Release, PointerKind::Leave}));
    // The button calls carry no position; a press takes the one from the last move.
    EXPECT_EQ(in.pointer_events[1].x, 10.0f);
    EXPECT_EQ(in.pointer_events[2].button, MouseButton::Right);
    EXPECT_EQ(in.pointer_events[4].time, 0.8);
    in.end_frame();
    EXPECT_TRUE(in.pointer_events.empty());
    EXPECT_FALSE(in.user_activation);
    EXPECT_EQ(in.buttons, 2);  // held buttons survive the frame
}

TEST(Input, TouchWithTwoFingers) {
    Input in;
    in.touch(1.0, 7, TouchPhase::Started, 5, 6);
    EXPECT_EQ(in.primary_touch, 7u);
    EXPECT_TRUE(in.main_down && in.pointer_touch && in.pointer_inside);
    // A finger arrives without hovering first, so its start reports a move to the spot before the
    // press.
    EXPECT_EQ(kinds(in), (std::vector<PointerKind>{PointerKind::Move, PointerKind::Press}));
    in.end_frame();

    // A second finger only updates the contacts.
    in.touch(1.1, 8, TouchPhase::Started, 50, 60);
    in.touch(1.2, 8, TouchPhase::Moved, 55, 65);
    EXPECT_TRUE(in.pointer_events.empty());
    EXPECT_EQ(in.touches.size(), 2u);
    EXPECT_EQ(in.touches[1].x, 55.0f);
    // Still where finger 7 touched down, since only the primary touch steers the pointer.
    EXPECT_EQ(in.pointer_x, 5.0f);

    // Lifting the first finger ends the press and leaves the window.
    in.touch(1.3, 7, TouchPhase::Ended, 9, 9);
    EXPECT_EQ(kinds(in), (std::vector<PointerKind>{PointerKind::Move, PointerKind::Release, PointerKind::Leave}));
    EXPECT_FALSE(in.main_down);
    EXPECT_FALSE(in.pointer_inside);
    // Finger 8 is still down but does not take over as the primary touch.
    EXPECT_FALSE(in.primary_touch);
    EXPECT_EQ(in.touches.size(), 1u);
    EXPECT_TRUE(in.pointer_events[1].touch);

    // A mouse move after a touch is a mouse pointer again.
    in.cursor_moved(1.4, 1, 1);
    EXPECT_FALSE(in.pointer_touch);
}

TEST(Input, CancelledTouchAndFocusLoss) {
    Input in;
    in.touch(0, 3, TouchPhase::Started, 1, 1);
    in.end_frame();
    in.touch(0.1, 3, TouchPhase::Cancelled, 2, 2);
    // Unlike a lifted finger, a cancelled one reports no move to its last position, here 2, 2, and
    // no release.
    EXPECT_EQ(kinds(in), (std::vector<PointerKind>{PointerKind::Cancel, PointerKind::Leave}));
    EXPECT_EQ(in.pointer_events[0].x, 1.0f);  // cancel happens where the pointer was
    EXPECT_FALSE(in.main_down);
    EXPECT_EQ(in.buttons, 0);

    // Losing focus while the button is held cancels the press and forgets Shift.
    Input held;
    held.modifiers(true);
    held.cursor_moved(0, 3, 4);
    held.mouse_button(0, MouseButton::Left, true);
    // Drops the move and the press, so the list below holds only what losing focus adds.
    held.end_frame();
    held.focus(0.5, false);
    // No leave follows, in contrast to the cancelled touch above.
    EXPECT_EQ(kinds(held), (std::vector<PointerKind>{PointerKind::Cancel}));
    EXPECT_FALSE(held.main_down);
    EXPECT_FALSE(held.shift);
    EXPECT_EQ(held.buttons, 0);

    // Nothing held: no cancel.
    Input idle;
    idle.focus(0.5, false);
    EXPECT_TRUE(idle.pointer_events.empty());
    idle.file_dropped();
    EXPECT_TRUE(idle.user_activation);
}

}  // namespace
}  // namespace ostrel
