/*
 * Runs the piece's scene on the CPU, from the options that choose its first page to the uniform
 * block the shaders read each frame. A frame takes the audio response, then `step` moves the
 * springs, fades and camera on, and `write_frame` packs the result into `frame_block`; that order
 * matters, because each stage reads what the one before it left in `SceneState`. `select_page`
 * only sets targets, which later steps approach. `prewarm` runs the same sequence in silence, at a
 * fixed step, to age the scene.
 */
#include "virels.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "log.h"

namespace virels {

// The row order is the page number everywhere: page keys, `--page`, the weights, the springs and
// the palette all index by it. Colours are written 0xRRGGBB in sRGB and made linear when the block
// is filled.
const std::array<PageSpec, kPages> kPageTable{{
    {"dipole", "Dipole", 0x0a0320, {0xff2bd6, 0x7a5cff, 0x00f0ff, 0xff00c8, 0x3d5cff}, 120, 0.05, 0.9,
     0.35, 8.2, 0.18, 1.0, 0.007, -0.8, 0.7, 1.7, 0.5},
    {"cusp", "Cusp", 0x14020f, {0xfff200, 0xff6a00, 0xff1f4b, 0xffd000, 0xff7a00}, 120, 0.08, 0.8,
     0.1, 8.4, 0.12, 0.85, 0.007, -0.8, 0.7, 1.7, 0.0},
    {"ring", "Ring", 0x001018, {0x00fff0, 0x0090ff, 0x00d4ff, 0x3d5cff, 0x00ffd5}, 130, 0.06, 0.6,
     0.4, 8.2, 0.3, 0.7, 0.006, -0.6, 0.5, 1.8, 0.15},
    {"vortex", "Vortex", 0x0a0320, {0xff2bd6, 0xff6a00, 0xfff200, 0x00ffd5, 0x7a5cff}, 110, 0.05, 0.5,
     0.0, 8.6, 0.22, 0.6, 0.006, -0.6, 0.85, 1.8, 0.0},
    {"lens", "Lens", 0x140600, {0xff6a00, 0x00ffd5, 0xff8a00, 0x00e5ff, 0xffb000}, 120, 0.05, 0.8,
     0.05, 8.2, 0.15, 0.85, 0.007, -0.8, 0.8, 1.7, 0.15},
    {"twist", "Twist", 0x1a0210, {0xff2d87, 0xff6ec7, 0xffb3de, 0xff3b3b, 0xc44dff}, 120, 0.05, 0.7,
     -0.3, 8.2, 0.18, 0.9, 0.007, -0.8, 0.7, 1.7, 0.4},
}};

// Takes a channel from 0 to 255, not from 0 to 1, and applies the sRGB curve: a straight line near
// black, a power above it.
double srgb_to_linear(double byte) {
    const double c = byte / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

std::array<double, 3> srgb_to_linear_rgb(uint32_t rgb) {
    return {srgb_to_linear((rgb >> 16) & 0xFF), srgb_to_linear((rgb >> 8) & 0xFF), srgb_to_linear(rgb & 0xFF)};
}

// Names are tried first, then numbers counted from one, so "3" gives index 2. "0" and "7" give
// nothing, and the test for at least 1 keeps the subtraction from wrapping.
std::optional<size_t> page_from_option(std::string_view value) {
    for (size_t k = 0; k < kPages; ++k) {
        if (kPageTable[k].name == value) return k;
    }
    if (auto n = ostrel::parse_u32(value); n && *n >= 1 && *n <= kPages) return *n - 1;
    return std::nullopt;
}

namespace {

// The options from wherever their values are looked up by name.
template <typename ValueOf>
SceneOptions read_scene_options(ValueOf value_of) {
    SceneOptions o;
    // A count that rounds to no virel at all is malformed, like zero itself: the default.
    if (auto v = value_of("--virels")) {
        // Rounding comes before the test: 0.4 becomes 0 and is refused, 0.5 becomes 1 and is
        // taken. NaN fails the comparison too.
        if (auto n = ostrel::parse_f64(*v); n && std::round(*n) >= 1.0) {
            double rounded = std::round(*n);
            // Saturates at the largest 32-bit count, since converting a larger double would be
            // undefined.
            o.virels = rounded >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(rounded);
            o.virels_given = true;
        }
    }
    if (auto v = value_of("--page")) o.page = page_from_option(*v).value_or(0);
    if (auto v = value_of("--time")) {
        if (auto t = ostrel::parse_f64(*v); t && *t > 0.0) {
            // Records that the request was cut to the limit, because the clamped seconds on the
            // next line no longer show it.
            o.time_bounded = *t > kMostExtraTime;
            o.prewarm_seconds = std::min(*t, kMostExtraTime) + 1.5;
        }
    }
    return o;
}

}  // namespace

SceneOptions scene_options(ostrel::Args args) {
    return read_scene_options([&](std::string_view name) { return ostrel::option_value(args, name); });
}

SceneOptions scene_options(const ostrel::PieceOptions& given) {
    return read_scene_options([&](std::string_view name) { return given.value(name); });
}

namespace {

using Vec3 = std::array<double, 3>;

// Column-major product a * b: row r of column c is at c * 4 + r, and b acts first on a column
// vector.
Mat4 multiply(const Mat4& a, const Mat4& b) {
    Mat4 out{};
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) sum += a[k * 4 + r] * b[c * 4 + k];
            out[c * 4 + r] = sum;
        }
    }
    return out;
}

