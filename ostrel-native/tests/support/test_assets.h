// Files the runtime's tests draw with, built into the test programs as a piece builds its own: the
// typeface the program ships (Debian's, taken at build time) and a real-world SVG logo.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "embedded_file.h"

namespace ostrel::testing {

std::span<const EmbeddedFile> asset_table();

// The file at path; a missing one stops the program with the asset table's message.
std::span<const uint8_t> asset(std::string_view path);

}  // namespace ostrel::testing
