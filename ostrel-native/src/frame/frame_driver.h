// The frame driver: the piece and the services the runner keeps around it (the overlay, the audio
// system, the GPU timer and statistics, reduced motion, the start-up curtain and reveal), and the three
// things a frame does with them: step the piece at a time it is given, record the frame and present it
// through a target, and build everything GPU-side again after a device loss. The window runner and the
// headless runs drive it alike; what differs between them comes in as arguments (the time and dt, the
// window's facts, the input record, the frame target) and what the piece asks of the window goes out as
// the step's result. It owns no window, GPU context or clock. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app.h"
#include "audio/system.h"
#include "context.h"
#include "desktop.h"
#include "description.h"
#include "frame/frame_target.h"
#include "frame/frames_in_flight.h"
#include "input.h"
#include "options.h"
#include "overlay/renderer.h"
#include "overlay/transition.h"
#include "report/stats.h"
#include "gpu/timer.h"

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

// What a frame step is told from outside: the time, and what the window knows. A tool run gives its
// simulated time and leaves the window's facts as they are here.
struct FrameFacts {
    double time = 0.0;  // seconds since the start
    float dt = 0.0f;    // seconds since the previous drawn frame: 0 for the first, and after hiding
    // The window's surface, its pixel ratio the window's own scale factor. The overlay is drawn at
    // this resolution: over the stretched picture when the picture renders smaller (a lower render
    // scale, the pixel-ratio cap), into it otherwise, where the two agree. Tool runs have no surface
    // and draw the overlay at the render size.
    std::optional<SurfaceSize> surface = std::nullopt;
    std::optional<float> refresh_hz = std::nullopt;  // the window's display, when known
    bool fullscreen = false;
    float render_scale = 1.0f;  // the share of the pixel ratio the window renders at
};

// How the recording and presentation of a frame went.
struct FramePresented {
    bool acquired = false;  // the frame output could be had; a window without one tries again shortly
    bool shown = false;     // the frame reached the screen (or the offscreen texture)
    // The once-a-second statistics line (with its newline) when one is due; the caller prints it.
    std::optional<std::string> stats_line = std::nullopt;
};

// When a frame began, by the wall clock and by the main thread's own CPU clock. A frame's CPU figure is
// the thread's CPU time alone: time it spends blocked (waiting for the display, for frames in flight,
// or inside the GPU library for the driver) does not run that clock, and is reported as the wait.
struct FrameStart {
    Clock::time_point wall;
    std::chrono::nanoseconds cpu{0};
    static FrameStart now();
};

// The statistics a run keeps: none, a line every second (a window or a capture with "--stats"), or
// every sample until the end (a bench, which reports them all at once).
enum class StatsUse : uint8_t { None, EverySecond, Kept };

struct DriverConfig {
    PieceDescription description;
    Options options;
    Args args;  // the piece's own options are found in these by the description's table
    RunPurpose purpose = RunPurpose::Window;
    bool headless = false;
    StatsUse stats = StatsUse::None;
    size_t expected_frames = 1024;  // what the statistics reserve room for
    // When the run started and when its GPU device was ready, for the start-up line ("--stats").
    Clock::time_point started = Clock::now();
    Clock::time_point device_ready = started;
};

class FrameDriver {
public:
    // Sets up, in this order: reduced motion and its watcher, the audio system, then the overlay with
    // the chrome (on a thread of its own) alongside the GPU timer when passes are timed and the piece
    // (created, then resized to `size`), then the curtain and the statistics.
    FrameDriver(DriverConfig config, const GpuContext& gpu, AppFactory factory, const SurfaceSize& size);
    FrameDriver(const FrameDriver&) = delete;
    FrameDriver& operator=(const FrameDriver&) = delete;

    // One frame step at facts.time: reads finished GPU times, pumps the audio, begins the overlay's
    // frame, runs the piece's update and the chrome, reveals once a frame is on screen, and clears the
    // frame's part of `input`. Returns what the frame asks of the window.
    WindowRequests step(const GpuContext& gpu, const FrameFacts& facts, Input& input);

    // Records the piece's passes for the last step, submits them, presents the frame through `target`
    // and lets no more than FramesInFlight::kFrames frames run on the GPU; with statistics, records the
    // frame from frame_start on: the main thread's CPU time, the acquire, and the rest as the wait.
    // With "--stats", the first frame shown is waited for and the start-up line goes out with it.
    // A frame that is not to be seen (`draws` false) records only what carries over to later frames
    // and never reaches the target, yet counts as shown: later frames are the same as if it had been
    // drawn.
    FramePresented present(const GpuContext& gpu, FrameTarget& target, const FrameStart& frame_start,
                           bool draws = true);
    // Waits for every frame still in flight.
    void finish_frames(const GpuContext& gpu) { in_flight_.drain(gpu); }
    const FramesInFlight& frames_in_flight() const { return in_flight_; }

    // After a device loss, on the new device: drops the piece, the overlay and the timer made on the
    // lost one, then makes them again; a chrome rebuilt after the reveal counts as already faded in.
    // The audio system, the statistics, the curtain and the reveal carry on.
    void rebuild(const GpuContext& gpu);

    // A new render size; the piece is told only when it differs from the current one.
    void resize(const GpuContext& gpu, const SurfaceSize& size);
    const SurfaceSize& size() const { return size_; }

    // The window was hidden or shown: the audio output pauses while hidden when the piece asks for it.
    void set_hidden(bool hidden);

    // For a bench: drops every sample so far, GPU times still on their way back included, so that the
    // report holds measured frames only.
    void discard_measurements(const GpuContext& gpu);
    // Waits for the GPU times still on their way back and adds them to the statistics.
    void collect_gpu_times(const GpuContext& gpu);
    Stats* stats() { return stats_.get(); }
    // The audio system the piece hears through; a render feeds its song in here before each step.
    AudioSystem& audio() { return *audio_; }

private:
    bool reduced() const;
    // Passes are timed for the statistics, and in a window for a piece that reads its GPU times.
    bool wants_timer() const;
    // The overlay, the timer and the piece: what is made on every device.
    void make_device_parts(const GpuContext& gpu);

    DriverConfig config_;
    AppFactory factory_;
    std::shared_ptr<ReducedMotionFlag> reduced_motion_;
    // Teardown runs bottom-up: the piece first, then what it drew with, the audio system last.
    std::unique_ptr<AudioSystem> audio_;
    std::unique_ptr<Stats> stats_;
    std::unique_ptr<Timer> timer_;
    std::unique_ptr<OverlayRenderer> overlay_;
    std::unique_ptr<App> app_;

    SurfaceSize size_;
    double time_ = 0.0;  // of the last step, which the render and a rebuild refer to
    float dt_ = 0.0f;
    uint64_t frame_number_ = 0;  // counts steps
    bool ever_activated_ = false;  // a key, button, touch or drop has happened at least once
    Transition curtain_;  // 0 behind the curtain, eased to 1 from the reveal
    Reveal reveal_;
    StartupMarks startup_;
    bool startup_told_ = false;  // the start-up line is printed once, after the first frame
    FramesInFlight in_flight_;
};

}  // namespace ostrel
