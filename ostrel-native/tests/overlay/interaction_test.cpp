// Easing, transitions and the overlay's interaction rules over scripted input, without a GPU.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "overlay/interaction.h"
#include "overlay/transition.h"
#include "gpu/gpu_setup.h"

namespace ostrel {
namespace {

// The curve's y at x = t, found by bisection on the curve's own parameter: independent of the
// Newton-then-bisection solver under test.
double reference_ease(const Curve& c, double t) {
    // A cubic Bezier coordinate with its end points fixed at 0 and 1, so the first point's term
    // drops out and the last one's is plain s cubed.
    auto coord = [](double s, double p1, double p2) {
        const double u = 1.0 - s;
        return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
    };
    // Bisection needs x to rise with the parameter, which holds while both control x values lie in
    // 0..1, as they do for the curves written out below. 200 halvings go past what a double can
    // resolve, so the reference adds no visible error of its own.
    double lo = 0.0, hi = 1.0;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        (coord(mid, c.x1, c.x2) < t ? lo : hi) = mid;
    }
    return coord(0.5 * (lo + hi), c.y1, c.y2);
}

TEST(Ease, MatchesTheCurve) {
    const Curve curves[] = {kEase, kUnderlineCurve, {0.42f, 0.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.58f, 1.0f},
                            {0.68f, -0.55f, 0.27f, 1.55f}};
    // The last curve has control y values outside 0..1, so the result may overshoot; its x values
    // stay inside, so each t still has one answer.
    for (const Curve& c : curves) {
        for (int i = 0; i <= 50; ++i) {
            const double t = i / 50.0;
            EXPECT_NEAR(ease(c, static_cast<float>(t)), reference_ease(c, t), 2e-5) << c.x1 << " " << t;
        }
    }
    EXPECT_EQ(ease(kEase, -1.0f), 0.0f);
    EXPECT_EQ(ease(kEase, 2.0f), 1.0f);
    // Both control points lie on the diagonal, so the input has to come back bit for bit, with no
    // solver rounding.
    EXPECT_EQ(ease(Curve{0.3f, 0.3f, 0.7f, 0.7f}, 0.37f), 0.37f);  // linear
}

TEST(TransitionRules, DurationDelayAndReversal) {
    Transition jump;
    jump.duration = 0.0f;
    jump.delay = 0.5f;
    // With no duration the value steps: set at 10.0 with a delay of 0.5, it holds 0 until 10.5 and
    // is 1 from then on.
    jump.set_target(1.0f, 10.0);
    EXPECT_EQ(jump.value(10.49), 0.0f);
    EXPECT_EQ(jump.value(10.5), 1.0f);

    // Hover for half the duration, then leave: the way back takes half the duration (on a linear
    // curve; on an eased one, the share of the way already covered).
    for (const Curve& curve : {Curve{0.0f, 0.0f, 1.0f, 1.0f}, kUnderlineCurve}) {
        Transition hover;
        hover.curve = curve;
        hover.duration = 0.6f;
        hover.set_target(1.0f, 0.0);
        const float half_way = hover.value(0.3);
        hover.set_target(0.0f, 0.3);
        EXPECT_NEAR(hover.value(0.3), half_way, 1e-6);  // no jump
        // The scale is the share of the way covered at the reversal. On the linear curve that is
        // 0.5, so the return lasts 0.3 and ends at 0.6.
        EXPECT_NEAR(hover.scale, ease(curve, 0.5f), 1e-6);
        const double back = 0.3 + 0.6 * ease(curve, 0.5f);
        EXPECT_GT(hover.value(back - 0.02), 0.0f);
        EXPECT_EQ(hover.value(back + 1e-4), 0.0f);
        // Going forward again from there is a fresh move over the whole duration.
        hover.set_target(1.0f, 2.0);
        EXPECT_EQ(hover.scale, 1.0f);
        // Setting the same target again changes nothing.
        hover.set_target(1.0f, 5.0);
        // The start stays at 2.0 instead of moving to 5.0, so a caller may repeat its target every
        // frame without restarting the move.
        EXPECT_EQ(hover.start, 2.0);
    }
}

struct Step {
    std::function<void(Input&)> events;
    std::vector<std::pair<uint32_t, Rect>> regions;  // registered while drawing this frame
    std::optional<uint32_t> hovered, clicked, focused;
};

// One Interaction and one Input live through all the steps, so cursor position, a held button and
// focus carry over. Regions are registered after begin_frame, which therefore works with those of
// the frame before; that is why most scripts open with a frame that only registers.
void run(const char* name, const std::vector<Step>& steps) {
    Interaction ui;
    Input in;
    for (size_t i = 0; i < steps.size(); ++i) {
        steps[i].events(in);
        ui.begin_frame(in, true);
        for (const auto& [id, r] : steps[i].regions) ui.region(id, r);
        EXPECT_EQ(ui.hovered(), steps[i].hovered) << name << ", frame " << i;
        EXPECT_EQ(ui.clicked(), steps[i].clicked) << name << ", frame " << i;
        EXPECT_EQ(ui.focused(), steps[i].focused) << name << ", frame " << i;
        in.end_frame();
    }
}

const Rect kA{0, 0, 10, 10};
const Rect kB{20, 0, 10, 10};
// Shares the square from 5 to 10 on both axes with kA, so (7, 7) lies in both and (2, 2) in kA
// alone.
const Rect kOverA{5, 5, 10, 10};
const std::nullopt_t none = std::nullopt;

auto move_to(float x, float y) {
    return [=](Input& in) { in.cursor_moved(0, x, y); };
}
// Press and release both arrive within one frame, after the move that puts the cursor in place.
auto click_at(float x, float y) {
    return [=](Input& in) {
        in.cursor_moved(0, x, y);
        in.mouse_button(0, MouseButton::Left, true);
        in.mouse_button(0, MouseButton::Left, false);
    };
}
auto keys(std::vector<std::string> names, bool shift = false) {
    return [=](Input& in) {
        // Sent on every call, so a step without shift also resets the state a former step left.
        in.modifiers(shift);
        for (const auto& n : names) in.key(Key::named(n), true, false);
    };
}
auto nothing() {
    return [](Input&) {};
}

TEST(InteractionRules, Pointer) {
    const std::vector<std::pair<uint32_t, Rect>> ab{{1, kA}, {2, kB}};
    run("a region is hoverable from the next frame", {
        {move_to(5, 5), ab, none, none, none},
        {nothing(), ab, 1, none, none},
    });
    // The last step registers nothing and still hovers 1, because the regions of the frame before
    // count.
    run("the later of two overlapping regions wins", {
        {nothing(), {{1, kA}, {3, kOverA}}, none, none, none},
        {click_at(7, 7), {{1, kA}, {3, kOverA}}, 3, 3, none},
        {move_to(2, 2), {}, 1, none, none},
    });
    // Hover follows the cursor's final position, while a click needs the press and the release
    // over the same id.
    run("press on one, release on another: no click", {
        {nothing(), ab, none, none, none},
        {[](Input& in) {
             in.cursor_moved(0, 5, 5);
             in.mouse_button(0, MouseButton::Left, true);
             in.cursor_moved(0, 25, 5);
             in.mouse_button(0, MouseButton::Left, false);
         }, ab, 2, none, none},
    });
    run("a cancel clears the press", {
        {nothing(), ab, none, none, none},
        {[](Input& in) {
             in.cursor_moved(0, 5, 5);
             in.mouse_button(0, MouseButton::Left, true);
             // Losing focus drops the held press but not the cursor position: region 1 stays
             // hovered, and the release in the next frame clicks nothing.
             in.focus(0, false);
         }, ab, 1, none, none},
        {[](Input& in) { in.mouse_button(0, MouseButton::Left, false); }, ab, 1, none, none},
    });
    run("press and release over one region in separate frames click", {
        {nothing(), ab, none, none, none},
        {[](Input& in) {
             in.cursor_moved(0, 25, 5);
             in.mouse_button(0, MouseButton::Left, true);
         }, ab, 2, none, none},
        {[](Input& in) { in.mouse_button(0, MouseButton::Left, false); }, ab, 2, 2, none},
    });
    run("no hover once the pointer leaves, nor under a finger", {
        {move_to(5, 5), ab, none, none, none},
        {[](Input& in) { in.cursor_left(0); }, ab, none, none, none},
        {[](Input& in) { in.touch(0, 7, TouchPhase::Started, 5, 5); }, ab, none, none, none},
    });
}

TEST(InteractionRules, Keyboard) {
    // Id 1 is registered twice but takes one place in the Tab order, that of its first appearance:
    // 1, 2, 3.
    const std::vector<std::pair<uint32_t, Rect>> three{{1, kA}, {2, kB}, {1, kA}, {3, kOverA}};
    run("Tab walks the distinct ids in order and wraps", {
        {nothing(), three, none, none, none},
        {keys({"Tab"}), three, none, none, 1},
        {keys({"Tab"}), three, none, none, 2},
        {keys({"Tab"}), three, none, none, 3},
        {keys({"Tab"}), three, none, none, 1},
    });
    run("Shift+Tab starts from the last and goes back", {
        {nothing(), three, none, none, none},
        {keys({"Tab"}, true), three, none, none, 3},
        {keys({"Tab"}, true), three, none, none, 2},
    });
    run("no candidates, no focus", {
        {keys({"Tab"}), {}, none, none, none},
        {keys({"Tab"}), {}, none, none, none},
    });
    // Two Tabs in one frame are both applied, going from no focus to 1 and then 2. Clicking by key
    // leaves the focus where it was.
    run("Enter and Space click the focused id; Escape clears it", {
        {nothing(), three, none, none, none},
        {keys({"Tab", "Tab"}), three, none, none, 2},
        {keys({"Enter"}), three, none, 2, 2},
        {keys({" "}), three, none, 2, 2},
        {keys({"Escape"}), three, none, none, none},
        {keys({"Enter"}), three, none, none, none},
    });
    // The press lands on region 2, yet focus is cleared rather than moved there.
    run("a mouse press clears the focus", {
        {nothing(), three, none, none, none},
        {keys({"Tab"}), three, none, none, 1},
        {[](Input& in) {
             in.cursor_moved(0, 25, 5);
             in.mouse_button(0, MouseButton::Left, true);
         }, three, 2, none, none},
    });
}

TEST(InteractionRules, KeyboardOnlyWhenEnabled) {
    Interaction ui;
    // Registered ahead of the first begin_frame so that Tab has a candidate; only the false flag
    // keeps the focus empty.
    ui.region(1, kA);
    Input in;
    in.key(Key::named("Tab"), true, false);
    ui.begin_frame(in, false);
    EXPECT_EQ(ui.focused(), std::nullopt);
    ui.region(1, kA);
    // The input's end_frame was not called, so the same Tab press is still pending and now takes
    // effect.
    ui.begin_frame(in, true);
    EXPECT_EQ(ui.focused(), 1u);
}

}  // namespace
}  // namespace ostrel
