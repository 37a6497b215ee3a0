// The piece's interface drawn with a real overlay (lavapipe device, the built-in typeface): where the
// menu, "(Auto)" and the prompt go at both widths, which texts each state shows, that no two texts
// (the chrome's included) ever overlap at any window size, the underlines over time, the keyboard
// order with the chrome after the piece, and the focus ring around each button.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "entry.h"
#include "interface.h"
#include "overlay/renderer.h"
#include "update.h"
#include "gpu/gpu_setup.h"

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
        overlay_ = std::make_unique<ostrel::OverlayRenderer>(*gpu_, WGPUTextureFormat_BGRA8Unorm);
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

    void install_chrome() {
        const std::vector<std::string> args{"virels"};
        const auto description = describe_piece(args);
        ASSERT_TRUE(description.chrome);
        overlay_->set_chrome(*description.chrome);
        ui_.emplace(*overlay_);
    }

    // Every text of the frame just drawn, the chrome's and the interface's, as laid-out boxes: one per
    // line of text (a line box: the line's width, the style's line height).
    std::vector<std::pair<std::string, ostrel::Rect>> text_boxes(const InterfaceLayout& l) const {
        std::vector<std::pair<std::string, ostrel::Rect>> out;
        const auto chrome = overlay_->chrome_boxes();
        for (size_t i = 0; i < chrome.size(); ++i) out.emplace_back(i == 0 ? "logo" : "link", chrome[i]);
        auto add = [&](const std::string& name, const PlacedText& p) {
            if (!p.shown) return;
            const ostrel::Layout& laid = overlay_->layout(p.text);
            const float line_height = laid.height / static_cast<float>(laid.lines.size());
            for (size_t i = 0; i < laid.lines.size(); ++i) {
                out.emplace_back(name + (i > 0 ? " line " + std::to_string(i + 1) : ""),
                                 ostrel::Rect{p.x, p.y + laid.lines[i].top, laid.lines[i].width, line_height});
            }
        };
        add("menu", l.menu);
        add("(Auto)", l.automatic);
        add("prompt", l.prompt);
        if (l.notice) add("notice", *l.notice);
        return out;
    }

    std::unique_ptr<ostrel::GpuContext> gpu_;
    std::unique_ptr<ostrel::OverlayRenderer> overlay_;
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
    // At 641 the sentence would come within a margin of "(Auto)": the button alone, as at 640.
    const Case cases[] = {
        {640.0f, true, 16.0f, 13.0f, "", ""},
        {641.0f, false, 24.0f, 14.0f, "", ""},
        {720.0f, false, 24.0f, 14.0f, "Play your favorite music and ", "."},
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

        // Only the button is a link; in the short form it is the whole prompt.
        const ostrel::Layout& pl = overlay_->layout(l.prompt.text);
        ASSERT_EQ(pl.regions.size(), 1u);
        EXPECT_EQ(pl.regions[0].id, kListenButton);
        if (c.before.empty()) {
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

std::string describe(const ostrel::Rect& r) {
    std::ostringstream s;
    s << "(" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << ")";
    return s.str();
}

// Windows from 200 x 150 to 3840 x 2160, landscape and portrait, in every state of the prompt: each
// text (logo, contact link, menu, "(Auto)", prompt, notice) lies inside the window and no two overlap.
// None is left out for want of room at these sizes either.
TEST_F(InterfaceFixture, NoTwoTextsOverlapAtAnySize) {
    install_chrome();
    const std::string failed = "Couldn't listen to this computer.";
    const std::string nothing =
        "Hearing nothing: play something, or allow System Audio Recording in Privacy & Security.";
    struct State {
        bool listening;
        std::string message;
    };
    const State states[] = {{false, ""}, {false, failed}, {true, ""}, {true, nothing}};
    std::vector<float> longs, shorts;
    for (float v = 150; v <= 1000; v += 1) longs.push_back(v);
    for (float v : {1024.0f, 1280.0f, 1366.0f, 1440.0f, 1920.0f, 2160.0f, 2560.0f, 3840.0f}) longs.push_back(v);
    for (float v : {150.0f, 160.0f, 200.0f, 240.0f, 300.0f, 400.0f, 640.0f, 900.0f, 2160.0f}) shorts.push_back(v);
    int frames = 0, stacked = 0, broken = 0, sentences = 0, notices = 0;
    double t = 0.0;
    for (const float a : longs) {
        for (const float b : shorts) {
            // Landscape (a x b) and portrait (b x a), within 200 x 150 .. 3840 x 2160 either way round.
            for (const auto [w, h] : {std::pair{a, b}, std::pair{b, a}}) {
                if (std::max(w, h) < 200 || std::min(w, h) < 150 || std::max(w, h) > 3840 || std::min(w, h) > 2160) {
                    continue;
                }
                width_ = w;
                height_ = h;
                for (const State& state : states) {
                    InterfaceState st;
                    st.page = 3;
                    st.listening = state.listening;
                    st.message = state.message;
                    const InterfaceLayout l = frame(t += 0.01, st);
                    ++frames;
                    stacked += l.prompt.y < l.menu.y;
                    broken += overlay_->layout(l.menu.text).lines.size() > 1;
                    sentences += !overlay_->layout(l.prompt.text).regions.empty() &&
                                 overlay_->layout(l.prompt.text).regions[0].x > 0.0f;
                    const std::string where = std::to_string(int(w)) + "x" + std::to_string(int(h)) +
                                              (state.listening ? " listening" : "") + " " + state.message;
                    ASSERT_TRUE(l.menu.shown && l.automatic.shown && l.prompt.shown) << where << ": a text was left out";
                    // The message the prompt does not carry (silence while listening, the reason of a
                    // failure beside "Try again" alone) has a place at every width; only a window
                    // too short for it under the chrome leaves it out.
                    const bool carried = !state.listening && overlay_->layout(l.prompt.text).regions.size() == 1 &&
                                         overlay_->layout(l.prompt.text).regions[0].x > 0.0f;
                    if (!state.message.empty() && !carried) {
                        ASSERT_TRUE(l.notice) << where << ": the message has no place";
                        ASSERT_TRUE(l.notice->shown || h < 220) << where << ": the message was left out";
                        notices += l.notice->shown;
                    }
                    ASSERT_EQ(overlay_->chrome_boxes().size(), 2u) << where << ": the logo or the link was left out";
                    const auto boxes = text_boxes(l);
                    for (size_t i = 0; i < boxes.size(); ++i) {
                        const ostrel::Rect& r = boxes[i].second;
                        ASSERT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.width <= w && r.y + r.height <= h)
                            << where << ": " << boxes[i].first << " " << describe(r) << " leaves the window";
                        for (size_t j = 0; j < i; ++j) {
                            const ostrel::Rect& o = boxes[j].second;
                            const bool apart = r.x + r.width <= o.x + 1e-3f || o.x + o.width <= r.x + 1e-3f ||
                                               r.y + r.height <= o.y + 1e-3f || o.y + o.height <= r.y + 1e-3f;
                            ASSERT_TRUE(apart) << where << ": " << boxes[i].first << " " << describe(r) << " overlaps "
                                               << boxes[j].first << " " << describe(o);
                        }
                    }
                }
            }
        }
    }
    // Every placement was visited: the sentence, the button beside the menu and above it, broken menus.
    EXPECT_GT(frames, 10000);
    EXPECT_GT(stacked, 0);
    EXPECT_GT(broken, 0);
    EXPECT_GT(sentences, 0);
    EXPECT_GT(notices, 0);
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
        {720, false, failed, failed + " ", "Try again", ".", false},
        // "Try again" alone: the reason goes above it.
        {641, false, failed, "", "Try again", "", true},
        {640, false, failed, "", "Try again", "", true},
        {641, true, "", "", "Stop listening.", "", false},
        {641, true, nothing, "", "Stop listening.", "", true},
        {640, true, nothing, "", "Stop listening.", "", true},
        // Narrower than the message: broken between words.
        {300, true, nothing, "", "Stop listening.", "", true},
        {200, false, failed, "", "Try again", "", true},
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
            // The message, right-aligned just above the prompt and the menu, not a link; on one line as the plain
            // message lays out where that fits, else broken between words into lines that fit.
            const ostrel::Layout& shown = overlay_->layout(l.notice->text);
            const ostrel::TextId whole = overlay_->text({plain(c.message, kQuiet)}, style(size));
            const float room = c.width - 2 * l.metrics.margin;
            const auto [nw, nh] = overlay_->text_size(l.notice->text);
            EXPECT_TRUE(l.notice->shown);
            EXPECT_EQ(l.notice->x + nw, c.width - l.metrics.margin);
            EXPECT_EQ(l.notice->y + nh, std::min(l.prompt.y, l.menu.y));
            EXPECT_TRUE(shown.regions.empty());
            const bool fits = overlay_->text_size(whole).first <= room;
            ASSERT_EQ(shown.lines.size() == 1, fits);
            for (const auto& line : shown.lines) EXPECT_LE(line.width, room);
            const auto& one = overlay_->layout(whole).glyphs;
            if (fits) {
                ASSERT_EQ(shown.glyphs.size(), one.size());
                for (size_t i = 0; i < one.size(); ++i) {
                    EXPECT_EQ(shown.glyphs[i].glyph, one[i].glyph);
                    EXPECT_FLOAT_EQ(shown.glyphs[i].x, one[i].x);
                }
            }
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
    install_chrome();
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

// The ring around each focusable button in turn (the six titles, "(Auto)", the prompt's button, the
// logo, the contact link), at sizes that place them differently: the sentence prompt, the button
// beside the menu and above it, a broken menu. From the instances: the ring encloses the button's
// region, stays inside the window and crosses no glyph (it frames a title with its comma rather than
// cut through the comma). From a read-back of the drawn frame: all four sides show, as crisp lines in
// the ink colour.
TEST_F(InterfaceFixture, TheFocusRingFramesTheFocusedButtonAlone) {
    install_chrome();
    const std::pair<float, float> sizes[] = {{720, 400}, {641, 400}, {360, 640}, {200, 150}};
    double t = 0.0;
    for (const auto [w, h] : sizes) {
        width_ = w;
        height_ = h;
        input_.key(ostrel::Key::named("Escape"), true, false);
        InterfaceState st;
        frame(t += 1.0, st);
        for (int step = 0; step < 10; ++step) {
            input_.key(ostrel::Key::named("Tab"), true, false);
            frame(t += 1.0, st);
            const auto focus = overlay_->focused();
            ASSERT_TRUE(focus);
            const ostrel::Region* r = region(*focus);
            ASSERT_NE(r, nullptr);
            const std::string where = std::to_string(int(w)) + "x" + std::to_string(int(h)) + " focus " +
                                      std::to_string(*focus);
            // The ring is the last instance drawn, a bordered rectangle (device pixels, scale 1 here).
            const ostrel::Instance& ring = overlay_->list().instances().back();
            ASSERT_EQ(ring.data[0], ostrel::KIND_RECT) << where;
            const float stroke = ring.shape[1];
            ASSERT_EQ(stroke, 1.0f) << where;
            const float left = ring.rect[0], top = ring.rect[1], right = left + ring.rect[2], bottom = top + ring.rect[3];
            EXPECT_LE(left + stroke, r->x + 0.5f) << where;
            EXPECT_LE(top + stroke, r->y + 0.5f) << where;
            EXPECT_GE(right - stroke, r->x + r->width - 0.5f) << where;
            EXPECT_GE(bottom - stroke, r->y + r->height - 0.5f) << where;
            EXPECT_TRUE(left >= 0 && top >= 0 && right <= w && bottom <= h) << where;
            const ostrel::Rect sides[] = {{left, top, right - left, stroke},
                                          {left, bottom - stroke, right - left, stroke},
                                          {left, top, stroke, bottom - top},
                                          {right - stroke, top, stroke, bottom - top}};
            for (const ostrel::Instance& g : overlay_->list().instances()) {
                if (g.data[0] != ostrel::KIND_GLYPH) continue;
                // The glyph's outline box: its quad less the pixel of room the quad keeps on each side.
                const ostrel::Rect ink{g.rect[0] + 1, g.rect[1] + 1, g.rect[2] - 2, g.rect[3] - 2};
                for (const ostrel::Rect& side : sides) {
                    const bool apart = side.x + side.width <= ink.x || ink.x + ink.width <= side.x ||
                                       side.y + side.height <= ink.y || ink.y + ink.height <= side.y;
                    EXPECT_TRUE(apart) << where << ": the ring's side " << describe(side) << " crosses a glyph at "
                                       << describe(ink);
                }
            }

            // Drawn: the middle of each side is the ink colour (0.914 red at alpha 0.86 over black).
            const uint32_t tw = uint32_t(w), th = uint32_t(h);
            ostrel::gpu::Texture target = ostrel::gpu::create_texture(
                gpu_->device.get(), {.label = "ring test", .width = tw, .height = th, .format = WGPUTextureFormat_BGRA8Unorm,
                                     .usage = wgpu_flags::TextureUsage_RenderAttachment | wgpu_flags::TextureUsage_CopySrc});
            ostrel::gpu::TextureView view = ostrel::gpu::default_view(target.get());
            overlay_->prepare();
            ostrel::gpu::CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(gpu_->device.get(), nullptr));
            {
                ostrel::gpu::RenderPassEncoder pass = ostrel::gpu::begin_color_pass(encoder.get(), {.label = "ring test", .target = view.get()});
                overlay_->render(pass.get());
                wgpuRenderPassEncoderEnd(pass.get());
            }
            ostrel::gpu::submit(gpu_->queue.get(), std::move(encoder));
            const auto texels = ostrel::gpu::read_texture(gpu_->instance.get(), gpu_->device.get(), gpu_->queue.get(),
                                                  target.get(), tw, th);
            ASSERT_EQ(texels.size(), size_t{tw} * th * 4);
            auto red = [&](float x, float y) { return int(texels[(size_t(y) * tw + size_t(x)) * 4 + 2]); };  // BGRA
            const float mid_x = std::floor((left + right) / 2), mid_y = std::floor((top + bottom) / 2);
            const int expected = int(std::lround(0.914 * 0.86 * 255));
            EXPECT_NEAR(red(mid_x, top), expected, 2) << where << " top";
            EXPECT_NEAR(red(mid_x, bottom - 1), expected, 2) << where << " bottom";
            EXPECT_NEAR(red(left, mid_y), expected, 2) << where << " left";
            EXPECT_NEAR(red(right - 1, mid_y), expected, 2) << where << " right";
        }
    }
}

}  // namespace
}  // namespace virels
