/*
 * Rasterises glyph outlines with FreeType into a float coverage image and measures how far two
 * such images differ. A face is loaded once; each glyph is then read in font units, scaled and
 * moved in double precision, rendered through the face's glyph slot and composited into the
 * caller's image. For fine curves the outline first passes through decompose callbacks that
 * rebuild it from short straight pieces. Drawing a layout only works out a placement per glyph and
 * hands it to the single-glyph path. The slot is shared by all drawing from one reference, so each
 * load replaces the previous glyph even though drawing is const.
 */
#include "glyph_reference.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <string>

#include "test_assets.h"

namespace ostrel::testing {

// The face goes before its library, because closing the library also destroys the faces still open
// in it. The null checks let a half-loaded object be destroyed when load returns early.
struct GlyphReference::Face {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    ~Face() {
        if (face != nullptr) FT_Done_Face(face);
        if (library != nullptr) FT_Done_FreeType(library);
    }
};

namespace {

// FreeType returns null here when it was built without its error texts, so the number stands in.
std::string ft_error(FT_Error e) {
    const char* s = FT_Error_String(e);
    return s != nullptr ? s : "FreeType error " + std::to_string(e);
}

}  // namespace

double CoverageImage::total() const {
    double sum = 0.0;
    for (float v : values) sum += v;
    return sum;
}

CoverageDifference compare_coverage(const CoverageImage& a, const CoverageImage& b) {
    CoverageDifference d;
    // Two empty images also end here, which keeps the mean below from dividing by zero.
    if (a.width != b.width || a.height != b.height || a.values.empty()) {
        d.mean = d.mean_touched = d.max = 1.0;  // images that cannot be compared differ completely
        return d;
    }
    double sum = 0.0;
    for (uint32_t y = 0; y < a.height; ++y) {
        for (uint32_t x = 0; x < a.width; ++x) {
            const double diff = std::abs(double{a.at(x, y)} - double{b.at(x, y)});
            sum += diff;
            if (a.at(x, y) > 0.0f || b.at(x, y) > 0.0f) ++d.touched;
            // The strict comparison keeps the first pixel in row order when several share the
            // largest difference.
            if (diff > d.max) {
                d.max = diff;
                d.max_x = x;
                d.max_y = y;
            }
        }
    }
    d.mean = sum / static_cast<double>(a.values.size());
    // Pixels untouched in both images add nothing to the sum, so one sum serves both means: a
    // single 0.5 difference in a 2 by 2 image gives a mean of 0.125 and a touched mean of 0.5.
    d.mean_touched = d.touched == 0 ? 0.0 : sum / static_cast<double>(d.touched);
    return d;
}

GlyphReference::GlyphReference(std::unique_ptr<Face> face) : face_(std::move(face)) {}
GlyphReference::GlyphReference(GlyphReference&&) noexcept = default;
GlyphReference& GlyphReference::operator=(GlyphReference&&) noexcept = default;
// The moves and the destructor are defined here because unique_ptr needs the complete Face to
// delete it.
GlyphReference::~GlyphReference() = default;

Result<GlyphReference> GlyphReference::load(std::span<const uint8_t> font, std::optional<float> weight) {
    auto face = std::make_unique<Face>();
    FT_Error e = FT_Init_FreeType(&face->library);
    if (e != 0) return Error{ft_error(e)};
    e = FT_New_Memory_Face(face->library, font.data(), static_cast<FT_Long>(font.size()), 0, &face->face);
    if (e != 0) return Error{ft_error(e)};
    // A font without variation axes ignores the weight and loads as it is.
    if (weight && FT_HAS_MULTIPLE_MASTERS(face->face)) {
        FT_MM_Var* mm = nullptr;
        if (FT_Get_MM_Var(face->face, &mm) == 0) {
            std::vector<FT_Fixed> coords(mm->num_axis);
            for (FT_UInt i = 0; i < mm->num_axis; ++i) {
                // Design coordinates are 16.16 fixed point, so weight 400 becomes 26214400. The
                // other axes are given their defaults, since the call takes one value per axis in
                // order.
                coords[i] = mm->axis[i].tag == FT_MAKE_TAG('w', 'g', 'h', 't')
                                ? static_cast<FT_Fixed>(std::lround(*weight * 65536.0))
                                : mm->axis[i].def;
            }
            e = FT_Set_Var_Design_Coordinates(face->face, mm->num_axis, coords.data());
            // Released before the error check, so both outcomes free it.
            FT_Done_MM_Var(face->library, mm);
            if (e != 0) return Error{ft_error(e)};
        }
    }
    return GlyphReference(std::move(face));
}

Result<GlyphReference> GlyphReference::inter() { return load(asset("fonts/Inter.ttf"), 400.0f); }

uint16_t GlyphReference::units_per_em() const {
    // One instead of zero keeps the scale in draw_glyph finite.
    return face_->face->units_per_EM == 0 ? 1 : face_->face->units_per_EM;
}

namespace {

// Outline units to the image's outline space: x right, y up from the image's bottom edge (FreeType's
// outlines have y up while the image's rows go down, so outline row r is image row height - 1 - r).
struct Place {
    // Pixels per font unit. At 20 pixels per em and 2000 units per em it is 0.01; in an image 40
    // high with its baseline at 30, bottom is 10 and a point 1000 units up lies at y = 20.
    double k = 1.0;
    double pen_x = 0.0;
    double bottom = 0.0;
    double x(FT_Pos u) const { return pen_x + static_cast<double>(u) * k; }
    double y(FT_Pos v) const { return bottom + static_cast<double>(v) * k; }
};

FT_Pos to_26_6(double v) { return static_cast<FT_Pos>(std::lround(v * 64.0)); }

// The placed outline with every curve cut into straight pieces that stay within 1/512 pixel of it.
struct FineOutline {
    Place place;
    std::vector<FT_Vector> points;
    std::vector<short> ends;
    // The current point is kept unrounded, so the next curve starts from its exact position and
    // not from the 1/64 pixel grid.
    double cx = 0.0, cy = 0.0;

