// The scene's GPU programs on the real device (lavapipe here), with a few virels. Traced polylines
// are checked against a CPU integration of the same fields written in this file from the formulas.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>
#include <utility>

#include "canvas.h"
#include "core_mesh.h"
#include "description.h"
#include "frame.h"
#include "gpu_readback.h"
#include "gpu_test_util.h"
#include "runs/offscreen_run.h"
#include "pass.h"
#include "post.h"
#include "piece_shaders.h"
#include "virels.h"
#include "gpu/gpu_setup.h"

namespace virels {
namespace {

using ostrel::GpuContext;
using V3 = std::array<double, 3>;

// ---- CPU reference of the field library ----

struct RefFrame {
    // Indices are float positions in the frame block, so each accessor below must follow the
    // block's layout. A member moved there makes these functions read something else without a
    // compile error.
    std::array<float, kFrameFloats> f;
    double time() const { return f[255]; }
    double bass() const { return f[208]; }
    // One size per kind: core(3) is f[227]. inside_core scales the shape by it, and kind 3 of
    // field() also bends its flow round it.
    double core(int k) const { return f[224 + k]; }
    // Column c, row r, with columns four floats apart: rot(1, 2) is f[32 + 4 + 2] = f[38].
    double rot(int c, int r) const { return f[32 + c * 4 + r]; }
};

V3 add(V3 a, V3 b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
V3 sub(V3 a, V3 b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
V3 mul(V3 a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dotp(V3 a, V3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double len(V3 a) { return std::sqrt(dotp(a, a)); }

// Computes (3n(m·n) - m) / d³ for an offset o from the dipole. Because soft is added to the
// squared distance, the centre stays finite: with o = 0 and soft = 0.0004, d is 0.02, n is zero
// and the result is -125000 m.
V3 dipole(V3 o, V3 m, double soft) {
    double d2 = dotp(o, o) + soft, d = std::sqrt(d2);
    V3 n = mul(o, 1 / d);
    return mul(sub(mul(n, 3 * dotp(m, n)), m), 1 / (d2 * d));
}
// A slowly turning wind. The 0.31 t term varies its strength by 0.12 either way, so for the
// weakest s used here, 0.15, the factor stays between 0.03 and 0.27 and the wind does not reverse.
V3 stream(double t, double s) {
    double a = 0.11 * t;
    return mul(V3{std::cos(a), 0.22 * std::sin(0.17 * t), 0.35 * std::sin(a)}, s + 0.12 * std::sin(0.31 * t));
}
// Makes the wind slide round a sphere of radius r. At that distance the radial part of the dipole
// is 2(wind·n)/r³, so half of r³ times it cancels wind·n and leaves the tangential flow. The small
// softening makes this very slightly inexact.
V3 shielded(V3 p, V3 wind, double r) { return sub(wind, mul(dipole(p, wind, 0.0004), 0.5 * r * r * r)); }

// Takes p in the turned frame of the core, not in world space, and returns a direction of length
// one, or zero where the field vanishes. Strengths in the cases therefore matter only relative to
// each other within a sum.
V3 field(const RefFrame& fr, V3 p, int kind) {
    const double t = fr.time(), bass = fr.bass();
    V3 f;
    switch (kind) {
        // Two opposed dipoles of strength 0.6, at 0.42 above and below the centre. add(p, o) is
        // the offset from the lower one, which sits at -o. The tilt swings both moments together
        // by up to 0.35 radians.
        case 1: {
            double tilt = 0.35 * std::sin(0.13 * t);
            V3 m = mul(V3{std::sin(tilt), std::cos(tilt), 0}, 0.6), o{0, 0.42, 0};
            f = add(add(dipole(sub(p, o), m, 0.0004), dipole(add(p, o), mul(m, -1), 0.0004)),
                    shielded(p, stream(t + 4, 0.4 * (1 + 0.8 * bass)), 0.95));
            break;
        }
        case 2: {
            // The floor keeps the divisions finite on the y axis, where x and z are both zero and
            // outward becomes the zero vector.
            double radial = std::max(std::hypot(p[0], p[2]), 0.0001);
            V3 outward{p[0] / radial, 0, p[2] / radial};
            // (across, y) is the offset from a ring of radius 1.25 in the plane through the axis,
            // and the swirl is perpendicular to it. At p = (1.55, 0, 0), across is 0.3 and the
            // swirl points straight down; at (0.95, 0, 0) it points up. The 0.02 bounds the speed
            // on the ring itself.
            double across = radial - 1.25, d2 = across * across + p[1] * p[1] + 0.02;
            double circ = (0.75 + 0.2 * std::sin(0.23 * t)) * (1 + 0.9 * bass);
            V3 swirl = mul(sub(mul(outward, p[1]), V3{0, across, 0}), circ / d2);
            f = add(swirl, V3{0.22 * std::sin(0.09 * t), -0.85, 0.15 * std::cos(0.11 * t)});
            break;
        }
        case 3: {
            double radial = std::max(std::hypot(p[0], p[2]), 0.0001);
            V3 around{-p[2] / radial, 0, p[0] / radial};
            double strain = 0.6 * (1 + 0.7 * bass);
            // The exponential takes the speed to zero on the axis: for small radii the last two
            // factors approach radial / 0.3 rather than growing as 1 / radial.
            double circ = (1.1 + 0.3 * std::sin(0.19 * t)) * (1 - std::exp(-radial * radial / 0.3)) / radial;
            // The strain draws x and z inwards at one rate and pushes y outwards at twice that
            // rate, so this part has no net divergence.
            V3 flow = add(add(add(mul(around, circ), mul(V3{p[0], 0, p[2]}, -strain)), V3{0, 2 * p[1] * strain, 0}),
                          V3{0.12 * std::sin(0.07 * t), 0, 0.1 * std::cos(0.09 * t)});
            double dist = std::max(len(p), 0.0001);
            V3 normal = mul(p, 1 / dist);
            // One at 0.85 times the core size, the same surface inside_core uses for this kind,
            // and falling with distance. The 0.02 floor stops a vanished core from giving a zero
            // radius.
            double shade = std::clamp(0.85 * std::max(fr.core(3), 0.02) / dist, 0.0, 1.0);
            // Takes away just the inward part of the flow; outward flow passes unchanged. With an
            // inward speed of 1, the surface gets -1 + 1.15 = 0.15 outwards, so lines turn away
            // before entering. At twice the distance shade³ is 0.125 and only about 0.14 is
            // cancelled.
            f = sub(flow, mul(normal, std::min(dotp(flow, normal), 0.0) * shade * shade * shade * 1.15));
            break;
        }
        case 4: {
            // The 0.05 keeps the pull finite at the centre. Further out, pull and spin both fall
            // roughly with the square of the distance, so the steady drift takes over.
            double d2 = dotp(p, p) + 0.05, d = std::sqrt(d2);
            V3 drift = mul(V3{1, 0.15 * std::sin(0.13 * t), 0.12 * std::cos(0.11 * t)}, 0.5);
            V3 pull = mul(p, -0.9 * (1 + 0.8 * bass) / (d2 * d));
            V3 spin = mul(V3{-p[2], 0, p[0]}, (0.35 + 0.15 * std::sin(0.17 * t)) / (d2 * d));
            f = add(add(drift, pull), spin);
            break;
        }
        case 5: {
            V3 fd = dipole(p, {0, 1, 0}, 0.0004);
            double radial = std::max(std::hypot(p[0], p[2]), 0.0001);
            V3 around{-p[2] / radial, 0, p[0] / radial};
            double twist = (0.9 + 0.4 * std::sin(0.17 * t)) * (1 + 1.2 * bass);
            // Height over distance, from -1 to 1: the twist round the axis has opposite senses in
            // the two halves and disappears at the equator. Scaling it by len(fd) keeps its angle
            // to the dipole field independent of distance.
            double hemi = p[1] / std::max(len(p), 0.0001);
            f = add(add(fd, mul(around, len(fd) * twist * hemi)), shielded(p, stream(t + 2, 0.15), 0.95));
            break;
        }
        // Kind 0 comes here, as would a number without a case of its own.
        default:
            f = add(dipole(p, {0, 1, 0}, 0.0004), shielded(p, stream(t, 0.45 * (1 + 0.8 * bass)), 0.95));
    }
    // Dividing by a length near zero would give huge or NaN components. A zero vector is something
    // the stepping code in reference_polyline can detect and stand still on.
    double l = len(f);
    return l > 1e-8 ? mul(f, 1 / l) : V3{0, 0, 0};
}

// Multiplies by the frame's matrix; to_world multiplies by its transpose. The transpose undoes it
// only as long as the matrix is a pure rotation, so a scale put into it would break the round trip
// in direction().
V3 to_local(const RefFrame& fr, V3 w) {
    V3 out{};
    for (int r = 0; r < 3; ++r) out[size_t(r)] = fr.rot(0, r) * w[0] + fr.rot(1, r) * w[1] + fr.rot(2, r) * w[2];
    return out;
}
V3 to_world(const RefFrame& fr, V3 l) {
    V3 out{};
    for (int r = 0; r < 3; ++r) out[size_t(r)] = fr.rot(r, 0) * l[0] + fr.rot(r, 1) * l[1] + fr.rot(r, 2) * l[2];
    return out;
}

bool inside_core(const RefFrame& fr, V3 local, int kind) {
    double s = fr.core(kind);
    // A core this small counts as absent, which also keeps the division below away from zero.
    if (s <= 0.02) return false;
    V3 q = mul(local, 1 / s);
    switch (kind) {
        // A ring with a tube, in units of the core size: with s = 0.5 the ring has radius 0.625
        // and the tube 0.15. The other kinds are spheres.
        case 2: return std::hypot(std::hypot(q[0], q[2]) - 1.25, q[1]) < 0.3;
        case 3: return len(q) < 0.85;
        case 4: return len(q) < 0.7;
        default: return len(q) < 0.95;
    }
}

// Clears alive but never sets it, so a line that has stopped stays stopped for the rest of that
// side. The direction is still returned on the call that stops it, and the caller takes that last
// step.
V3 direction(const RefFrame& fr, V3 p, int kind, bool& alive) {
    V3 local = to_local(fr, p);
    // 64 is the square of the bounding distance 8. World p serves here because a rotation keeps
    // lengths.
    if (inside_core(fr, local, kind) || dotp(p, p) > 64.0) alive = false;
    return to_world(fr, field(fr, local, kind));
}

// The 80 points of a virel traced from its head: ahead (with the field) and behind.
std::vector<std::array<double, 4>> reference_polyline(const RefFrame& fr, V3 head, int kind, double step) {
    // Must equal kPointsPerVirel, since the test indexes this vector up to that constant.
    std::vector<std::array<double, 4>> out(80);
    // Each side starts afresh from the head, with its own history and alive flag. Ahead fills
    // points 39 down to 0 and behind fills 40 up to 79, so the array runs in one sweep from the
    // far front to the far back.
    for (int side = 0; side < 2; ++side) {
        V3 pos = head, prev{0, 0, 0};
        bool alive = true, first = true;
        const int total = 40;
        for (int k = 0; k < total; ++k) {
            const int point = side == 0 ? 39 - k : 40 + k;
            auto take_step = [&](double sign) {
                V3 d = direction(fr, pos, kind, alive);
                // Two-step Adams-Bashforth, with a plain Euler step first because no previous
                // direction exists yet. The order of evaluation matters: first and prev are
                // updated only after this line has used them.
                V3 stepped = first ? d : sub(mul(d, 1.5), mul(prev, 0.5));
                first = false;
                prev = d;
                // The blend of two unit vectors is not of unit length, so dividing by l makes each
                // step exactly step long. Where the blend vanishes the position stays put.
                double l = len(stepped);
                if (l > 1e-8) pos = add(pos, mul(stepped, sign * step / l));
            };
            // Ahead steps before storing and behind stores before stepping. That way point 40 is
            // the head itself and point 39 is one step in front of it, with no duplicate in the
            // middle.
            if (side == 0 && alive) take_step(1.0);
            // Once stopped, pos is no longer moved, so the remaining points repeat the last
            // position with 0 in the fourth component. The point found inside a core was already
            // stored as alive; the one after it is the first marked 0.
            out[size_t(point)] = {pos[0], pos[1], pos[2], alive ? 1.0 : 0.0};
            if (side == 1 && alive) take_step(-1.0);
        }
    }
    return out;
}

// GoogleTest builds a new fixture for each test, so device, canvas and buffers start fresh and no
// virel or particle carries over between tests.
class SceneGpu : public ::testing::Test {
protected:
    void SetUp() override {
        ostrel::PieceDescription d;
        auto ctx = ostrel::create_gpu_context(d.linear_surface, nullptr);
        // A fatal failure here leaves SetUp before the context is used and keeps the test body
        // from running.
        ASSERT_TRUE(ctx) << ctx.error();
        gpu_ = std::make_unique<GpuContext>(std::move(ctx).value());
        canvas_ = Canvas::create(*gpu_, kVirels);
        post_ = Post::create(*gpu_);
    }

    // The canvas's targets at this size, and the scene told it.
    void size_scene(SceneState& scene, uint32_t width, uint32_t height) {
        // Must come before the sizes are read: the scene takes what the canvas settled on, not the
        // numbers asked for.
        canvas_->resize(*post_, width, height);
        scene.width = canvas_->target_width();
        scene.height = canvas_->target_height();
    }

    // Takes a size in bytes but returns floats, which is why the tests index with strides of 20
    // floats for a virel, 4 for a point and 12 for a particle.
    std::vector<float> read(WGPUBuffer b, uint64_t bytes, bool uniform = false) {
        return testing::read_buffer(*gpu_, b, bytes, uniform);
    }

    // Frames of 1/30 s, each stepped and drawn.
    void advance(SceneState& scene, int frames) {
        for (int k = 0; k < frames; ++k) {
            // Time moves first, then step, then write_frame, because the drawn frame reads the
            // block that write_frame fills.
            scene.time += 1.0 / 30;
            scene.step(1.0 / 30, false);
            scene.write_frame(1.0 / 30);
            render_frame(scene);
        }
    }

    // Records and runs one whole frame of the scene into a small offscreen target; the device must
    // report no error.
    void render_frame(SceneState& scene) {
        // Drawn as a headless run draws: the runtime's own offscreen target over a texture.
        const ostrel::gpu::Texture texture = ostrel::testing::make_texture(
            *gpu_, 32, 20, gpu_->format, wgpu_flags::TextureUsage_RenderAttachment);
        ostrel::ReadbackTarget target(*gpu_, texture.get(), 32, 20);
        ostrel::RenderContext frame(*gpu_, target);
        // The exchange hands the page-change flag to this one frame and clears it in the scene, so
        // a following frame does not copy the points again.
        canvas_->encode(frame, scene, *post_, std::exchange(scene.switched, false));
        frame.submit();
        ostrel::testing::expect_no_gpu_errors(*gpu_);
    }

    static constexpr uint32_t kVirels = 8;
    // Declared first so that it is destroyed last, after the canvas and post chain that were
    // created from it.
    std::unique_ptr<GpuContext> gpu_;
    std::unique_ptr<Canvas> canvas_;
    std::unique_ptr<Post> post_;
};

TEST_F(SceneGpu, TracedPolylinesMatchACpuIntegration) {
    for (size_t kind = 0; kind < kPages; ++kind) {
        canvas_ = Canvas::create(*gpu_, kVirels);  // fresh buffers: every virel is born this frame
        SceneState scene(kind, kVirels, true);
        size_scene(scene, 32, 20);
        // A different time for each kind, so the fields are sampled at different phases of their
        // slow oscillations.
        scene.time = 0.75 + static_cast<double>(kind);
        scene.audio.update(nullptr, 0, 1.0 / 30);
        scene.step(1.0 / 30, false);
        scene.write_frame(1.0 / 30);
        canvas_->prewarm_step(scene);
        // The buffers are read once the device has finished the submitted work.
        ostrel::wait_idle(*gpu_);

        const auto virels = read(canvas_->virels_buffer(), kVirels * kVirelBytes);
        const auto points = read(canvas_->points_buffer(), kVirels * kPointsPerVirel * 16);
        // Built from the very block the step used, so both integrations share time, bass, core
        // sizes and rotation, and differences come from the tracing alone.
        const RefFrame fr{frame_floats(scene.frame_block)};
        const double step = scene.frame_block.virel[2];
        double worst = 0.0;
        int compared = 0;
        for (uint32_t i = 0; i < kVirels; ++i) {
            const float* v = &virels[i * 20];
            ASSERT_EQ(v[7], 1.0f) << "virel " << i << " of kind " << kind << " is alive";
            ASSERT_EQ(v[10], static_cast<float>(kind));
            ASSERT_EQ(v[16], -1.0f);  // not morphing
            // The head comes from the GPU's own virel record, so the reference need not reproduce
            // how a birth position is chosen.
            auto expected = reference_polyline(fr, {v[0], v[1], v[2]}, static_cast<int>(kind), step);
            for (uint32_t j = 0; j < kPointsPerVirel; ++j) {
                const float* p = &points[(i * kPointsPerVirel + j) * 4];
                const auto& e = expected[j];
                if (p[3] != static_cast<float>(e[3])) {
                    // Only where a line stops right at a core or the bounds can the two disagree.
                    V3 local = to_local(fr, {p[0], p[1], p[2]});
                    ASSERT_LT(std::min(std::fabs(len(local) - 8.0), 0.05), 0.05) << kind << " " << i << " " << j;
                    continue;
                }
                double err = std::max({std::fabs(p[0] - e[0]), std::fabs(p[1] - e[1]), std::fabs(p[2] - e[2])});
                worst = std::max(worst, err);
                ++compared;
            }
        }
        // Keeps the test from passing on skipped points: 8 lines of 80 points make 640, so at most
        // 139 may disagree about being alive.
        EXPECT_GT(compared, 500) << "kind " << kind;
        // The reference works in doubles and the traced points are floats, so rounding builds up
        // over as many as 40 steps and an exact match cannot be expected.
        EXPECT_LT(worst, 2e-3) << "kind " << kind;
    }
}

TEST_F(SceneGpu, VirelsBeyondTheActiveCountRetireAndStayDead) {
    SceneState scene(0, kVirels, true);
    size_scene(scene, 32, 20);
    auto dispatch = [&](float active, float dt) {
        scene.time += dt;
        scene.step(dt, false);
        scene.write_frame(dt);
        // These two writes must follow write_frame and precede the step. The count is lowered in
        // the block alone, while the scene's own active count is untouched, so this exercises the
        // shader's retiring rather than set_active.
        scene.frame_block.budget[0] = active;
        scene.frame_block.life[2] = dt;
        canvas_->prewarm_step(scene);
    };
    dispatch(kVirels, 1.0f / 30);
    ostrel::wait_idle(*gpu_);
    auto born = read(canvas_->virels_buffer(), kVirels * kVirelBytes);
    for (uint32_t i = 0; i < kVirels; ++i) EXPECT_EQ(born[i * 20 + 7], 1.0f) << i;

    // Only the first three stay active; the rest retire, fade and die within their shortened life.
    for (int k = 0; k < 40; ++k) dispatch(3, 0.5f);
    // 40 dispatches of 0.5 s cover 20 simulated seconds.
    ostrel::wait_idle(*gpu_);
    auto later = read(canvas_->virels_buffer(), kVirels * kVirelBytes);
    for (uint32_t i = 3; i < kVirels; ++i) EXPECT_EQ(later[i * 20 + 7], 0.0f) << i;
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(later[i * 20 + 7], 1.0f) << i;  // reborn as they expire

    // Five more seconds show that the dead slots are not filled again.
    for (int k = 0; k < 10; ++k) dispatch(3, 0.5f);
    ostrel::wait_idle(*gpu_);
    auto still = read(canvas_->virels_buffer(), kVirels * kVirelBytes);
    for (uint32_t i = 3; i < kVirels; ++i) EXPECT_EQ(still[i * 20 + 7], 0.0f) << i;
}

TEST_F(SceneGpu, VirelsThatComeBackAfterALoweredCountAreBornAgain) {
    SceneState scene(0, kVirels, true);
    size_scene(scene, 32, 20);
    auto frames = [&](int n) {
        advance(scene, n);
        return read(canvas_->virels_buffer(), kVirels * kVirelBytes);
    };
    auto age = [](const std::vector<float>& v, uint32_t i) { return v[i * 20 + 3]; };
    auto alive = [](const std::vector<float>& v, uint32_t i) { return v[i * 20 + 7]; };

    const auto full = frames(6);
    scene.set_active(3);
    // 30 frames of 1/30 s add one second, which the 0.9 below allows some slack. Virels from 3 up
    // are compared for exact equality, since a slot that is not processed keeps its bits.
    const auto lowered = frames(30);
    for (uint32_t i = 0; i < kVirels; ++i) {
        ASSERT_EQ(alive(full, i), 1.0f) << i;
        if (i < 3) {
            EXPECT_GT(age(lowered, i), age(full, i) + 0.9f) << "virel " << i << " lives on";
        } else {
            EXPECT_EQ(age(lowered, i), age(full, i)) << "virel " << i << " is left alone";
        }
    }
    scene.set_active(kVirels);
    const auto raised = frames(1);
    for (uint32_t i = 3; i < kVirels; ++i) {
        EXPECT_EQ(alive(raised, i), 1.0f) << i;
        EXPECT_EQ(age(raised, i), 0.0f) << "virel " << i << " starts a new life";
    }
    // The 31 frames since the count was lowered add about 1.03 s to the age each had, so a value
    // below 1 would mean a rebirth.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_GT(age(raised, i), 1.0f) << i;
}

TEST_F(SceneGpu, PageChangeMorphsFromTheCopiedPoints) {
    SceneState scene(0, kVirels, false);
    size_scene(scene, 32, 20);
    for (int k = 0; k < 6; ++k) {
        scene.time += 1.0 / 30;
        scene.audio.update(nullptr, 0, 1.0 / 30);
        scene.step(1.0 / 30, false);
        scene.write_frame(1.0 / 30);
        render_frame(scene);
    }
    const auto before = read(canvas_->points_buffer(), kVirels * kPointsPerVirel * 16);
    scene.select_page(2);
    scene.time += 1.0 / 30;
    scene.step(1.0 / 30, false);
    scene.write_frame(1.0 / 30);
    render_frame(scene);
    EXPECT_FALSE(scene.switched);  // the canvas took the copy
    const auto copied = read(canvas_->from_points_buffer(), kVirels * kPointsPerVirel * 16);
    // Equal bit for bit, which also shows that the copy was taken before this frame's trace wrote
    // the points.
    EXPECT_EQ(copied, before);

    const auto virels = read(canvas_->virels_buffer(), kVirels * kVirelBytes);
    int morphing = 0;
    for (uint32_t i = 0; i < kVirels; ++i) {
        const float* v = &virels[i * 20];
        // A negative start time means no morph. Skipped virels are caught by the count after the
        // loop, which must reach all of them.
        if (v[16] < 0.0f) continue;
        ++morphing;
        EXPECT_FLOAT_EQ(v[16], static_cast<float>(scene.time));  // the morph starts now
        EXPECT_EQ(v[17], 0.0f);                                   // from page 0
        EXPECT_EQ(v[10], 2.0f);                                   // to page 2
        // At the start of the morph every drawn point is still the copied one.
        const auto now = read(canvas_->points_buffer(), kVirels * kPointsPerVirel * 16);
        for (uint32_t j = 0; j < kPointsPerVirel; ++j) {
            for (int c = 0; c < 4; ++c) {
                const size_t at = (i * kPointsPerVirel + j) * 4 + size_t(c);
                // Near rather than equal, because these values are written by this frame's step
                // and not by a plain copy. The fourth component, the alive flag, is checked too.
                ASSERT_NEAR(now[at], before[at], 1e-5) << i << " " << j;
            }
        }
    }
    EXPECT_EQ(morphing, static_cast<int>(kVirels));
}

TEST_F(SceneGpu, ParticlesLaunchFromTheMiddleOfLivingLinesAndDoNotMoveAtOnce) {
    SceneState scene(3, kVirels, true);
    size_scene(scene, 32, 20);
    advance(scene, 4);
    // Set before step so that this one frame launches a burst; the block then tells how many were
    // emitted and the slot they start from.
    scene.emit_accumulator = 3000.0;
    scene.time += 1.0 / 30;
    scene.step(1.0 / 30, false);
    scene.write_frame(1.0 / 30);
    const uint32_t first = static_cast<uint32_t>(scene.frame_block.emit[1]);
    const uint32_t emitted = static_cast<uint32_t>(scene.frame_block.emit[0]);
    ASSERT_GT(emitted, 2000u);
    render_frame(scene);

    const auto points = read(canvas_->points_buffer(), kVirels * kPointsPerVirel * 16);
    const auto particles = read(canvas_->particles_buffer(), kParticleSlots * kParticleBytes);
    // Exact float positions serve as keys, so a particle must start precisely on a traced point.
    // The index limits below are 0.15 × 78 = 11.7 and 0.85 × 78 = 66.3, both rounded down.
    std::set<std::array<float, 3>> middle, anywhere;
    for (uint32_t i = 0; i < kVirels; ++i) {
        for (uint32_t j = 0; j < kPointsPerVirel; ++j) {
            const float* p = &points[(i * kPointsPerVirel + j) * 4];
            if (p[3] < 0.5f) continue;
            anywhere.insert({p[0], p[1], p[2]});
            // along in [0.15, 0.85] of 78 segments gives points 11..66.
            if (j >= 11 && j <= 66) middle.insert({p[0], p[1], p[2]});
        }
    }
    int launched = 0;
    for (uint32_t s = 0; s < kParticleSlots; ++s) {
        const float* q = &particles[s * 12];
        // How far the slot lies after the first one emitted, going round the pool. With N slots
        // and first = N - 2, slot 1 gives (1 + N - (N - 2)) % N = 3. Adding N before subtracting
        // keeps the unsigned value from going below zero.
        const uint32_t ring = (s + kParticleSlots - first % kParticleSlots) % kParticleSlots;
        if (ring >= emitted) continue;
        if (q[11] < 0.5f) continue;  // an emission that found a stopped line is lost
        ++launched;
        EXPECT_EQ(q[3], 0.0f);  // age 0: it has not moved
        EXPECT_TRUE(middle.count({q[0], q[1], q[2]}) == 1) << "slot " << s << " starts off the middle of a line";
    }
    // Lost emissions are allowed, but enough must launch for the checks in the loop to mean
    // something.
    EXPECT_GT(launched, 1000);
}

// The particle slots the canvas simulates and draws are a bound the real shader keeps to: no living
// particle is ever outside them, through bursts (one round the end of the pool) at changing frame
// rates, and once all have died nothing is drawn.
TEST_F(SceneGpu, EveryLivingParticleIsInTheSlotsDrawn) {
    SceneState scene(3, kVirels, true);
    size_scene(scene, 32, 20);
    auto frame = [&](double dt) {
        scene.time += dt;
        scene.step(dt, false);
        scene.write_frame(dt);
        render_frame(scene);
    };
    for (int k = 0; k < 4; ++k) frame(1.0 / 30);
    EXPECT_EQ(canvas_->work().particles.drawn_count(), 0u);  // nothing launched yet
    EXPECT_EQ(canvas_->work().simulate_workgroups, 0u);

    // 700 slots before the end, so a burst of some thousands fills those and carries on from slot
    // 0.
    scene.emit_cursor = kParticleSlots - 700;
    int living_seen = 0;
    for (int k = 0; k < 200; ++k) {
        if (k == 0) scene.emit_accumulator = 3000.0;  // round the end of the pool
        // A second, smaller burst while the first may still be living, so the drawn slots have to
        // cover both.
        if (k == 30) scene.emit_accumulator = 400.0;
        // 60 frames at 1/30 s and 140 at 1/60 s make about 4.3 s, of which some 3.3 s follow the
        // second burst.
        frame(k < 60 ? 1.0 / 30 : 1.0 / 60);
        const FrameWork& work = canvas_->work();
        // Groups of 64 slots, rounded up: 65 slots need (65 + 63) / 64 = 2 groups, and 0 slots
        // need none.
        ASSERT_EQ(work.simulate_workgroups, (work.particles.simulated + 63) / 64);
        const auto particles = read(canvas_->particles_buffer(), kParticleSlots * kParticleBytes);
        for (uint32_t slot = 0; slot < kParticleSlots; ++slot) {
            if (particles[slot * 12 + 11] < 0.5f) continue;
            ++living_seen;
            bool drawn = false;
            // The slots can form more than one range, for instance when the living ones span the
            // end of the pool. Each range is half open, so first + count itself is outside.
            for (const SlotRange& r : work.particles.drawn) drawn = drawn || (slot >= r.first && slot < r.first + r.count);
            ASSERT_TRUE(drawn) << "slot " << slot << " lives outside the slots drawn, frame " << k;
        }
    }
    // Counts a particle again on each frame it lives; it is here to show that the loop above had
    // particles to check.
    EXPECT_GT(living_seen, 1000);
    // Well past the longest life, in silence: all dead, nothing drawn or simulated.
    EXPECT_EQ(canvas_->work().particles.drawn_count(), 0u);
    EXPECT_EQ(canvas_->work().simulate_workgroups, 0u);
}

// A lowered count traces, and copies at a page change, only the active virels; those morph from the
// copied points as before.
TEST_F(SceneGpu, ALoweredCountTracesAndCopiesOnlyTheActiveVirels) {
    constexpr uint32_t kCapacity = 300, kActive = 70;
    canvas_ = Canvas::create(*gpu_, kCapacity);
    SceneState scene(0, kCapacity, false);
    size_scene(scene, 32, 20);
    auto frame = [&] { advance(scene, 1); };
    frame();
    // 300 lines in groups of 64 round up to 5, and the 70 active ones further down to 2.
    EXPECT_EQ(canvas_->work().trace_workgroups, 5u);
    scene.set_active(kActive);
    for (int k = 0; k < 6; ++k) frame();
    EXPECT_EQ(canvas_->work().trace_workgroups, 2u);
    EXPECT_EQ(canvas_->work().lines, kActive);
    EXPECT_EQ(canvas_->work().copied_point_bytes, 0u);

    // Taken before the page change, because the next frame writes these points anew.
    const auto before = read(canvas_->points_buffer(), kActive * kPointsPerVirel * kPointBytes);
    scene.select_page(4);
    frame();
    EXPECT_EQ(canvas_->work().copied_point_bytes, uint64_t{kActive} * kPointsPerVirel * kPointBytes);
    EXPECT_EQ(read(canvas_->from_points_buffer(), kActive * kPointsPerVirel * kPointBytes), before);
    const auto virels = read(canvas_->virels_buffer(), kActive * kVirelBytes);
    for (uint32_t i = 0; i < kActive; ++i) {
        EXPECT_EQ(virels[i * 20 + 10], 4.0f) << i;                              // on the new page
        EXPECT_FLOAT_EQ(virels[i * 20 + 16], static_cast<float>(scene.time)) << i;  // morphing from now
    }
    frame();
    EXPECT_EQ(canvas_->work().copied_point_bytes, 0u);  // once
}

// The line buffers hold the lines in use: they grow (to a power of two, at most the canvas's count)
// when more are drawn, keep the lines they held, and never shrink.
TEST_F(SceneGpu, LineBuffersGrowWithTheDrawnLinesAndKeepThem) {
    constexpr uint32_t kCapacity = 300;
    canvas_ = Canvas::create(*gpu_, kCapacity);
    SceneState scene(0, kCapacity, false);
    size_scene(scene, 32, 20);
    auto frames = [&](int n) { advance(scene, n); };
    // Asks the buffer itself for its size, so the capacity the canvas reports is checked against
    // what was really allocated.
    auto point_buffer_lines = [&] {
        return wgpuBufferGetSize(canvas_->points_buffer()) / (kPointsPerVirel * kPointBytes);
    };
    scene.set_active(20);
    frames(1);
    // 20 rounds up to 32, and 100 below to 128. For 300 the next power of two would be 512, so the
    // canvas's own count is the limit.
    ASSERT_EQ(canvas_->line_capacity(), 32u);
    EXPECT_EQ(point_buffer_lines(), 32u);
    EXPECT_EQ(wgpuBufferGetSize(canvas_->virels_buffer()), 32u * kVirelBytes);
    const auto born = read(canvas_->virels_buffer(), 20 * kVirelBytes);

    scene.set_active(100);
    frames(1);
    EXPECT_EQ(canvas_->line_capacity(), 128u);
    EXPECT_EQ(point_buffer_lines(), 128u);
    // The buffer is fetched from the canvas again: a WebGPU buffer has a fixed size, so growing
    // means a new one, with the old lines carried over.
    const auto grown = read(canvas_->virels_buffer(), 100 * kVirelBytes);
    for (uint32_t i = 0; i < 20; ++i) {
        // The same lives, hues and ages a frame on: the lines went on rather than being born again.
        EXPECT_EQ(grown[i * 20 + 4], born[i * 20 + 4]) << i;
        EXPECT_EQ(grown[i * 20 + 6], born[i * 20 + 6]) << i;
        EXPECT_GT(grown[i * 20 + 3], born[i * 20 + 3]) << i;
    }
    for (uint32_t i = 20; i < 100; ++i) EXPECT_EQ(grown[i * 20 + 7], 1.0f) << "virel " << i << " is born";

    scene.set_active(kCapacity);
    frames(1);
    EXPECT_EQ(canvas_->line_capacity(), kCapacity);  // not beyond the canvas's count
    scene.set_active(10);
    // Several frames at a tenth of the lines or less, so that a shrink put off by a frame or two
    // would show as well.
    frames(6);
    EXPECT_EQ(canvas_->line_capacity(), kCapacity);
    EXPECT_EQ(canvas_->work().lines, 10u);
}

TEST_F(SceneGpu, FrameBlockReachesTheUniformBuffer) {
    SceneState scene(4, kVirels, true);
    size_scene(scene, 32, 20);
    scene.time = 2.5;
    scene.step(1.0 / 30, false);
    scene.write_frame(1.0 / 30);
    render_frame(scene);
    const auto uploaded = read(canvas_->frame_buffer(), kFrameBytes, true);
    const auto block = frame_floats(scene.frame_block);
    // Checked first, so that the loop cannot index past the end of the uploaded floats.
    ASSERT_EQ(uploaded.size(), block.size());
    for (size_t i = 0; i < block.size(); ++i) ASSERT_EQ(uploaded[i], block[i]) << "float " << i;
}

TEST_F(SceneGpu, PostChainOfAOneByOneTarget) {
    SceneState scene(0, kVirels, true);
    size_scene(scene, 1, 1);
    ASSERT_EQ(post_->chain_length(), 11u);
    // Halving stops at one pixel, so no level gets a zero size.
    for (size_t i = 0; i < 11; ++i) EXPECT_EQ(post_->chain_size(i), (std::pair<uint32_t, uint32_t>{1, 1})) << i;
    render_frame(scene);  // records and runs without a GPU error
    size_scene(scene, 320, 200);
    // Six levels go down, halving and rounding down: 160x100, 80x50, 40x25, 20x12, 10x6, 5x3. Five
    // come back up, from 10x6 at index 6 to 160x100 at index 10, which makes the 11.
    EXPECT_EQ(post_->chain_size(0), (std::pair<uint32_t, uint32_t>{160, 100}));
    EXPECT_EQ(post_->chain_size(5), (std::pair<uint32_t, uint32_t>{5, 3}));
    EXPECT_EQ(post_->chain_size(6), (std::pair<uint32_t, uint32_t>{10, 6}));   // first upsample: D5
    EXPECT_EQ(post_->chain_size(10), (std::pair<uint32_t, uint32_t>{160, 100}));
    // A stretched picture's bloom starts at a quarter, one level fewer, and ends where it starts; the
    // chain records and runs as well.
    canvas_->resize(*post_, 320, 200, true);
    // Five levels down from 80x50 to 5x3 and four up again.
    ASSERT_EQ(post_->chain_length(), 9u);
    EXPECT_EQ(post_->chain_size(0), (std::pair<uint32_t, uint32_t>{80, 50}));
    EXPECT_EQ(post_->chain_size(4), (std::pair<uint32_t, uint32_t>{5, 3}));
    EXPECT_EQ(post_->chain_size(5), (std::pair<uint32_t, uint32_t>{10, 6}));  // first upsample: D4
    EXPECT_EQ(post_->chain_size(8), (std::pair<uint32_t, uint32_t>{80, 50}));
    render_frame(scene);
    canvas_->resize(*post_, 320, 200);
    EXPECT_EQ(post_->chain_length(), 11u) << "back to full: the half-size level returns";
    // Resizing to the same size keeps the targets.
    WGPUTextureView scene_color = canvas_->scene_color();
    canvas_->resize(*post_, 320, 200);
    // The same view handle means that the texture was kept rather than made again at an equal
    // size.
    EXPECT_EQ(canvas_->scene_color(), scene_color);
    EXPECT_EQ(canvas_->target_width(), 320u);
    EXPECT_EQ(canvas_->target_height(), 200u);
}

TEST(PostPasses, BindingUseFollowsTheEntryPoints) {
    // Lists the bindings in the order the module gives them, so a reordered or renamed binding
    // fails the comparison just as a changed use does.
    auto used = [](PostPass pass) {
        auto module = ostrel::analyse_wgsl(post_description(pass).source);
        EXPECT_TRUE(module) << module.error();
        std::vector<std::pair<std::string, bool>> out;
        for (const auto& b : module->bindings) out.emplace_back(b.name, b.used);
        return out;
    };
    using U = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(used(PostPass::Prefilter), (U{{"post", true}, {"linearSampler", true}, {"source", true}}));
    // This pass declares the post uniform without reading it, so it is reported as unused.
    EXPECT_EQ(used(PostPass::Downsample), (U{{"post", false}, {"linearSampler", true}, {"source", true}}));
    EXPECT_EQ(used(PostPass::Upsample),
              (U{{"post", true}, {"linearSampler", true}, {"source", true}, {"previous", true}}));
    EXPECT_EQ(used(PostPass::Final),
              (U{{"post", true}, {"linearSampler", true}, {"source", true}, {"bloomTexture", true}}));
}

TEST(Canvas, LinesDrawnAndCoreMesh) {
    SceneState s(0, 100, false);
    EXPECT_EQ(lines_drawn(s), 100u);
    // Matters only while switch_countdown runs, as the next two checks show; then the larger of
    // this and the active count is drawn.
    s.largest_active = 300;
    EXPECT_EQ(lines_drawn(s), 100u);  // no change running
    s.switch_countdown = 2.0;
    EXPECT_EQ(lines_drawn(s), 300u);  // the larger count fades out
    s.active = 400;
    EXPECT_EQ(lines_drawn(s), 400u);
    // A lowered count is not traced beyond its end, so nothing beyond it is drawn either, even while a
    // page change runs.
    s.set_active(50);
    // The countdown is still running, yet the earlier 300 no longer counts. Going through
    // set_active therefore differs from assigning active directly, as above.
    EXPECT_EQ(lines_drawn(s), 50u);
    s.set_active(200);
    EXPECT_EQ(lines_drawn(s), 200u);

    // A stretched window's lines go through every second point of their trace and end on its last.
    s.write_frame(1.0 / 60);
    EXPECT_EQ(points_drawn(s.frame_block), kPointsPerVirel);
    s.line_stride = 2;
    s.write_frame(1.0 / 60);
    EXPECT_EQ(points_drawn(s.frame_block), kPointsPerVirel / 2 + 1);  // 0, 2, ..., 78 and 79
    // Converting NaN to an integer is undefined in C++, so points_drawn has to catch it and fall
    // back to the full count.
    s.frame_block.drawing[0] = std::nanf("");
    EXPECT_EQ(points_drawn(s.frame_block), kPointsPerVirel);

    CoreMesh mesh = build_core_mesh();
    // A vertex is 8 floats, so dividing gives the vertex count that the indices below must stay
    // under.
    EXPECT_EQ(mesh.vertices.size() / 8, 17344u);
    EXPECT_EQ(mesh.indices.size(), 101376u);
    EXPECT_LT(*std::max_element(mesh.indices.begin(), mesh.indices.end()), 17344u);
    // The torus (third shape) keeps its tube 0.3 from the 1.25 ring.
    const float* v = &mesh.vertices[2 * 2624 * 8];
    // Two shapes of 2624 vertices come first, so this is vertex 5248. Float 3 holds the shape's
    // number, counted from 0.
    EXPECT_EQ(v[3], 2.0f);
    // The same ring and tube as kind 2 in inside_core, so the drawn torus ends where the traced
    // lines stop.
    EXPECT_NEAR(std::hypot(std::hypot(v[0], v[2]) - 1.25, v[1]), 0.3, 1e-6);
}

// The host structs' members must be the WGSL structs' members, in order and of the same types: the
// layout tables tie the structs' offsets and sizes to the WGSL types at compile time, this ties the
// tables to the WGSL sources.
template <size_t N>
void expect_struct_matches(std::string_view src, std::string_view header, const std::array<UniformField, N>& layout) {
    // Searches the source as plain text: the header must match to the character, and the body ends
    // at the first closing brace after it.
    const size_t open = src.find(header);
    ASSERT_NE(open, std::string_view::npos) << header;
    const size_t close = src.find('}', open);
    std::string_view body = src.substr(open + header.size(), close - open - header.size());
    size_t row = 0;
    while (true) {
        size_t colon = body.find(':');
        if (colon == std::string_view::npos) break;
        // The name is what follows the last space or newline before the colon, so an attribute in
        // front of it is left out. From "    time: f32,\n" come "time" and "f32".
        size_t name_start = body.find_last_of(" \n", colon) + 1;
        std::string_view name = body.substr(name_start, colon - name_start);
        // Looks for a comma with a newline, not a comma alone, so a type such as array<vec4f, 4>
        // stays whole. In turn each member, the last included, must end its line with a comma.
        size_t end = body.find(",\n", colon);
        std::string_view type = body.substr(colon + 2, end - colon - 2);
        // Fatal, because the next lines index the layout with row. A struct with more members than
        // the table stops here, and one with fewer is caught after the loop.
        ASSERT_LT(row, layout.size()) << header;
        EXPECT_EQ(name, layout[row].name) << header << row;
        EXPECT_EQ(type, layout[row].type) << header << row;
        ++row;
        body.remove_prefix(end + 2);
    }
    EXPECT_EQ(row, layout.size()) << header;
}

TEST(Shaders, UniformStructsMatchTheWgsl) {
    expect_struct_matches(shader_file("frame.wgsl"), "struct Frame {", kFrameLayout);
    expect_struct_matches(shader_file("post_header.wgsl"), "struct Post {", kPostLayout);
}

}  // namespace
}  // namespace virels
