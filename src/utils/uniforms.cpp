/*
 * Writes a frame field by name, adding up the sizes of the fields before it to find its first
 * float; an unknown name is fatal.
 */
#include "utils/uniforms.h"

#include <algorithm>
#include <string>

#include "log.h"

namespace virels {

void FrameBlock::set_field(std::string_view name, std::span<const float> values) {
    size_t offset = 0;
    for (const auto& field : kFrameLayout) {
        if (field.name == name) {
            // The subtraction cannot wrap, as the size is checked first. The limit is the block's
            // end, not the field's.
            if (values.size() > kFrameFloats || offset > kFrameFloats - values.size()) {
                ostrel::fatal("the frame field " + std::string(name) + " can't take " +
                              std::to_string(values.size()) + " values at float " + std::to_string(offset));
            }
            std::copy(values.begin(), values.end(), floats_.begin() + static_cast<std::ptrdiff_t>(offset));
            return;
        }
        offset += frame_field_floats(field.type);
    }
    ostrel::fatal("the frame has no field " + std::string(name));
}

}  // namespace virels
