// Text layout for the overlay: styled spans split into words at white space (explicit line breaks
// only, no wrapping), shaped with kerning and optional tabular figures, placed on CSS-like line boxes,
// with link regions and URL targets. Laid-out texts are kept in a store keyed by a hash of their
// content and never pruned. Frame thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "overlay/chrome.h"
#include "overlay/fonts.h"

namespace ostrel {

using TextId = uint32_t;

struct Span {
    std::variant<std::monostate, std::string, uint32_t> link;  // none, a URL or a numeric id
    std::optional<uint32_t> font;
    std::string text;
    std::optional<Color> color;
};

struct TextStyle {
    uint32_t font = 0;
    float letter_spacing = 0.0f;
    float line_height = 22.0f;
    float size = 14.0f;
    bool tabular = false;
};

struct LaidGlyph {
    float baseline = 0.0f;
    uint32_t font = 0;
    float x = 0.0f;
    float advance = 0.0f;  // letter spacing included
    uint16_t glyph = 0;
    uint16_t span = 0;
};

struct LaidLine {
    float baseline = 0.0f;
    float top = 0.0f;
    float width = 0.0f;
};

struct LinkRegion {
    float height = 0.0f;
    float width = 0.0f;
    float x = 0.0f;
    float y = 0.0f;
    uint32_t id = 0;
    uint16_t span = 0;
    // The focus ring's fit: widened over glued punctuation, standing off by at most half the space to
    // the next word and never beyond the line's own box.
    RingFit ring;
};

struct Layout {
    std::vector<std::optional<Color>> span_colors;
    std::vector<LaidGlyph> glyphs;
    std::vector<LaidLine> lines;
    std::vector<LinkRegion> regions;
    std::vector<std::optional<uint32_t>> span_links;
    std::vector<std::pair<uint32_t, std::string>> urls;
    float ascent = 0.0f;
    float descent = 0.0f;
    float height = 0.0f;
    float size = 0.0f;
    float width = 0.0f;
};

// Break characters: White_Space except NO-BREAK SPACE (and the line feed, which ends a line).
bool is_break(char32_t c);

// Lays spans out with the fonts (indices into fonts).
Layout lay_out(std::vector<std::unique_ptr<Font>>& fonts, const std::vector<Span>& spans, const TextStyle& style);

class TextStore {
public:
    // The cached layout for identical content, else a new one.
    TextId text(std::vector<std::unique_ptr<Font>>& fonts, const std::vector<Span>& spans, const TextStyle& style);
    std::pair<float, float> text_size(TextId id) const;
    const Layout& layout(TextId id) const { return layouts_.at(id); }
    size_t size() const { return layouts_.size(); }

private:
    std::vector<Layout> layouts_;
    std::unordered_map<uint64_t, TextId> cache_;
};

uint64_t text_key(const std::vector<Span>& spans, const TextStyle& style);

}  // namespace ostrel
