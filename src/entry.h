// The program entry's one job: describe this piece to the runtime.
#pragma once

#include <string_view>

#include "description.h"
#include "options.h"

namespace virels {

// The maker's addresses: the chrome's contact link and the logo's target.
inline constexpr std::string_view kMakerEmail = "hello@example.org";
inline constexpr std::string_view kMakerSite = "https://example.org/";

// The piece's description; without chrome when "--clean" is among the arguments.
ostrel::PieceDescription describe_piece(ostrel::Args args);

}  // namespace virels
