/*
 * Reads a font from memory through FreeType and answers questions about its glyphs in unscaled
 * font units: advances, kerning, tabular figures and outlines. Font::load does the setup once: it
 * opens the face, sets the weight, copies the layout tables and finds the lookups of the kerning
 * and tabular features. Later calls work from that state, and kerning and tabular also remember
 * each answer in a cache. add_font keeps loaded fonts in a list and hands out their positions as
 * ids.
 */
#include "overlay/fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include FT_ADVANCES_H

#include <cmath>

#include "log.h"
#include "overlay/opentype.h"

namespace ostrel {

// Owns the FreeType handles. The face has to go before its library, since FT_Done_FreeType frees
// the faces still open in it. Either may be null when loading stopped early.
struct Font::Face {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    ~Face() {
        if (face != nullptr) FT_Done_Face(face);
        if (library != nullptr) FT_Done_FreeType(library);
    }
};

namespace {

std::string ft_error(FT_Error e) {
    // FT_Error_String gives null when FreeType was built without its messages, hence the number
    // instead.
    const char* s = FT_Error_String(e);
    return s != nullptr ? s : "FreeType error " + std::to_string(e);
}

// Asks twice: with no buffer FreeType only reports the table's length, then it fills a buffer of
// that size. A missing table comes back empty, which load takes as a font without that feature.
std::vector<uint8_t> sfnt_table(FT_Face face, FT_ULong tag) {
    FT_ULong length = 0;
    if (FT_Load_Sfnt_Table(face, tag, 0, nullptr, &length) != 0 || length == 0) return {};
    std::vector<uint8_t> out(length);
    if (FT_Load_Sfnt_Table(face, tag, 0, out.data(), &length) != 0) return {};
    return out;
}

}  // namespace

Result<std::unique_ptr<Font>> Font::load(std::span<const uint8_t> data, std::optional<float> weight) {
    std::unique_ptr<Font> f(new Font());
    // Held by the Font from the start, so each early return below also closes what was opened.
    f->face_ = std::make_unique<Face>();
    FT_Error e = FT_Init_FreeType(&f->face_->library);
    if (e != 0) return Error{ft_error(e)};
    // FreeType reads from `data` without copying it, so the bytes must stay in place as long as
    // the Font lives. Index 0 picks the first face of a collection.
    e = FT_New_Memory_Face(f->face_->library, data.data(), static_cast<FT_Long>(data.size()), 0, &f->face_->face);
    if (e != 0) return Error{ft_error(e)};
    FT_Face face = f->face_->face;
    if (!FT_IS_SCALABLE(face)) return Error{"the font has no outlines"};
    // Never stored as 0, so it can be divided by.
    f->units_per_em_ = face->units_per_EM == 0 ? 1 : face->units_per_EM;

    // The weight counts only for a variable font; others load as they are. Every axis gets a
    // coordinate: its default, or for "wght" the weight in 16.16 fixed point, so 700 becomes
    // 45875200.
    if (weight && FT_HAS_MULTIPLE_MASTERS(face)) {
        FT_MM_Var* mm = nullptr;
        if (FT_Get_MM_Var(face, &mm) == 0) {
            std::vector<FT_Fixed> coords(mm->num_axis);
            for (FT_UInt i = 0; i < mm->num_axis; ++i) {
                coords[i] = mm->axis[i].def;
                if (mm->axis[i].tag == FT_MAKE_TAG('w', 'g', 'h', 't')) {
                    coords[i] = static_cast<FT_Fixed>(std::lround(*weight * 65536.0));
                }
            }
            FT_Set_Var_Design_Coordinates(face, mm->num_axis, coords.data());
            FT_Done_MM_Var(f->face_->library, mm);
        }
    }
    f->gpos_ = sfnt_table(face, FT_MAKE_TAG('G', 'P', 'O', 'S'));
    f->gsub_ = sfnt_table(face, FT_MAKE_TAG('G', 'S', 'U', 'B'));
    f->kern_ = sfnt_table(face, FT_MAKE_TAG('k', 'e', 'r', 'n'));
    if (!f->gpos_.empty()) f->kern_lookups_ = feature_lookups(f->gpos_, "kern");
    if (!f->gsub_.empty()) f->tnum_lookups_ = feature_lookups(f->gsub_, "tnum");
    return f;
}

// Defined here because destroying face_ needs the complete Face.
Font::~Font() = default;

int32_t Font::ascender() const { return face_->face->ascender; }
int32_t Font::descender() const { return face_->face->descender; }

// A character the font lacks gives glyph 0.
uint16_t Font::glyph(char32_t c) const {
    return static_cast<uint16_t>(FT_Get_Char_Index(face_->face, static_cast<FT_ULong>(c)));
}

// FT_LOAD_NO_SCALE makes the result whole font units rather than 16.16 pixels.
int32_t Font::advance(uint16_t glyph) const {
    FT_Fixed advance = 0;
    if (FT_Get_Advance(face_->face, glyph, FT_LOAD_NO_SCALE, &advance) != 0) return 0;
    return static_cast<int32_t>(advance);
}

int32_t Font::kerning(uint16_t left, uint16_t right) {
    // The order of the pair matters: left 3 and right 5 make 196613, right to left another key.
    // Widening first keeps the shift out of signed int.
    const uint32_t key = (uint32_t{left} << 16) | right;
    if (auto it = kerning_cache_.find(key); it != kerning_cache_.end()) return it->second;
    int32_t value = 0;
    // The old kern table is read only when GPOS has no kerning lookups, so the two never add up.
    // Pairs without a value are cached as 0 and not searched for again.
    if (!kern_lookups_.empty()) {
        value = gpos_pair_kerning(gpos_, kern_lookups_, left, right);
    } else if (!kern_.empty()) {
        value = kern_table_value(kern_, left, right).value_or(0);
    }
    kerning_cache_.emplace(key, value);
    return value;
}

// Gives the glyph itself back when the font has no "tnum" feature or no substitute for it, so
// callers can use the result as it is.
uint16_t Font::tabular(uint16_t glyph) {
    if (auto it = tabular_cache_.find(glyph); it != tabular_cache_.end()) return it->second;
    const uint16_t out = tnum_lookups_.empty() ? glyph : gsub_single(gsub_, tnum_lookups_, glyph).value_or(glyph);
    tabular_cache_.emplace(glyph, out);
    return out;
}

namespace {

struct Sink {
    glyphs::GlyphBuilder* b;
};

// These four callbacks pass outline pieces on to the builder; returning 0 tells FreeType to go on,
// anything else would stop it.
int move_to(const FT_Vector* to, void* user) {
    static_cast<Sink*>(user)->b->move_to(static_cast<float>(to->x), static_cast<float>(to->y));
    return 0;
}
int line_to(const FT_Vector* to, void* user) {
    static_cast<Sink*>(user)->b->line_to(static_cast<float>(to->x), static_cast<float>(to->y));
    return 0;
}
int conic_to(const FT_Vector* c, const FT_Vector* to, void* user) {
    static_cast<Sink*>(user)->b->quad_to(static_cast<float>(c->x), static_cast<float>(c->y),
                                         static_cast<float>(to->x), static_cast<float>(to->y));
    return 0;
}
int cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    static_cast<Sink*>(user)->b->cubic_to(static_cast<float>(c1->x), static_cast<float>(c1->y),
                                          static_cast<float>(c2->x), static_cast<float>(c2->y),
                                          static_cast<float>(to->x), static_cast<float>(to->y));
    return 0;
}

}  // namespace

// The glyph is loaded into the face's single slot, replacing the one before, so calls on one Font
// must not overlap, const or not. A glyph without contours, such as a space, succeeds and adds
// nothing.
bool Font::outline(uint16_t glyph, glyphs::GlyphBuilder& builder) const {
    FT_Face face = face_->face;
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return false;
    if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return false;
    // The two zeros are shift and delta: coordinates reach the builder unchanged.
    FT_Outline_Funcs funcs{move_to, line_to, conic_to, cubic_to, 0, 0};
    Sink sink{&builder};
    return FT_Outline_Decompose(&face->glyph->outline, &funcs, &sink) == 0;
}

uint32_t add_font(std::vector<std::unique_ptr<Font>>& fonts, std::span<const uint8_t> data,
                  std::optional<float> weight) {
    auto font = Font::load(data, weight);
    if (!font) fatal("the font doesn't parse: " + font.error());
    fonts.push_back(std::move(font).value());
    // The id is the font's index in `fonts`, so it holds only while no earlier entry is removed or
    // moved.
    return static_cast<uint32_t>(fonts.size() - 1);
}

}  // namespace ostrel
