// libFuzzer target for the OpenType readers: arbitrary bytes read as a GPOS, GSUB and `kern` table,
// with glyph pairs taken from the data itself. Any out-of-range read or crash is a finding.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "overlay/opentype.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ostrel::Bytes table(data, size);
    std::vector<uint16_t> lookups = ostrel::feature_lookups(table, "kern");
    const std::vector<uint16_t> tnum = ostrel::feature_lookups(table, "tnum");
    // Also try lookups no feature points at, as a damaged feature list would.
    for (uint16_t i = 0; i < 4; ++i) lookups.push_back(i);
    uint16_t pairs[8][2] = {{0, 0}, {1, 2}, {36, 57}, {55, 82}, {0xFFFF, 0}, {0, 0xFFFF}, {300, 301}, {5, 5}};
    if (size >= 4) {
        pairs[0][0] = static_cast<uint16_t>(data[size - 4] << 8 | data[size - 3]);
        pairs[0][1] = static_cast<uint16_t>(data[size - 2] << 8 | data[size - 1]);
    }
    int64_t sink = 0;
    for (const auto& p : pairs) {
        sink += ostrel::gpos_pair_kerning(table, lookups, p[0], p[1]);
        sink += ostrel::kern_table_value(table, p[0], p[1]).value_or(0);
        sink += ostrel::gsub_single(table, tnum.empty() ? lookups : tnum, p[0]).value_or(0);
    }
    return sink == 0x7FFFFFFFFFFFLL ? 1 : 0;
}
