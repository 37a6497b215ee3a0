// A whole Frame block after a scripted sequence, against a reference model of the scene written here
// from the piece's formulas (its own arithmetic, its own layout offsets).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "virels.h"

namespace virels {
namespace {

// ---- the reference model ----

struct RefPage {
    // Colours are packed as 0xRRGGBB. kRef fills this struct by position, so reordering the fields
    // silently shifts its columns.
    int stage;
    int neon[5];
    // Azimuth, elevation and roll are radians; bright goes only with the first neon colour.
    double bundles, loose, stagger, azimuth, dist, elevation, bright, aperture, focus, veil, stepf, roll;
};
const RefPage kRef[6] = {
    {0x0a0320, {0xff2bd6, 0x7a5cff, 0x00f0ff, 0xff00c8, 0x3d5cff}, 120, 0.05, 0.9, 0.35, 8.2, 0.18, 1.0, 0.007, -0.8, 0.7, 1.7, 0.5},
    {0x14020f, {0xfff200, 0xff6a00, 0xff1f4b, 0xffd000, 0xff7a00}, 120, 0.08, 0.8, 0.1, 8.4, 0.12, 0.85, 0.007, -0.8, 0.7, 1.7, 0.0},
    {0x001018, {0x00fff0, 0x0090ff, 0x00d4ff, 0x3d5cff, 0x00ffd5}, 130, 0.06, 0.6, 0.4, 8.2, 0.3, 0.7, 0.006, -0.6, 0.5, 1.8, 0.15},
    {0x0a0320, {0xff2bd6, 0xff6a00, 0xfff200, 0x00ffd5, 0x7a5cff}, 110, 0.05, 0.5, 0.0, 8.6, 0.22, 0.6, 0.006, -0.6, 0.85, 1.8, 0.0},
    {0x140600, {0xff6a00, 0x00ffd5, 0xff8a00, 0x00e5ff, 0xffb000}, 120, 0.05, 0.8, 0.05, 8.2, 0.15, 0.85, 0.007, -0.8, 0.8, 1.7, 0.15},
    {0x1a0210, {0xff2d87, 0xff6ec7, 0xffb3de, 0xff3b3b, 0xc44dff}, 120, 0.05, 0.7, -0.3, 8.2, 0.18, 0.9, 0.007, -0.8, 0.7, 1.7, 0.4},
};

// Decodes an sRGB byte to linear light. Byte 10 is 0.0392, below the knee, and gives 0.0392 /
// 12.92 = 0.00304; byte 11 already takes the power curve.
double lin(int byte) {
    double c = byte / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
// Shifts 16, 8 and 0 pick red, green and blue: 0xff6a00 with shift 8 gives byte 0x6a.
double channel(int rgb, int shift) { return lin((rgb >> shift) & 255); }

// Counts sudden rises of a level against the running mean and variance of its own rises. An
// infinite `since` lets the very first rise count without waiting out the gap.
struct RefDetector {
    double count = 0, env = 0, mean = 0, var = 0, prev = 0, since = INFINITY;
    // u is the level, x the seconds passed, R the shortest gap between hits, H the half-life of
    // env, S the number of standard deviations and G a fixed margin that keeps tiny rises after
    // silence from counting.
    void run(double u, double x, double R, double H, double S, double G) {
        double flux = u > prev ? u - prev : 0;
        prev = u;
        since += x;
        env *= std::pow(2.0, -x / H);
        if (since > R && flux > std::sqrt(var) * S + mean + G) env = 1, count += 1, since = 0;
        // The statistics are updated after the test, so a hit doesn't raise the threshold it is
        // judged by. d is taken before the mean moves, and the variance needs that older
        // difference.
        double a = 1 - std::exp(-x / 1.2), d = flux - mean;
        mean += a * d;
        var = (var + d * d * a) * (1 - a);
    }
};

struct Ref {
    // audio
    int bands[5][2] = {{1, 7}, {38, 171}, {6, 107}, {256, 598}, {106, 512}};
    double peak[5] = {}, bass = 0, mid = 0, high = 0, energy = 0, base = 0;
    RefDetector kick, snare, hat;
    // scene
    int page;
    // w holds the current page weights, wf and wt the ends of the blend and wp its progress; wp =
    // 1 means settled.
    double w[6] = {}, wf[6] = {}, wt[6] = {}, wp = 1, timer = 0, countdown = 0;
    double sv[6] = {}, svel[6] = {};
    // A pose is azimuth, distance, elevation and target height; cf and ct are the ends of the
    // move, cam the current pose.
    double cf[4], ct[4], cam[4], cp = 1, eye[3] = {0, 0, 8}, dist = 8, focal = 1;
    float view[16] = {}, vp[16] = {};
    double width = 320, height = 200, scale = 1, motion = 1, time = 0, active = 2048;
    double acc = 0, speed = 0, cursor = 0, lastkick = 0, lastkickpage = 0, lastsnare = 0, hue = 0, phase = 0, bslow = 0;
    float out[288] = {};

    // Starts settled on page p, with start, target and current values equal, so nothing moves
    // until go_to.
    explicit Ref(int p) : page(p) {
        w[p] = wf[p] = wt[p] = sv[p] = 1;
        double pose[4] = {kRef[p].azimuth, kRef[p].dist, kRef[p].elevation, 0};
        std::copy(pose, pose + 4, cf);
        std::copy(pose, pose + 4, ct);
        std::copy(pose, pose + 4, cam);
    }

    static void chase(double& v, double u, double up, double down, double x) {
        // An exponential approach that doesn't depend on the frame rate, with separate rates for
        // rising and falling. At rate 18 a 1/60 s step covers 1 - exp(-0.3), about 26% of the way.
        v += (1 - std::exp(-(v < u ? up : down) * x)) * (u - v);
    }

    void hear(const std::vector<float>& s, double dt) {
        // Only the audio side caps the step at 0.05 s; step() receives the full dt.
        double x = dt < 0.05 ? dt : 0.05;
        if (x <= 0) return;
        double n[5];
        for (int b = 0; b < 5; ++b) {
            int hi = std::min<int>(bands[b][1], int(s.size()));
            double level = 0;
            if (bands[b][0] < hi) {
                // Maps -92 dB to 0 and -24 dB to 1, so -26 dB gives 66 / 68 = 0.97 and the test's
                // -100 dB silence gives 0.
                for (int i = bands[b][0]; i < hi; ++i) level += std::clamp((s[i] + 92.0) / 68.0, 0.0, 1.0);
                level /= hi - bands[b][0];
            }
            peak[b] *= std::pow(2.0, -0.25 * x);
            if (level > peak[b]) peak[b] = level;
            // The peak halves every 4 s and normalises the band; the 0.35 floor keeps faint sound
            // from being scaled up to full level.
            n[b] = std::min(level / std::max(peak[b], 0.35), 1.0);
        }
        chase(bass, n[0], 18, 5, x);
        chase(mid, n[2], 18, 5, x);
        chase(high, n[4], 24, 6, x);
        kick.run(n[0], x, 0.16, 0.16, 1.5, 0.02);
        // Subtracting hats keeps them from counting as snares. In the test's first burst frame
        // both bands normalise to 1, leaving 0.3, well over the 0.03 margin after silence.
        snare.run(std::max(n[1] - 0.7 * n[3], 0.0), x, 0.18, 0.14, 1.8, 0.03);
        hat.run(n[3], x, 0.07, 0.08, 1.4, 0.025);
        double e = 0.15 * high + 0.3 * mid + 0.55 * bass;
        base += (1 - std::exp(-0.4 * x)) * (e - base);
        // Energy is measured against its own slow average, so steady loudness fades to a low
        // value: e equal to base gives 0.2, which the smoothstep turns into 0.104. The kick
        // detector must have run already, as its envelope sets a lower bound.
        double v = std::clamp((e - base) / 0.18 + 0.2, 0.0, 1.0);
        v = std::max(v * v * (3 - 2 * v), 0.9 * kick.env);
        chase(energy, v, 28, 2.5, x);
    }

    void go_to(int p) {
        if (p == page) return;
        timer = 0;
        countdown = 4;
        page = p;
        // The blend starts from the weights as they are now, so changing page in the middle of a
        // transition doesn't jump. The springs keep their value and velocity for the same reason.
        std::copy(w, w + 6, wf);
        std::fill(wt, wt + 6, 0.0);
        wt[p] = 1;
        wp = 0;
        std::copy(cam, cam + 4, cf);
        ct[0] = kRef[p].azimuth, ct[1] = kRef[p].dist, ct[2] = kRef[p].elevation, ct[3] = 0;
        cp = 0;
    }

    void step(double dt) {
        if (snare.count != lastsnare) hue += (snare.count - lastsnare) * 0.09, lastsnare = snare.count;
        double sb = speed;
        // Each new kick adds a burst, 1400 * (0.7 + 0.6) = 1820 at full bass, and restarts speed
        // from 1 before this frame's decay.
        if (kick.count != lastkick) acc += (0.6 * bass + 0.7) * ((kick.count - lastkick) * 1400 * motion), lastkick = kick.count, sb = 1;
        acc += energy * 500 * bass * dt;
        speed = std::max(sb * std::exp(-3 * dt), 0.35);
        hue += 0.04 * dt * motion;
        phase += 0.45 * dt * motion * (1 + 2.2 * bass);
        bslow += (1 - std::exp(-2.5 * dt)) * (bass - bslow);
        lastkickpage = kick.count;
        timer += dt;  // never long enough here to advance
        countdown = std::max(countdown - dt, 0.0);
        wp = std::min(wp + dt / 2.4, 1.0);
        double s = wp * wp * wp * (wp * (6 * wp - 15) + 10);
        for (int k = 0; k < 6; ++k) w[k] = wf[k] + (wt[k] - wf[k]) * s;
        // Substeps last at most 1/120 s: a 1/60 s frame takes 2, and the 1/15 s cap limits a slow
        // frame to 8.
        double h = std::min(dt, 1.0 / 15), nsteps = std::max(std::ceil(120 * h), 1.0), sub = h / nsteps;
        for (int k = 0; k < 6; ++k)
            for (int i = 0; i < nsteps; ++i) {
                // Velocity is updated first and the position then uses the new value; swapping
                // them changes the result. The spring is underdamped, so it overshoots its target.
                svel[k] = std::exp(-7 * sub) * (svel[k] + 38 * (wt[k] - sv[k]) * sub);
                sv[k] += sub * svel[k];
            }
        cp = std::min(cp + dt / 1.4, 1.0);
        // The curve reaches only 1 - 1/1024 at cp = 1, so the end is set exactly.
        double e = cp >= 1 ? 1 : 1 - std::pow(2.0, -10 * cp);
        for (int i = 0; i < 4; ++i) cam[i] = cf[i] + (ct[i] - cf[i]) * e;
        double aspect = width / std::max(height, 1.0), r = cam[1];
        // A window taller than wide moves the camera back, by at most 1.9 times.
        if (aspect < 1) r *= std::min(std::max(1 / aspect, 1.0), 1.9);
        dist = r;
        double el = cam[2] + 0.5 * 0.06 * motion * std::sin(0.05 * time + 1.3);
        double az = cam[0] + 0.06 * motion * std::sin(0.07 * time);
        eye[0] = r * std::cos(el) * std::sin(az), eye[1] = r * std::sin(el) + cam[3], eye[2] = r * std::cos(el) * std::cos(az);
        // f points from the target to the eye, the camera's backward axis. Below, s is world up
        // cross f, whose y is zero and left out, and u is f cross s.
        double fx = eye[0], fy = eye[1] - cam[3], fz = eye[2], fl = std::sqrt(fx * fx + fy * fy + fz * fz);
        fx /= fl, fy /= fl, fz /= fl;
        double sx = fz, sz = -fx, sl = std::sqrt(sx * sx + sz * sz);
        sx /= sl, sz /= sl;
        double ux = fy * sz, uy = fz * sx - fx * sz, uz = -fy * sx;
        // Column-major: each row of four numbers here is one column of the matrix.
        double V[16] = {sx, ux, fx, 0, 0, uy, fy, 0, sz, uz, fz, 0,
                        -(sx * eye[0] + sz * eye[2]), -(ux * eye[0] + uy * eye[1] + uz * eye[2]),
                        -(fx * eye[0] + fy * eye[1] + fz * eye[2]), 1};
        // This is 1 / tan(15°), a vertical field of view of 30 degrees.
        focal = 3.7320508075688776;
        double nr = 0.1, fr = r + 30;
        // projection * view, written out: P only scales rows 0 and 1 and mixes z into rows 2 and 3.
        for (int c = 0; c < 4; ++c) {
            double x = V[c * 4], y = V[c * 4 + 1], z = V[c * 4 + 2], ww = V[c * 4 + 3];
            vp[c * 4 + 0] = float(focal / aspect * x);
            vp[c * 4 + 1] = float(focal * y);
            // Depth runs from 0 at z = -nr to 1 at z = -fr.
            vp[c * 4 + 2] = float(fr / (nr - fr) * z + nr * fr / (nr - fr) * ww);
            vp[c * 4 + 3] = float(-z);
        }
        for (int i = 0; i < 16; ++i) view[i] = float(V[i]);
    }

    void put(int at, std::initializer_list<double> v) {
        for (double x : v) out[at++] = float(x);
    }

    void write(double dt) {
        double st[3] = {}, veil = 0, foc = 0, ap = 0, sf = 0;
        for (int k = 0; k < 6; ++k) {
            if (w[k] <= 0) continue;
            for (int c = 0; c < 3; ++c) st[c] += w[k] * channel(kRef[k].stage, 16 - 8 * c);
            veil += w[k] * kRef[k].veil, foc += w[k] * kRef[k].focus, ap += w[k] * kRef[k].aperture, sf += w[k] * kRef[k].stepf;
        }
        // Only whole units are issued and the fraction carries over: 1820.6 issues 1820 and leaves
        // 0.6. Anything above the cap also waits for later frames.
        double n = std::clamp(std::floor(acc), 0.0, 16384.0);
        acc -= n;
        for (int i = 0; i < 16; ++i) out[i] = vp[i], out[16 + i] = view[i];
        // Roll comes from the selected page at once, while the stage colour, veil and focus are
        // blended by weight.
        double ro = kRef[page].roll, t = 0.3 * std::sin(0.05 * time * motion);
        // Rz(ro) * Ry(t)
        put(32, {std::cos(ro) * std::cos(t), std::sin(ro) * std::cos(t), -std::sin(t), 0,
                 -std::sin(ro), std::cos(ro), 0, 0,
                 std::cos(ro) * std::sin(t), std::sin(ro) * std::sin(t), std::cos(t), 0, 0, 0, 0, 1});
        for (int k = 0; k < 6; ++k)
            for (int i = 0; i < 5; ++i) {
                int c = kRef[k].neon[i];
                // Page 4, colour 2 lands at 48 + 22 * 4 = 136. The thirty colours end at 168, and
                // floats 168 to 207 stay zero and are compared as zeros.
                put(48 + (k * 5 + i) * 4, {channel(c, 16), channel(c, 8), channel(c, 0), i == 0 ? kRef[k].bright : 1.0});
            }
        put(208, {bslow, energy, high, mid});
        put(212, {kick.env * 0.12 * motion, 1.8, 9.0, 2.6});
        put(216, {active, kRef[page].bundles, kRef[page].loose, kRef[page].stagger});
        put(220, {eye[0], eye[1], eye[2], double(page)});
        // The clamp matters for a page being left, whose spring can swing below zero.
        for (int k = 0; k < 6; ++k) out[224 + k] = float(std::max(sv[k], 0.0)), out[236 + k] = float(w[k]);
        put(232, {n, cursor, speed, 1.0});
        put(244, {active, 80, 0.052 * sf, 0.32 * motion});
        put(248, {dist + foc, ap, 0.32, 1.0});
        put(252, {4.0, 9.0, dt, time * motion});
        put(256, {0.068, 0, 0, 0.35});
        put(260, {0.22 * (1 + 1.2 * mid), 6.0, 10 * (1 + 2.5 * kick.env), hue});
        put(264, {2.4, 1.3, 0.1, 0.6});
        put(268, {0.6, phase, 10.0, 0.35});
        // The last value is the focal length in pixels: 3.732 * 200 / 2 = 373.2 here.
        put(272, {width, height, scale, focal * height * 0.5});
        put(276, {st[0], st[1], st[2], 1.0});
        put(280, {1.2 * st[0], 1.2 * st[1], 1.2 * st[2], veil});
        put(284, {2.6, 0.25, 0, 0});
        // Advanced after the block is written, so the block holds the position before this frame's
        // n; it wraps at 16384.
        cursor = std::fmod(cursor + n, 16384.0);
    }
};

TEST(FrameReference, ScriptedSequenceMatchesTheModel) {
    SceneState scene(1, 2048, false);
    scene.width = 320;
    scene.height = 200;
    scene.scale = 1.0;
    Ref ref(1);

    const double dt = 1.0 / 60.0;
    const std::vector<float> silence(1024, -100.0f);
    std::vector<float> burst(1024, -70.0f);
    for (int i = 1; i < 8; ++i) burst[size_t(i)] = -26.0f;       // kick band
    for (int i = 40; i < 170; ++i) burst[size_t(i)] = -40.0f;    // snare band
    for (int i = 260; i < 590; ++i) burst[size_t(i)] = -60.0f;   // hats
    // Time and audio go before the step, which reads both, and the block is written last. Model
    // and scene must follow the same order.
    auto frame = [&](const std::vector<float>& spectrum) {
        scene.time += dt;
        ref.time += dt;
        scene.audio.update(spectrum.data(), spectrum.size(), dt);
        ref.hear(spectrum, dt);
        scene.step(dt, false);
        ref.step(dt);
        scene.write_frame(dt);
        ref.write(dt);
    };
    for (int i = 0; i < 3; ++i) frame(silence);
    // Eleven frames follow the change, 0.18 s of a 2.4 s blend and a 1.4 s camera move, so the
    // comparison falls in mid-transition with both pages weighted.
    scene.select_page(4);
    ref.go_to(4);
    for (int i = 0; i < 5; ++i) frame(silence);
    for (int i = 0; i < 4; ++i) frame(burst);
    for (int i = 0; i < 2; ++i) frame(silence);

    ASSERT_GE(ref.kick.count, 1);  // the burst did fire
    const auto got = frame_floats(scene.frame_block);
    for (size_t i = 0; i < 288; ++i) {
        const float want = ref.out[i];
        // The tolerance is absolute up to 1 and relative above it: a value of 2048 may differ by
        // about 0.004.
        EXPECT_NEAR(got[i], want, 2e-6f * std::max(1.0f, std::fabs(want))) << "float " << i;
    }
    EXPECT_EQ(scene.audio.kick.count, static_cast<uint64_t>(ref.kick.count));
    EXPECT_EQ(scene.audio.snare.count, static_cast<uint64_t>(ref.snare.count));
}

}  // namespace
}  // namespace virels
