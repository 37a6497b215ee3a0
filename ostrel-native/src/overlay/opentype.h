// Small readers for the OpenType layout data the text layout needs and the font parser does not give:
// GPOS pair kerning (formats 1 and 2, through extension lookups) of the lookups that `kern` features
// use, the legacy `kern` table (formats 0, 2 and 3), and GSUB single substitutions of `tnum`. They read
// raw table bytes with every offset checked: malformed data yields "no value", never a crash.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ostrel {

using Bytes = std::span<const uint8_t>;

// Sorted, duplicate-free lookup indices of every feature with this tag (GPOS or GSUB).
std::vector<uint16_t> feature_lookups(Bytes table, std::string_view tag);

// Sum of the first glyph's x-advance adjustments that the pair-adjustment lookups give the pair.
int32_t gpos_pair_kerning(Bytes gpos, std::span<const uint16_t> lookups, uint16_t left, uint16_t right);

// Horizontal kerning from the legacy `kern` table; absent when no subtable covers the pair.
std::optional<int32_t> kern_table_value(Bytes kern, uint16_t left, uint16_t right);

// The glyph a single substitution of these GSUB lookups gives, if any.
std::optional<uint16_t> gsub_single(Bytes gsub, std::span<const uint16_t> lookups, uint16_t glyph);

}  // namespace ostrel
