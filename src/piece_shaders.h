// The piece's WGSL programs, assembled from the .wgsl files in shaders/ that are built into the
// program. Each scene program starts with the same Frame struct; the trace and particle programs
// share the field library; the post passes share their header.
#pragma once

#include <string>
#include <string_view>

namespace virels {

std::string_view shader_file(std::string_view name);

std::string trace_source();
std::string particles_source();
std::string render_source();
// name: "bloom_prefilter", "bloom_downsample", "bloom_upsample" or "final".
std::string post_source(std::string_view name);

}  // namespace virels
