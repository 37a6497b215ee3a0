/*
 * Presents the embedded files as one table and looks up the tests' paths in it.
 */
#include "test_assets.h"

#include "assets.h"
#include "ostrel_test_assets.h"

namespace ostrel::testing {

std::span<const EmbeddedFile> asset_table() { return {ostrel_test_assets_files, ostrel_test_assets_count}; }

std::span<const uint8_t> asset(std::string_view path) { return ostrel::asset(asset_table(), path); }

}  // namespace ostrel::testing
