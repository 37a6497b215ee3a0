// The runtime's own WGSL programs, built into the program from the .wgsl files beside this header.
#pragma once

#include <string_view>

namespace ostrel {

// The source of a runtime shader by file name ("upscale.wgsl"); a missing one stops the program.
std::string_view runtime_shader(std::string_view file_name);

}  // namespace ostrel
