/*
 * Turns styled spans into positioned glyphs, lines and link regions, and caches each layout under
 * a hash of its content. `lay_out` works in passes: it splits the text into words whose glyphs are
 * placed from the word's own start, sets the words on lines, joins neighbouring glyphs of a link
 * into regions, then fits a focus ring to each region. Each pass reads what the one before it
 * produced. `TextStore::text` runs it only for a key it has not seen.
 */
#include "overlay/text.h"

#include <algorithm>
#include <limits>

#include "overlay/siphash.h"
#include "utf8.h"

namespace ostrel {

namespace {

struct Word {
    std::vector<LaidGlyph> glyphs;  // x relative to the word
    float width = 0.0f;
    bool spaced = false;       // break characters preceded it
    float space_width = 0.0f;  // of its span
    bool line_break = false;   // a marker, not a word: the line ends here
};

}  // namespace

bool is_break(char32_t c) {
    switch (c) {
        case 0x09: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

Layout lay_out(std::vector<std::unique_ptr<Font>>& fonts, const std::vector<Span>& spans, const TextStyle& style) {
    Layout out;
    out.size = style.size;
    Font& style_font = *fonts.at(style.font);
    // Scales font units to the text size: at size 20 with 1000 units per em the factor is 0.02, so
    // an advance of 500 becomes 10.
    const float style_k = style.size / static_cast<float>(style_font.units_per_em());
    out.ascent = static_cast<float>(style_font.ascender()) * style_k;
    out.descent = static_cast<float>(-style_font.descender()) * style_k;
    // Negative when the line height is less than ascent plus descent: 16 against 20 gives -2, and
    // the glyph boxes of adjacent lines overlap.
    const float half_leading = (style.line_height - (out.ascent + out.descent)) / 2.0f;

    std::vector<Word> words;
    // Lives outside the span loop, so a space ending one span still separates it from the first
    // word of the next. The gap then takes the width of the later word's span.
    bool pending_space = false;
    for (size_t s = 0; s < spans.size(); ++s) {
        const Span& span = spans[s];
        out.span_colors.push_back(span.color);
        std::optional<uint32_t> link;
        if (const auto* url = std::get_if<std::string>(&span.link)) {
            link = url_link_id(*url);
            out.urls.emplace_back(*link, *url);
        } else if (const auto* id = std::get_if<uint32_t>(&span.link)) {
            link = numeric_link_id(*id);
        }
        out.span_links.push_back(link);

        const uint32_t font_index = span.font.value_or(style.font);
        Font& font = *fonts.at(font_index);
        const float k = style.size / static_cast<float>(font.units_per_em());
        const float space_width = static_cast<float>(font.advance(font.glyph(U' '))) * k + style.letter_spacing;
        Word* word = nullptr;
        uint16_t previous = 0;
        for (char32_t c : decode_utf8(span.text)) {
            if (c == U'\n') {
                word = nullptr;
                // The marker also drops any space waiting before it, so trailing spaces add
                // nothing to a line's width.
                words.push_back(Word{{}, 0.0f, false, 0.0f, true});
                pending_space = false;
                continue;
            }
            if (is_break(c)) {
                word = nullptr;
                pending_space = true;
                continue;
            }
            // `word` points into `words`, where a push_back may move the elements, so it is
            // cleared before each push and set again after.
            if (word == nullptr) {
                words.push_back(Word{{}, 0.0f, pending_space, space_width, false});
                word = &words.back();
                pending_space = false;
            }
            uint16_t g = font.glyph(c);
            // The substitution comes before kerning and advance are read, so both belong to the
            // glyph that is drawn.
            if (style.tabular) g = font.tabular(g);
            // Kerning shifts the pen before the glyph is placed. A word's first glyph gets none,
            // which also keeps a stale `previous` from before a break out of use.
            if (!word->glyphs.empty()) word->width += static_cast<float>(font.kerning(previous, g)) * k;
            const float advance = static_cast<float>(font.advance(g)) * k + style.letter_spacing;
            word->glyphs.push_back({0.0f, font_index, word->width, advance, g, static_cast<uint16_t>(s)});
            word->width += advance;
            previous = g;
        }
        // A word never continues across a span boundary.
    }

    size_t line = 0;
    float x = 0.0f;
    bool line_empty = true;
    auto close_line = [&] {
        const float top = static_cast<float>(line) * style.line_height;
        out.lines.push_back({top + half_leading + out.ascent, top, x});
        out.width = std::max(out.width, x);
        ++line;
        x = 0.0f;
        line_empty = true;
    };
    for (const Word& w : words) {
        if (w.line_break) {
            close_line();
            continue;
        }
        // A run of spaces counts as one, and a line's first word ignores it. With x at 40 and a
        // space of 5, a spaced word starts at 45; an unspaced one, as at a span boundary inside a
        // word, starts at 40.
        const float at = line_empty ? 0.0f : x + (w.spaced ? w.space_width : 0.0f);
        const float baseline = static_cast<float>(line) * style.line_height + half_leading + out.ascent;
        for (LaidGlyph g : w.glyphs) {
            g.x += at;
            g.baseline = baseline;
            out.glyphs.push_back(g);
        }
        x = at + w.width;
        line_empty = false;
    }
    // The last line has no marker to end it. Empty text therefore still has one line, and a final
    // line feed adds an empty one.
    close_line();
    out.height = static_cast<float>(out.lines.size()) * style.line_height;

    std::optional<LinkRegion> open;
    for (const LaidGlyph& g : out.glyphs) {
        const auto& link = out.span_links[g.span];
        // A region stays within one span and one line, so two spans with the same URL get a region
        // each.
        const bool continues = open && link && *link == open->id && g.span == open->span &&
                               g.baseline == open->y + out.ascent;
        if (continues) {
            // Measured from the region's first glyph to the end of this one, so the spaces between
            // a link's words are covered too.
            open->width = g.x + g.advance - open->x;
            continue;
        }
        if (open) out.regions.push_back(*open);
        open.reset();
        if (link) {
            open = LinkRegion{.height = out.ascent + out.descent,
                              .width = g.advance,
                              .x = g.x,
                              .y = g.baseline - out.ascent,
                              .id = *link,
                              .span = g.span,
                              .ring = {}};
        }
    }
    if (open) out.regions.push_back(*open);

    // Focus rings. Glyphs closer than a tenth of an em belong to the same word (spaces are far wider).
    const float glue = 0.1f * style.size;
    // Tight line heights give negative leading; the clamp keeps the ring's margin from going below
    // zero.
    const float half_leading_room = std::max(half_leading, 0.0f);
    for (LinkRegion& r : out.regions) {
        const float baseline = r.y + out.ascent;
        float left = r.x, right = r.x + r.width;
        // Widening past one glyph can bring the next within reach, so the scan repeats until
        // nothing changes. At size 20 the glue is 2, so a full stop directly after a link is taken
        // in, and then a bracket directly after that.
        for (bool widened = true; widened;) {
            widened = false;
            for (const LaidGlyph& g : out.glyphs) {
                if (g.baseline != baseline) continue;
                const float end = g.x + g.advance;
                if (g.x < left && end <= left + 1e-3f && left - end < glue) {
                    left = g.x;
                    widened = true;
                }
                if (end > right && g.x >= right - 1e-3f && g.x - right < glue) {
                    right = end;
                    widened = true;
                }
            }
        }
        // Stays infinite when the line has nothing beside the ring, which leaves the leading as
        // the only limit.
        float gap = std::numeric_limits<float>::infinity();
        for (const LaidGlyph& g : out.glyphs) {
            if (g.baseline != baseline) continue;
            if (g.x + g.advance <= left + 1e-3f && g.x < left) gap = std::min(gap, left - (g.x + g.advance));
            if (g.x >= right - 1e-3f && g.x + g.advance > right) gap = std::min(gap, g.x - right);
        }
        // Half the gap is used so that rings on both sides of it meet in the middle at most. A gap
        // of 6 with a leading room of 4 gives a margin of min(3, 4) = 3.
        r.ring = RingFit{r.x - left, right - (r.x + r.width), std::min(std::max(gap, 0.0f) / 2.0f, half_leading_room)};
    }
    return out;
}

uint64_t text_key(const std::vector<Span>& spans, const TextStyle& style) {
    SipHasher h;
    for (const Span& s : spans) {
        // The length goes before the text so that spans "ab", "c" and "a", "bc" feed different
        // bytes to the hash.
        h.write_u64(s.text.size());
        h.write(s.text);
        h.write_u32(static_cast<uint32_t>(s.link.index()));
        if (const auto* url = std::get_if<std::string>(&s.link)) {
            h.write_u64(url->size());
            h.write(*url);
        } else if (const auto* id = std::get_if<uint32_t>(&s.link)) {
            h.write_u32(*id);
        }
        // Shifted by one so that an absent font, written as 0, differs from font 0, written as 1.
        h.write_u32(s.font ? 1 + *s.font : 0);
        h.write_u32(s.color ? 1 : 0);
        if (s.color) {
            h.write_f32(s.color->r);
            h.write_f32(s.color->g);
            h.write_f32(s.color->b);
            h.write_f32(s.color->a);
        }
    }
    h.write_u32(style.font);
    h.write_f32(style.letter_spacing);
    h.write_f32(style.line_height);
    h.write_f32(style.size);
    h.write_u32(style.tabular ? 1 : 0);
    return h.finish();
}

TextId TextStore::text(std::vector<std::unique_ptr<Font>>& fonts, const std::vector<Span>& spans,
                       const TextStyle& style) {
    const uint64_t key = text_key(spans, style);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    // Ids are indices into this vector and stay valid as it grows, but the push may move the
    // layouts, so a reference from `layout` should not be held across a new text.
    layouts_.push_back(lay_out(fonts, spans, style));
    const auto id = static_cast<TextId>(layouts_.size() - 1);
    cache_.emplace(key, id);
    return id;
}

std::pair<float, float> TextStore::text_size(TextId id) const {
    const Layout& l = layouts_.at(id);
    return {l.width, l.height};
}

}  // namespace ostrel
