/*
 * Builds one shared vertex and index buffer for the core shapes, then picks which parts of it a
 * frame draws. build_core_mesh appends the shapes in kind order and records the index range each
 * one filled. core_draws tests each kind's scale against the frame block and joins ranges that
 * touch, which works only because the shapes were appended back to back in that order.
 */
#include "core_mesh.h"

#include <algorithm>
#include <cmath>

namespace virels {

namespace {

constexpr double kPi = 3.14159265358979323846;

void append_sphere(CoreMesh& mesh, float kind, float radius) {
    // Taken before any insert: indices are absolute in the shared buffer, so each shape offsets
    // its own by the vertices already there, 8 floats apiece.
    const auto first = static_cast<uint32_t>(mesh.vertices.size() / 8);
    for (int c = 0; c < 64; ++c) {
        const double phi = c / 64.0 * 2.0 * kPi;
        // Both poles are included, giving 41 rows per column. Every column repeats the pole
        // points, so one triangle of each quad touching a pole has no area.
        for (int r = 0; r <= 40; ++r) {
            const double theta = r / 40.0 * kPi;
            const double n[3] = {std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)};
            mesh.vertices.insert(mesh.vertices.end(),
                                 {static_cast<float>(radius * n[0]), static_cast<float>(radius * n[1]),
                                  static_cast<float>(radius * n[2]), kind, static_cast<float>(n[0]),
                                  static_cast<float>(n[1]), static_cast<float>(n[2]), 0.0f});
        }
    }
    // The column wraps, so column 64 reuses column 0 and the seam closes without extra vertices.
    // The factor 41 must match the row count above.
    auto at = [&](uint32_t c, uint32_t r) { return first + (c % 64) * 41 + r; };
    for (uint32_t c = 0; c < 64; ++c) {
        for (uint32_t r = 0; r < 40; ++r) {
            mesh.indices.insert(mesh.indices.end(), {at(c, r), at(c + 1, r), at(c + 1, r + 1), at(c, r),
                                                     at(c + 1, r + 1), at(c, r + 1)});
        }
    }
}

void append_torus(CoreMesh& mesh, float kind) {
    const auto first = static_cast<uint32_t>(mesh.vertices.size() / 8);
    for (int s = 0; s < 128; ++s) {
        const double a = s / 128.0 * 2.0 * kPi;
        const double outward[3] = {std::cos(a), 0.0, std::sin(a)};
        // Runs to 32 inclusive, so the tube's last vertex repeats its first position; only the
        // ring direction wraps by modulo, hence the stride of 33.
        for (int k = 0; k <= 32; ++k) {
            const double b = k / 32.0 * 2.0 * kPi;
            // The tube's circle lies in the plane of the outward direction and the ring's axis.
            const double n[3] = {outward[0] * std::cos(b), std::sin(b), outward[2] * std::cos(b)};
            mesh.vertices.insert(mesh.vertices.end(),
                                 {static_cast<float>(1.25 * outward[0] + 0.3 * n[0]), static_cast<float>(0.3 * n[1]),
                                  static_cast<float>(1.25 * outward[2] + 0.3 * n[2]), kind, static_cast<float>(n[0]),
                                  static_cast<float>(n[1]), static_cast<float>(n[2]), 0.0f});
        }
    }
    auto at = [&](uint32_t s, uint32_t k) { return first + (s % 128) * 33 + k; };
    for (uint32_t s = 0; s < 128; ++s) {
        for (uint32_t k = 0; k < 32; ++k) {
            mesh.indices.insert(mesh.indices.end(), {at(s, k), at(s + 1, k), at(s + 1, k + 1), at(s, k),
                                                     at(s + 1, k + 1), at(s, k + 1)});
        }
    }
}

}  // namespace

CoreMesh build_core_mesh() {
    CoreMesh mesh;
    // Five spheres of 64 * 41 vertices plus a torus of 128 * 33 make 17344; the indices are 5 *
    // 15360 + 24576 = 101376.
    mesh.vertices.reserve(17344 * 8);
    mesh.indices.reserve(101376);
    const float radii[kCoreKinds] = {0.95f, 0.95f, 0.0f, 0.85f, 0.7f, 0.95f};
    for (size_t kind = 0; kind < kCoreKinds; ++kind) {
        const auto first = static_cast<uint32_t>(mesh.indices.size());
        if (kind == 2) {
            append_torus(mesh, 2.0f);
        } else {
            append_sphere(mesh, static_cast<float>(kind), radii[kind]);
        }
        mesh.kinds[kind] = {first, static_cast<uint32_t>(mesh.indices.size()) - first};
    }
    return mesh;
}

uint32_t CoreDraws::indices() const {
    uint32_t total = 0;
    for (uint32_t i = 0; i < count; ++i) total += ranges[i].count;
    return total;
}

CoreDraws core_draws(const std::array<IndexRange, kCoreKinds>& kinds, const FrameBlock& block) {
    // The shader's scale in double precision from the same f32 inputs; its own f32 arithmetic may
    // differ by a few units in the last place, so a core within a millionth of the limit is drawn.
    const double swell = 1.0 + static_cast<double>(kCoreSwell) * static_cast<double>(block.beat[0]);
    const double limit = static_cast<double>(kCoreShownAbove) * (1.0 - 1e-6);
    CoreDraws draws;
    for (size_t kind = 0; kind < kCoreKinds; ++kind) {
        // The argument order matters: std::max returns its first argument when the comparison is
        // false, so NaN survives here and passes the test below.
        const double scale = std::max(static_cast<double>(block.cores[kind]), 0.0) * swell;
        // NaN is drawn too: the shader decides.
        if (scale <= limit || kinds[kind].count == 0) continue;
        IndexRange* last = draws.count > 0 ? &draws.ranges[draws.count - 1] : nullptr;
        // With kinds 0 and 1 shown, {0, 15360} and {15360, 15360} become {0, 30720}. A hidden kind
        // between two shown ones leaves a gap and starts a new range.
        if (last != nullptr && last->first + last->count == kinds[kind].first) {
            last->count += kinds[kind].count;
        } else {
            draws.ranges[draws.count++] = kinds[kind];
        }
    }
    return draws;
}

}  // namespace virels
