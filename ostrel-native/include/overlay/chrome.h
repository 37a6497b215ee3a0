// The chrome: the frame the runtime draws around every piece (logo, text links, focus ring, fade-in),
// as a plain description the entry fills in. Drawing it is the overlay's business; this header only
// carries the values. Built once on the main thread and copied into the overlay.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drawing.h"

namespace ostrel {

// Proportions of the frame around a piece for a window's logical width, shared by the chrome and the
// piece's own interface so that both agree: windows up to kNarrowWidth logical pixels wide get
// kNarrowMetrics, with smaller texts nearer the edges; wider ones get these defaults.
struct ChromeMetrics {
    bool narrow = false;
    float margin = 24.0f;     // from the window's edges, and at least between two texts on one row
    float text_size = 14.0f;  // of the chrome's links and the piece's texts, logical pixels per em
};
inline constexpr float kNarrowWidth = 640.0f;
inline constexpr ChromeMetrics kNarrowMetrics{.narrow = true, .margin = 16.0f, .text_size = 13.0f};
constexpr ChromeMetrics chrome_metrics(float logical_width) {
    return logical_width <= kNarrowWidth ? kNarrowMetrics : ChromeMetrics{};
}

struct FadeIn {
    Curve curve = kEase;
    float delay = 0.0f;
    float duration = 0.0f;
    float from_opacity = 0.0f;
};

struct LinkStyle {
    enum class Kind : uint8_t { Fade, Underline };
    Kind kind = Kind::Underline;
    float duration = 0.6f;
    float hover_alpha = 1.0f;  // Fade only
    float reduced_motion_duration = 0.01f;
};

struct Link {
    std::string label;
    std::string url;
};

struct Chrome {
    FadeIn fade_in;
    std::vector<Link> links;
    std::optional<std::string> logo_link;
    std::span<const uint8_t> logo;  // SVG document; static data
    Color logo_tint{1.0f, 1.0f, 1.0f, 1.0f};
    float logo_alpha = 1.0f;
    std::span<const uint8_t> font;  // static data
    std::optional<float> font_weight;
    LinkStyle link_style;
    Color ink;
    float line_height = 22.0f;
    float letter_spacing = 0.0f;
    float focus_ring_offset = 6.0f;
    float reduced_motion_fade_duration = 1.2f;
    Blend blend = Blend::Normal;
    // Four values the piece's chrome carries whose use the runtime has not settled: kept with the
    // rest of the description so that nothing is lost, read by nothing yet.
    uint32_t reserved_kind = 0;
    float reserved_pair[2] = {0.0f, 0.0f};
    float reserved_a = 0.0f;
    float reserved_b = 0.0f;
};

}  // namespace ostrel
