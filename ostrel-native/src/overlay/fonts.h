// A loaded font: FreeType for the face, character map, units per em, ascent and descent, advances and
// outlines (variation deltas applied, weight set on the `wght` axis); our own readers for GPOS pair
// kerning of the `kern` features (or the legacy `kern` table) and the `tnum` substitutions, with
// per-font caches filled during layout. Frame thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "glyphs.h"
#include "result.h"

namespace ostrel {

class Font {
public:
    // Parses face 0 of the data (which must outlive the font) and sets the weight on variable fonts.
    static Result<std::unique_ptr<Font>> load(std::span<const uint8_t> data, std::optional<float> weight);
    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    uint16_t units_per_em() const { return units_per_em_; }
    int32_t ascender() const;
    int32_t descender() const;  // negative below the baseline, as fonts give it
    uint16_t glyph(char32_t c) const;
    int32_t advance(uint16_t glyph) const;
    int32_t kerning(uint16_t left, uint16_t right);
    uint16_t tabular(uint16_t glyph);
    // The glyph's outline into the builder; false when the font has none for it.
    bool outline(uint16_t glyph, glyphs::GlyphBuilder& builder) const;

    const std::vector<uint16_t>& kerning_lookups() const { return kern_lookups_; }

private:
    Font() = default;
    struct Face;
    std::unique_ptr<Face> face_;
    uint16_t units_per_em_ = 1;
    std::vector<uint8_t> gpos_, gsub_, kern_;
    std::vector<uint16_t> kern_lookups_, tnum_lookups_;
    std::unordered_map<uint32_t, int32_t> kerning_cache_;
    std::unordered_map<uint16_t, uint16_t> tabular_cache_;
};

// Loads a font into the list and returns its index; data that does not parse stops the program with
// "the font doesn't parse: " and the reason.
uint32_t add_font(std::vector<std::unique_ptr<Font>>& fonts, std::span<const uint8_t> data,
                  std::optional<float> weight);

}  // namespace ostrel
