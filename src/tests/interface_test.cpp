// The piece's interface drawn with a real overlay (lavapipe device, the built-in typeface): where the
// menu, "(Auto)" and the prompt go at both widths, which texts each state shows, the underlines over
// time, and the keyboard order with the chrome after the piece.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "entry.h"
#include "interface.h"
#include "update.h"

namespace virels {
namespace {

using ostrel::Color;
using ostrel::Span;
using ostrel::TextId;

Span plain(std::string text, Color c) { return Span{{}, std::nullopt, std::move(text), c}; }
Span link(uint32_t id, std::string text, Color c) { return Span{id, std::nullopt, std::move(text), c}; }

class InterfaceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto ctx = ostrel::create_gpu_context(true, nullptr);
        ASSERT_TRUE(ctx) << ctx.error();
        gpu_ = std::make_unique<ostrel::GpuContext>(std::move(ctx).value());
        overlay_ = std::make_unique<ostrel::Overlay>(*gpu_, WGPUTextureFormat_BGRA8Unorm);
    }

    // One frame: the overlay begins with the frame's input, the interface draws, the chrome follows.
    InterfaceLayout frame(double t, InterfaceState st, bool reduced = false) {
        if (!ui_) ui_.emplace(*overlay_);
        overlay_->begin_frame(ostrel::OverlayFrame{t, 1.0f / 60, width_, height_, uint32_t(width_), uint32_t(height_),
                                                   1.0f, reduced},
                              input_);
        st.now = t;
        st.ui_duration = PieceUpdate::ui_duration(reduced);
        InterfaceLayout l = ui_->draw(*overlay_, st);
        overlay_->end_frame();
        input_.end_frame();
        return l;
    }

    ostrel::TextStyle style(float size) const { return ostrel::TextStyle{ui_->menu_font(), -0.2f, 22.0f, size, false}; }

    const ostrel::Region* region(uint32_t id) const {
        for (const auto& r : overlay_->interaction().regions()) {
            if (r.id == id) return &r;
        }
        return nullptr;
    }

    void point_at(double t, uint32_t id) {
        const ostrel::Region* r = region(id);
        ASSERT_NE(r, nullptr) << id;
        input_.cursor_moved(t, r->x + r->width / 2, r->y + r->height / 2);
    }

    // The filled one-pixel-high rectangles drawn this frame (device pixels at scale 1).
    std::vector<ostrel::Instance> lines() const {
        std::vector<ostrel::Instance> out;
        for (const auto& i : overlay_->list().instances()) {
            if (i.data[0] == ostrel::KIND_RECT && i.rect[3] == 1.0f) out.push_back(i);
        }
        return out;
    }

    std::unique_ptr<ostrel::GpuContext> gpu_;
    std::unique_ptr<ostrel::Overlay> overlay_;
    std::optional<Interface> ui_;
    ostrel::Input input_;
    float width_ = 641.0f;
    float height_ = 400.0f;
};