std::array<float, 16> to_f32(const Mat4& m) {
    std::array<float, 16> out{};
    for (size_t i = 0; i < 16; ++i) out[i] = static_cast<float>(m[i]);
    return out;
}

// A zero vector comes back as zero rather than NaN.
Vec3 normalised(Vec3 v) {
    double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (length == 0.0) length = 1.0;
    return {v[0] / length, v[1] / length, v[2] / length};
}

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

std::array<double, kPages> one_hot(size_t k) {
    std::array<double, kPages> w{};
    w[k] = 1.0;
    return w;
}

void check_page(size_t index) {
    if (index >= kPages) ostrel::fatal("page " + std::to_string(index) + " is beyond the six pages");
}

}  // namespace

// Starts at rest on the first page: fade ends, spring values and camera ends all agree, so nothing
// moves toward the page when stepping begins.
SceneState::SceneState(size_t initial_page, uint32_t active_virels, bool hold_page) {
    check_page(initial_page);
    page = initial_page;
    weights = from_weights = to_weights = one_hot(page);
    hold = hold_page;
    for (size_t k = 0; k < kPages; ++k) springs[k].value = weights[k];
    const PageSpec& p = kPageTable[page];
    camera_from = camera_to = camera = {p.azimuth, p.distance, p.elevation, 0.0};
    active = active_virels;
}

// Choosing the current page changes nothing, not even the page timer. Otherwise the fade and the
// camera start from their present, perhaps half-finished, values, so a change in mid-transition
// does not jump. The springs are left alone and simply turn toward the new `to_weights`.
void SceneState::select_page(size_t index) {
    check_page(index);
    if (index == page) return;
    page_timer = 0.0;
    largest_active = std::max(largest_active, active);
    switch_countdown = 4.0;
    switched = true;
    page = index;
    from_weights = weights;
    to_weights = one_hot(index);
    weight_progress = 0.0;
    camera_from = camera;
    const PageSpec& p = kPageTable[index];
    camera_to = {p.azimuth, p.distance, p.elevation, 0.0};
    camera_progress = 0.0;
}

void SceneState::set_active(uint32_t count) {
    active = count;
    // The page-change window draws up to largest_active; virels beyond the new count are no longer
    // traced, so they must not be drawn either.
    largest_active = std::min(largest_active, count);
}

