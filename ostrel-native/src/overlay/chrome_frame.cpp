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
constexpr float kNarrowWidth = 640.0f;

}  // namespace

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
        c.links.emplace_back(laid(14.0f), laid(13.0f));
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

void Overlay::end_frame() {
    if (!chrome_ || chrome_->drawn) return;
    ChromeState& c = *chrome_;
    c.drawn = true;
    const Chrome& d = c.description;

    const float saved_opacity = opacity_;
    const Blend saved_blend = blend_;
    opacity_ = chrome_fade(frame_.time);
    blend_ = d.blend;

    const bool narrow = frame_.logical_width <= kNarrowWidth;
    const float m = narrow ? 16.0f : 24.0f;

    if (c.logo && c.logo_id) {
        const float alpha = opacity_ * d.logo_alpha;
        if (alpha > 0.0f) {
            // Contain the document in the logo box, centred in it.
            const auto [w, h] = image_size(*c.logo);
            const float scale = std::min(kLogoBoxWidth / std::max(w, 0.001f), kLogoBoxHeight / std::max(h, 0.001f));
            const float lw = w * scale, lh = h * scale;
            const Rect logical{m + (kLogoBoxWidth - lw) / 2, m + (kLogoBoxHeight - lh) / 2, lw, lh};
            // Rasterised at exactly the device pixels the image covers, so texels map to pixels.
            const std::array<float, 4> pixels = snapped_rect(logical, frame_.scale);
            rasterise(*c.logo, static_cast<uint32_t>(pixels[2]), static_cast<uint32_t>(pixels[3]));
            Color tint = d.logo_tint;
            tint.a *= d.logo_alpha;
            image(*c.logo, logical, tint);
            region(*c.logo_id, Rect{m, m, kLogoBoxWidth, kLogoBoxHeight});
            WidgetState& logo_widget = widget(*c.logo_id);
            if (logo_widget.link_target != d.logo_link) logo_widget.link_target = d.logo_link;
        }
    }

    float right = frame_.logical_width - m;
    for (auto it = c.links.rbegin(); it != c.links.rend(); ++it) {
        const TextId t = narrow ? it->second : it->first;
        const float x = right - text_size(t).first;
        draw_text(t, d.ink, x, m);
        right = x - 16.0f;
    }

    opacity_ = saved_opacity;
    blend_ = saved_blend;

    if (const auto focus = interaction_.focused(); focus && keyboard_) {
        for (const Region& r : interaction_.regions()) {
            if (r.id != *focus) continue;
            const float grow = d.focus_ring_offset + 1.0f;
            opacity_ = 1.0f;
            blend_ = Blend::Normal;
            rect(Rect{r.x - grow, r.y - grow, r.width + 2 * grow, r.height + 2 * grow}, d.ink, 1.0f);
            opacity_ = saved_opacity;
            blend_ = saved_blend;
            break;
        }
    }
}

}  // namespace ostrel