    void add(double x, double y) {
        points.push_back({to_26_6(x), to_26_6(y)});
        cx = x;
        cy = y;
    }
    // FreeType reports no contour end, so this runs at each move and once after the last contour.
    // The checks skip the first move, when there are no points yet, and an end already recorded.
    void end_contour() {
        if (!points.empty() && (ends.empty() || ends.back() != static_cast<short>(points.size() - 1))) {
            ends.push_back(static_cast<short>(points.size() - 1));
        }
    }
    // Pieces for a curve whose control polygon bends by at most deviation pixels: a curve stays within
    // deviation / n^2 of n equal-parameter chords.
    static int pieces(double deviation) {
        // A deviation of 2 pixels gives sqrt(1024) = 32 pieces, and 2 / 32^2 is exactly 1/512. A
        // straight curve still gets one piece.
        return std::clamp(static_cast<int>(std::ceil(std::sqrt(deviation * 512.0))), 1, 1024);
    }
};

int fine_move(const FT_Vector* to, void* user) {
    auto* f = static_cast<FineOutline*>(user);
    f->end_contour();
    f->add(f->place.x(to->x), f->place.y(to->y));
    return 0;
}
int fine_line(const FT_Vector* to, void* user) {
    auto* f = static_cast<FineOutline*>(user);
    f->add(f->place.x(to->x), f->place.y(to->y));
    return 0;
}
int fine_conic(const FT_Vector* control, const FT_Vector* to, void* user) {
    auto* f = static_cast<FineOutline*>(user);
    const double x0 = f->cx, y0 = f->cy;
    const double x1 = f->place.x(control->x), y1 = f->place.y(control->y);
    const double x2 = f->place.x(to->x), y2 = f->place.y(to->y);
    // A chord over a parameter step h strays by at most h^2 / 8 times the second derivative, which
    // here is twice this difference, hence the quarter. With x values 0, 4, 0 the difference is 8
    // and the deviation 2.
    const int n = FineOutline::pieces(std::max(std::abs(x0 - 2 * x1 + x2), std::abs(y0 - 2 * y1 + y2)) / 4.0);
    for (int i = 1; i <= n; ++i) {
        const double t = static_cast<double>(i) / n, u = 1.0 - t;
        f->add(u * u * x0 + 2 * u * t * x1 + t * t * x2, u * u * y0 + 2 * u * t * y1 + t * t * y2);
    }
    return 0;
}
int fine_cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* f = static_cast<FineOutline*>(user);
    const double x0 = f->cx, y0 = f->cy;
    const double x1 = f->place.x(c1->x), y1 = f->place.y(c1->y);
    const double x2 = f->place.x(c2->x), y2 = f->place.y(c2->y);
    const double x3 = f->place.x(to->x), y3 = f->place.y(to->y);
    const double bend = std::max({std::abs(x0 - 2 * x1 + x2), std::abs(y0 - 2 * y1 + y2), std::abs(x1 - 2 * x2 + x3),
                                  std::abs(y1 - 2 * y2 + y3)});
    // A cubic's second derivative is at most six times the larger difference, and 6 / 8 gives
    // 0.75.
    const int n = FineOutline::pieces(bend * 0.75);
    for (int i = 1; i <= n; ++i) {
        const double t = static_cast<double>(i) / n, u = 1.0 - t;
        const double w0 = u * u * u, w1 = 3 * u * u * t, w2 = 3 * u * t * t, w3 = t * t * t;
        f->add(w0 * x0 + w1 * x1 + w2 * x2 + w3 * x3, w0 * y0 + w1 * y1 + w2 * y2 + w3 * y3);
    }
    return 0;
}

}  // namespace

