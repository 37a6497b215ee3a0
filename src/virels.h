// The scene on the CPU: the six-page table, the choreography (page changes, cross-fades, automatic
// advance), the core springs, the orbiting camera, particle emission bookkeeping and the `Frame`
// block filled every frame. Double precision throughout, rounded to f32 once when written. Time steps
// come in as arguments. Main thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "audio_response.h"
#include "options.h"
#include "utils/uniforms.h"

namespace virels {

struct PageSpec {
    std::string_view name;
    std::string_view title;
    uint32_t stage;  // 0xrrggbb, sRGB
    std::array<uint32_t, 5> neon;
    double bundles;
    double loose;
    double stagger;
    double azimuth;
    double distance;
    double elevation;
    double brightness;
    double aperture;
    double focus_offset;
    double veil;
    double step_factor;
    double roll;
};

inline constexpr size_t kPages = 6;
extern const std::array<PageSpec, kPages> kPageTable;

// One sRGB byte to linear light.
double srgb_to_linear(double byte);
std::array<double, 3> srgb_to_linear_rgb(uint32_t rgb);

struct CoreSpring {
    double damping = 7.0;
    double stiffness = 38.0;
    double value = 0.0;
    double velocity = 0.0;
};

// The most extra time "--time" simulates before the first frame. The shaders animate with the scene
// clock in single precision, whose step at 8192 s (2^13) is about a millisecond: beyond it the clock the
// lines move by would visibly stutter, so a longer prewarm only shows a worse picture, more slowly.
// (Every periodic part of the scene, the slowest being the camera's two orbits, repeats well within it:
// 2 pi / 0.01 s, about 10.5 minutes.)
inline constexpr double kMostExtraTime = 8192.0;

// The piece's own options.
struct SceneOptions {
    uint32_t virels = 24576;
    bool virels_given = false;  // a valid "--virels" was given: the count is then honoured exactly
    size_t page = 0;
    double prewarm_seconds = 1.5;
    bool time_bounded = false;  // "--time" asked for more than kMostExtraTime
};
std::optional<size_t> page_from_option(std::string_view value);
SceneOptions scene_options(ostrel::Args args);
// The same, from the options the runtime found for the piece.
SceneOptions scene_options(const ostrel::PieceOptions& given);

inline constexpr uint32_t kParticleSlots = 16384;
// Points traced along each virel's line: the frame block tells the shaders, the canvas sizes the point
// buffers and draws the lines by it.
inline constexpr uint32_t kPointsPerVirel = 80;
inline constexpr double kFocal = 3.7320508075688776;

using Mat4 = std::array<double, 16>;  // column-major

struct SceneState {
    size_t page = 0;
    std::array<double, kPages> weights{};
    std::array<double, kPages> from_weights{};
    std::array<double, kPages> to_weights{};
    double weight_progress = 1.0;
    double page_timer = 0.0;
    bool auto_advance = true;
    bool hold = false;
    bool switched = false;  // the page changed since the canvas last drew: its points become the lines morphed from
    double switch_countdown = 0.0;
    std::array<CoreSpring, kPages> springs{};
    std::array<double, 4> camera_from{};
    std::array<double, 4> camera_to{};
    std::array<double, 4> camera{};
    double camera_progress = 1.0;
    std::array<double, 3> eye{0.0, 0.0, 8.0};
    double distance = 8.0;
    double focal = 1.0;
    std::array<float, 16> view{};
    std::array<float, 16> view_projection{};
    uint32_t width = 1;
    uint32_t height = 1;
    double scale = 1.0;
    // Drawn lines go through every line_stride-th point of their trace (and their last one). A window
    // that stretches a picture rendered below its resolution draws every second: the stretch softens
    // the corners that leaves, and a software GPU pays for a line by its triangles (there, about a
    // third of the lines' time).
    uint32_t line_stride = 1;
    double motion = 1.0;
    double time = 0.0;
    uint32_t active = 0;
    uint32_t largest_active = 0;
    double emit_accumulator = 0.0;
    double emit_speed = 0.0;
    uint32_t emit_cursor = 0;
    uint64_t last_kick_count = 0;
    uint64_t last_kick_count_paging = 0;
    uint64_t last_snare_count = 0;
    double hue = 0.0;
    double pulse_phase = 0.0;
    double bass_slow = 0.0;
    AudioResponse audio;
    FrameBlock frame_block;

    // The initial state for a page; hold keeps the automatic advance off (tool runs).
    SceneState(size_t initial_page, uint32_t active_virels, bool hold_page);

    void select_page(size_t index);
    // A new count of virels to trace and draw (adaptive density). Virels beyond it stop at once
    // instead of fading out over seconds of scene time, which a slow frame rate stretches further.
    void set_active(uint32_t count);
    void step(double dt, bool wait_for_beat);
    void write_frame(double dt);

    // Runs the simulated seconds before the first frame in steps of 1/30 s; after each step's
    // write_frame, dispatch gets the block to upload and the GPU work to record.
    void prewarm(double seconds, const std::function<void(const FrameBlock&)>& dispatch);
    // The number of steps a prewarm of that many seconds takes.
    static uint64_t prewarm_steps(double seconds);
};

}  // namespace virels
