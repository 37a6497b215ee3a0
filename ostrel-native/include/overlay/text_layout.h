// A laid-out text as plain records: the styled spans that go in, and the glyphs, lines and link
// regions that come out, in logical pixels from the text's top-left corner. Values only; the overlay
// lays texts out and draws them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "drawing.h"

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

}  // namespace ostrel
