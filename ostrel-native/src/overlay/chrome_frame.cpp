#include "overlay/chrome_frame.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "overlay/instances.h"
#include "overlay/siphash.h"

namespace ostrel {

namespace {

constexpr float kLogoBoxWidth = 114.0f;
constexpr float kLogoBoxHeight = 22.0f;
// Between two links on one row.
constexpr float kLinkGap = 16.0f;

}  // namespace

ChromeFrame::ChromeFrame(Overlay& overlay, const Chrome& chrome) : description_(chrome) {
    font_ = overlay.add_font(chrome.font, chrome.font_weight);
    if (!chrome.logo.empty()) logo_ = overlay.add_image(chrome.logo);
    if (chrome.logo_link) logo_id_ = url_link_id(*chrome.logo_link);
    for (const Link& link : chrome.links) {
        auto laid = [&](float size) {
            return overlay.text({Span{link.url, std::nullopt, link.label, std::nullopt}},
                                TextStyle{font_, chrome.letter_spacing, chrome.line_height, size, false});
        };
        links_.emplace_back(laid(ChromeMetrics{}.text_size), laid(kNarrowMetrics.text_size));
    }
    fade_.curve = chrome.fade_in.curve;
    fade_.delay = chrome.fade_in.delay;
    fade_.duration = chrome.fade_in.duration;
    fade_.from = fade_.origin = fade_.target = chrome.fade_in.from_opacity;
}

void ChromeFrame::start_fade(double now, bool reduced_motion) {
    if (fade_started_) return;
    if (reduced_motion) fade_.duration = description_.reduced_motion_fade_duration;
    fade_.set_target(1.0f, now);
    fade_started_ = true;
}

template <class Visit>
void ChromeFrame::place(const Overlay& overlay, Visit&& visit) const {
    const float W = overlay.frame().logical_width, H = overlay.frame().logical_height;
    const ChromeMetrics metrics = chrome_metrics(W);
    const float m = metrics.margin;
    auto inside = [&](const Rect& r) { return r.x >= m && r.y >= m && r.x + r.width <= W - m && r.y + r.height <= H - m; };

    // The logo's box at the top left.
    const Rect logo{m, m, kLogoBoxWidth, kLogoBoxHeight};
    const bool logo_shown = logo_ && logo_id_ && inside(logo);
    if (logo_shown) visit(logo, -1);

    // The links from the right edge leftwards, the last one rightmost. A link that would come within a
    // margin of the logo, or run past the left margin, starts a new row under the one before (under the
    // logo, clear of the logo's focus ring).
    float y = m, right = W - m;
    for (size_t i = links_.size(); i-- > 0;) {
        const TextId t = metrics.narrow ? links_[i].second : links_[i].first;
        const auto [w, h] = overlay.text_size(t);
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

std::vector<Rect> ChromeFrame::boxes(const Overlay& overlay) const {
    std::vector<Rect> boxes;
    place(overlay, [&](const Rect& r, int) { boxes.push_back(r); });
    return boxes;
}

float ChromeFrame::bottom(const Overlay& overlay) const {
    float bottom = 0.0f;
    place(overlay, [&](const Rect& r, int link) {
        bottom = std::max(bottom, r.y + r.height + (link < 0 ? logo_ring_reach() : 0.0f));
    });
    return bottom;
}

void ChromeFrame::draw(Overlay& overlay) {
    if (drawn_) return;
    drawn_ = true;
    const Chrome& d = description_;
    const OverlayFrame& frame = overlay.frame();

    const float saved_opacity = overlay.opacity();
    const Blend saved_blend = overlay.blend();
    overlay.set_opacity(fade(frame.time));
    overlay.set_blend(d.blend);
    const bool narrow = chrome_metrics(frame.logical_width).narrow;

    place(overlay, [&](const Rect& box, int link) {
        if (link >= 0) {
            const auto& texts = links_[static_cast<size_t>(link)];
            overlay.draw_text(narrow ? texts.second : texts.first, d.ink, box.x, box.y);
            return;
        }
        if (!(overlay.opacity() * d.logo_alpha > 0.0f)) return;
        // Contain the document in the logo box, centred in it.
        const auto [w, h] = overlay.image_size(*logo_);
        const float scale = std::min(box.width / std::max(w, 0.001f), box.height / std::max(h, 0.001f));
        const float lw = w * scale, lh = h * scale;
        const Rect logical{box.x + (box.width - lw) / 2, box.y + (box.height - lh) / 2, lw, lh};
        // Rasterised at exactly the device pixels the image covers, so texels map to pixels.
        const std::array<float, 4> pixels = snapped_rect(logical, frame.scale);
        overlay.rasterise(*logo_, static_cast<uint32_t>(pixels[2]), static_cast<uint32_t>(pixels[3]));
        Color tint = d.logo_tint;
        tint.a *= d.logo_alpha;
        overlay.image(*logo_, logical, tint);
        overlay.region(*logo_id_, box);
        WidgetState& logo_widget = overlay.widget(*logo_id_);
        if (logo_widget.link_target != d.logo_link) logo_widget.link_target = d.logo_link;
    });

    overlay.set_opacity(saved_opacity);
    overlay.set_blend(saved_blend);

    // The ring frames the focused region (with any punctuation glued to it) the chrome's offset away,
    // or nearer where other text or the window's edge is nearer: it never crosses another word, and
    // every side shows.
    if (const std::optional<Region> r = overlay.focused_region()) {
        const float W = frame.logical_width, H = frame.logical_height;
        const Rect box{r->x - r->ring.left, r->y, r->width + r->ring.left + r->ring.right, r->height};
        const float grow = std::max(0.0f, std::min({r->ring.room, d.focus_ring_offset + 1.0f, box.x, box.y,
                                                     W - box.x - box.width, H - box.y - box.height}));
        overlay.set_blend(Blend::Normal);  // at full opacity: the ring ignores both
        overlay.focus_ring(Rect{box.x - grow, box.y - grow, box.width + 2 * grow, box.height + 2 * grow}, d.ink);
        overlay.set_blend(saved_blend);
    }
}

}  // namespace ostrel
