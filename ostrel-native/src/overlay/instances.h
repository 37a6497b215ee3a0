// The overlay's frame on the CPU: the 96-byte instance every primitive becomes, the batches that group
// consecutive instances drawn with one pipeline and one image binding, and the range of instances that
// differs from what was last uploaded. No GPU here, so the rules can be checked exactly.
// Frame thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drawing.h"

namespace ostrel {

inline constexpr uint32_t KIND_RECT = 0;
inline constexpr uint32_t KIND_GLYPH = 1;
inline constexpr uint32_t KIND_IMAGE = 2;
inline constexpr uint32_t KIND_TINTED_IMAGE = 3;

// The chrome shader's vertex input, stepped per instance. Rectangles are in device pixels.
struct Instance {
    std::array<float, 4> rect{};   // x, y, width, height
    std::array<float, 4> uv{};     // at the top-left corner (xy) and the bottom-right corner (zw)
    std::array<float, 4> color{};  // straight alpha, already multiplied by the overlay's opacity
    std::array<float, 4> bands{};  // glyphs: em units to band indices (xy scale, zw offset)
    std::array<uint32_t, 4> data{};  // kind; glyphs: band location, last vertical band, last horizontal band
    std::array<float, 4> shape{};    // corner radius, border width (0 = filled), 0, 0
};
static_assert(sizeof(Instance) == 96);
static_assert(offsetof(Instance, uv) == 16);
static_assert(offsetof(Instance, color) == 32);
static_assert(offsetof(Instance, bands) == 48);
static_assert(offsetof(Instance, data) == 64);
static_assert(offsetof(Instance, shape) == 80);

// Which texture a batch binds: none (the blank texture) or one of the overlay's images.
enum class TextureTag : uint32_t { None = 0, Image = 1 };

struct Batch {
    TextureTag tag = TextureTag::None;
    uint32_t image = 0;  // meaningful for TextureTag::Image
    uint32_t end = 0;    // exclusive
    uint32_t first = 0;
    Blend blend = Blend::Normal;
};

// The instances and batches of one frame, in painter's order. The lists keep their capacity across
// frames, so a steady frame does not allocate.
class InstanceList {
public:
    InstanceList();

    // Empties both lists, keeping their storage.
    void clear();
    // Appends an instance, extending the last batch when it has the same texture binding and blend
    // and ends where this instance goes, else opening a new batch.
    void append(const Instance& instance, TextureTag tag, uint32_t image, Blend blend);

    const std::vector<Instance>& instances() const { return instances_; }
    const std::vector<Batch>& batches() const { return batches_; }

private:
    std::vector<Instance> instances_;
    std::vector<Batch> batches_;
};

// Two instances are the same when every float compares equal as a number (a NaN never does) and the
// data words are equal.
bool same_instance(const Instance& a, const Instance& b);

struct InstanceRange {
    size_t first = 0;
    size_t last = 0;  // exclusive; first == last means nothing to write
};

// What must be written so that the GPU copy of `shadow` becomes `current`: from the first instance
// that differs to the last one that differs when the lengths agree, else to the end of `current`.
InstanceRange dirty_range(const std::vector<Instance>& current, const std::vector<Instance>& shadow);

// The next power of two at least n (and at least 1): the overlay's buffers grow in these steps.
uint64_t grown_capacity(uint64_t n);

// Rounding of a device coordinate: halves away from zero.
float round_half_away(float v);

// A filled rectangle (logical pixels) in whole device pixels at scale s, at least one pixel each way:
// x, y, width, height.
std::array<float, 4> snapped_rect(const Rect& r, float s);

}  // namespace ostrel
