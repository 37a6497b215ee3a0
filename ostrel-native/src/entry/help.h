// What "--help" and "--version" print, and the warning for a word on the command line that is no
// option. Main thread, once, before any run starts.
#pragma once

#include <string>
#include <string_view>

#include "description.h"
#include "options.h"

namespace ostrel {

// The usage text: what the program is, every option (the runtime's and the piece's) on one line each,
// and the piece's keys. `program` is the name the program was started as.
std::string usage_text(std::string_view program, const PieceDescription& description);

// The piece's title and version, and the GPU library's (the pinned package the build took it from).
std::string version_text(const PieceDescription& description);

// One "[ostrel-native] " line for each argument that is no known option nor an option's value; nothing
// is rejected, so each is only named and ignored.
// One line for each word that is no option nor an option's value, ignored ("ignored") or, with
// `stops`, ending the run ("the render stops"); how many.
size_t warn_unknown_arguments(Args args, const PieceDescription& description, bool stops = false);

}  // namespace ostrel