TEST_F(InterfaceFixture, LayoutAtBothSidesOfTheNarrowLimit) {
    struct Case {
        float width;
        bool narrow;
        float margin;
        float size;
        std::string before;  // the prompt's words around its button
        std::string after;
    };
    const Case cases[] = {
        {640.0f, true, 16.0f, 13.0f, "", ""},
        {641.0f, false, 24.0f, 14.0f, "Play your favorite music and ", "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        width_ = c.width;
        InterfaceState st;
        st.page = 3;
        st.auto_advance = false;
        const InterfaceLayout l = frame(1.0, st);
        EXPECT_EQ(l.metrics.narrow, c.narrow);
        EXPECT_EQ(l.metrics.margin, c.margin);
        EXPECT_EQ(l.metrics.text_size, c.size);

        // The menu is the twelve-span sentence with the current page strong.
        std::vector<Span> menu;
        const char* titles[] = {"Dipole", "Cusp", "Ring", "Vortex", "Lens", "Twist"};
        const char* seps[] = {", ", ", ", ", ", ", ", " and ", "."};
        for (uint32_t k = 0; k < 6; ++k) {
            menu.push_back(link(page_button(k), titles[k], k == 3 ? kStrong : kNormal));
            menu.push_back(plain(seps[k], kQuiet));
        }
        EXPECT_EQ(l.menu.text, overlay_->text(menu, style(c.size)));
        const ostrel::Layout& ml = overlay_->layout(l.menu.text);
        EXPECT_EQ(ml.size, c.size);
        EXPECT_EQ(ml.span_links.size(), 12u);
        EXPECT_EQ(ml.regions.size(), 6u);
        EXPECT_EQ(l.automatic.text, overlay_->text({link(kAutoButton, "(Auto)", kFaint)}, style(c.size)));
        EXPECT_EQ(l.prompt.text, overlay_->text({plain(c.before, kQuiet), link(kListenButton, "share system audio", kNormal),
                                                 plain(c.after, kQuiet)},
                                                style(c.size)));

        // Corners: the menu's bottom-left and the prompt's bottom-right are one margin from the window's.
        const auto [mw, mh] = overlay_->text_size(l.menu.text);
        const auto [pw, ph] = overlay_->text_size(l.prompt.text);
        EXPECT_EQ(mh, 22.0f);
        EXPECT_EQ(l.menu.x, c.margin);
        EXPECT_EQ(l.menu.y + mh, height_ - c.margin);
        EXPECT_EQ(l.prompt.x + pw, c.width - c.margin);
        EXPECT_EQ(l.prompt.y + ph, height_ - c.margin);
        // "(Auto)" follows the sentence on its top line, a measured space plus 6 after it.
        const float space = overlay_->text_size(overlay_->text({plain("a a", kQuiet)}, style(c.size))).first -
                            overlay_->text_size(overlay_->text({plain("aa", kQuiet)}, style(c.size))).first;
        EXPECT_GT(space, 2.0f);
        EXPECT_EQ(l.space, space);
        EXPECT_EQ(l.automatic.x, c.margin + mw + space + 6.0f);
        EXPECT_EQ(l.automatic.y, l.menu.y);
        EXPECT_FALSE(l.notice);

        // Only the button is a link; in the narrow form it is the whole prompt.
        const ostrel::Layout& pl = overlay_->layout(l.prompt.text);
        ASSERT_EQ(pl.regions.size(), 1u);
        EXPECT_EQ(pl.regions[0].id, kListenButton);
        if (c.narrow) {
            EXPECT_EQ(pl.regions[0].x, 0.0f);
            EXPECT_NEAR(pl.regions[0].width, pw, 0.01f);
        } else {
            EXPECT_GT(pl.regions[0].x, 100.0f);
            EXPECT_GT(pw, pl.regions[0].x + pl.regions[0].width);
        }

        // Regions in drawing order: the titles, "(Auto)", the prompt's button.
        const auto& regions = overlay_->interaction().regions();
        ASSERT_EQ(regions.size(), 8u);
        for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(regions[k].id, page_button(k));
        EXPECT_EQ(regions[6].id, kAutoButton);
        EXPECT_EQ(regions[7].id, kListenButton);
        EXPECT_EQ(regions[6].x, l.automatic.x);
    }
}

TEST_F(InterfaceFixture, PromptStatesAndTheNoticeWhileListening) {
    const std::string failed = "Couldn't listen to this computer.";
    const std::string nothing =
        "Hearing nothing: play something, or check the output device in your sound settings.";
    struct Case {
        float width;
        bool listening;
        std::string message;
        std::string before, button, after;
        bool notice;
    };
    const Case cases[] = {
        {641, false, failed, failed + " ", "Try again", ".", false},
        {640, false, failed, "", "Try again", "", false},
        {641, true, "", "", "Stop listening.", "", false},
        {641, true, nothing, "", "Stop listening.", "", true},
        {640, true, nothing, "", "Stop listening.", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width + (c.listening ? 1000 : 0));
        width_ = c.width;
        InterfaceState st;
        st.listening = c.listening;
        st.message = c.message;
        const InterfaceLayout l = frame(2.0, st);
        const float size = l.metrics.text_size;
        EXPECT_EQ(l.prompt.text, overlay_->text({plain(c.before, kQuiet), link(kListenButton, c.button, kNormal),
                                                 plain(c.after, kQuiet)},
                                                style(size)));
        const auto [pw, ph] = overlay_->text_size(l.prompt.text);
        EXPECT_EQ(l.prompt.x + pw, c.width - l.metrics.margin);
        ASSERT_EQ(l.notice.has_value(), c.notice);
        if (c.notice) {
            // The message on its own line, right-aligned just above the prompt, not a link.
            EXPECT_EQ(l.notice->text, overlay_->text({plain(c.message, kQuiet)}, style(size)));
            const auto [nw, nh] = overlay_->text_size(l.notice->text);
            EXPECT_EQ(l.notice->x + nw, c.width - l.metrics.margin);
            EXPECT_EQ(l.notice->y + nh, l.prompt.y);
            EXPECT_TRUE(overlay_->layout(l.notice->text).regions.empty());
        }
        // Exactly one prompt region, the button's.
        int listen_regions = 0;
        for (const auto& r : overlay_->interaction().regions()) listen_regions += r.id == kListenButton;
        EXPECT_EQ(listen_regions, 1);
    }
}

TEST_F(InterfaceFixture, AutoIsFaintUnlessOnHoveredOrFocused) {
    InterfaceState st;
    st.page = 2;
    st.auto_advance = false;
    const TextId faint = frame(0.0, st).automatic.text;
    EXPECT_EQ(faint, overlay_->text({link(kAutoButton, "(Auto)", kFaint)}, style(14)));
    point_at(0.1, kAutoButton);
    const TextId hovered = frame(0.1, st).automatic.text;
    EXPECT_EQ(hovered, overlay_->text({link(kAutoButton, "(Auto)", kStrong)}, style(14)));
    input_.cursor_left(0.2);
    EXPECT_EQ(frame(0.2, st).automatic.text, faint);
    for (size_t page : {0, 5}) {
        st.page = page;
        st.auto_advance = true;
        EXPECT_EQ(frame(0.3, st).automatic.text, hovered);
    }
}

TEST_F(InterfaceFixture, PageUnderlinesGrowFromTheLeftAndRetractToTheRight) {
    InterfaceState st;
    st.page = 3;
    frame(0.0, st);
    const auto& u = ui_->page_underlines();
    EXPECT_TRUE(u[3].grow);
    EXPECT_EQ(u[3].transition.target, 1.0f);
    EXPECT_EQ(u[3].transition.duration, 0.6f);
    for (size_t k : {0, 1, 2, 4, 5}) EXPECT_EQ(u[k].transition.value(0.0), 0.0f);

    // Settled: the current page's title is underlined across its width in the strong colour.
    frame(0.7, st);
    EXPECT_EQ(u[3].transition.value(0.7), 1.0f);
    const ostrel::Region vortex = *region(page_button(3));
    auto drawn = lines();
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_NEAR(drawn[0].rect[0], vortex.x, 0.5f);
    EXPECT_NEAR(drawn[0].rect[2], vortex.width, 1.0f);
    EXPECT_EQ(drawn[0].rect[1], std::round(vortex.y + vortex.height - 1.0f));
    EXPECT_EQ(drawn[0].color[3], 1.0f);

    // Hovering "Ring" grows its underline from the left over 0.6 s; moving away retracts it.
    point_at(1.0, page_button(2));
    frame(1.0, st);
    EXPECT_TRUE(u[2].grow);
    EXPECT_EQ(u[2].transition.target, 1.0f);
    const float half = u[2].transition.value(1.3);
    EXPECT_GT(half, 0.3f);
    EXPECT_LT(half, 1.0f);
    EXPECT_LT(u[2].transition.value(1.59), 1.0f);
    EXPECT_EQ(u[2].transition.value(1.6), 1.0f);
    frame(1.6, st);
    input_.cursor_left(1.7);
    frame(1.7, st);
    EXPECT_FALSE(u[2].grow);
    EXPECT_EQ(u[2].transition.target, 0.0f);
    EXPECT_GT(u[2].transition.value(1.8), 0.0f);
    EXPECT_EQ(u[2].transition.value(2.3), 0.0f);
    EXPECT_EQ(u[3].transition.value(2.3), 1.0f);  // the current page stays underlined throughout

    // A page change: the old page's line retracts toward the right, the new one grows from the left.
    st.page = 1;
    frame(3.0, st);
    EXPECT_FALSE(u[3].grow);
    EXPECT_TRUE(u[1].grow);
    frame(3.08, st);
    const ostrel::Region cusp = *region(page_button(1));
    const float old_v = u[3].transition.value(3.08), new_v = u[1].transition.value(3.08);
    ASSERT_GT(old_v, 0.05f);
    ASSERT_LT(old_v, 0.95f);
    ASSERT_GT(new_v, 0.05f);
    ASSERT_LT(new_v, 0.95f);
    drawn = lines();
    ASSERT_EQ(drawn.size(), 2u);
    const auto& grown = drawn[0].rect[0] < vortex.x ? drawn[0] : drawn[1];
    const auto& shrunk = drawn[0].rect[0] < vortex.x ? drawn[1] : drawn[0];
    EXPECT_NEAR(grown.rect[0], cusp.x, 0.5f);  // left edge fixed
    EXPECT_NEAR(grown.rect[2], new_v * cusp.width, 1.0f);
    EXPECT_EQ(grown.color[3], 1.0f);  // the new current page
    EXPECT_NEAR(shrunk.rect[0] + shrunk.rect[2], vortex.x + vortex.width, 1.0f);  // right edge fixed
    EXPECT_NEAR(shrunk.rect[2], old_v * vortex.width, 1.0f);
    EXPECT_NEAR(shrunk.color[3], 0.86f, 1e-6f);
    frame(3.7, st);
    EXPECT_EQ(lines().size(), 1u);
}

TEST_F(InterfaceFixture, ListenUnderlineStaysWhileListening) {
    InterfaceState st;
    frame(0.0, st);
    const Underline& u = ui_->listen_underline();
    EXPECT_EQ(u.transition.target, 0.0f);
    point_at(0.1, kListenButton);
    frame(0.1, st);
    EXPECT_TRUE(u.grow);
    EXPECT_EQ(u.transition.target, 1.0f);
    // Clicked: listening keeps it drawn after the pointer leaves.
    st.listening = true;
    frame(0.2, st);
    input_.cursor_left(0.3);
    frame(0.3, st);
    frame(1.0, st);
    EXPECT_EQ(u.transition.target, 1.0f);
    EXPECT_EQ(u.transition.value(1.0), 1.0f);
    const ostrel::Region stop = *region(kListenButton);
    auto drawn = lines();
    ASSERT_EQ(drawn.size(), 2u);  // the current page's and the prompt's
    EXPECT_NEAR(drawn[1].rect[0], stop.x, 0.5f);
    EXPECT_NEAR(drawn[1].rect[2], stop.width, 1.0f);
    EXPECT_NEAR(drawn[1].color[3], 0.86f, 1e-6f);
    // Stopped and not pointed at: it retracts toward the right.
    st.listening = false;
    frame(2.0, st);
    EXPECT_FALSE(u.grow);
    EXPECT_EQ(u.transition.target, 0.0f);
    EXPECT_GT(u.transition.value(2.1), 0.0f);
    EXPECT_EQ(u.transition.value(2.6), 0.0f);
}

TEST_F(InterfaceFixture, ReducedMotionCompletesEveryChangeWithin10Ms) {
    InterfaceState st;
    st.page = 0;
    frame(0.0, st, true);
    const auto& pages = ui_->page_underlines();
    const Underline& listen = ui_->listen_underline();
    EXPECT_EQ(pages[0].transition.duration, 0.01f);
    EXPECT_EQ(pages[0].transition.value(0.0101), 1.0f);
    point_at(0.5, page_button(4));
    st.page = 2;
    st.listening = true;
    frame(0.5, st, true);
    for (size_t k : {2, 4}) EXPECT_EQ(pages[k].transition.value(0.5101), 1.0f) << k;
    EXPECT_EQ(pages[0].transition.value(0.5101), 0.0f);
    EXPECT_EQ(listen.transition.value(0.5101), 1.0f);
    EXPECT_LT(pages[2].transition.value(0.505), 1.0f);  // it does move, briefly
    st.listening = false;
    input_.cursor_left(1.0);
    frame(1.0, st, true);
    EXPECT_EQ(pages[4].transition.value(1.0101), 0.0f);
    EXPECT_EQ(listen.transition.value(1.0101), 0.0f);
}

TEST_F(InterfaceFixture, KeyboardVisitsTitlesAutoPromptThenTheChrome) {
    const std::vector<std::string> args{"virels"};
    const auto description = describe_piece(args);
    ASSERT_TRUE(description.chrome);
    overlay_->set_chrome(*description.chrome);
    ui_.emplace(*overlay_);
    EXPECT_EQ(ui_->menu_font(), *overlay_->chrome_font());
    EXPECT_EQ(ui_->prompt_font(), *overlay_->chrome_font());

    InterfaceState st;
    st.page = 0;
    frame(0.0, st);
    std::vector<uint32_t> order;
    for (int i = 0; i < 11; ++i) {
        input_.key(ostrel::Key::named("Tab"), true, false);
        frame(0.1 * (i + 1), st);
        order.push_back(overlay_->focused().value_or(0));
    }
    ASSERT_GE(order.size(), 10u);
    for (uint32_t k = 0; k < 6; ++k) EXPECT_EQ(order[k], page_button(k));
    EXPECT_EQ(order[6], kAutoButton);
    EXPECT_EQ(order[7], kListenButton);
    // Then the chrome's logo and contact link (URL ids, top bit set), and round again.
    EXPECT_NE(order[8] & 0x80000000u, 0u);
    EXPECT_NE(order[9] & 0x80000000u, 0u);
    EXPECT_EQ(order[10], page_button(0));

    // The focused title's underline grows like a hovered one.
    input_.key(ostrel::Key::named("Tab"), true, false);
    frame(2.0, st);
    ASSERT_EQ(overlay_->focused(), page_button(1));
    EXPECT_TRUE(ui_->page_underlines()[1].grow);
    EXPECT_EQ(ui_->page_underlines()[1].transition.target, 1.0f);
}

}  // namespace
}  // namespace virels
