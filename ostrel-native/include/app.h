// The interface between the runner and the piece it drives, and what each call receives. The piece
// implements `App`; the runner creates it with the piece's factory, calls `resize` after creation and
// on every size change, and `update` then `render` once per drawn frame, all on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/control.h"
#include "context.h"
#include "drawing.h"
#include "input.h"
#include "options.h"
#include "overlay/transition.h"

namespace ostrel {

struct SurfaceSize {
    uint32_t width = 1;  // render size in pixels
    uint32_t height = 1;
    float logical_width = 1.0f;
    float logical_height = 1.0f;
    float pixel_ratio = 1.0f;
    float root_text_size = 16.0f;
    bool operator==(const SurfaceSize&) const = default;
};

// The size for a logical size and a scale factor, the pixel ratio bounded by max_pixel_ratio (unless
// that bound is not a number); render sizes round half away from zero and stay within 1..2^32-1.
SurfaceSize surface_size(float logical_width, float logical_height, float scale, float max_pixel_ratio);

// The size with its pixel ratio lowered, when needed, so that neither render side exceeds max_side
// (the GPU's largest texture): the window then renders at that size into its capped target.
SurfaceSize fit_render_size(const SurfaceSize& size, uint32_t max_side);

class RenderContext;
class Overlay;

// What a run is for. The piece decides from it what it may change on its own: a window adapts (its
// density to the GPU, for one), while a still, a bench and a video are the same each time they are made.
enum class RunPurpose : uint8_t {
    Window,
    Still,  // a capture: one frame saved (and compared)
    Bench,  // frames timed
    Video,  // a render of a song
};

struct AppContext {
    const GpuContext& gpu;
    RunPurpose purpose = RunPurpose::Window;
    // Whether the piece draws its interface: a video is the picture alone.
    bool interface = true;
    // Statistics were asked for ("--stats"): the piece may add its own lines to them.
    bool stats = false;
    // The piece's own options, as given (see its description's option table).
    PieceOptions options;
    SurfaceSize size;
    // Called by the piece, when it has one, between making its pipelines (each drawn once, the GPU
    // done with them) and its prewarm: the statistics' start-up line tells the two apart. May be empty.
    std::function<void()> pipelines_ready = {};
};

// What a frame asks of the window. The piece asks during its update by writing into
// `FrameContext::requests`; the runtime adds what the overlay saw. The window applies the record as
// soon as the frame's step returns; tool runs ignore it.
struct WindowRequests {
    // Borderless full screen on the window's monitor (true) or back to windowed (false).
    std::optional<bool> fullscreen = std::nullopt;
    // The share (0.25 to 1) of the pixel ratio to render at: the frame then renders into the capped
    // target and is stretched onto the window.
    std::optional<float> render_scale = std::nullopt;
    // Set by the runtime: the pointer is over one of the overlay's interactive regions (the pointing
    // hand), and a link clicked in the overlay, for the desktop to open (null when none; valid until
    // the next step).
    bool pointing_hand = false;
    const std::string* open_link = nullptr;
};

struct FrameContext {
    double time = 0.0;
    float dt = 0.0f;
    uint64_t frame_number = 0;
    const Input& input;
    bool reduced_motion = false;
    SurfaceSize size;
    bool fullscreen = false;
    // The start-up curtain: 0 before the reveal, easing to 1 once the first frame is on screen.
    const Transition* curtain = nullptr;
    AudioControl* audio = nullptr;
    // The 2D layer over the picture, begun for this frame; the piece draws its interface with it.
    Overlay* overlay = nullptr;
    // The description's background colour, which the curtain is drawn in.
    Color background;
    // The GPU busy time of a frame whose timings came back during this frame step (a few frames late;
    // the last one collected when several came back), absent when none did or passes are not timed.
    std::optional<double> gpu_ms;
    // The display's refresh rate in Hz, when the window knows it.
    std::optional<float> refresh_hz;
    // The share of the pixel ratio the window renders at now (always 1 in tool runs); the piece asks
    // for another through `requests`.
    float render_scale = 1.0f;
    WindowRequests requests = {};
};

class App {
public:
    virtual ~App() = default;
    virtual void resize(const GpuContext& gpu, const SurfaceSize& size) = 0;
    virtual void update(FrameContext& frame) = 0;
    virtual void render(RenderContext& frame) = 0;
};

// App::create: builds the piece on a (new) GPU context.
using AppFactory = std::function<std::unique_ptr<App>(const AppContext&)>;

}  // namespace ostrel
