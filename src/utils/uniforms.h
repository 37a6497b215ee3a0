// The scene's uniform blocks as the CPU sees them: the 1152-byte `Frame` block shared by the three
// scene shaders, filled field by field by name, and the 64-byte `Post` block of the post passes.
// Offsets come from the layout tables, which must match the WGSL structs member for member.
// Main thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace virels {

struct FrameField {
    std::string_view name;
    std::string_view type;  // WGSL type text
};

inline constexpr std::array<FrameField, 22> kFrameLayout{{
    {"viewProjection", "mat4x4f"},
    {"view", "mat4x4f"},
    {"fieldRotation", "mat4x4f"},
    {"palette", "array<vec4f, 40>"},
    {"audio", "vec4f"},
    {"beat", "vec4f"},
    {"budget", "vec4f"},
    {"camera", "vec4f"},
    {"cores", "array<vec4f, 2>"},
    {"emit", "vec4f"},
    {"fields", "array<vec4f, 2>"},
    {"virel", "vec4f"},
    {"lens", "vec4f"},
    {"life", "vec4f"},
    {"light", "vec4f"},
    {"neon", "vec4f"},
    {"particle", "vec4f"},
    {"pulse", "vec4f"},
    {"resolution", "vec4f"},
    {"stage", "vec4f"},
    {"stageKey", "vec4f"},
    {"transition", "vec4f"},
}};

// Floats a member of the given WGSL type takes.
constexpr size_t frame_field_floats(std::string_view type) {
    if (type == "mat4x4f") return 16;
    if (type == "array<vec4f, 40>") return 160;
    if (type == "array<vec4f, 2>") return 8;
    return 4;
}

inline constexpr size_t kFrameFloats = 288;
inline constexpr size_t kFrameBytes = kFrameFloats * 4;

class FrameBlock {
public:
    // Copies values into the named field from its start; a shorter run leaves the rest of the field as
    // it was. An unknown name or a run past the block's end stops the program.
    void set_field(std::string_view name, std::span<const float> values);
    void set_field(std::string_view name, std::initializer_list<float> values) {
        set_field(name, std::span<const float>(values.begin(), values.size()));
    }

    const std::array<float, kFrameFloats>& floats() const { return floats_; }
    const void* data() const { return floats_.data(); }

private:
    std::array<float, kFrameFloats> floats_{};
};

struct PostField {
    std::string_view name;
    uint32_t offset;
    uint32_t size;
};

inline constexpr std::array<PostField, 4> kPostLayout{{
    {"grade", 0, 16},
    {"lens", 16, 16},
    {"bloom", 32, 16},
    {"resolution", 48, 16},
}};
inline constexpr uint32_t kPostBytes = 64;

}  // namespace virels
