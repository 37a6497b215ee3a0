// The files built into the program (the font and the logo), looked up by path. The table is sorted by
// path at build time from the source tree's assets/ folder; the bytes are static and never freed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "embedded_file.h"

namespace ostrel {

// Exact, case-sensitive match after dropping leading slashes; bisection over a sorted table.
std::optional<std::span<const uint8_t>> find_asset(std::span<const EmbeddedFile> table, std::string_view path);

// The embedded asset at path; a missing one stops the program with the asset table's message.
std::span<const uint8_t> asset(std::string_view path);

std::span<const EmbeddedFile> asset_table();

}  // namespace ostrel
