// Fonts, glyphs and layout on the real Inter font. Kerning is checked against HarfBuzz shaping the
// same font, an independent reading of its GPOS data.
#include <gtest/gtest.h>
#include <hb.h>

#include "test_assets.h"
#include "overlay/fonts.h"
#include "overlay/glyph_store.h"
#include "overlay/opentype.h"
#include "overlay/siphash.h"
#include "overlay/text.h"

namespace ostrel {
namespace {

TEST(SipHash, ReferenceVectors) {
    // SipHash-2-4 reference vectors (key 00..0f, messages 00, 00 01, ...): the rounds are right.
    const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    const uint64_t expected24[] = {0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL,
                                   0x85676696d7fb7e2dULL, 0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL,
                                   0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL, 0x93f5f5799a932462ULL};
    uint8_t message[16];
    for (uint8_t i = 0; i < 16; ++i) message[i] = i;
    for (size_t n = 0; n < std::size(expected24); ++n) {
        SipHasher h(k0, k1, 2, 4);
        h.write({message, n});
        EXPECT_EQ(h.finish(), expected24[n]) << n;
    }
    // SipHash-1-3 with zero keys, as published (the 64-bit value written most significant byte first).
    auto sip13 = [](std::string_view s) { return siphash13({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); };
    EXPECT_EQ(sip13(""), 0xd1fba762150c532cULL);
    EXPECT_EQ(sip13("siphash"), 0x8264ceeccb16bcbeULL);
    EXPECT_EQ(sip13("digest-sip_hash"), 0xce31007e34130c0aULL);

    // Streaming in pieces gives the same value.
    SipHasher pieces;
    pieces.write("digest-");
    pieces.write("sip_hash");
    EXPECT_EQ(pieces.finish(), sip13("digest-sip_hash"));

    EXPECT_EQ(url_link_id("mailto:hello@example.org") & 0x80000000u, 0x80000000u);
    EXPECT_NE(url_link_id("https://example.org/"), url_link_id("https://example.org"));
    EXPECT_EQ(numeric_link_id(0x80000005u), 5u);
}

class Inter : public ::testing::Test {
protected:
    void SetUp() override {
        auto font = Font::load(testing::asset("fonts/Inter.ttf"), 400.0f);
        ASSERT_TRUE(font) << font.error();
        fonts_.push_back(std::move(font).value());
    }
    Font& font() { return *fonts_[0]; }
    std::vector<std::unique_ptr<Font>> fonts_;
};

// The x-advance HarfBuzz gives the first glyph of a pair beyond its plain advance.
int32_t harfbuzz_kerning(const char* pair) {
    auto bytes = testing::asset("fonts/Inter.ttf");
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t* face = hb_face_create(blob, 0);
    hb_font_t* font = hb_font_create(face);
    const unsigned upem = hb_face_get_upem(face);
    hb_font_set_scale(font, static_cast<int>(upem), static_cast<int>(upem));
    hb_variation_t weight{HB_TAG('w', 'g', 'h', 't'), 400.0f};
    hb_font_set_variations(font, &weight, 1);
    hb_buffer_t* buffer = hb_buffer_create();
    hb_buffer_add_utf8(buffer, pair, -1, 0, -1);
    hb_buffer_guess_segment_properties(buffer);
    hb_feature_t features[2];
    hb_feature_from_string("kern", -1, &features[0]);
    hb_feature_from_string("-liga", -1, &features[1]);
    hb_shape(font, buffer, features, 2);
    unsigned count = 0;
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
    hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
    const int32_t kern = pos[0].x_advance - hb_font_get_glyph_h_advance(font, info[0].codepoint);
    hb_buffer_destroy(buffer);
    hb_font_destroy(font);
    hb_face_destroy(face);
    hb_blob_destroy(blob);
    return kern;
}

TEST_F(Inter, KerningMatchesTheFontsOwnPairs) {
    ASSERT_FALSE(font().kerning_lookups().empty());
    for (const char* pair : {"AV", "To", "VA", "Ta", "LT"}) {
        const uint16_t l = font().glyph(static_cast<char32_t>(pair[0]));
        const uint16_t r = font().glyph(static_cast<char32_t>(pair[1]));
        const int32_t ours = font().kerning(l, r);
        EXPECT_LT(ours, 0) << pair;
        EXPECT_EQ(ours, harfbuzz_kerning(pair)) << pair;
    }
    // A pair the font does not kern.
    EXPECT_EQ(font().kerning(font().glyph(U'o'), font().glyph(U'o')), harfbuzz_kerning("oo"));
}

TEST_F(Inter, TabularFiguresEqualiseDigits) {
    TextStyle style{0, 0.0f, 20.0f, 16.0f, false};
    auto width = [&](const char* text, bool tabular) {
        style.tabular = tabular;
        return lay_out(fonts_, {Span{{}, {}, text, {}}}, style).width;
    };
    EXPECT_NE(width("1111", false), width("0000", false));  // proportional by default
    EXPECT_FLOAT_EQ(width("1111", true), width("0000", true));
    EXPECT_NE(font().tabular(font().glyph(U'1')), font().glyph(U'1'));
    EXPECT_EQ(font().tabular(font().glyph(U'a')), font().glyph(U'a'));  // nothing to substitute
}

TEST_F(Inter, GlyphStoreAndQuads) {
    GlyphStore store;
    const auto& space = store.entry(fonts_, 0, font().glyph(U' '));
    EXPECT_FALSE(space.has_outline);
    EXPECT_TRUE(store.bands().empty());
    const auto& a = store.entry(fonts_, 0, font().glyph(U'a'));
    ASSERT_TRUE(a.has_outline);
    EXPECT_EQ(a.location, 0u);
    const size_t bands_after_a = store.bands().size();
    const size_t curves_after_a = store.curves().size();
    const auto& o = store.entry(fonts_, 0, font().glyph(U'o'));
    ASSERT_TRUE(o.has_outline);
    EXPECT_EQ(o.location, bands_after_a);
    EXPECT_GT(store.curves().size(), curves_after_a);
    store.entry(fonts_, 0, font().glyph(U'a'));  // cached: nothing more appended
    EXPECT_EQ(store.cached(), 3u);

    // A glyph quad at 2x: the box grown by a device pixel, the baseline snapped to whole pixels.
    GlyphQuad q = glyph_quad(a, 10.25f, 20.3f, 16.0f, 2.0f, 0.0f, 0.0f);
    EXPECT_FLOAT_EQ(q.rect[0], 20.5f + a.bounds[0] * 32.0f - 1.0f);
    EXPECT_FLOAT_EQ(q.rect[1], 41.0f - a.bounds[3] * 32.0f - 1.0f);
    EXPECT_FLOAT_EQ(q.rect[2], (a.bounds[2] - a.bounds[0]) * 32.0f + 2.0f);
    EXPECT_FLOAT_EQ(q.uv[0], a.bounds[0] - 1.0f / 32.0f);
    EXPECT_EQ(q.data[0], KIND_GLYPH);
    EXPECT_EQ(q.data[1], a.location);
}

TEST_F(Inter, LayoutRules) {
    TextStyle style{0, 0.0f, 22.0f, 14.0f, false};
    auto text = [&](std::vector<Span> spans) { return lay_out(fonts_, spans, style); };
    auto plain = [](const char* s) { return Span{{}, {}, s, {}}; };
    auto xs = [](const Layout& l) {
        std::vector<float> out;
        for (const auto& g : l.glyphs) out.push_back(g.x);
        return out;
    };

    // Double spaces count as one; a leading space is dropped.
    EXPECT_EQ(xs(text({plain("a  b")})), xs(text({plain("a b")})));
    EXPECT_EQ(xs(text({plain(" a b")})), xs(text({plain("a b")})));
    EXPECT_EQ(text({plain(" a")}).glyphs[0].x, 0.0f);

    // Line feeds.
    Layout two = text({plain("a\nb")});
    ASSERT_EQ(two.lines.size(), 2u);
    EXPECT_FLOAT_EQ(two.glyphs[1].baseline - two.glyphs[0].baseline, 22.0f);
    EXPECT_EQ(two.glyphs[1].x, 0.0f);
    Layout trailing = text({plain("a\n")});
    EXPECT_EQ(trailing.lines.size(), 2u);
    EXPECT_EQ(trailing.lines[1].width, 0.0f);
    EXPECT_FLOAT_EQ(trailing.height, 44.0f);
    Layout empty = text({plain("")});
    EXPECT_EQ(empty.width, 0.0f);
    EXPECT_FLOAT_EQ(empty.height, 22.0f);

    // A word split across spans: no space and no kerning between its halves.
    const float k = 14.0f / font().units_per_em();
    Layout split = text({plain("A"), plain("V")});
    EXPECT_FLOAT_EQ(split.glyphs[1].x, static_cast<float>(font().advance(font().glyph(U'A'))) * k);
    Layout joined = text({plain("AV")});
    EXPECT_LT(joined.glyphs[1].x, split.glyphs[1].x);  // kerned inside one span

    // NO-BREAK SPACE is a glyph inside the word.
    Layout nbsp = text({plain("a\u00a0b")});
    EXPECT_EQ(nbsp.glyphs.size(), 3u);
    EXPECT_EQ(nbsp.glyphs[1].glyph, font().glyph(U'\u00a0'));
    EXPECT_EQ(text({plain("a b")}).glyphs.size(), 2u);

    // Letter spacing -0.2: every advance, the space included, 0.2 shorter.
    TextStyle tight = style;
    tight.letter_spacing = -0.2f;
    Layout loose_text = text({plain("ab cd")});
    Layout tight_text = lay_out(fonts_, {plain("ab cd")}, tight);
    // a, b; then the space and c, d: shifts of 0, 0.2, 0.6 (two advances and the space), 0.8.
    const float shifts[] = {0.0f, 0.2f, 0.6f, 0.8f};
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(loose_text.glyphs[i].x - tight_text.glyphs[i].x, shifts[i], 1e-4f) << i;
    EXPECT_NEAR(loose_text.width - tight_text.width, 1.0f, 1e-4f);

    // Line height below ascent + descent: negative half leading moves the baseline up.
    TextStyle cramped = style;
    cramped.line_height = 10.0f;
    Layout c = lay_out(fonts_, {plain("a")}, cramped);
    const float half = (10.0f - (c.ascent + c.descent)) / 2.0f;
    EXPECT_LT(half, 0.0f);
    EXPECT_FLOAT_EQ(c.lines[0].baseline, half + c.ascent);
    EXPECT_FLOAT_EQ(c.ascent, font().ascender() * k);
}

TEST_F(Inter, LinksAndTheTextStore) {
    TextStyle style{0, 0.0f, 22.0f, 14.0f, false};
    Span link{std::string("https://example.org/"), {}, "two\nlines", {}};
    Layout l = lay_out(fonts_, {link}, style);
    ASSERT_EQ(l.regions.size(), 2u);  // a link over two lines gives two regions
    EXPECT_EQ(l.regions[0].id, l.regions[1].id);
    EXPECT_EQ(l.regions[0].id, url_link_id("https://example.org/"));
    EXPECT_FLOAT_EQ(l.regions[1].y - l.regions[0].y, 22.0f);
    EXPECT_FLOAT_EQ(l.regions[0].width, l.lines[0].width);
    ASSERT_EQ(l.urls.size(), 1u);
    EXPECT_EQ(l.urls[0].second, "https://example.org/");
    Span numbered{uint32_t{0x80000007u}, {}, "go", {}};
    EXPECT_EQ(lay_out(fonts_, {numbered}, style).regions[0].id, 7u);

    TextStore store;
    const TextId a = store.text(fonts_, {link}, style);
    EXPECT_EQ(store.text(fonts_, {link}, style), a);  // identical spans: the same id
    Span red = link;
    red.color = Color{1, 0, 0, 1};
    const TextId b = store.text(fonts_, {red}, style);
    EXPECT_NE(b, a);  // a colour change is new content
    EXPECT_EQ(store.size(), 2u);
    auto [w, h] = store.text_size(a);
    EXPECT_FLOAT_EQ(w, l.width);
    EXPECT_FLOAT_EQ(h, 44.0f);
}

// How a focus ring fits each link: over punctuation glued to it, half the space to the next word away
// at most, and never beyond its line's box (the half leading above and below the glyphs).
TEST_F(Inter, RingFitsKeepOffTheNeighbouringWords) {
    const TextStyle style{0, -0.2f, 22.0f, 14.0f, false};
    const Layout l = lay_out(fonts_,
                             {Span{{}, {}, "music and ", {}}, Span{uint32_t{1}, {}, "share audio", {}},
                              Span{{}, {}, ".", {}}, Span{{}, {}, " (", {}}, Span{uint32_t{2}, {}, "Auto", {}},
                              Span{{}, {}, ")", {}}},
                             style);
    const float space = lay_out(fonts_, {Span{{}, {}, "a a", {}}}, style).width -
                        lay_out(fonts_, {Span{{}, {}, "aa", {}}}, style).width;
    const float half_leading = (22.0f - (l.ascent + l.descent)) / 2;
    const float period = lay_out(fonts_, {Span{{}, {}, ".", {}}}, style).width;
    const float parenthesis = lay_out(fonts_, {Span{{}, {}, "(", {}}}, style).width;
    ASSERT_EQ(l.regions.size(), 2u);
    // "share audio": the period glued on the right; a space before it and after the period.
    EXPECT_FLOAT_EQ(l.regions[0].ring.left, 0.0f);
    EXPECT_NEAR(l.regions[0].ring.right, period, 1e-3);
    EXPECT_NEAR(l.regions[0].ring.room, space / 2, 1e-3);
    // "Auto": glued to both parentheses, with a space before them and nothing after.
    EXPECT_NEAR(l.regions[1].ring.left, parenthesis, 1e-3);
    EXPECT_GT(l.regions[1].ring.right, 0.0f);
    EXPECT_NEAR(l.regions[1].ring.room, space / 2, 1e-3);
    // A link alone on its line: the line's own box bounds the ring.
    const Layout alone = lay_out(fonts_, {Span{uint32_t{3}, {}, "alone", {}}}, style);
    ASSERT_EQ(alone.regions.size(), 1u);
    EXPECT_FLOAT_EQ(alone.regions[0].ring.room, half_leading);
    EXPECT_EQ(alone.regions[0].ring.left + alone.regions[0].ring.right, 0.0f);
}

TEST(FontsDeathTest, AddFontStopsOnDataThatDoesNotParse) {
    std::vector<std::unique_ptr<Font>> fonts;
    const uint8_t junk[] = {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'};
    EXPECT_EXIT(add_font(fonts, junk, std::nullopt), ::testing::ExitedWithCode(1), "^the font doesn't parse: .+\n$");
    EXPECT_EQ(add_font(fonts, testing::asset("fonts/Inter.ttf"), 400.0f), 0u);
}

// Big-endian words for hand-built tables.
std::vector<uint8_t> words(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) {
        out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
        out.push_back(static_cast<uint8_t>(v & 0xFF));
    }
    return out;
}

TEST(OpenType, LegacyKernTableFormats) {
    // Format 0: version 0, one horizontal subtable with pairs (5,6) = -40 and (7,8) = 25.
    std::vector<uint8_t> f0 = words({0, 1, 0, 6 + 8 + 12, 0x0001, 2, 12, 1, 0, 5, 6, -40, 7, 8, 25});
    EXPECT_EQ(kern_table_value(f0, 5, 6), -40);
    EXPECT_EQ(kern_table_value(f0, 7, 8), 25);
    EXPECT_FALSE(kern_table_value(f0, 6, 5));

    // Format 2: class tables give byte offsets; the value sits at their sum from the subtable start.
    // Subtable: header (6) + rowWidth, left, right, array (8) = 14; left table at 14, right at 20,
    // values at 26: left glyph 10 -> row offset 26, right glyph 20 -> column 2.
    std::vector<uint8_t> f2 = words({0, 1, 0, 30, 0x0201, 4, 14, 20, 26, 10, 1, 26, 20, 1, 2, 0, -77});
    EXPECT_EQ(kern_table_value(f2, 10, 20), -77);
    EXPECT_FALSE(kern_table_value(f2, 11, 20));

    // Format 3: 4 glyphs, 2 values, 2 left and 2 right classes.
    std::vector<uint8_t> f3 = words({0, 1, 0, 0, 0x0301, 4});
    f3.insert(f3.end(), {2, 2, 2, 0});
    for (uint8_t b : words({0, -33})) f3.push_back(b);  // values
    f3.insert(f3.end(), {0, 1, 0, 1});                   // left classes of glyphs 0..3
    f3.insert(f3.end(), {0, 0, 1, 1});                   // right classes
    f3.insert(f3.end(), {0, 0, 0, 1});                   // index of (left class, right class)
    const uint16_t length = static_cast<uint16_t>(f3.size() - 4);
    f3[6] = static_cast<uint8_t>(length >> 8);
    f3[7] = static_cast<uint8_t>(length & 0xFF);
    EXPECT_EQ(kern_table_value(f3, 1, 3), -33);  // left class 1, right class 1
    EXPECT_EQ(kern_table_value(f3, 0, 3), 0);
    EXPECT_FALSE(kern_table_value(f3, 9, 3));   // beyond the glyph count

    // Truncated data reads nothing rather than past the end.
    std::vector<uint8_t> cut(f0.begin(), f0.begin() + 20);
    EXPECT_FALSE(kern_table_value(cut, 7, 8));
}

// Offsets may make the same bytes serve as many structures. Here a thousand `kern` feature records
// share one feature of 3000 lookups, which all share one lookup of 2000 subtables, which all share one
// coverage of 5000 ranges: 52 KB whose naive reading is 3e10 range checks a query. A query must cost
// in proportion to the table instead (this test would otherwise run for hours).
TEST(OpenType, SharedStructuresDoNotMultiplyTheWork) {
    std::vector<uint8_t> t;
    auto put = [&](uint32_t v) {
        t.push_back(static_cast<uint8_t>(v >> 8));
        t.push_back(static_cast<uint8_t>(v));
    };
    constexpr uint32_t features = 1000, lookups = 3000, subtables = 2000, ranges = 5000;
    const uint32_t feature_list = 10;
    const uint32_t lookup_list = feature_list + 2 + 6 * features + 4 + 2 * lookups;
    put(1), put(0), put(0), put(feature_list), put(lookup_list);
    put(features);
    for (uint32_t i = 0; i < features; ++i) {
        t.insert(t.end(), {'k', 'e', 'r', 'n'});
        put(2 + 6 * features);
    }
    put(0), put(lookups);
    for (uint32_t i = 0; i < lookups; ++i) put(i);
    ASSERT_EQ(t.size(), lookup_list);
    put(lookups);
    for (uint32_t i = 0; i < lookups; ++i) put(2 + 2 * lookups);
    put(2), put(0), put(subtables);
    for (uint32_t i = 0; i < subtables; ++i) put(6 + 2 * subtables);
    // A pair-adjustment subtable of format 1 whose coverage (ranges of glyph 100 only) misses glyph 1.
    put(1), put(10), put(4), put(0), put(0);
    put(2), put(ranges);
    for (uint32_t i = 0; i < ranges; ++i) put(100), put(100), put(0);

    const std::vector<uint16_t> kern = feature_lookups(t, "kern");
    EXPECT_EQ(kern.size(), lookups);
    EXPECT_EQ(gpos_pair_kerning(t, kern, 1, 2), 0);
    EXPECT_FALSE(gsub_single(t, kern, 1));
}

TEST(Fonts, DataThatDoesNotParse) {
    const uint8_t junk[] = {0, 1, 0, 0, 0, 9, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto font = Font::load(junk, std::nullopt);
    EXPECT_FALSE(font);
    EXPECT_FALSE(font.error().empty());
}

}  // namespace
}  // namespace ostrel
