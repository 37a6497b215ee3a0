// The overlay's glyph store: each (font, glyph id) encoded into bands once, on first use, appended to
// two append-only lists that the renderer uploads incrementally, and the quad a glyph is drawn with.
// Frame thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "glyphs.h"
#include "overlay/fonts.h"
#include "overlay/instances.h"

namespace ostrel {

class GlyphStore {
public:
    // The entry for a glyph, built and appended on a cache miss.
    const glyphs::GlyphEntry& entry(std::vector<std::unique_ptr<Font>>& fonts, uint32_t font, uint16_t glyph);

    const std::vector<uint32_t>& bands() const { return bands_; }
    const std::vector<float>& curves() const { return curves_; }
    size_t cached() const { return cache_.size(); }

private:
    std::unordered_map<uint64_t, glyphs::GlyphEntry> cache_;
    std::vector<uint32_t> bands_;
    std::vector<float> curves_;
};

// One glyph instance: where the quad goes (device pixels), its em-space corners and band data.
struct GlyphQuad {
    std::array<float, 4> rect{};   // left, top, width, height
    std::array<float, 4> uv{};     // em x/y of the top-left and bottom-right corners
    std::array<float, 4> bands{};  // the entry's band transform
    std::array<uint32_t, 4> data{};
};

// gx, gy: pen position and baseline in logical pixels; size: logical pixels per em; scale: device
// pixels per logical pixel; (x, y): where the text is drawn.
GlyphQuad glyph_quad(const glyphs::GlyphEntry& e, float gx, float gy, float size, float scale, float x, float y);

}  // namespace ostrel
