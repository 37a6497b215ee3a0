// Glyph outlines to GPU bands: the outline sink that turns a font's move/line/quadratic/cubic
// commands into closed chains of quadratic curves (em units), and the encoder that turns those into
// curve texels and a band block - horizontal and vertical bands, each listing the curves that cross
// it, sorted by decreasing extent along the ray so a shader can stop early. Plain data in and out;
// no GPU, no font parser. Any thread, no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace ostrel::glyphs {

struct Point {
    float x = 0.0f;
    float y = 0.0f;
    bool operator==(const Point&) const = default;
};

// Receives outline commands in font units; stores scaled (em) contours.
class GlyphBuilder {
public:
    explicit GlyphBuilder(float units_per_em);

    void move_to(float x, float y);
    void line_to(float x, float y);
    void quad_to(float cx, float cy, float x, float y);
    void cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y);
    void close();

    // Closes an open last contour and hands over the contours (each P0, C1, P1, ..., Ck, Pk).
    std::vector<std::vector<Point>> finish();

private:
    void append(Point p) { contours_.back().push_back(p); }

    std::vector<std::vector<Point>> contours_;
    Point current_;
    Point start_;
    float scale_;
};

// Band geometry a shader needs for one glyph.
struct GlyphEntry {
    bool has_outline = false;
    std::array<float, 4> band_transform{};  // scale x, scale y, offset x, offset y
    std::array<uint32_t, 2> last_band{};    // V - 1, H - 1
    uint32_t location = 0;                  // first header word in the bands list
    std::array<float, 4> bounds{};          // min x, min y, max x, max y (em)
};

// A glyph encoded on its own, before it is appended to the shared lists.
struct EncodedGlyph {
    bool has_outline = false;
    std::array<float, 4> bounds{};
    std::vector<float> texels;      // 4 floats each; curve locations are texel indices in this list
    std::vector<uint32_t> block;    // headers (H then V), then lists, offsets relative to the block
    uint32_t horizontal_bands = 0;  // H
    uint32_t vertical_bands = 0;    // V
};

EncodedGlyph encode(const std::vector<std::vector<Point>>& contours);

// Appends a glyph to the shared lists (curve locations shifted past what is already there).
GlyphEntry append(const EncodedGlyph& glyph, std::vector<uint32_t>& bands, std::vector<float>& curves);

// One direction's band split, exposed for tests: for each band, the locations it lists.
struct CurveRecord {
    float band_min = 0.0f;
    float band_max = 0.0f;
    float ray_min = 0.0f;
    float ray_max = 0.0f;
    uint32_t location = 0;
    bool flat = false;
};
std::vector<std::vector<uint32_t>> split_bands(const std::vector<CurveRecord>& records, float lo, float hi);

// Quadratic pieces a cubic from p0 is cut into (1..16).
int cubic_pieces(Point p0, Point c1, Point c2, Point p);

}  // namespace ostrel::glyphs