void SceneState::step(double dt, bool wait_for_beat) {
    // Colour jumps on snares.
    if (audio.snare.count != last_snare_count) {
        // Uses the difference in counts, so two snares within one frame add 0.18 rather than 0.09.
        hue += static_cast<double>(audio.snare.count - last_snare_count) * 0.09;
        last_snare_count = audio.snare.count;
    }
    // Particle bursts on kicks.
    double speed_base = emit_speed;
    if (audio.kick.count != last_kick_count) {
        const double kicks = static_cast<double>(audio.kick.count - last_kick_count);
        // With full motion and bass at 0.5, one kick adds (0.3 + 0.7) * 1400 = 1400 particles.
        // They gather here until `write_frame` takes them out.
        emit_accumulator += (0.6 * audio.bass + 0.7) * (kicks * 1400.0 * motion);
        last_kick_count = audio.kick.count;
        speed_base = 1.0;
    }
    emit_accumulator += audio.energy * 500.0 * audio.bass * dt;
    // A kick restarts the speed at 1, which falls to the floor of 0.35 in about 0.35 s.
    emit_speed = std::max(speed_base * std::exp(-3.0 * dt), 0.35);

    hue += 0.04 * dt * motion;
    pulse_phase += 0.45 * dt * motion * (1.0 + 2.2 * audio.bass);
    // The exponential gain makes the smoothing, with its time constant of 0.4 s, independent of
    // the frame rate.
    bass_slow += (1.0 - std::exp(-2.5 * dt)) * (audio.bass - bass_slow);

    // Automatic advance; while listening it waits for a kick.
    const bool new_kick = audio.kick.count != last_kick_count_paging;
    // Paging keeps its own kick count because `last_kick_count` was already brought up to date
    // above. It is updated every step, so a kick that came before the timer ran out is not saved
    // for later.
    last_kick_count_paging = audio.kick.count;
    const double old_timer = page_timer;
    page_timer += dt;
    if ((!wait_for_beat || new_kick) && old_timer > 20.0 && auto_advance && !hold) select_page((page + 1) % kPages);

    switch_countdown = std::max(switch_countdown - dt, 0.0);

    // Cross-fade of the page weights (smootherstep).
    weight_progress = std::min(weight_progress + dt / 2.4, 1.0);
    // Smootherstep has no slope at either end: a quarter of the way gives about 0.10, halfway 0.5.
    // Both ends of the fade sum to one, so the weights do too, apart from rounding.
    double s = std::clamp(weight_progress, 0.0, 1.0);
    s = s * s * s * (s * (6.0 * s - 15.0) + 10.0);
    for (size_t k = 0; k < kPages; ++k) weights[k] = from_weights[k] + (to_weights[k] - from_weights[k]) * s;

    // Core springs, integrated in fixed sub-steps over at most 1/15 s.
    const double h = std::min(dt, 1.0 / 15.0);
    // A step of 1/30 s makes 4 sub-steps and the 1/15 s cap makes 8. At least one is kept so that
    // a zero step does not divide by zero.
    const int n = std::max(static_cast<int>(std::ceil(120.0 * h)), 1);
    const double sub = h / n;
    for (size_t k = 0; k < kPages; ++k) {
        CoreSpring& spring = springs[k];
        const double f = std::exp(-spring.damping * sub);
        for (int i = 0; i < n; ++i) {
            // Velocity is updated before the value that uses it, which keeps the spring steadier
            // than the reverse order. The target is the page's end weight, not the fading one.
            spring.velocity = f * (spring.velocity + spring.stiffness * (to_weights[k] - spring.value) * sub);
            spring.value += sub * spring.velocity;
        }
    }

    // Camera pose (exponential ease-out).
    camera_progress = std::min(camera_progress + dt / 1.4, 1.0);
    // The curve alone would stop 1/1024 short, so the end is set to exactly 1.
    const double e = camera_progress >= 1.0 ? 1.0 : 1.0 - std::exp2(-10.0 * camera_progress);
    for (size_t i = 0; i < 4; ++i) camera[i] = camera_from[i] + (camera_to[i] - camera_from[i]) * e;

    // Orbit, pulled back in portrait windows.
    const double aspect = static_cast<double>(width) / std::max<double>(height, 1.0);
    double r = camera[1];
    // At an aspect of 0.8 a distance of 8 becomes 10; the factor stops growing at 1.9.
    if (aspect < 1.0) r *= std::min(std::max(1.0 / aspect, 1.0), 1.9);
    distance = r;
    const double a = 0.06 * motion;
    const double elevation = camera[2] + 0.5 * a * std::sin(0.05 * time + 1.3);
    const double azimuth = camera[0] + a * std::sin(0.07 * time);
    const double ty = camera[3];
    eye = {r * std::cos(elevation) * std::sin(azimuth), r * std::sin(elevation) + ty,
           r * std::cos(elevation) * std::cos(azimuth)};

    // Right-handed look-at toward (0, ty, 0).
    const Vec3 f = normalised({eye[0], eye[1] - ty, eye[2]});
    // The cross product of world up and f, which points from the target back to the eye, so the
    // view looks down its negative z axis.
    const Vec3 side = normalised({f[2], 0.0, -f[0]});
    const Vec3 up = {f[1] * side[2] - f[2] * side[1], f[2] * side[0] - f[0] * side[2], f[0] * side[1] - f[1] * side[0]};
    Mat4 v{};
    for (int c = 0; c < 3; ++c) {
        v[c * 4 + 0] = side[c];
        v[c * 4 + 1] = up[c];
        v[c * 4 + 2] = f[c];
    }
    v[12] = -dot(side, eye);
    v[13] = -dot(up, eye);
    v[14] = -dot(f, eye);
    v[15] = 1.0;

    focal = kFocal;
    const double near = 0.1;
    const double far = r + 30.0;
    Mat4 projection{};
    projection[0] = focal / aspect;
    projection[5] = focal;
    // Maps view depth to the range 0 to 1, near plane to far plane.
    projection[10] = far / (near - far);
    projection[11] = -1.0;
    projection[14] = near * far / (near - far);
    view = to_f32(v);
    view_projection = to_f32(multiply(projection, v));
}

