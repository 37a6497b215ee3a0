/*
 * Encodes a glyph's outline into band and curve data the first time it is needed, and places each
 * drawing of it on screen. GlyphStore::entry finds the glyph by font and id and encodes it on a
 * miss. glyph_quad then needs that entry alone, so one encoding serves different sizes and scales.
 */
#include "overlay/glyph_store.h"

#include <algorithm>
#include <cmath>

namespace ostrel {

const glyphs::GlyphEntry& GlyphStore::entry(std::vector<std::unique_ptr<Font>>& fonts, uint32_t font, uint16_t glyph) {
    const uint64_t key = (uint64_t{font} << 16) | glyph;
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    Font& f = *fonts.at(font);
    glyphs::GlyphBuilder builder(static_cast<float>(f.units_per_em()));
    glyphs::GlyphEntry e;  // no outline unless the font gives one with area
    // A glyph without an outline is cached as an empty entry too, so the font is asked for it
    // once.
    if (f.outline(glyph, builder)) e = glyphs::append(glyphs::encode(builder.finish()), bands_, curves_);
    return cache_.emplace(key, e).first->second;
}

GlyphQuad glyph_quad(const glyphs::GlyphEntry& e, float gx, float gy, float size, float scale, float x, float y) {
    GlyphQuad q;
    const float ss = size * scale;
    const float em_per_pixel = 1.0f / std::max(ss, 0.001f);
    const float min_x = e.bounds[0], min_y = e.bounds[1], max_x = e.bounds[2], max_y = e.bounds[3];
    // The baseline snaps to a whole device pixel; the horizontal position does not.
    const float left = (gx + x) * scale + min_x * ss - 1.0f;
    const float top = std::round((gy + y) * scale) - max_y * ss - 1.0f;
    q.rect = {left, top, (max_x - min_x) * ss + 2.0f, (max_y - min_y) * ss + 2.0f};
    // Matches the one-pixel margin of the rect in em units: size 16 at scale 2 gives 32 pixels per
    // em, so 1/32 em. Em y points up, so the top corner takes max_y.
    q.uv = {min_x - em_per_pixel, max_y + em_per_pixel, max_x + em_per_pixel, min_y - em_per_pixel};
    q.bands = e.band_transform;
    q.data = {KIND_GLYPH, e.location, e.last_band[0], e.last_band[1]};
    return q;
}

}  // namespace ostrel
