/*
 * Looks a WGSL source up by file name in the embedded table and returns a view straight onto the
 * stored bytes, without a copy.
 */
#include "runtime_shaders.h"

#include <string>

#include "assets.h"
#include "log.h"
#include "ostrel_wgsl.h"

namespace ostrel {

std::string_view runtime_shader(std::string_view file_name) {
    auto bytes = find_asset({ostrel_wgsl_files, ostrel_wgsl_count}, file_name);
    if (!bytes) fatal("the shader " + std::string(file_name) + " isn't embedded");
    return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
}

}  // namespace ostrel
