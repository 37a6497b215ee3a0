#include "piece.h"

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <unistd.h>

#include "canvas.h"
#include "density.h"
#include "frame.h"
#include "overlay/overlay.h"
#include "log.h"
#include "post.h"
#include "progress.h"
#include "number_text.h"

namespace virels {

namespace {

constexpr uint64_t kPrewarmStepsPerWait = 32;

// The piece's options, with the virel count checked against the device before anything is made
// for it: a headless run stops with one line naming both numbers; a window traces as many as fit.
SceneOptions checked_options(const ostrel::AppContext& context) {
    SceneOptions options = scene_options(context.options);
    const uint32_t most = max_virels(context.gpu.limits);
    if (options.virels <= most) return options;
    const std::string what =
        std::to_string(options.virels) + " virels are beyond this GPU's limit of " + std::to_string(most);
    if (context.purpose != ostrel::RunPurpose::Window) ostrel::fatal("[ostrel-native] " + what);
    ostrel::log_line(what + ": tracing " + std::to_string(most));
    options.virels = most;
    return options;
}

// The fewest virels the window goes down to: a thin field is still the piece.
uint32_t density_floor(uint32_t capacity) { return std::min<uint32_t>(capacity, 256); }

}  // namespace

Piece::Piece(const ostrel::AppContext& context)
    : options_(checked_options(context)),
      scene_(options_.page, options_.virels, context.purpose != ostrel::RunPurpose::Window),
      clean_(!context.interface || context.options.has("--clean")),
      stats_(context.stats) {
    // Only the window adapts: tool runs must stay deterministic, and a given count is honoured.
    if (context.purpose == ostrel::RunPurpose::Window && !options_.virels_given) {
        density_.emplace(options_.virels, density_floor(options_.virels), context.gpu.timestamps,
                         context.gpu.adapter_info.device_type == WGPUAdapterType_CPU);
        scene_.set_active(density_->count());
    }
    // The canvas compiles on its own thread while the post passes compile on theirs.
    canvas_ = Canvas::create_alongside([&] { return Canvas::create(context.gpu, options_.virels); },
                                       [&] { post_ = Post::create(context.gpu); });
    resize_scene(context.size);
    // Every pipeline is drawn once now, and the GPU done with it, so that no shader is compiled in the
    // first frame and the start-up's phases come apart cleanly.
    {
        ostrel::WarmUp warm(context.gpu, "warm-up");
        canvas_->warm_up(warm, *post_);
        warm.submit();
        ostrel::wait_idle(context.gpu);
    }
    if (context.pipelines_ready) context.pipelines_ready();
    // The first frame opens on a field that is already populated. A prewarm long enough to keep the
    // user waiting says how long before it starts.
    const uint64_t steps = SceneState::prewarm_steps(options_.prewarm_seconds);
    if (steps > ostrel::kLongRun) {
        ostrel::log_line(std::to_string(steps) + " steps to simulate before the first frame" +
                         (options_.time_bounded ? " (--time is at most " + ostrel::shortest(kMostExtraTime) + " s)" : ""));
    }
    // The default prewarm is over in a moment; a longer one ("--time") shows its progress on a terminal.
    const bool extra_time = options_.prewarm_seconds > SceneOptions{}.prewarm_seconds;
    ostrel::Progress progress(STDERR_FILENO,
                              extra_time ? ostrel::Progress::style_for(STDERR_FILENO) : ostrel::Progress::Style::Silent,
                              "prewarm", "steps", steps, ostrel::Progress::Clock::now());
    // The GPU library reclaims what a submission holds only once it sees the work done, so a long
    // prewarm waits every few dozen steps: memory stays flat however many steps there are.
    uint64_t submitted = 0;
    scene_.prewarm(options_.prewarm_seconds, [&](const FrameBlock&) {
        canvas_->prewarm_step(scene_);
        if (++submitted % kPrewarmStepsPerWait == 0) {
            ostrel::wait_idle(context.gpu);
            progress.update(submitted, ostrel::Progress::Clock::now());
        }
    });
}

Piece::~Piece() = default;

void Piece::resize(const ostrel::GpuContext&, const ostrel::SurfaceSize& size) { resize_scene(size); }

void Piece::resize_scene(const ostrel::SurfaceSize& size) {
    // The window renders below full scale only when its density asks it to, and then stretches the
    // picture onto the screen.
    const bool stretched = density_ && density_->scale() < 1.0f;
    canvas_->resize(*post_, size.width, size.height, stretched);
    scene_.line_stride = stretched ? 2 : 1;
    scene_.width = canvas_->target_width();
    scene_.height = canvas_->target_height();
    scene_.scale = size.pixel_ratio;
}

void Piece::update(ostrel::FrameContext& frame) {
    if (density_) adapt(frame);
    // The curtain hides the picture until the first frame is on screen, then eases away.
    if (frame.overlay != nullptr && frame.curtain != nullptr) {
        const float v = frame.curtain->value(frame.time);
        if (v < 1.0f) {
            ostrel::Color c = frame.background;
            c.a *= 1.0f - v;
            frame.overlay->rect({0.0f, 0.0f, frame.size.logical_width, frame.size.logical_height}, c);
        }
    }
    FrameInputs in;
    if (frame.overlay != nullptr) in.activated = frame.overlay->clicked();
    in.dt = frame.dt;
    in.reduced_motion = frame.reduced_motion;
    in.input = &frame.input;
    in.fullscreen = frame.fullscreen;
    auto hear = [&] {
        if (frame.audio == nullptr) return;
        const auto& features = frame.audio->features();
        in.listening = frame.audio->listening();
        in.sample_rate = features.sample_rate;
        in.hops = features.hops;
    };
    hear();
    InterfaceCommands commands = update_.controls(scene_, in);
    if (commands.fullscreen) frame.requests.fullscreen = commands.fullscreen;
    if (frame.audio != nullptr && commands.listen != InterfaceCommands::Listen::Keep) {
        if (commands.listen == InterfaceCommands::Listen::Start) frame.audio->listen();
        if (commands.listen == InterfaceCommands::Listen::Stop) frame.audio->stop_listening();
        hear();  // the scene hears this frame with the listening state the button just set
    }
    update_.advance(scene_, in);

    if (clean_ || frame.overlay == nullptr) return;
    if (!interface_) interface_.emplace(*frame.overlay);
    InterfaceState state;
    state.now = frame.time;
    state.ui_duration = PieceUpdate::ui_duration(frame.reduced_motion);
    state.page = scene_.page;
    state.auto_advance = scene_.auto_advance;
    if (frame.audio != nullptr) {
        state.listening = frame.audio->listening();
        state.message = frame.audio->message();
    }
    layout_ = interface_->draw(*frame.overlay, state);
}

void Piece::render(ostrel::RenderContext& frame) {
    // The points copy after a page change is asked for once.
    canvas_->encode(frame, scene_, *post_, std::exchange(scene_.switched, false));
}

void Piece::adapt(ostrel::FrameContext& frame) {
    FrameTiming timing;
    timing.interval_ms = static_cast<double>(frame.dt) * 1000.0;
    timing.gpu_ms = frame.gpu_ms;
    if (frame.refresh_hz && *frame.refresh_hz > 0.0f) timing.display_ms = 1000.0 / *frame.refresh_hz;
    if (stats_ && frame.frame_number == 0) {
        std::fprintf(stderr, "[stats] virels %u of %u, adapting to the GPU's frame times\n", scene_.active,
                     density_->capacity());
    }
    const uint32_t count = density_->update(timing);
    const float scale = density_->scale();
    if (count == scene_.active && scale == frame.render_scale) return;
    scene_.set_active(count);
    if (scale != frame.render_scale) frame.requests.render_scale = scale;
    if (stats_) {
        // Only on a change, which the controller keeps rare.
        char gpu[32] = "unknown";
        if (const auto ms = density_->decided_gpu_ms()) std::snprintf(gpu, sizeof gpu, "%.2f ms", *ms);
        std::fprintf(stderr, "[stats] virels %u of %u, render scale %.2f | frame %.2f ms, gpu %s, display %.2f ms\n",
                     count, density_->capacity(), static_cast<double>(scale), density_->decided_interval_ms(), gpu,
                     timing.display_ms);
    }
}

std::unique_ptr<ostrel::App> create_piece(const ostrel::AppContext& context) { return std::make_unique<Piece>(context); }

}  // namespace virels
