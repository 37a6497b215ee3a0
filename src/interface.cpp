#include "interface.h"

#include <algorithm>
#include <limits>
#include <string>

#include "piece_assets.h"
#include "update.h"

namespace virels {

namespace {

constexpr float kLetterSpacing = -0.2f;
constexpr float kLineHeight = 22.0f;
// "(Auto)" keeps a little more than a space from the sentence before it.
constexpr float kAutoGap = 6.0f;
// The menu sentence's words where a line may end: after each title but the last (with its comma, or
// "Lens" before " and "), and after "and".
constexpr size_t kMenuWords = 7;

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

// Which of the menu's words a span of its twelve belongs to: title k is span 2k, the separator after
// it span 2k + 1; " and " (span 9) holds a word of its own.
size_t menu_word(size_t span) {
    if (span < 8) return span / 2;
    if (span == 8) return 4;
    if (span == 9) return 5;
    return 6;
}

bool within(const ostrel::Rect& r, float left, float top, float right, float bottom) {
    return r.x >= left && r.y >= top && r.x + r.width <= right && r.y + r.height <= bottom;
}

// Where the menu sentence breaks to fit lines of `width` logical pixels, given its one-line layout:
// bit i set breaks the line after the i-th of its seven words ("Dipole," ... "Lens", "and", "Twist.").
// Each line takes as many words as fit (a word wider than the line still gets one to itself).
uint8_t menu_breaks(const ostrel::Layout& one_line, float width) {
    std::array<float, kMenuWords> start, end;
    start.fill(std::numeric_limits<float>::infinity());
    end.fill(-std::numeric_limits<float>::infinity());
    for (const ostrel::LaidGlyph& g : one_line.glyphs) {
        const size_t w = menu_word(g.span);
        start[w] = std::min(start[w], g.x);
        end[w] = std::max(end[w], g.x + g.advance);
    }
    // Words keep their places relative to the line they start, so a line's width is the distance from
    // its first word's start to its last word's end in the one-line layout.
    uint8_t breaks = 0;
    float line_start = start[0];
    for (size_t w = 1; w < kMenuWords; ++w) {
        if (end[w] - line_start > width) {
            breaks |= static_cast<uint8_t>(1u << (w - 1));
            line_start = start[w];
        }
    }
    return breaks;
}

}  // namespace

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
        menu_font_ = prompt_font_ = overlay.add_font(piece_asset("fonts/Inter.ttf"), 400.0f);
    }
}

ostrel::TextStyle Interface::style(uint32_t font, const InterfaceMetrics& m) const {
    return ostrel::TextStyle{font, kLetterSpacing, kLineHeight, m.text_size, false};
}

