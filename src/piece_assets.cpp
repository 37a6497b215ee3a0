/*
 * Wraps the embedded file array and its count in a span, which each lookup by path searches.
 */
#include "piece_assets.h"

#include "assets.h"
#include "virels_assets.h"

namespace virels {

std::span<const EmbeddedFile> piece_asset_table() { return {virels_assets_files, virels_assets_count}; }

std::span<const uint8_t> piece_asset(std::string_view path) { return ostrel::asset(piece_asset_table(), path); }

}  // namespace virels
