// The overlay's type: the fonts a piece loaded, the texts laid out with them and the glyph bands those
// texts are drawn from, with the two storage buffers the glyph shader reads the bands and curves from.
// The renderer draws with it; it keeps the type apart from the drawing so that either can change alone.
// Frame thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gpu.h"
#include "overlay/fonts.h"
#include "overlay/glyph_store.h"
#include "overlay/text.h"

namespace ostrel {

class Typesetter {
public:
    explicit Typesetter(WGPUDevice device);

    // Loads a font (see add_font in fonts.h) and returns its index.
    uint32_t add_font(std::span<const uint8_t> data, std::optional<float> weight);
    // The text's layout id, and whether it was laid out now (identical content is laid out once).
    std::pair<TextId, bool> text(const std::vector<Span>& spans, const TextStyle& style);
    std::pair<float, float> text_size(TextId id) const { return texts_.text_size(id); }
    const Layout& layout(TextId id) const { return texts_.layout(id); }
    // A glyph's band entry, encoded on first use.
    const glyphs::GlyphEntry& glyph(uint32_t font, uint16_t glyph) { return glyphs_.entry(fonts_, font, glyph); }

    // What an upload wrote, and whether a buffer was replaced (bind groups holding it must be remade).
    struct Upload {
        uint64_t band_bytes = 0;
        uint64_t curve_bytes = 0;
        bool replaced = false;
    };
    // Writes the bands and curves encoded since the last upload, growing a buffer that is too small.
    Upload upload(WGPUDevice device, WGPUQueue queue);

    WGPUBuffer bands() const { return bands_.get(); }
    uint64_t bands_size() const { return bands_capacity_ * 4; }  // bytes
    WGPUBuffer curves() const { return curves_.get(); }
    uint64_t curves_size() const { return curves_capacity_ * 16; }

private:
    std::vector<std::unique_ptr<Font>> fonts_;
    GlyphStore glyphs_;
    TextStore texts_;
    // The capacities come before the buffers, which are made with them.
    uint64_t bands_capacity_ = 16384;  // words
    size_t bands_uploaded_ = 0;
    uint64_t curves_capacity_ = 4096;  // texels
    size_t curves_uploaded_ = 0;
    gpu::Buffer bands_;
    gpu::Buffer curves_;
};

}  // namespace ostrel
