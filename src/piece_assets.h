// The piece's own files built into the program: the logo in assets/ and the typeface its texts and
// the chrome are set in (Debian's, taken at build time). Looked up with the runtime's asset rules.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "embedded_file.h"

namespace virels {

std::span<const EmbeddedFile> piece_asset_table();

// The file at path; a missing one stops the program with the asset table's message.
std::span<const uint8_t> piece_asset(std::string_view path);

}  // namespace virels
