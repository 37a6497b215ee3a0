/*
 * Collects a frame's instances in draw order, groups neighbours that can be drawn together, and
 * finds which part of the list changed. append grows both lists in step, so the batches cover the
 * instances without gaps, each starting where the one before it ends. dirty_range compares two
 * instance lists, and snapped_rect turns logical rectangles into whole device pixels.
 */
#include "overlay/instances.h"

#include <algorithm>
#include <cmath>

namespace ostrel {

InstanceList::InstanceList() {
    instances_.reserve(256);
    batches_.reserve(16);
}

void InstanceList::clear() {
    instances_.clear();
    batches_.clear();
}

void InstanceList::append(const Instance& instance, TextureTag tag, uint32_t image, Blend blend) {
    const auto n = static_cast<uint32_t>(instances_.size());
    // Untextured instances store image 0 whatever the caller passed, so an unused value can't
    // split a batch.
    const uint32_t image_index = tag == TextureTag::Image ? image : 0;
    if (!batches_.empty()) {
        Batch& last = batches_.back();
        if (last.tag == tag && last.image == image_index && last.blend == blend && last.end == n) {
            last.end = n + 1;
            instances_.push_back(instance);
            return;
        }
    }
    batches_.push_back(Batch{tag, image_index, n + 1, n, blend});
    instances_.push_back(instance);
}

namespace {

bool same_floats(const std::array<float, 4>& a, const std::array<float, 4>& b) {
    for (size_t i = 0; i < 4; ++i) {
        if (!(a[i] == b[i])) return false;  // a NaN is never equal
    }
    return true;
}

}  // namespace

bool same_instance(const Instance& a, const Instance& b) {
    return same_floats(a.rect, b.rect) && same_floats(a.uv, b.uv) && same_floats(a.color, b.color) &&
           same_floats(a.bands, b.bands) && a.data == b.data && same_floats(a.shape, b.shape);
}

InstanceRange dirty_range(const std::vector<Instance>& current, const std::vector<Instance>& shadow) {
    const size_t common = std::min(current.size(), shadow.size());
    size_t first = 0;
    while (first < common && same_instance(current[first], shadow[first])) ++first;
    // A list that only got shorter, say from 5 to 3 with the first 3 equal, gives {3, 3}: nothing
    // to write.
    if (current.size() != shadow.size()) return {first, current.size()};
    if (first == common) return {common, common};
    size_t last = current.size();
    while (last > first && same_instance(current[last - 1], shadow[last - 1])) --last;
    return {first, last};
}

uint64_t grown_capacity(uint64_t n) {
    uint64_t c = 1;
    while (c < n) c <<= 1;
    return c;
}

float round_half_away(float v) { return std::round(v); }

std::array<float, 4> snapped_rect(const Rect& r, float s) {
    // The edges are rounded, not the width, so rectangles sharing a logical edge still meet. With
    // x 10.4, width 0 and s 1 both edges round to 10, and the minimum moves right to 11.
    const float left = round_half_away(r.x * s);
    const float top = round_half_away(r.y * s);
    const float right = std::max(round_half_away((r.x + r.width) * s), left + 1.0f);
    const float bottom = std::max(round_half_away((r.y + r.height) * s), top + 1.0f);
    return {left, top, right - left, bottom - top};
}

}  // namespace ostrel
