// Test reference for text drawn on the GPU: FreeType's own antialiased rasterisation (its smooth
// rasteriser, no hinting) of the same outlines, placed exactly where the overlay's glyph quads put the
// glyphs, as a float coverage image. Independent of the glyph bands and of the chrome shader; shares with
// the overlay only the layout (where each glyph goes) and the font file. Any thread, one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "overlay/text.h"
#include "result.h"

namespace ostrel::testing {

// Coverage 0..1 per device pixel, rows top to bottom.
struct CoverageImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<float> values;

    CoverageImage() = default;
    CoverageImage(uint32_t w, uint32_t h) : width(w), height(h), values(size_t{w} * h, 0.0f) {}
    float& at(uint32_t x, uint32_t y) { return values[size_t{y} * width + x]; }
    float at(uint32_t x, uint32_t y) const { return values[size_t{y} * width + x]; }
    double total() const;
};

struct CoverageDifference {
    double mean = 0.0;          // over every pixel of the image
    double mean_touched = 0.0;  // over the pixels where either image has coverage
    double max = 0.0;
    size_t touched = 0;
    uint32_t max_x = 0;  // where the largest difference is
    uint32_t max_y = 0;
};

// Absolute differences of two images of the same size.
CoverageDifference compare_coverage(const CoverageImage& a, const CoverageImage& b);

// How the outline's curves reach FreeType's rasteriser. FreeType cuts each quadratic into straight
// pieces until the curve deviates at most 1/16 pixel from them, so its coverage along curves is off the
// exact area by up to about 0.05 (a few hundredths on average near curved edges). Fine hands it the
// curves already cut into straight pieces within 1/512 pixel, so only its exact area coverage of straight
// edges remains: the better yardstick for a renderer that evaluates the curves themselves.
enum class Curves : uint8_t { FreeType, Fine };

class GlyphReference {
public:
    // Face 0 of the data (which must outlive the reference), with the weight set on the `wght` axis of a
    // variable font, as the overlay's fonts set it.
    static Result<GlyphReference> load(std::span<const uint8_t> font, std::optional<float> weight);
    // The embedded "fonts/Inter.ttf" at weight 400, the overlay's own text face.
    static Result<GlyphReference> inter();

    GlyphReference(GlyphReference&&) noexcept;
    GlyphReference& operator=(GlyphReference&&) noexcept;
    ~GlyphReference();

    uint16_t units_per_em() const;

    // One glyph, composited "over" what the image holds (as the chrome's blending does): the outline at
    // ppem device pixels per em with its origin at (pen_x, baseline) in device pixels, y down. The outline is
    // scaled and moved by its exact fractional position before FreeType rasterises it (smooth rasteriser,
    // FT_RENDER_MODE_NORMAL). Returns false when the glyph has no outline (nothing drawn).
    bool draw_glyph(CoverageImage& image, uint16_t glyph, double ppem, double pen_x, double baseline,
                    Curves curves = Curves::FreeType) const;

    // Every glyph of a laid-out text (all from this face) where draw_text at (x, y) logical pixels with
    // device pixels per logical pixel scale puts it: pen x = (glyph x + x) * scale, not snapped; baseline =
    // round((glyph baseline + y) * scale), snapped to a whole device pixel; size * scale pixels per em.
    void draw_layout(CoverageImage& image, const Layout& layout, float x, float y, float scale,
                     Curves curves = Curves::FreeType) const;

private:
    struct Face;
    explicit GlyphReference(std::unique_ptr<Face> face);
    std::unique_ptr<Face> face_;
};

// Where draw_layout puts a glyph, in device pixels: the pen's x and the snapped baseline.
struct GlyphPlacement {
    double pen_x = 0.0;
    double baseline = 0.0;
    double ppem = 0.0;
};
GlyphPlacement glyph_placement(const LaidGlyph& glyph, float size, float x, float y, float scale);

}  // namespace ostrel::testing
