// What the window runner and the headless runs share: the services the runner sets up around the
// piece (input, reduced motion, GPU timer and stats, the curtain) and the frame step that drives the
// piece once per frame. Main thread only.
#pragma once

#include <memory>
#include <optional>

#include "app.h"
#include "audio/system.h"
#include "context.h"
#include "desktop.h"
#include "description.h"
#include "frame.h"
#include "input.h"
#include "options.h"
#include "overlay/renderer.h"
#include "overlay/transition.h"
#include "stats.h"
#include "timer.h"

namespace ostrel {

// The start-up reveal: the picture stays behind the curtain until a frame has reached the screen; at the
// next frame step the curtain starts to lift and the chrome to fade in, once.
class Reveal {
public:
    enum class Stage : uint8_t { Waiting, Shown, Revealed };
    // A frame reached the screen (or, headless, the offscreen target).
    void frame_shown() {
        if (stage_ == Stage::Waiting) stage_ = Stage::Shown;
    }
    // True exactly once: at the first frame step after a frame was shown.
    bool reveal_now() {
        if (stage_ != Stage::Shown) return false;
        stage_ = Stage::Revealed;
        return true;
    }
    bool revealed() const { return stage_ == Stage::Revealed; }

private:
    Stage stage_ = Stage::Waiting;
};

struct RunnerState {
    PieceDescription description;
    Options options;
    Args args;
    bool headless = false;

    Input input;
    std::shared_ptr<ReducedMotionFlag> reduced_motion;
    bool forced_reduced_motion = false;
    std::unique_ptr<Stats> stats;  // when statistics are asked for, or in a bench
    std::unique_ptr<Timer> timer;  // with the stats, when the GPU can time passes
    std::unique_ptr<OverlayRenderer> overlay;  // one per GPU device, made before the piece
    std::unique_ptr<App> app;
    std::unique_ptr<AudioSystem> audio;  // survives GPU rebuilds
    bool ever_activated = false;         // a key, button, touch or drop has happened at least once

    SurfaceSize size;
    // The window's surface in device pixels and the window's own scale factor. The overlay is drawn at
    // this resolution: over the stretched picture when the picture renders smaller (a lower render
    // scale, the pixel-ratio cap), into it otherwise, where the two agree. Tool runs have no surface
    // and draw the overlay at the render size.
    struct SurfacePixels {
        uint32_t width = 1;
        uint32_t height = 1;
        float scale = 1.0f;
    };
    std::optional<SurfacePixels> surface;
    std::optional<float> refresh_hz;  // the window's display, when known
    double time = 0.0;
    float dt = 0.0f;
    uint64_t frame_number = 0;
    bool fullscreen = false;
    std::optional<bool> fullscreen_request;
    std::optional<float> render_scale_request;

    Transition curtain;  // 0 behind the curtain, eased to 1 from the reveal
    Reveal reveal;

    bool reduced() const;
    // Passes are timed for the statistics, and in a window for a piece that reads its GPU times.
    bool wants_timer(bool with_stats) const { return with_stats || (!headless && description.gpu_frame_times); }

    // Setup after the GPU context exists: reduced motion (first time only), timer, the piece, its size,
    // the curtain and, when asked, the stats recorder.
    void setup(const GpuContext& gpu, const AppFactory& factory, bool with_stats, size_t expected_frames);
    // After a GPU rebuild: a new timer (when stats exist) and a new piece.
    void rebuild(const GpuContext& gpu, const AppFactory& factory);

    // Reads finished GPU times, runs the piece's update, reveals once a frame is on screen and clears
    // the frame's input.
    void frame_step(const GpuContext& gpu);
    // Records the piece's passes into the target and submits them.
    RenderContext::Result render_step(const GpuContext& gpu, FrameTarget& target);
};

}  // namespace ostrel
