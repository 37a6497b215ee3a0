// The scene on the CPU. Expected values come from hand computation or from a small reference model
// written in this file from the piece's formulas, never from the code under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/system.h"
#include "canvas.h"
#include "click_track.h"
#include "core_mesh.h"
#include "entry.h"
#include "log.h"
#include "update.h"
#include "utils/uniforms.h"
#include "virels.h"

namespace virels {
namespace {

// The canvas thread itself failing (here: by an exception, or by handing back no canvas) must stop
// the program with the canvas's own message, after the work beside it has finished.
TEST(CanvasDeathTest, AFailingCanvasThreadStops) {
    auto throws = []() -> std::unique_ptr<Canvas> { throw std::runtime_error("out of memory for the mesh"); };
    EXPECT_EXIT(Canvas::create_alongside(throws, [] {}), ::testing::ExitedWithCode(1),
                "^\\[ostrel-native\\] canvas: out of memory for the mesh\nthe canvas compiles\n$");
    auto nothing = []() -> std::unique_ptr<Canvas> { return nullptr; };
    auto beside = [] { ostrel::log_line("the post passes are built"); };
    EXPECT_EXIT(Canvas::create_alongside(nothing, beside), ::testing::ExitedWithCode(1),
                "^\\[ostrel-native\\] the post passes are built\nthe canvas compiles\n$");
}

TEST(SceneOptions, PageVirelsAndTime) {
    struct Case {
        std::vector<std::string> args;
        size_t page;
        uint32_t virels;
        double prewarm;
    };
    const Case cases[] = {
        {{}, 0, 24576, 1.5},
        {{"--page", "twist"}, 5, 24576, 1.5},
        {{"--page", "ring"}, 2, 24576, 1.5},
        {{"--page", "6"}, 5, 24576, 1.5},
        {{"--page", "1"}, 0, 24576, 1.5},
        {{"--page", "+3"}, 2, 24576, 1.5},
        {{"--page", "0"}, 0, 24576, 1.5},
        {{"--page", "7"}, 0, 24576, 1.5},
        {{"--page", "Twist"}, 0, 24576, 1.5},
        {{"--page", "spiral"}, 0, 24576, 1.5},
        {{"--page", "lens", "--page", "cusp"}, 4, 24576, 1.5},
        {{"--virels", "4096"}, 0, 4096, 1.5},
        {{"--virels", "99.6"}, 0, 100, 1.5},
        {{"--virels", "0"}, 0, 24576, 1.5},
        {{"--virels", "-5"}, 0, 24576, 1.5},
        {{"--virels", "many"}, 0, 24576, 1.5},
        {{"--virels", "1e12"}, 0, 4294967295u, 1.5},
        {{"--time", "2"}, 0, 24576, 3.5},
        {{"--time", "0"}, 0, 24576, 1.5},
        {{"--time", "-1"}, 0, 24576, 1.5},
        {{"--time", "soon"}, 0, 24576, 1.5},
        {{"--time"}, 0, 24576, 1.5},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"virels"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SceneOptions o = scene_options(args);
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        EXPECT_EQ(o.page, c.page) << label;
        EXPECT_EQ(o.virels, c.virels) << label;
        EXPECT_EQ(o.prewarm_seconds, c.prewarm) << label;
        // A count counts as given only when it is one: a default is never held exactly.
        EXPECT_EQ(o.virels_given, c.args.size() == 2 && c.args[0] == "--virels" && c.virels != 24576) << label;
    }
    std::vector<std::string> default_given{"virels", "--virels", "24576"};
    EXPECT_TRUE(scene_options(default_given).virels_given);
}

TEST(AudioResponse, BandRanges) {
    using R = std::array<BandRange, 5>;
    auto eq = [](const R& a, const R& b) {
        for (size_t i = 0; i < 5; ++i) {
            if (a[i].start != b[i].start || a[i].end != b[i].end) return false;
        }
        return true;
    };
    // By hand: bin width 48000/2048 = 23.4375 Hz and 44100/2048 = 21.533203125 Hz.
    EXPECT_TRUE(eq(band_ranges(48000), R{{{1, 7}, {38, 171}, {6, 107}, {256, 598}, {106, 512}}}));
    EXPECT_TRUE(eq(band_ranges(44100), R{{{1, 8}, {41, 186}, {7, 117}, {278, 651}, {116, 558}}}));
    // The defaults are the 48 kHz ranges.
    EXPECT_TRUE(eq(AudioResponse{}.bands, band_ranges(48000)));

    // The per-frame update switches ranges when the analysis rate changes, and only then.
    SceneState scene(0, 64, false);
    PieceUpdate update;
    std::vector<float> spectrum(1024, -100.0f);
    FrameInputs in;
    in.dt = 1.0f / 60;
    in.listening = true;
    in.sample_rate = 44100;
    const ostrel::AudioHop hop{spectrum, in.dt, 0.0};
    in.hops = {&hop, 1};
    update.run(scene, in);
    EXPECT_EQ(update.band_rate, 44100.0f);
    EXPECT_EQ(scene.audio.bands[3].end, 651u);
    in.sample_rate = 0;  // no rate: ranges stay
    update.run(scene, in);
    EXPECT_EQ(scene.audio.bands[3].end, 651u);
}

std::vector<float> flat(float db) { return std::vector<float>(1024, db); }

TEST(AudioResponse, KickFiresOnceAndRespectsItsRefractoryTime) {
    AudioResponse a;
    const double dt = 1.0 / 60.0;
    auto silence = flat(-100.0f);
    auto loud = flat(-24.0f);  // (-24 + 92) / 68 = 1: full level
    for (int i = 0; i < 30; ++i) a.update(silence.data(), silence.size(), dt);
    EXPECT_EQ(a.kick.count, 0u);

    a.update(loud.data(), loud.size(), dt);
    EXPECT_EQ(a.kick.count, 1u);
    EXPECT_EQ(a.kick.envelope, 1.0);
    for (int i = 0; i < 20; ++i) a.update(loud.data(), loud.size(), dt);
    EXPECT_EQ(a.kick.count, 1u);  // a held level has no flux

    // Silence and loud again within 0.16 s of the last onset would be a new rise but is refused...
    AudioResponse b;
    for (int i = 0; i < 30; ++i) b.update(silence.data(), silence.size(), dt);
    b.update(loud.data(), loud.size(), dt);
    b.update(silence.data(), silence.size(), dt);
    b.update(loud.data(), loud.size(), dt);
    EXPECT_EQ(b.kick.count, 1u);
    // ...and accepted once the refractory time has passed.
    for (int i = 0; i < 12; ++i) b.update(silence.data(), silence.size(), dt);
    b.update(loud.data(), loud.size(), dt);
    EXPECT_EQ(b.kick.count, 2u);

    // One call never integrates more than 0.05 s: envelope halves per 0.16 s of kick half-life.
    AudioResponse c;
    c.kick.envelope = 1.0;
    c.update(nullptr, 0, 1.0);
    EXPECT_NEAR(c.kick.envelope, std::exp2(-0.05 / 0.16), 1e-12);
    c.update(nullptr, 0, 0.0);  // no time: no change
    EXPECT_NEAR(c.kick.envelope, std::exp2(-0.05 / 0.16), 1e-12);
}

// The piece's kicks from a click track fed to the audio system at simulated time, frame by frame, at
// `fps`: the time of the audio heard at the end of each hop in which the kick detector fired, and the
// scene's own count after the per-frame update.
struct HeardKicks {
    std::vector<double> times;
    uint64_t scene_count = 0;
};

HeardKicks kicks_at(const ostrel::testing::ClickTrack& track, size_t fps) {
    const std::vector<std::string> args{"virels"};
    ostrel::AudioSystem audio(describe_piece(args).audio, true, true);
    audio.listen_to_feed(48000.0f);
    SceneState scene(0, 64, false);
    PieceUpdate update;
    AudioResponse response;  // stepped hop by hop beside the scene, to see in which hop each kick fired
    HeardKicks out;
    const float dt = 1.0f / static_cast<float>(fps);
    size_t heard = 0;
    for (size_t k = 1; heard < track.samples.size(); ++k) {
        const size_t to = std::min(track.samples.size(), k * 48000 / fps);
        audio.feed({track.samples.data() + heard, to - heard});
        heard = to;
        audio.pump(static_cast<double>(k) * dt, dt, false);
        const auto& f = audio.features();
        FrameInputs in;
        in.dt = dt;
        in.listening = audio.listening();
        in.sample_rate = f.sample_rate;
        in.hops = f.hops;
        update.run(scene, in);
        for (const auto& hop : f.hops) {
            const uint64_t before = response.kick.count;
            response.update(hop.spectrum.data(), hop.spectrum.size(), PieceUpdate::step_dt(hop.dt));
            if (response.kick.count != before) out.times.push_back(hop.heard);
        }
    }
    out.scene_count = scene.audio.kick.count;
    return out;
}

// The reaction does not depend on the frame rate: slow frames step through the audio they missed, so
// every thump of a click track is a kick at 10 frames a second as at 60, at the same time to within a
// hop (1/60 s); frame rates whose hops do not line up with 60's are included.
TEST(AudioResponse, KicksAtTheSameTimesAtAnyFrameRate) {
    const auto track = ostrel::testing::click_track(48000.0f, 8.0);
    const HeardKicks fast = kicks_at(track, 60);
    ASSERT_EQ(fast.times.size(), track.clicks.size());
    EXPECT_EQ(fast.scene_count, fast.times.size());
    for (size_t i = 0; i < fast.times.size(); ++i) {
        // Heard within the thump's first 60 ms.
        EXPECT_GT(fast.times[i], track.clicks[i]) << i;
        EXPECT_LT(fast.times[i], track.clicks[i] + 0.06) << i;
    }
    for (size_t fps : {10u, 15u, 9u, 24u, 45u}) {
        const HeardKicks slow = kicks_at(track, fps);
        ASSERT_EQ(slow.times.size(), fast.times.size()) << fps << " frames a second";
        EXPECT_EQ(slow.scene_count, slow.times.size()) << fps << " frames a second";
        for (size_t i = 0; i < slow.times.size(); ++i) {
            EXPECT_NEAR(slow.times[i], fast.times[i], 1.0 / 60 + 1e-9) << "kick " << i << " at " << fps;
        }
    }
}

TEST(SceneState, PortraitWindowsPullTheCameraBack) {
    struct Case {
        uint32_t width, height;
        double factor;
    };
    for (const Case& c : {Case{50, 100, 1.9}, Case{80, 100, 1.25}, Case{20, 100, 1.9}, Case{200, 100, 1.0},
                          Case{100, 0, 1.0}}) {
        SceneState s(0, 64, false);
        s.width = c.width;
        s.height = c.height;
        s.step(1.0 / 60.0, false);
        EXPECT_NEAR(s.distance, 8.2 * c.factor, 1e-12) << c.width << "x" << c.height;
    }
}

TEST(SceneState, SpringsIntegrateAtMostAFifteenthOfASecond) {
    SceneState s(0, 64, false);
    s.select_page(1);
    s.step(0.2, false);
    // Reference: 8 sub-steps of 1/120 s toward 1 from rest, damping 7, stiffness 38.
    double v = 0.0, x = 0.0;
    const double sub = (1.0 / 15.0) / 8.0;
    for (int i = 0; i < 8; ++i) {
        v = std::exp(-7.0 * sub) * (v + 38.0 * (1.0 - x) * sub);
        x += sub * v;
    }
    EXPECT_DOUBLE_EQ(s.springs[1].value, x);
    EXPECT_DOUBLE_EQ(s.springs[1].velocity, v);
    // Page 0 shrinks the mirror way.
    EXPECT_DOUBLE_EQ(s.springs[0].value, 1.0 - x);
}

TEST(SceneState, SelectingTheCurrentPageChangesNothing) {
    SceneState s(2, 64, false);
    for (int i = 0; i < 10; ++i) s.step(1.0 / 30.0, false);
    const double timer = s.page_timer;
    const auto camera = s.camera;
    s.select_page(2);
    EXPECT_EQ(s.page_timer, timer);
    EXPECT_FALSE(s.switched);
    EXPECT_EQ(s.switch_countdown, 0.0);
    EXPECT_EQ(s.weight_progress, 1.0);
    EXPECT_EQ(s.camera_progress, 1.0);
    EXPECT_EQ(s.camera, camera);

    s.select_page(4);
    EXPECT_TRUE(s.switched);
    EXPECT_EQ(s.switch_countdown, 4.0);
    EXPECT_EQ(s.page_timer, 0.0);
    EXPECT_EQ(s.largest_active, 64u);
    EXPECT_EQ(s.camera_to[1], 8.2);
}

TEST(SceneState, PendingParticlesSpreadOverFrames) {
    SceneState s(0, 64, false);
    s.emit_accumulator = 40000.5;
    std::vector<float> emitted, cursors;
    for (int i = 0; i < 4; ++i) {
        s.write_frame(1.0 / 60.0);
        emitted.push_back(s.frame_block.emit[0]);
        cursors.push_back(s.frame_block.emit[1]);
    }
    EXPECT_EQ(emitted, (std::vector<float>{16384, 16384, 7232, 0}));
    EXPECT_EQ(cursors, (std::vector<float>{0, 0, 0, 7232}));
    EXPECT_DOUBLE_EQ(s.emit_accumulator, 0.5);
}

TEST(SceneState, AutomaticAdvance) {
    SceneState s(0, 64, false);
    int steps = 0;
    while (s.page == 0 && steps < 1000) {
        s.step(1.0 / 30.0, false);
        ++steps;
    }
    // The change comes on the first step that starts with more than 20 s on the page.
    EXPECT_EQ(s.page, 1u);
    EXPECT_GE(steps, 601);
    EXPECT_LE(steps, 602);

    // While listening it waits for a kick.
    SceneState listening(0, 64, false);
    for (int i = 0; i < 900; ++i) listening.step(1.0 / 30.0, true);
    EXPECT_EQ(listening.page, 0u);
    listening.audio.kick.count += 1;
    listening.step(1.0 / 30.0, true);
    EXPECT_EQ(listening.page, 1u);

    // Tool runs hold the page.
    SceneState held(0, 64, true);
    for (int i = 0; i < 900; ++i) held.step(1.0 / 30.0, false);
    EXPECT_EQ(held.page, 0u);
}

TEST(PieceUpdate, PageKeysApplyInAFixedOrderEachOncePerFrame) {
    // One frame each: the page before, the keys pressed and repeated in arrival order, the page after
    // and whether automatic advance was toggled. Digits come first, then Right, Down, Left, Up, then
    // "a"/"A"; each name counts once however often it arrived.
    struct Case {
        size_t from;
        std::vector<const char*> pressed;
        std::vector<const char*> repeated;
        size_t to;
        bool toggled;
    };
    const Case cases[] = {
        {0, {"4"}, {}, 3, false},
        {2, {"3"}, {}, 2, false},                            // the page already shown
        {2, {"ArrowRight", "3"}, {}, 3, false},              // "3" first, then one step on
        {2, {"3", "ArrowRight"}, {}, 3, false},
        {0, {"ArrowUp"}, {}, 5, false},                      // Up from page 0 wraps to page 5
        {0, {"1", "ArrowUp"}, {}, 5, false},
        {3, {"ArrowLeft", "ArrowLeft"}, {}, 2, false},       // one name, one step
        {3, {"ArrowRight"}, {"ArrowRight"}, 4, false},       // pressed and repeated in one frame: once
        {1, {}, {"ArrowRight", "ArrowRight"}, 2, false},     // a repeat acts like a press
        {1, {"ArrowUp", "ArrowDown"}, {}, 1, false},
        {4, {"ArrowLeft", "ArrowRight", "ArrowDown"}, {}, 5, false},  // +1 +1 -1
        {4, {"6", "2"}, {}, 5, false},                       // "2" is tested before "6"
        {0, {"a", "ArrowRight", "5"}, {}, 5, true},
        {0, {"a", "A"}, {}, 0, true},                        // one toggle for either case
        {0, {"A"}, {"a"}, 0, true},
        {0, {"b", "0", "7", "Right", "arrowright", "ArrowRight "}, {}, 0, false},
    };
    for (const auto& c : cases) {
        SceneState s(c.from, 64, false);
        const bool auto_before = s.auto_advance;
        PieceUpdate u;
        ostrel::Input input;
        for (auto* k : c.pressed) input.key(ostrel::Key::named(k), true, false);
        for (auto* k : c.repeated) input.key(ostrel::Key::named(k), true, true);
        FrameInputs in;
        in.dt = 1.0f / 60;
        in.input = &input;
        u.run(s, in);
        std::string label = "from " + std::to_string(c.from) + ":";
        for (auto* k : c.pressed) label += std::string(" ") + k;
        label += " /";
        for (auto* k : c.repeated) label += std::string(" ") + k;
        EXPECT_EQ(s.page, c.to) << label;
        EXPECT_EQ(s.auto_advance != auto_before, c.toggled) << label;
    }
}

// The virel count a device can hold: 80 points of 16 bytes each in one storage binding (the smaller
// of the binding and buffer limits), and at most one row of 64-wide workgroups in the trace.
TEST(Canvas, MostVirelsADeviceHolds) {
    WGPULimits limits{};
    limits.maxBufferSize = uint64_t{1} << 40;
    limits.maxStorageBufferBindingSize = 128u << 20;  // lavapipe's 128 MiB
    limits.maxComputeWorkgroupsPerDimension = 65535;
    EXPECT_EQ(max_virels(limits), 104857u);  // floor(134217728 / 1280)
    limits.maxBufferSize = 1280u * 1000;
    EXPECT_EQ(max_virels(limits), 1000u);
    limits.maxBufferSize = limits.maxStorageBufferBindingSize = uint64_t{1} << 40;
    EXPECT_EQ(max_virels(limits), 65535u * 64);
    limits.maxComputeWorkgroupsPerDimension = 0xFFFFFFFFu;
    EXPECT_EQ(max_virels(limits), 858993459u);  // 2^40 / 1280
}

TEST(PieceUpdate, KeysAndButtons) {
    SceneState s(0, 64, false);
    PieceUpdate u;
    ostrel::Input input;
    FrameInputs in;
    in.dt = 1.0f / 60;
    in.input = &input;
    auto press = [&](std::vector<const char*> keys, bool repeat = false) {
        input.end_frame();
        for (auto* k : keys) input.key(ostrel::Key::named(k), true, repeat);
        return u.run(s, in);
    };
    // Holding a key repeats its effect, one step per frame that carries a repeat.
    press({"ArrowRight"});
    press({"ArrowRight"}, true);
    press({"ArrowRight"}, true);
    EXPECT_EQ(s.page, 3u);
    press({});
    EXPECT_EQ(s.page, 3u);
    press({"a"});
    EXPECT_FALSE(s.auto_advance);
    EXPECT_TRUE(*press({"f"}).fullscreen);
    in.fullscreen = true;
    EXPECT_FALSE(*press({"f"}).fullscreen);
    EXPECT_FALSE(press({"f"}, true).fullscreen);  // a repeated "f" does nothing

    input.end_frame();
    in.activated = page_button(2);
    u.run(s, in);
    EXPECT_EQ(s.page, 2u);
    in.activated = kListenButton;
    EXPECT_EQ(u.run(s, in).listen, InterfaceCommands::Listen::Start);
    in.listening = true;
    EXPECT_EQ(u.run(s, in).listen, InterfaceCommands::Listen::Stop);

    // The clock steps at most 1/30 s; a NaN frame time counts as 1/30.
    EXPECT_EQ(PieceUpdate::step_dt(0.5f), 1.0 / 30.0);
    EXPECT_EQ(PieceUpdate::step_dt(NAN), 1.0 / 30.0);
    EXPECT_EQ(PieceUpdate::step_dt(-0.25f), -0.25);
}

}  // namespace
}  // namespace virels