ostrel::TextId Interface::menu_text(ostrel::Overlay& overlay, const InterfaceMetrics& m, size_t page,
                                    uint8_t breaks) {
    for (const MenuText& t : menus_) {
        if (t.narrow == m.narrow && t.page == page && t.breaks == breaks) return t.text;
    }
    auto ends_line = [&](size_t word) { return (breaks >> word & 1u) != 0; };
    // " and " with a line ending before "and", after it, or both.
    static constexpr std::string_view kAnd[4] = {" and ", "\nand ", " and\n", "\nand\n"};
    std::vector<Span> spans;
    spans.reserve(2 * kPages);
    for (size_t k = 0; k < kPages; ++k) {
        spans.push_back(button(page_button(k), kPageTable[k].title, k == page ? kStrong : kNormal));
        std::string_view separator = ".";
        if (k + 2 < kPages) separator = ends_line(k) ? ",\n" : ", ";
        if (k + 2 == kPages) separator = kAnd[(ends_line(4) ? 1 : 0) + (ends_line(5) ? 2 : 0)];
        spans.push_back(plain(separator, kQuiet));
    }
    const ostrel::TextId id = overlay.text(spans, style(menu_font_, m));
    menus_.push_back(MenuText{m.narrow, page, breaks, id});
    return id;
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

namespace {

// A notice's words, a span each (its space or line break with it), so that the layout of one line says
// where each word starts and ends; a line ends after each word whose bit is set in `breaks`.
std::vector<Span> notice_words(std::string_view message, uint64_t breaks) {
    std::vector<Span> words;
    size_t start = 0;
    for (size_t word = 0; start <= message.size(); ++word) {
        const size_t end = message.find(' ', start);
        if (end == std::string_view::npos) {
            words.push_back(plain(message.substr(start), kQuiet));
            break;
        }
        const bool ends_line = word < 64 && (breaks >> word & 1u) != 0;
        words.push_back(plain(std::string(message.substr(start, end - start)) + (ends_line ? "\n" : " "), kQuiet));
        start = end + 1;
    }
    return words;
}

// "Hearing nothing: play something, ..." as "Hearing nothing.".
std::string first_clause(std::string_view message) {
    return std::string(message.substr(0, message.find(':'))) + ".";
}

}  // namespace

ostrel::TextId Interface::notice_text(ostrel::Overlay& overlay, const InterfaceMetrics& m, std::string_view message,
                                      float room, bool clause) {
    const MessageUse use = clause ? MessageUse::Clause : MessageUse::Notice;
    const ostrel::TextId one_line = message_text(overlay, m, message, use);
    if (overlay.text_size(one_line).first <= room) return one_line;
    // Greedy, as the menu breaks: a word that would end past the room starts the next line. The
    // glyphs come word by word, each word a span.
    uint64_t breaks = 0;
    float line_start = 0.0f;
    size_t word = 0;
    float word_start = 0.0f, word_end = 0.0f;
    bool any = false;
    auto finish_word = [&] {
        if (word == 0) {
            line_start = word_start;
        } else if (word_end - line_start > room && word <= 64) {
            breaks |= uint64_t{1} << (word - 1);
            line_start = word_start;
        }
    };
    for (const ostrel::LaidGlyph& g : overlay.layout(one_line).glyphs) {
        if (!any || g.span != word) {
            if (any) finish_word();
            any = true;
            word = g.span;
            word_start = g.x;
            word_end = g.x + g.advance;
        } else {
            word_start = std::min(word_start, g.x);
            word_end = std::max(word_end, g.x + g.advance);
        }
    }
    if (any) finish_word();
    for (const auto& t : messages_) {
        if (t.narrow == m.narrow && t.use == use && t.breaks == breaks && t.message == message) return t.text;
    }
    const std::string words = clause ? first_clause(message) : std::string(message);
    const ostrel::TextId id = overlay.text(notice_words(words, breaks), style(prompt_font_, m));
    messages_.push_back(MessageText{std::string(message), m.narrow, use, breaks, id});
    return id;
}

ostrel::TextId Interface::message_text(ostrel::Overlay& overlay, const InterfaceMetrics& m, std::string_view message,
                                       MessageUse use) {
    for (const auto& t : messages_) {
        if (t.narrow == m.narrow && t.use == use && t.breaks == 0 && t.message == message) return t.text;
    }
    const auto st = style(prompt_font_, m);
    ostrel::TextId id;
    if (use == MessageUse::Notice || use == MessageUse::Clause) {
        const std::string words = use == MessageUse::Clause ? first_clause(message) : std::string(message);
        id = overlay.text(notice_words(words, 0), st);
    } else {
        // A failure: what went wrong, then the way to try again.
        const bool sentence = use == MessageUse::Sentence;
        const std::string before = sentence ? std::string(message) + " " : std::string();
        id = overlay.text({plain(before, kQuiet), button(kListenButton, kRetryButton, kNormal),
                           plain(sentence ? "." : "", kQuiet)},
                          st);
    }
    messages_.push_back(MessageText{std::string(message), m.narrow, use, 0, id});
    return id;
}

ostrel::TextId Interface::prompt_text(ostrel::Overlay& overlay, const InterfaceMetrics& m, bool listening,
                                      std::string_view message, Form form) {
    auto& texts = texts_[m.narrow];
    if (listening) {
        if (!texts.stop) {
            texts.stop = overlay.text({plain("", kQuiet), button(kListenButton, kStopButton, kNormal), plain("", kQuiet)},
                                      style(prompt_font_, m));
        }
        return *texts.stop;
    }
    const bool sentence = form == Form::Sentence;
    if (!message.empty()) return message_text(overlay, m, message, sentence ? MessageUse::Sentence : MessageUse::Button);
    auto& slot = texts.invite[sentence ? 0 : 1];
    if (!slot) {
        slot = overlay.text({plain(sentence ? kInviteBefore : "", kQuiet), button(kListenButton, kInviteButton, kNormal),
                             plain(sentence ? "." : "", kQuiet)},
                            style(prompt_font_, m));
    }
    return *slot;
}

void Interface::underline(ostrel::Overlay& overlay, const PlacedText& placed, uint32_t id, const Underline& line,
                          const ostrel::Color& color, double now) {
    const float v = line.transition.value(now);
    if (!(v > 0.0f) || !placed.shown) return;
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
    const InterfaceMetrics m = ostrel::chrome_metrics(W);
    out.metrics = m;
    const float room = W - 2 * m.margin;  // for a line of text

    for (size_t k = 0; k < kPages; ++k) {
        const bool on = k == state.page || pointed_at(page_button(k));
        page_underlines_[k].aim(on ? 1.0f : 0.0f, duration, now);
    }
    listen_underline_.aim(state.listening || pointed_at(kListenButton) ? 1.0f : 0.0f, duration, now);

    // The menu at the bottom left: on one line with "(Auto)" when they fit, else broken between words.
    out.space = space_width(overlay, m);
    const bool auto_strong = state.auto_advance || pointed_at(kAutoButton);
    out.automatic.text = auto_text(overlay, m, auto_strong);
    const auto [auto_w, auto_h] = overlay.text_size(out.automatic.text);
    const float auto_after = out.space + kAutoGap;  // from the end of the sentence's last line
    out.menu.text = menu_text(overlay, m, state.page, 0);
    if (overlay.text_size(out.menu.text).first + auto_after + auto_w > room) {
        out.menu.text = menu_text(overlay, m, state.page, menu_breaks(overlay.layout(out.menu.text), room));
    }
    const auto [menu_w, menu_h] = overlay.text_size(out.menu.text);
    const ostrel::Layout& menu_layout = overlay.layout(out.menu.text);
    const float last_line = menu_layout.lines.empty() ? 0.0f : menu_layout.lines.back().width;
    const bool auto_below = last_line + auto_after + auto_w > room;
    out.menu.x = m.margin;
    out.menu.y = H - m.margin - menu_h - (auto_below ? auto_h : 0.0f);
    if (auto_below) {
        out.automatic.x = m.margin;
        out.automatic.y = out.menu.y + menu_h;
    } else {
        out.automatic.x = m.margin + last_line + auto_after;
        out.automatic.y = out.menu.y + menu_h - auto_h;
    }
    // What the prompt must keep a margin clear of on the bottom line.
    const float bottom_right = auto_below ? out.automatic.x + auto_w
                                          : std::max(out.automatic.x + auto_w, out.menu.x + menu_w);

    // The prompt at the bottom right: the first form that fits beside the menu, else above it.
    const Form forms[] = {m.narrow ? Form::Button : Form::Sentence, Form::Button};
    bool placed = false;
    Form chosen = Form::Button;
    for (const Form form : forms) {
        const ostrel::TextId text = prompt_text(overlay, m, state.listening, state.message, form);
        const auto [w, h] = overlay.text_size(text);
        if (bottom_right + m.margin + w <= W - m.margin) {
            out.prompt = PlacedText{text, W - m.margin - w, H - m.margin - h};
            placed = true;
            chosen = form;
            break;
        }
    }
    if (!placed) {
        chosen = forms[1];
        if (overlay.text_size(prompt_text(overlay, m, state.listening, state.message, forms[0])).first <= room) {
            chosen = forms[0];
        }
        const ostrel::TextId text = prompt_text(overlay, m, state.listening, state.message, chosen);
        const auto [w, h] = overlay.text_size(text);
        out.prompt = PlacedText{text, W - m.margin - w, out.menu.y - h};
    }
    // The message the prompt does not carry: what listening is not hearing, or why it failed when the
    // prompt is its button alone. At any width: broken to the room a line has.
    const bool reason_left_out = !state.listening && chosen == Form::Button;
    if (!state.message.empty() && (state.listening || reason_left_out)) {
        const float bottom = std::min(out.menu.y, out.prompt.y);
        auto place = [&](bool clause) {
            const ostrel::TextId notice = notice_text(overlay, m, state.message, room, clause);
            const auto [notice_w, notice_h] = overlay.text_size(notice);
            out.notice = PlacedText{notice, W - m.margin - notice_w, bottom - notice_h};
        };
        place(false);
        // A window too short for the whole message under the chrome gets its first clause ("Hearing
        // nothing."), which says what is wrong if not what to do.
        if (out.notice->y < overlay.chrome_bottom() && state.message.find(':') != std::string_view::npos) place(true);
    }

    // Whatever found no room inside the window below the chrome is left out rather than drawn over.
    const float top = overlay.chrome_bottom();
    auto settle = [&](PlacedText& p) {
        const auto [w, h] = overlay.text_size(p.text);
        p.shown = within(ostrel::Rect{p.x, p.y, w, h}, 0.0f, top, W, H);
    };
    settle(out.menu);
    settle(out.automatic);
    settle(out.prompt);
    if (out.notice) settle(*out.notice);

    const float fade = overlay.chrome_fade(now);
    overlay.set_opacity(fade);
    if (out.menu.shown) overlay.draw_text(out.menu.text, kQuiet, out.menu.x, out.menu.y);
    if (out.automatic.shown) {
        overlay.draw_text(out.automatic.text, auto_strong ? kStrong : kFaint, out.automatic.x, out.automatic.y);
    }
    for (size_t k = 0; k < kPages; ++k) {
        underline(overlay, out.menu, page_button(k), page_underlines_[k], k == state.page ? kStrong : kNormal, now);
    }
    if (out.notice && out.notice->shown) overlay.draw_text(out.notice->text, kQuiet, out.notice->x, out.notice->y);
    if (out.prompt.shown) overlay.draw_text(out.prompt.text, kNormal, out.prompt.x, out.prompt.y);
    underline(overlay, out.prompt, kListenButton, listen_underline_, kNormal, now);
    overlay.set_opacity(1.0f);
    return out;
}

}  // namespace virels
