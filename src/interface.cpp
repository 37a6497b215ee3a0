#include "interface.h"

#include <string>

#include "assets.h"
#include "update.h"

namespace virels {

namespace {

constexpr float kNarrowWidth = 640.0f;
constexpr float kLetterSpacing = -0.2f;
constexpr float kLineHeight = 22.0f;
// "(Auto)" keeps a little more than a space from the sentence before it.
constexpr float kAutoGap = 6.0f;

using ostrel::Span;

Span plain(std::string_view text, const ostrel::Color& color) {
    return Span{{}, std::nullopt, std::string(text), color};
}

Span button(uint32_t id, std::string_view text, const ostrel::Color& color) {
    return Span{id, std::nullopt, std::string(text), color};
}

// The first region of a text with that link id (a link only ever covers one word run here).
const ostrel::LinkRegion* find_region(const ostrel::Layout& layout, uint32_t id) {
    for (const auto& r : layout.regions) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

}  // namespace

InterfaceMetrics interface_metrics(float logical_width) {
    const bool narrow = logical_width <= kNarrowWidth;
    return InterfaceMetrics{narrow, narrow ? 16.0f : 24.0f, narrow ? 13.0f : 14.0f};
}

void Underline::aim(float target, float duration, double now) {
    if (target == transition.target) return;
    grow = target > 0.5f;
    transition.duration = duration;
    transition.set_target(target, now);
}

Interface::Interface(ostrel::Overlay& overlay) {
    // Both lines are set in the same face as the chrome; without a chrome the built-in typeface is
    // added once and serves both (a second copy would only encode every glyph twice).
    if (auto font = overlay.chrome_font()) {
        menu_font_ = prompt_font_ = *font;
    } else {
        menu_font_ = prompt_font_ = overlay.add_font(ostrel::asset("fonts/Inter.ttf"), 400.0f);
    }
}

ostrel::TextStyle Interface::style(uint32_t font, const InterfaceMetrics& m) const {
    return ostrel::TextStyle{font, kLetterSpacing, kLineHeight, m.text_size, false};
}

ostrel::TextId Interface::menu_text(ostrel::Overlay& overlay, const InterfaceMetrics& m, size_t page) {
    auto& slot = texts_[m.narrow].menu[page];
    if (!slot) {
        std::vector<Span> spans;
        spans.reserve(2 * kPages);
        for (size_t k = 0; k < kPages; ++k) {
            spans.push_back(button(page_button(k), kPageTable[k].title, k == page ? kStrong : kNormal));
            spans.push_back(plain(k + 2 < kPages ? ", " : k + 1 < kPages ? " and " : ".", kQuiet));
        }
        slot = overlay.text(spans, style(menu_font_, m));
    }
    return *slot;
}

ostrel::TextId Interface::auto_text(ostrel::Overlay& overlay, const InterfaceMetrics& m, bool strong) {
    auto& slot = texts_[m.narrow].automatic[strong];
    if (!slot) slot = overlay.text({button(kAutoButton, "(Auto)", strong ? kStrong : kFaint)}, style(menu_font_, m));
    return *slot;
}

float Interface::space_width(ostrel::Overlay& overlay, const InterfaceMetrics& m) {
    auto& slot = texts_[m.narrow].space;
    if (!slot) {
        const auto st = style(menu_font_, m);
        const float spaced = overlay.text_size(overlay.text({plain("a a", kQuiet)}, st)).first;
        const float tight = overlay.text_size(overlay.text({plain("aa", kQuiet)}, st)).first;
        slot = spaced - tight;
    }
    return *slot;
}

ostrel::TextId Interface::message_text(ostrel::Overlay& overlay, const InterfaceMetrics& m, std::string_view message,
                                       bool notice) {
    for (const auto& t : messages_) {
        if (t.narrow == m.narrow && t.notice == notice && t.message == message) return t.text;
    }
    const auto st = style(prompt_font_, m);
    ostrel::TextId id;
    if (notice) {
        id = overlay.text({plain(message, kQuiet)}, st);
    } else {
        // A failure: what went wrong, then the way to try again.
        const std::string before = m.narrow ? std::string() : std::string(message) + " ";
        id = overlay.text({plain(before, kQuiet), button(kListenButton, kRetryButton, kNormal),
                           plain(m.narrow ? "" : ".", kQuiet)},
                          st);
    }
    messages_.push_back(MessageText{std::string(message), m.narrow, notice, id});
    return id;
}

ostrel::TextId Interface::prompt_text(ostrel::Overlay& overlay, const InterfaceMetrics& m, bool listening,
                                      std::string_view message) {
    auto& texts = texts_[m.narrow];
    if (listening) {
        if (!texts.stop) {
            texts.stop = overlay.text({plain("", kQuiet), button(kListenButton, kStopButton, kNormal), plain("", kQuiet)},
                                      style(prompt_font_, m));
        }
        return *texts.stop;
    }
    if (!message.empty()) return message_text(overlay, m, message, false);
    if (!texts.invite) {
        texts.invite = overlay.text({plain(m.narrow ? "" : kInviteBefore, kQuiet),
                                     button(kListenButton, kInviteButton, kNormal), plain(m.narrow ? "" : ".", kQuiet)},
                                    style(prompt_font_, m));
    }
    return *texts.invite;
}

void Interface::underline(ostrel::Overlay& overlay, const PlacedText& placed, uint32_t id, const Underline& line,
                          const ostrel::Color& color, double now) {
    const float v = line.transition.value(now);
    if (!(v > 0.0f)) return;
    const ostrel::LinkRegion* r = find_region(overlay.layout(placed.text), id);
    if (r == nullptr) return;
    const float w = v * r->width;
    const float left = line.grow ? placed.x + r->x : placed.x + r->x + r->width - w;
    overlay.rect(ostrel::Rect{left, placed.y + r->y + r->height - 1.0f, w, 1.0f}, color, 0.0f);
}

InterfaceLayout Interface::draw(ostrel::Overlay& overlay, const InterfaceState& state) {
    const ostrel::OverlayFrame& frame = overlay.frame();
    const float W = frame.logical_width;
    const float H = frame.logical_height;
    const double now = state.now;
    const float duration = static_cast<float>(state.ui_duration);
    const auto hovered = overlay.hovered();
    const auto focused = overlay.focused();
    auto pointed_at = [&](uint32_t id) { return hovered == id || focused == id; };

    InterfaceLayout out;
    const InterfaceMetrics m = interface_metrics(W);
    out.metrics = m;

    for (size_t k = 0; k < kPages; ++k) {
        const bool on = k == state.page || pointed_at(page_button(k));
        page_underlines_[k].aim(on ? 1.0f : 0.0f, duration, now);
    }

    // The page menu and "(Auto)" on its top line.
    out.menu.text = menu_text(overlay, m, state.page);
    const auto [menu_w, menu_h] = overlay.text_size(out.menu.text);
    out.menu.x = m.margin;
    out.menu.y = H - m.margin - menu_h;
    out.space = space_width(overlay, m);
    const bool auto_strong = state.auto_advance || pointed_at(kAutoButton);
    out.automatic = PlacedText{auto_text(overlay, m, auto_strong), m.margin + menu_w + out.space + kAutoGap, out.menu.y};

    const float fade = overlay.chrome_fade(now);
    overlay.set_opacity(fade);
    overlay.draw_text(out.menu.text, kQuiet, out.menu.x, out.menu.y);
    overlay.draw_text(out.automatic.text, auto_strong ? kStrong : kFaint, out.automatic.x, out.automatic.y);
    for (size_t k = 0; k < kPages; ++k) {
        underline(overlay, out.menu, page_button(k), page_underlines_[k], k == state.page ? kStrong : kNormal, now);
    }
    overlay.set_opacity(1.0f);

    // The listening prompt at the bottom right.
    listen_underline_.aim(state.listening || pointed_at(kListenButton) ? 1.0f : 0.0f, duration, now);
    out.prompt.text = prompt_text(overlay, m, state.listening, state.message);
    const auto [prompt_w, prompt_h] = overlay.text_size(out.prompt.text);
    out.prompt.x = W - m.margin - prompt_w;
    out.prompt.y = H - m.margin - prompt_h;
    if (state.listening && !state.message.empty() && !m.narrow) {
        const ostrel::TextId notice = message_text(overlay, m, state.message, true);
        const auto [notice_w, notice_h] = overlay.text_size(notice);
        out.notice = PlacedText{notice, W - m.margin - notice_w, out.prompt.y - notice_h};
    }

    overlay.set_opacity(fade);
    if (out.notice) overlay.draw_text(out.notice->text, kQuiet, out.notice->x, out.notice->y);
    overlay.draw_text(out.prompt.text, kNormal, out.prompt.x, out.prompt.y);
    underline(overlay, out.prompt, kListenButton, listen_underline_, kNormal, now);
    overlay.set_opacity(1.0f);
    return out;
}

}  // namespace virels
