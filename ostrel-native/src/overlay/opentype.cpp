/*
 * Answers four queries on raw font table bytes: which lookups a feature uses, how GPOS kerns a
 * pair, which glyph GSUB puts in place of another, and what the legacy kern table says of a pair.
 * The sorted list from feature_lookups is meant to be passed back to the two lookup queries. Those
 * walk each lookup through for_each_subtable, whose callback returns true to end that lookup.
 * Reader turns a bad offset into an empty result, so damaged data leads to a partial answer or
 * none. Nothing is kept between calls.
 */
#include "overlay/opentype.h"

#include <algorithm>

namespace ostrel {

namespace {

// Big-endian reads that answer nothing when out of range.
struct Reader {
    Bytes data;
    std::optional<uint16_t> u16(size_t at) const {
        // The second test catches an offset so large that adding 2 wraps round to a small number,
        // which would pass the first test.
        if (at + 2 > data.size() || at + 2 < at) return std::nullopt;
        return static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
    }
    std::optional<int16_t> s16(size_t at) const {
        auto v = u16(at);
        if (!v) return std::nullopt;
        // Reinterprets the same 16 bits as signed, so 0xFFF6 becomes -10.
        return static_cast<int16_t>(*v);
    }
    std::optional<uint32_t> u32(size_t at) const {
        if (at + 4 > data.size() || at + 4 < at) return std::nullopt;
        return (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) | (uint32_t{data[at + 2]} << 8) |
               data[at + 3];
    }
    std::optional<uint8_t> u8(size_t at) const {
        if (at >= data.size()) return std::nullopt;
        return data[at];
    }
};

// Offsets in these tables may point anywhere, so damaged or hostile data can make the same bytes serve
// as many structures, and the work of one query grow with the square of the table's size (thousands
// of lookups sharing one lookup with thousands of subtables, each scanning the same long range list).
// Each query therefore spends from a budget proportional to the table (four steps a byte): records
// read in linear scans, subtables and lookups visited. A well-formed table, whose structures are laid
// out side by side and shared only now and then, never comes near it; when it runs out the query
// answers what it has found so far.
class Budget {
public:
    // The constant keeps tiny tables from running out at once: 1000 bytes allow 4256 steps.
    explicit Budget(Bytes table) : left_(4 * table.size() + 256) {}
    bool spend() {
        if (left_ == 0) return false;
        --left_;
        return true;
    }

private:
    size_t left_;
};

// Index of the glyph in a coverage table, if covered.
std::optional<uint32_t> coverage_index(const Reader& r, size_t at, uint16_t glyph, Budget& budget) {
    auto format = r.u16(at);
    auto count = r.u16(at + 2);
    if (!format || !count) return std::nullopt;
    if (*format == 1) {
        size_t lo = 0, hi = *count;
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            auto g = r.u16(at + 4 + mid * 2);
            if (!g) return std::nullopt;
            if (*g == glyph) return static_cast<uint32_t>(mid);
            if (*g < glyph) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
    } else if (*format == 2) {
        for (size_t i = 0; i < *count; ++i) {
            if (!budget.spend()) return std::nullopt;
            const size_t rec = at + 4 + i * 6;
            auto start = r.u16(rec), end = r.u16(rec + 2), index = r.u16(rec + 4);
            if (!start || !end || !index) return std::nullopt;
            if (glyph >= *start && glyph <= *end) return static_cast<uint32_t>(*index + (glyph - *start));
        }
    }
    return std::nullopt;
}

// A glyph that no entry names is in class 0, which is a real class with its own row or column in
// the caller's matrix. Unreadable data and a spent budget give 0 as well, so the caller can't tell
// these cases apart.
uint16_t class_of(const Reader& r, size_t at, uint16_t glyph, Budget& budget) {
    auto format = r.u16(at);
    if (!format) return 0;
    if (*format == 1) {
        auto start = r.u16(at + 2), count = r.u16(at + 4);
        // The lower bound is tested first, so the difference that indexes the class array is never
        // negative.
        if (!start || !count || glyph < *start || glyph - *start >= *count) return 0;
        return r.u16(at + 6 + (glyph - *start) * 2).value_or(0);
    }
    if (*format == 2) {
        auto count = r.u16(at + 2);
        if (!count) return 0;
        for (size_t i = 0; i < *count; ++i) {
            if (!budget.spend()) return 0;
            const size_t rec = at + 4 + i * 6;
            auto start = r.u16(rec), end = r.u16(rec + 2), cls = r.u16(rec + 4);
            if (!start || !end || !cls) return 0;
            if (glyph >= *start && glyph <= *end) return *cls;
        }
    }
    return 0;
}

// Size of a value record and the offset of its XAdvance field, when present.
size_t value_size(uint16_t format) { return 2 * static_cast<size_t>(__builtin_popcount(format & 0xFF)); }
std::optional<size_t> x_advance_offset(uint16_t format) {
    if ((format & 0x0004) == 0) return std::nullopt;
    // Fields lie in bit order, so XAdvance comes after whichever of the two placement fields are
    // present: offset 2 for format 0x0005, 4 for 0x0007.
    return 2 * static_cast<size_t>(__builtin_popcount(format & 0x0003));
}

// An empty result means the subtable doesn't apply and the caller goes on to the next one. A 0
// means it applies without changing the advance, and that ends the lookup. Only the left glyph's
// XAdvance is read; the right glyph's value record matters just for its size.
std::optional<int32_t> pair_adjustment(const Reader& r, size_t sub, uint16_t left, uint16_t right, Budget& budget) {
    auto format = r.u16(sub);
    auto coverage = r.u16(sub + 2);
    auto vf1 = r.u16(sub + 4), vf2 = r.u16(sub + 6);
    if (!format || !coverage || !vf1 || !vf2) return std::nullopt;
    auto index = coverage_index(r, sub + *coverage, left, budget);
    if (!index) return std::nullopt;
    const size_t v1 = value_size(*vf1), v2 = value_size(*vf2);
    const auto adv = x_advance_offset(*vf1);
    if (*format == 1) {
        auto sets = r.u16(sub + 8);
        // The coverage index selects the pair set, so an index beyond the set count would read an
        // offset from unrelated bytes.
        if (!sets || *index >= *sets) return std::nullopt;
        auto set_offset = r.u16(sub + 10 + *index * 2);
        if (!set_offset) return std::nullopt;
        const size_t set = sub + *set_offset;
        auto count = r.u16(set);
        if (!count) return std::nullopt;
        // A record is the second glyph followed by both value records: formats 0x0004 and 0 give 2
        // + 2 + 0 = 4 bytes. Records are sorted by second glyph, which the halving search relies
        // on.
        const size_t record = 2 + v1 + v2;
        size_t lo = 0, hi = *count;
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            const size_t at = set + 2 + mid * record;
            auto second = r.u16(at);
            if (!second) return std::nullopt;
            if (*second == right) {
                if (!adv) return 0;
                auto value = r.s16(at + 2 + *adv);
                if (!value) return std::nullopt;
                return *value;
            }
            if (*second < right) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        // The left glyph is covered but has no record for this right glyph, so a later subtable,
        // often a class-based one, may still supply the pair.
        return std::nullopt;
    }
    if (*format == 2) {
        auto class_def1 = r.u16(sub + 8), class_def2 = r.u16(sub + 10);
        auto class1_count = r.u16(sub + 12), class2_count = r.u16(sub + 14);
        if (!class_def1 || !class_def2 || !class1_count || !class2_count) return std::nullopt;
        const uint16_t c1 = class_of(r, sub + *class_def1, left, budget);
        const uint16_t c2 = class_of(r, sub + *class_def2, right, budget);
        // Class 0 passes this test, so once the left glyph is covered, a right glyph that belongs
        // to no class still selects column 0 and usually ends the lookup here.
        if (c1 >= *class1_count || c2 >= *class2_count) return std::nullopt;
        // The matrix is stored row by row, one row per left class. With 5 right classes, c1 2, c2
        // 3 and 2-byte records, the cell is 2 * 5 + 3 = 13 and lies 16 + 26 = 42 bytes into the
        // subtable.
        const size_t at = sub + 16 + (size_t{c1} * *class2_count + c2) * (v1 + v2);
        if (!adv) return 0;
        auto value = r.s16(at + *adv);
        if (!value) return std::nullopt;
        return *value;
    }
    return std::nullopt;
}

// Calls visit(subtable offset, type) for each subtable of a lookup, resolving extension subtables.
template <typename Visit>
void for_each_subtable(const Reader& r, uint16_t lookup, uint16_t extension_type, Budget& budget, Visit&& visit) {
    // The lookup itself costs a step, so a long list of lookups with few or no subtables is
    // bounded too.
    if (!budget.spend()) return;
    auto lookup_list = r.u16(8);
    if (!lookup_list) return;
    auto count = r.u16(*lookup_list);
    if (!count || lookup >= *count) return;
    auto offset = r.u16(*lookup_list + 2 + size_t{lookup} * 2);
    if (!offset) return;
    // Lookup offsets count from the start of the lookup list, and subtable offsets from the start
    // of the lookup table.
    const size_t table = size_t{*lookup_list} + *offset;
    auto type = r.u16(table), subtables = r.u16(table + 4);
    if (!type || !subtables) return;
    for (size_t i = 0; i < *subtables; ++i) {
        if (!budget.spend()) return;
        auto sub_offset = r.u16(table + 6 + i * 2);
        if (!sub_offset) return;
        size_t sub = table + *sub_offset;
        uint16_t sub_type = *type;
        // An extension subtable holds the real type and a 32-bit offset counted from its own
        // start, so both are read before sub moves. One level is resolved, and an unreadable one
        // is skipped without ending the lookup.
        if (sub_type == extension_type) {
            auto real_type = r.u16(sub + 2);
            auto real_offset = r.u32(sub + 4);
            if (!real_type || !real_offset) continue;
            sub += *real_offset;
            sub_type = *real_type;
        }
        if (visit(sub, sub_type)) return;
    }
}

}  // namespace

// Gathers the lookups of every feature record with this tag, whatever script or language refers to
// it. An empty result covers a missing feature, a tag that isn't four characters long and an
// unreadable list.
std::vector<uint16_t> feature_lookups(Bytes table, std::string_view tag) {
    const Reader r{table};
    std::vector<uint16_t> out;
    auto feature_list = r.u16(6);
    if (!feature_list || tag.size() != 4) return out;
    auto count = r.u16(*feature_list);
    if (!count) return out;
    // A feature is listed once per script that uses it, mostly pointing at one feature table: each
    // table is read once.
    std::vector<bool> seen(size_t{1} << 16);
    Budget budget(table);
    for (size_t i = 0; i < *count; ++i) {
        const size_t rec = size_t{*feature_list} + 2 + i * 6;
        // std::equal reads the table directly, not through Reader, so the whole record must be
        // known to lie inside it.
        if (rec + 6 > table.size()) break;
        if (!std::equal(tag.begin(), tag.end(), table.begin() + static_cast<std::ptrdiff_t>(rec))) continue;
        auto offset = r.u16(rec + 4);
        // Offsets are 16-bit, so the 65536 flags have a slot for each possible value.
        if (!offset || seen[*offset]) continue;
        seen[*offset] = true;
        const size_t feature = size_t{*feature_list} + *offset;
        auto lookups = r.u16(feature + 2);
        if (!lookups) continue;
        for (size_t k = 0; k < *lookups && budget.spend(); ++k) {
            if (auto index = r.u16(feature + 4 + k * 2)) out.push_back(*index);
        }
    }
    // Lookups take effect in index order, not in the order features name them. Duplicates must go
    // because gpos_pair_kerning adds up its lookups, and one listed twice would count twice.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Adds one adjustment per lookup, in font units, taken from the first subtable that applies. If
// lookup 3 gives -40 and lookup 7 gives 10, the result is -30; a pair that no lookup mentions
// gives 0.
int32_t gpos_pair_kerning(Bytes gpos, std::span<const uint16_t> lookups, uint16_t left, uint16_t right) {
    const Reader r{gpos};
    // One budget serves the whole query: the walk over lookups and the scans inside
    // pair_adjustment both draw on it.
    Budget budget(gpos);
    int32_t total = 0;
    for (uint16_t lookup : lookups) {
        // 9 is the extension type in GPOS and type 2 is pair adjustment; subtables of other types
        // are passed over.
        for_each_subtable(r, lookup, 9, budget, [&](size_t sub, uint16_t type) {
            if (type != 2) return false;
            if (auto v = pair_adjustment(r, sub, left, right, budget)) {
                total += *v;
                return true;  // the first subtable that applies ends the lookup
            }
            return false;
        });
    }
    return total;
}

// Returns the substitute from the first lookup that has one, and doesn't feed it into later
// lookups. An empty result means no substitution was found, and the caller can keep its glyph.
std::optional<uint16_t> gsub_single(Bytes gsub, std::span<const uint16_t> lookups, uint16_t glyph) {
    const Reader r{gsub};
    Budget budget(gsub);
    for (uint16_t lookup : lookups) {
        std::optional<uint16_t> result;
        // GSUB numbers its types differently from GPOS: 7 is the extension and 1 is single
        // substitution.
        for_each_subtable(r, lookup, 7, budget, [&](size_t sub, uint16_t type) {
            if (type != 1) return false;
            auto format = r.u16(sub), coverage = r.u16(sub + 2);
            if (!format || !coverage) return false;
            auto index = coverage_index(r, sub + *coverage, glyph, budget);
            if (!index) return false;
            if (*format == 1) {
                auto delta = r.s16(sub + 4);
                if (!delta) return false;
                // The cast wraps the sum to 16 bits, so a delta that passes either end continues
                // from the other: glyph 5 with delta -10 becomes 65531.
                result = static_cast<uint16_t>(glyph + *delta);
                return true;
            }
            if (*format == 2) {
                auto count = r.u16(sub + 4);
                // Format 2 lists one substitute per covered glyph in coverage order, so the index
                // must lie within that list.
                if (!count || *index >= *count) return false;
                result = r.u16(sub + 6 + size_t{*index} * 2);
                return result.has_value();
            }
            return false;
        });
        if (result) return result;
    }
    return std::nullopt;
}

// Adds the values of all horizontal subtables that contain the pair. The result is empty when none
// does, which differs from a pair listed with value 0.
std::optional<int32_t> kern_table_value(Bytes kern, uint16_t left, uint16_t right) {
    const Reader r{kern};
    auto version = r.u16(0);
    if (!version) return std::nullopt;
    // Microsoft layout: u16 version 0, u16 count, 6-byte subtable headers. Apple: u32 version 1.0,
    // u32 count, 8-byte headers with the format in the coverage's low byte.
    const bool apple = *version == 1;
    size_t at = apple ? 8 : 4;
    const uint32_t tables = apple ? r.u32(4).value_or(0) : r.u16(2).value_or(0);
    std::optional<int32_t> found;
    // The cap bounds the work when a damaged header claims a huge number of subtables.
    for (uint32_t t = 0; t < tables && t < 64; ++t) {
        uint32_t length;
        uint16_t coverage;
        size_t body;
        uint8_t format;
        bool horizontal;
        if (apple) {
            auto len = r.u32(at);
            auto cov = r.u16(at + 4);
            if (!len || !cov) break;
            length = *len;
            coverage = *cov;
            format = static_cast<uint8_t>(coverage & 0xFF);
            horizontal = (coverage & 0xC000) == 0;  // not vertical, not cross-stream
            body = at + 8;
        } else {
            auto len = r.u16(at + 2);
            auto cov = r.u16(at + 4);
            if (!len || !cov) break;
            length = *len;
            coverage = *cov;
            format = static_cast<uint8_t>(coverage >> 8);
            // Bit 0 must be set for horizontal kerning, and bit 2 marks cross-stream values, which
            // would shift glyphs up or down instead of along the line.
            horizontal = (coverage & 0x1) != 0 && (coverage & 0x4) == 0;
            body = at + 6;
        }
        // The length is what moves the loop forward. A length of 0 would read the same subtable
        // again and add its value each time.
        if (length < 6) break;
        if (horizontal) {
            std::optional<int32_t> value;
            if (format == 0) {
                auto pairs = r.u16(body);
                if (pairs) {
                    size_t lo = 0, hi = *pairs;
                    // Left and right glyph form one 32-bit key in the order the pairs are sorted
                    // by: left 3 and right 7 give 0x00030007. The pairs start 8 bytes into the
                    // body, after the count and three search fields, and take 6 bytes each.
                    const uint32_t key = (uint32_t{left} << 16) | right;
                    while (lo < hi) {
                        const size_t mid = (lo + hi) / 2;
                        auto k = r.u32(body + 8 + mid * 6);
                        // This leaves the search only; value stays empty and the next subtable is
                        // still tried.
                        if (!k) break;
                        if (*k == key) {
                            value = r.s16(body + 8 + mid * 6 + 4);
                            break;
                        }
                        if (*k < key) {
                            lo = mid + 1;
                        } else {
                            hi = mid;
                        }
                    }
                }
            } else if (format == 2) {
                // Class tables give byte offsets into the value array, measured from the subtable start.
                const size_t sub = at;
                auto row_width = r.u16(body);
                auto left_table = r.u16(body + 2), right_table = r.u16(body + 4), array = r.u16(body + 6);
                (void)row_width;
                if (left_table && right_table && array) {
                    auto class_offset = [&](size_t table, uint16_t glyph) -> std::optional<uint16_t> {
                        auto first = r.u16(sub + table), count = r.u16(sub + table + 2);
                        if (!first || !count || glyph < *first || glyph - *first >= *count) return std::nullopt;
                        return r.u16(sub + table + 4 + (glyph - *first) * 2);
                    };
                    auto lo = class_offset(*left_table, left);
                    auto ro = class_offset(*right_table, right);
                    // Both class entries are already byte offsets, so their sum finds the value
                    // without the row width: 30 and 4 lead to byte 34 of the subtable. A glyph
                    // outside either class table has no value here.
                    if (lo && ro) value = r.s16(sub + size_t{*lo} + *ro);
                }
            } else if (format == 3) {
                auto glyphs = r.u16(body);
                auto values = r.u8(body + 2), left_classes = r.u8(body + 3), right_classes = r.u8(body + 4);
                if (glyphs && values && left_classes && right_classes && left < *glyphs && right < *glyphs) {
                    const size_t value_array = body + 6;
                    // Four arrays follow one another: 2-byte values, a class byte per glyph for
                    // the left side, the same for the right side, then the index bytes. With 10
                    // values and 100 glyphs they start at 0, 20, 120 and 220 bytes from
                    // value_array.
                    const size_t left_array = value_array + size_t{*values} * 2;
                    const size_t right_array = left_array + *glyphs;
                    const size_t index_array = right_array + *glyphs;
                    auto lc = r.u8(left_array + left), rc = r.u8(right_array + right);
                    if (lc && rc && *lc < *left_classes && *rc < *right_classes) {
                        // The index array has one row per left class: with 4 right classes, left
                        // class 2 and right class 1 select entry 2 * 4 + 1 = 9. The class checks
                        // above keep this within the grid, and the test below keeps the index
                        // within the values.
                        auto index = r.u8(index_array + size_t{*lc} * *right_classes + *rc);
                        if (index && *index < *values) value = r.s16(value_array + size_t{*index} * 2);
                    }
                }
            }
            if (value) found = found.value_or(0) + *value;
        }
        // The length includes the subtable's header, so it is added to the subtable's start and
        // not to body. Subtables that were skipped or had no value are stepped over in the same
        // way.
        at += length;
    }
    return found;
}

}  // namespace ostrel
