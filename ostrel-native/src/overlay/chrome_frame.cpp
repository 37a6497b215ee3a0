// The chrome frame the runtime draws around every piece: the logo linking to the maker's site, the
// text links at the top right, the keyboard focus ring, all faded in once the picture is revealed.
#include <algorithm>
#include <cmath>

#include "overlay/overlay.h"
#include "overlay/siphash.h"

namespace ostrel {

namespace {

constexpr float kLogoBoxWidth = 114.0f;
constexpr float kLogoBoxHeight = 22.0f;
// Between two links on one row.
constexpr float kLinkGap = 16.0f;

}  // namespace

ChromeMetrics chrome_metrics(float logical_width) {
    const bool narrow = logical_width <= kNarrowWidth;
    return ChromeMetrics{narrow, narrow ? 16.0f : 24.0f, narrow ? 13.0f : 14.0f};
}

void Overlay::set_chrome(const Chrome& chrome) {
    ChromeState c;
    c.description = chrome;
    link_style_ = chrome.link_style;  // before the links' widgets are made
    c.font = add_font(chrome.font, chrome.font_weight);
    if (!chrome.logo.empty()) c.logo = add_image(chrome.logo);
    if (chrome.logo_link) c.logo_id = url_link_id(*chrome.logo_link);
    for (const Link& link : chrome.links) {
        auto laid = [&](float size) {
            return text({Span{link.url, std::nullopt, link.label, std::nullopt}},
                        TextStyle{c.font, chrome.letter_spacing, chrome.line_height, size, false});
        };
        c.links.emplace_back(laid(chrome_metrics(kNarrowWidth + 1.0f).text_size),
                             laid(chrome_metrics(kNarrowWidth).text_size));
    }
    c.fade.curve = chrome.fade_in.curve;
    c.fade.delay = chrome.fade_in.delay;
    c.fade.duration = chrome.fade_in.duration;
    c.fade.from = c.fade.origin = c.fade.target = chrome.fade_in.from_opacity;
    keyboard_ = true;
    chrome_ = std::move(c);
}

void Overlay::start_chrome_fade(double now, bool reduced_motion) {
    if (!chrome_ || chrome_->fade_started) return;
    if (reduced_motion) chrome_->fade.duration = chrome_->description.reduced_motion_fade_duration;
    chrome_->fade.set_target(1.0f, now);
    chrome_->fade_started = true;
}

float Overlay::chrome_fade(double now) const {
    if (!chrome_) return 1.0f;
    return chrome_->fade.value(now);
}

template <class Visit>
void Overlay::place_chrome(Visit&& visit) const {
    if (!chrome_) return;
    const ChromeState& c = *chrome_;
    const float W = frame_.logical_width, H = frame_.logical_height;
    const ChromeMetrics metrics = chrome_metrics(W);
    const float m = metrics.margin;
    auto inside = [&](const Rect& r) { return r.x >= m && r.y >= m && r.x + r.width <= W - m && r.y + r.height <= H - m; };

    // The logo's box at the top left.
    const Rect logo{m, m, kLogoBoxWidth, kLogoBoxHeight};
    const bool logo_shown = c.logo && c.logo_id && inside(logo);
    if (logo_shown) visit(logo, -1);

    // The links from the right edge leftwards, the last one rightmost. A link that would come within a
    // margin of the logo, or run past the left margin, starts a new row under the one before (under the
    // logo, clear of the logo's focus ring).
    float y = m, right = W - m;
    for (size_t i = c.links.size(); i-- > 0;) {
        const TextId t = metrics.narrow ? c.links[i].second : c.links[i].first;
        const auto [w, h] = text_size(t);
        const bool first_row = y == m;
        const float left_limit = first_row && logo_shown ? logo.x + logo.width + m : m;
        if (right - w < left_limit && (right < W - m || first_row)) {
            y += first_row && logo_shown ? std::max(logo.height + logo_ring_reach(), h) : h;
            right = W - m;
        }
        const Rect box{right - w, y, w, h};
        if (!inside(box)) continue;  // wider or lower than the window has room for
        visit(box, static_cast<int>(i));
        right = box.x - kLinkGap;
    }
}

std::vector<Rect> Overlay::chrome_boxes() const {
    std::vector<Rect> boxes;
    place_chrome([&](const Rect& r, int) { boxes.push_back(r); });
    return boxes;
}

float Overlay::chrome_bottom() const {
    float bottom = 0.0f;
    place_chrome([&](const Rect& r, int link) {
        bottom = std::max(bottom, r.y + r.height + (link < 0 ? logo_ring_reach() : 0.0f));
    });
    return bottom;
}

float Overlay::logo_ring_reach() const { return chrome_ ? chrome_->description.focus_ring_offset + 1.0f : 0.0f; }

void Overlay::focus_ring(const Rect& r, const Color& color) {
    if (!(color.a > 0.0f)) return;
    const float s = frame_.scale;
    const float stroke = std::max(1.0f, round_half_away(s));
    const float left = round_half_away(r.x * s), top = round_half_away(r.y * s);
    const float right = std::max(round_half_away((r.x + r.width) * s), left + 2 * stroke + 1);
    const float bottom = std::max(round_half_away((r.y + r.height) * s), top + 2 * stroke + 1);
    Instance i;
    i.rect = {left, top, right - left, bottom - top};
    i.color = {color.r, color.g, color.b, color.a};
    i.data = {KIND_RECT, 0, 0, 0};
    i.shape = {0.0f, stroke, 0.0f, 0.0f};
    append(i, TextureTag::None, 0);
}

void Overlay::end_frame() {
    if (!chrome_ || chrome_->drawn) return;
    ChromeState& c = *chrome_;
    c.drawn = true;
    const Chrome& d = c.description;

    const float saved_opacity = opacity_;
    const Blend saved_blend = blend_;
    opacity_ = chrome_fade(frame_.time);
    blend_ = d.blend;
    const bool narrow = chrome_metrics(frame_.logical_width).narrow;

    place_chrome([&](const Rect& box, int link) {
        if (link >= 0) {
            const auto& texts = c.links[static_cast<size_t>(link)];
            draw_text(narrow ? texts.second : texts.first, d.ink, box.x, box.y);
            return;
        }
        if (!(opacity_ * d.logo_alpha > 0.0f)) return;
        // Contain the document in the logo box, centred in it.
        const auto [w, h] = image_size(*c.logo);
        const float scale = std::min(box.width / std::max(w, 0.001f), box.height / std::max(h, 0.001f));
        const float lw = w * scale, lh = h * scale;
        const Rect logical{box.x + (box.width - lw) / 2, box.y + (box.height - lh) / 2, lw, lh};
        // Rasterised at exactly the device pixels the image covers, so texels map to pixels.
        const std::array<float, 4> pixels = snapped_rect(logical, frame_.scale);
        rasterise(*c.logo, static_cast<uint32_t>(pixels[2]), static_cast<uint32_t>(pixels[3]));
        Color tint = d.logo_tint;
        tint.a *= d.logo_alpha;
        image(*c.logo, logical, tint);
        region(*c.logo_id, box);
        WidgetState& logo_widget = widget(*c.logo_id);
        if (logo_widget.link_target != d.logo_link) logo_widget.link_target = d.logo_link;
    });

    opacity_ = saved_opacity;
    blend_ = saved_blend;

    // The ring frames the focused region (with any punctuation glued to it) the chrome's offset away,
    // or nearer where other text or the window's edge is nearer: it never crosses another word, and
    // every side shows.
    if (const auto focus = interaction_.focused(); focus && keyboard_) {
        for (const Region& r : interaction_.regions()) {
            if (r.id != *focus) continue;
            const float W = frame_.logical_width, H = frame_.logical_height;
            const Rect box{r.x - r.ring.left, r.y, r.width + r.ring.left + r.ring.right, r.height};
            const float grow = std::max(0.0f, std::min({r.ring.room, d.focus_ring_offset + 1.0f, box.x, box.y,
                                                         W - box.x - box.width, H - box.y - box.height}));
            blend_ = Blend::Normal;  // at full opacity: the ring ignores both
            focus_ring(Rect{box.x - grow, box.y - grow, box.width + 2 * grow, box.height + 2 * grow}, d.ink);
            blend_ = saved_blend;
            break;
        }
    }
}

}  // namespace ostrel
