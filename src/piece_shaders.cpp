/*
 * Builds each WGSL program as one text by joining embedded files in a fixed order. A file missing
 * from the table stops the program by name, so the source functions have no failure to return. The
 * render program also gets two constants written out from C++ values.
 */
#include "piece_shaders.h"

#include "assets.h"
#include "core_mesh.h"
#include "log.h"
#include "virels_wgsl.h"
#include "number_text.h"

namespace virels {

std::string_view shader_file(std::string_view name) {
    auto bytes = ostrel::find_asset({virels_wgsl_files, virels_wgsl_count}, name);
    if (!bytes) ostrel::fatal("the shader " + std::string(name) + " isn't embedded");
    // The view points at the embedded bytes themselves; use its size, as no terminating zero is
    // promised.
    return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
}

namespace {
// The newline after each part keeps a file that ends without one, perhaps in a line comment, from
// swallowing the next file's first line.
std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) {
        out.append(p);
        out.push_back('\n');
    }
    return out;
}
}  // namespace

std::string trace_source() {
    return join({shader_file("frame.wgsl"), shader_file("fields.wgsl"), shader_file("view.wgsl"),
                 shader_file("trace.wgsl")});
}

std::string particles_source() {
    return join({shader_file("frame.wgsl"), shader_file("fields.wgsl"), shader_file("particles.wgsl")});
}

std::string render_source() {
    // The canvas draws only the cores this rule shows; both read it from one place.
    const std::string cores = "const CORE_SHOWN_ABOVE: f32 = " + ostrel::shortest(kCoreShownAbove) +
                              ";\nconst CORE_SWELL: f32 = " + ostrel::shortest(kCoreSwell) + ";";
    return join({shader_file("frame.wgsl"), cores, shader_file("view.wgsl"), shader_file("render.wgsl")});
}

std::string post_source(std::string_view name) {
    return join({shader_file("post_header.wgsl"), shader_file(std::string(name) + ".wgsl")});
}

}  // namespace virels