bool GlyphReference::draw_glyph(CoverageImage& image, uint16_t glyph, double ppem, double pen_x, double baseline,
                                Curves curves) const {
    FT_Face face = face_->face;
    // Unscaled: the driver's own scaling would round a TrueType font's size to whole pixels per em (the
    // font asks for integer sizes in its header) and round each point to 1/64 pixel before the pen's
    // fraction is added. Scaling and moving here, in double, rounds every point once.
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return false;
    FT_GlyphSlot slot = face->glyph;
    // A space has no points and returns here.
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_points == 0) return false;

    const Place place{ppem / units_per_em(), pen_x, static_cast<double>(image.height) - baseline};
    FT_Error error = 0;
    if (curves == Curves::FreeType) {
        FT_Outline& outline = slot->outline;
        for (int i = 0; i < outline.n_points; ++i) {
            outline.points[i] = {to_26_6(place.x(outline.points[i].x)), to_26_6(place.y(outline.points[i].y))};
        }
        error = FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL);
    } else {
        FineOutline fine{place, {}, {}};
        // The two zeros are shift and delta, so the callbacks receive plain font units.
        FT_Outline_Funcs funcs{fine_move, fine_line, fine_conic, fine_cubic, 0, 0};
        if (FT_Outline_Decompose(&slot->outline, &funcs, &fine) != 0) return false;
        fine.end_contour();
        // Contour ends are stored as short, so a larger outline is refused before they are used.
        if (fine.points.size() > 32767) return false;
        FT_Outline pieces{};
        if (FT_Outline_New(face_->library, static_cast<FT_UInt>(fine.points.size()),
                           static_cast<FT_Int>(fine.ends.size()), &pieces) != 0) {
            return false;
        }
        std::copy(fine.points.begin(), fine.points.end(), pieces.points);
        // Every point is marked as on the curve, so FreeType joins them with straight lines only.
        std::fill(pieces.tags, pieces.tags + fine.points.size(), static_cast<char>(FT_CURVE_TAG_ON));
        std::copy(fine.ends.begin(), fine.ends.end(), pieces.contours);
        // Same fill rule and overlap flag as the glyph, so FreeType renders it the same way.
        pieces.flags = (slot->outline.flags & ~FT_OUTLINE_OWNER) | (pieces.flags & FT_OUTLINE_OWNER);
        // The slot renders whatever outline it holds: lend it the cut one, then give its own back.
        const FT_Outline own = slot->outline;
        slot->outline = pieces;
        error = FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL);
        slot->outline = own;
        // Freed after the slot has its own outline back, so the slot is not left pointing at
        // released arrays.
        FT_Outline_Done(face_->library, &pieces);
    }
    if (error != 0) return false;

    const FT_Bitmap& bitmap = slot->bitmap;
    const double gray_max = bitmap.num_grays > 1 ? bitmap.num_grays - 1 : 255;
    for (unsigned row = 0; row < bitmap.rows; ++row) {
        // bitmap_top counts up from the image's bottom edge: with height 40 and top 25, the first
        // bitmap row lands on image row 15. Rows and columns outside the image are clipped.
        const long y = static_cast<long>(image.height) - slot->bitmap_top + static_cast<long>(row);
        if (y < 0 || y >= static_cast<long>(image.height)) continue;
        const unsigned char* src = bitmap.buffer + static_cast<long>(row) * bitmap.pitch;
        for (unsigned col = 0; col < bitmap.width; ++col) {
            const long x = slot->bitmap_left + static_cast<long>(col);
            if (x < 0 || x >= static_cast<long>(image.width) || src[col] == 0) continue;
            const float c = static_cast<float>(src[col] / gray_max);
            float& dst = image.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
            // Where glyphs overlap, 0.5 over 0.5 gives 0.75, so coverage stays within 1.
            dst = c + dst * (1.0f - c);
        }
    }
    return true;
}

// At scale 1.5, a glyph at x 10.25 with offset 4 gets pen x 21.375, while a baseline of 20.25 with
// offset 0 becomes 30.375 and snaps to 30.
GlyphPlacement glyph_placement(const LaidGlyph& glyph, float size, float x, float y, float scale) {
    // The same single-precision arithmetic as the glyph quad, so both land on the same pixel.
    return GlyphPlacement{static_cast<double>((glyph.x + x) * scale),
                          static_cast<double>(std::round((glyph.baseline + y) * scale)),
                          static_cast<double>(size * scale)};
}

void GlyphReference::draw_layout(CoverageImage& image, const Layout& layout, float x, float y, float scale,
                                 Curves curves) const {
    for (const LaidGlyph& g : layout.glyphs) {
        const GlyphPlacement p = glyph_placement(g, layout.size, x, y, scale);
        // The result is not used, so a glyph that draws nothing, such as a space, does not stop
        // the rest.
        draw_glyph(image, g.glyph, p.ppem, p.pen_x, p.baseline, curves);
    }
}

}  // namespace ostrel::testing
