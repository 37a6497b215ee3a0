/*
 * Feeds keyboard, mouse, touch and focus events into an Input and checks the state and pointer
 * events that result. Two kinds of state are told apart: what belongs to one frame, such as
 * pressed keys, pointer events and user activation, which end_frame clears, and what lasts, such
 * as held buttons and touch contacts. Tests therefore call end_frame between steps when they want
 * to see only the events of the next one.
 */
#include "input.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Keeps the order of the events, so comparing the result checks their sequence as well as their
// kinds.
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
        bool activation;
    };
    // The last two columns are independent: any fresh press counts as user activation, even when
    // the query does not match, while a repeat or a release does not.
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
    held.end_frame();
    // The key is still down, but without a repeat event in the new frame it does not read as
    // pressed.
    EXPECT_FALSE(held.is_pressed("ArrowRight"));
    held.key(Key::named("ArrowRight"), true, true);
    // A repeat goes into its own list. is_pressed looks at both, so callers that must react once
    // per press have to read pressed instead.
    EXPECT_TRUE(held.pressed.empty());
    EXPECT_EQ(held.repeated.size(), 1u);
    EXPECT_TRUE(held.is_pressed("ArrowRight"));
}

TEST(Input, MouseButtonsAndPointer) {
    Input in;
    in.cursor_moved(0.5, 10, 20);
    in.mouse_button(0.6, MouseButton::Left, true);
    in.mouse_button(0.6, MouseButton::Right, true);
    // Buttons are a bit mask with left as 1 and right as 2. Both held give 3, and releasing left
    // leaves 2.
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
    // Button calls carry no position, so the press takes the 10 from the last cursor move.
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
    // The first finger acts as the pointer. Its start gives a Move before the Press, so the
    // pointer is already at the contact when the press arrives.
    EXPECT_EQ(in.primary_touch, 7u);
    EXPECT_TRUE(in.main_down && in.pointer_touch && in.pointer_inside);
    EXPECT_EQ(kinds(in), (std::vector<PointerKind>{PointerKind::Move, PointerKind::Press}));
    in.end_frame();

    // A second finger only updates the contacts.
    in.touch(1.1, 8, TouchPhase::Started, 50, 60);
    in.touch(1.2, 8, TouchPhase::Moved, 55, 65);
    EXPECT_TRUE(in.pointer_events.empty());
    EXPECT_EQ(in.touches.size(), 2u);
    EXPECT_EQ(in.touches[1].x, 55.0f);
    // The pointer stays where the first finger put it, although the second has moved to 55.
    EXPECT_EQ(in.pointer_x, 5.0f);

    // Lifting the first finger ends the press and leaves the window.
    in.touch(1.3, 7, TouchPhase::Ended, 9, 9);
    // The Move comes first, taking the pointer to the lifting position before the release.
    EXPECT_EQ(kinds(in), (std::vector<PointerKind>{PointerKind::Move, PointerKind::Release, PointerKind::Leave}));
    EXPECT_FALSE(in.main_down);
    EXPECT_FALSE(in.pointer_inside);
    // The finger still down is not promoted to primary; it remains only as a contact.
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
    // The position 2, 2 given here is not used: the Cancel event reports the 1 from the start of
    // the touch.
    in.touch(0.1, 3, TouchPhase::Cancelled, 2, 2);
    EXPECT_EQ(kinds(in), (std::vector<PointerKind>{PointerKind::Cancel, PointerKind::Leave}));
    EXPECT_EQ(in.pointer_events[0].x, 1.0f);  // cancel happens where the pointer was
    EXPECT_FALSE(in.main_down);
    EXPECT_EQ(in.buttons, 0);

    // Losing focus while the button is held cancels the press and forgets Shift.
    Input held;
    held.modifiers(true);
    held.cursor_moved(0, 3, 4);
    held.mouse_button(0, MouseButton::Left, true);
    held.end_frame();
    held.focus(0.5, false);
    // Unlike a cancelled touch, losing focus gives no Leave after the Cancel.
    EXPECT_EQ(kinds(held), (std::vector<PointerKind>{PointerKind::Cancel}));
    EXPECT_FALSE(held.main_down);
    EXPECT_FALSE(held.shift);
    EXPECT_EQ(held.buttons, 0);

    // Nothing held: no cancel.
    Input idle;
    idle.focus(0.5, false);
    EXPECT_TRUE(idle.pointer_events.empty());
    // Dropping a file counts as user activation without any key or button.
    idle.file_dropped();
    EXPECT_TRUE(idle.user_activation);
}

}  // namespace
}  // namespace ostrel
