// The scene's uniform blocks as the CPU writes them: `FrameBlock`, the 1168-byte `Frame` block shared
// by the three scene shaders, and `PostBlock`, the 64-byte `Post` block of the post passes. Each struct
// mirrors its WGSL struct member for member and is uploaded as it is: its offsets are checked here at
// compile time against the layout tables, and a test checks the tables against the WGSL sources.
// Main thread.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace virels {

using Vec4f = std::array<float, 4>;
using Mat4f = std::array<float, 16>;  // column-major

struct FrameBlock {
    Mat4f view_projection{};
    Mat4f view{};
    Mat4f field_rotation{};
    std::array<Vec4f, 40> palette{};  // five neon colours a page, six pages; entries 30..39 unused
    Vec4f audio{};                    // slow bass, energy, high, mid
    Vec4f beat{};
    Vec4f budget{};                   // active virels, bundles, loose share, stagger
    Vec4f camera{};                   // eye, page
    std::array<float, 8> cores{};     // array<vec4f, 2>: the six core springs, then two unused
    Vec4f emit{};                     // particles to emit, first slot, speed, 1
    std::array<float, 8> fields{};    // array<vec4f, 2>: the six page weights, then two unused
    Vec4f virel{};                    // active virels, points a line, step, drift
    Vec4f lens{};
    Vec4f life{};                     // 4, 9, time step, scene time scaled by motion
    Vec4f light{};
    Vec4f neon{};
    Vec4f particle{};
    Vec4f pulse{};
    Vec4f resolution{};               // render width, height, scale, pixels a unit at depth 1
    Vec4f stage{};
    Vec4f stage_key{};
    Vec4f transition{};
    Vec4f drawing{};                  // the step between the points a drawn line goes through, then unused
};

struct PostBlock {
    Vec4f grade{};
    Vec4f lens{};
    Vec4f bloom{};
    Vec4f resolution{};

    bool operator==(const PostBlock&) const = default;
};

// One member of a uniform block: its WGSL name and type, and where the host struct keeps it.
struct UniformField {
    std::string_view name;
    std::string_view type;  // WGSL type text
    size_t offset;
    size_t size;
};

// Bytes a member of the given WGSL type takes (0 for a type the blocks do not use).
constexpr size_t wgsl_size(std::string_view type) {
    if (type == "mat4x4f") return 64;
    if (type == "array<vec4f, 40>") return 640;
    if (type == "array<vec4f, 2>") return 32;
    if (type == "vec4f") return 16;
    return 0;
}

// Every member has the size of its WGSL type and follows the one before it without a gap, and the
// last one ends the block: the host struct then has the WGSL struct's layout.
template <size_t N>
constexpr bool mirrors_wgsl(const std::array<UniformField, N>& layout, size_t block_size) {
    size_t offset = 0;
    for (const UniformField& f : layout) {
        if (f.offset != offset || f.size != wgsl_size(f.type)) return false;
        offset += f.size;
    }
    return offset == block_size;
}

#define VIRELS_FIELD(block, wgsl, type, member) \
    UniformField { wgsl, type, offsetof(block, member), sizeof(block::member) }

inline constexpr std::array<UniformField, 23> kFrameLayout{{
    VIRELS_FIELD(FrameBlock, "viewProjection", "mat4x4f", view_projection),
    VIRELS_FIELD(FrameBlock, "view", "mat4x4f", view),
    VIRELS_FIELD(FrameBlock, "fieldRotation", "mat4x4f", field_rotation),
    VIRELS_FIELD(FrameBlock, "palette", "array<vec4f, 40>", palette),
    VIRELS_FIELD(FrameBlock, "audio", "vec4f", audio),
    VIRELS_FIELD(FrameBlock, "beat", "vec4f", beat),
    VIRELS_FIELD(FrameBlock, "budget", "vec4f", budget),
    VIRELS_FIELD(FrameBlock, "camera", "vec4f", camera),
    VIRELS_FIELD(FrameBlock, "cores", "array<vec4f, 2>", cores),
    VIRELS_FIELD(FrameBlock, "emit", "vec4f", emit),
    VIRELS_FIELD(FrameBlock, "fields", "array<vec4f, 2>", fields),
    VIRELS_FIELD(FrameBlock, "virel", "vec4f", virel),
    VIRELS_FIELD(FrameBlock, "lens", "vec4f", lens),
    VIRELS_FIELD(FrameBlock, "life", "vec4f", life),
    VIRELS_FIELD(FrameBlock, "light", "vec4f", light),
    VIRELS_FIELD(FrameBlock, "neon", "vec4f", neon),
    VIRELS_FIELD(FrameBlock, "particle", "vec4f", particle),
    VIRELS_FIELD(FrameBlock, "pulse", "vec4f", pulse),
    VIRELS_FIELD(FrameBlock, "resolution", "vec4f", resolution),
    VIRELS_FIELD(FrameBlock, "stage", "vec4f", stage),
    VIRELS_FIELD(FrameBlock, "stageKey", "vec4f", stage_key),
    VIRELS_FIELD(FrameBlock, "transition", "vec4f", transition),
    VIRELS_FIELD(FrameBlock, "drawing", "vec4f", drawing),
}};

inline constexpr std::array<UniformField, 4> kPostLayout{{
    VIRELS_FIELD(PostBlock, "grade", "vec4f", grade),
    VIRELS_FIELD(PostBlock, "lens", "vec4f", lens),
    VIRELS_FIELD(PostBlock, "bloom", "vec4f", bloom),
    VIRELS_FIELD(PostBlock, "resolution", "vec4f", resolution),
}};

#undef VIRELS_FIELD

inline constexpr size_t kFrameBytes = 1168;
inline constexpr size_t kFrameFloats = kFrameBytes / 4;
inline constexpr uint32_t kPostBytes = 64;

static_assert(sizeof(FrameBlock) == kFrameBytes);
static_assert(sizeof(PostBlock) == kPostBytes);
static_assert(mirrors_wgsl(kFrameLayout, sizeof(FrameBlock)));
static_assert(mirrors_wgsl(kPostLayout, sizeof(PostBlock)));
static_assert(offsetof(FrameBlock, palette) == 192 && offsetof(FrameBlock, virel) == 976 &&
              offsetof(FrameBlock, transition) == 1136);
static_assert(offsetof(PostBlock, resolution) == 48);

// The block as the shaders read it, float by float (for tests and comparisons).
inline std::array<float, kFrameFloats> frame_floats(const FrameBlock& block) {
    return std::bit_cast<std::array<float, kFrameFloats>>(block);
}

}  // namespace virels