// Call once after each `step`: it takes whole particles out of the accumulator and moves the
// emission cursor, so a second call would not write the same block.
void SceneState::write_frame(double dt) {
    check_page(page);
    std::array<double, 3> stage{};
    double veil = 0.0, focus_offset = 0.0, aperture = 0.0, step_factor = 0.0;
    for (size_t k = 0; k < kPages; ++k) {
        const double w = weights[k];
        if (!(w > 0.0)) continue;
        const PageSpec& spec = kPageTable[k];
        const auto linear = srgb_to_linear_rgb(spec.stage);
        for (size_t c = 0; c < 3; ++c) stage[c] += w * linear[c];
        veil += w * spec.veil;
        focus_offset += w * spec.focus_offset;
        aperture += w * spec.aperture;
        step_factor += w * spec.step_factor;
    }
    // Values read from `p` switch at once with the page, while those summed above fade with the
    // weights.
    const PageSpec& p = kPageTable[page];
    const auto f = [](double v) { return static_cast<float>(v); };

    // Only whole particles leave: 12.7 emits 12 and keeps 0.7 for later. The cap stops one frame
    // from filling a slot twice, and any excess waits.
    const double pending = std::clamp(std::floor(emit_accumulator), 0.0, static_cast<double>(kParticleSlots));
    emit_accumulator -= pending;
    const uint32_t n = static_cast<uint32_t>(pending);

    FrameBlock& b = frame_block;
    b.view_projection = view_projection;
    b.view = view;

    const double roll = p.roll;
    const double tilt = 0.3 * std::sin(0.05 * time * motion);
    Mat4 rz{};
    rz[0] = std::cos(roll), rz[1] = std::sin(roll), rz[4] = -std::sin(roll), rz[5] = std::cos(roll);
    rz[10] = 1.0, rz[15] = 1.0;
    Mat4 ry{};
    ry[0] = std::cos(tilt), ry[2] = -std::sin(tilt), ry[5] = 1.0, ry[8] = std::sin(tilt), ry[10] = std::cos(tilt);
    ry[15] = 1.0;
    b.field_rotation = to_f32(multiply(rz, ry));

    for (size_t k = 0; k < kPages; ++k) {
        for (size_t i = 0; i < 5; ++i) {
            const auto c = srgb_to_linear_rgb(kPageTable[k].neon[i]);
            // The fourth component carries the page's brightness on its first colour and 1 on the
            // other four.
            b.palette[k * 5 + i] = {f(c[0]), f(c[1]), f(c[2]), f(i == 0 ? kPageTable[k].brightness : 1.0)};
        }
    }
    b.budget = {f(active), f(p.bundles), f(p.loose), f(p.stagger)};
    b.camera = {f(eye[0]), f(eye[1]), f(eye[2]), f(static_cast<double>(page))};
    for (size_t k = 0; k < kPages; ++k) {
        // A spring can swing below zero, so its value is clamped here while the spring itself
        // keeps moving freely.
        b.cores[k] = f(std::max(springs[k].value, 0.0));
        b.fields[k] = f(weights[k]);
    }
    b.virel = {f(active), static_cast<float>(kPointsPerVirel), f(0.052 * step_factor), f(0.32 * motion)};
    b.lens = {f(distance + focus_offset), f(aperture), 0.32f, 1.0f};
    b.life = {4.0f, 9.0f, f(dt), f(time * motion)};
    b.audio = {f(bass_slow), f(audio.energy), f(audio.high), f(audio.mid)};
    b.beat = {f(audio.kick.envelope * 0.12 * motion), 1.8f, 9.0f, 2.6f};
    b.emit = {f(n), f(emit_cursor), f(emit_speed), 1.0f};
    b.particle = {2.4f, 1.3f, 0.1f, 0.6f};
    b.light = {0.068f, 0.0f, 0.0f, 0.35f};
    b.neon = {f(0.22 * (1.0 + 1.2 * audio.mid)), 6.0f, f(10.0 * (1.0 + 2.5 * audio.kick.envelope)), f(hue)};
    b.pulse = {0.6f, f(pulse_phase), 10.0f, 0.35f};
    b.transition = {2.6f, 0.25f, 0.0f, 0.0f};
    b.drawing = {static_cast<float>(line_stride), 0.0f, 0.0f, 0.0f};
    b.resolution = {f(width), f(height), f(scale), f(focal * height * 0.5)};
    b.stage = {f(stage[0]), f(stage[1]), f(stage[2]), 1.0f};
    b.stage_key = {f(1.2 * stage[0]), f(1.2 * stage[1]), f(1.2 * stage[2]), f(veil)};
    emit_cursor = (emit_cursor + n) % kParticleSlots;
}

uint64_t SceneState::prewarm_steps(double seconds) {
    // Bounded options keep this far below 2^63; a larger count is simply the largest one (converting a
    // larger double to an integer would be undefined).
    const double wanted = std::ceil(seconds / (1.0 / 30.0));
    // The negated test also sends NaN to zero steps. Part steps round up: 1 s gives 30, 1.01 s
    // gives 31.
    return !(wanted > 0.0) ? 0 : wanted >= 9.2e18 ? uint64_t{1} << 63 : static_cast<uint64_t>(wanted);
}

// Automatic paging stays active and waits for no kick, so a long prewarm can change page unless
// the scene is held. `dispatch` may be empty; otherwise it gets each block before the next step
// overwrites it.
void SceneState::prewarm(double seconds, const std::function<void(const FrameBlock&)>& dispatch) {
    constexpr double kStep = 1.0 / 30.0;
    const uint64_t steps = prewarm_steps(seconds);
    for (uint64_t i = 0; i < steps; ++i) {
        time += kStep;
        audio.update(nullptr, 0, kStep);
        step(kStep, false);
        write_frame(kStep);
        if (dispatch) dispatch(frame_block);
    }
}

}  // namespace virels
