// Files built into the program, looked up by path. Each layer embeds its own folder with
// embed_folder (cmake/Embed.cmake), which writes a table sorted by path at build time, and looks its
// files up in that table with these two functions; the bytes are static and never freed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "embedded_file.h"

namespace ostrel {

// Exact, case-sensitive match after dropping leading slashes; bisection over a sorted table.
std::optional<std::span<const uint8_t>> find_asset(std::span<const EmbeddedFile> table, std::string_view path);

// The file at path in the table; a missing one stops the program with the asset table's message.
std::span<const uint8_t> asset(std::span<const EmbeddedFile> table, std::string_view path);

}  // namespace ostrel
