/*
 * Builds the services around the piece, then drives it in two halves per frame: frame_step feeds
 * the audio, the overlay and the piece's update, and render_step draws from the state they left.
 * setup has to run first, because both halves use the overlay and the piece without a null check.
 * A rebuild replaces the timer, the overlay and the piece, while the audio, the curtain, the clock
 * and the frame count carry on.
 */
#include "runner_state.h"

namespace ostrel {

// A null flag counts as not reduced. Relaxed order is enough, as no other data is read on the
// strength of the flag.
bool RunnerState::reduced() const {
    return forced_reduced_motion || (reduced_motion && reduced_motion->value.load(std::memory_order_relaxed));
}

void RunnerState::setup(const GpuContext& gpu, const AppFactory& factory, bool with_stats, size_t expected_frames) {
    forced_reduced_motion = options.reduced_motion;
    if (!reduced_motion) reduced_motion = start_reduced_motion(forced_reduced_motion);
    if (!audio) {
        audio = std::make_unique<AudioSystem>(description.audio, headless, description.pause_output_when_hidden);
        audio->set_source(options.source);
    }
    overlay = std::make_unique<OverlayRenderer>(gpu, gpu.format);
    if (description.chrome) overlay->set_chrome(*description.chrome);
    if (wants_timer(with_stats)) timer = Timer::create(gpu, !with_stats);
    app = factory(AppContext{gpu, options, args, size});
    app->resize(gpu, size);
    curtain = Transition{};
    curtain.curve = description.curtain.curve;
    curtain.duration = description.curtain.duration;
    if (with_stats) stats = std::make_unique<Stats>(expected_frames);
}

void RunnerState::rebuild(const GpuContext& gpu, const AppFactory& factory) {
    timer.reset();
    if (wants_timer(stats != nullptr)) timer = Timer::create(gpu, stats == nullptr);
    app.reset();  // the old piece goes before the new one allocates its resources
    overlay = std::make_unique<OverlayRenderer>(gpu, gpu.format);
    if (description.chrome) overlay->set_chrome(*description.chrome);
    // A chrome rebuilt after the reveal counts as already faded in.
    if (reveal.revealed()) overlay->start_chrome_fade(time - 10.0, reduced());
    app = factory(AppContext{gpu, options, args, size});
    app->resize(gpu, size);
}

void RunnerState::frame_step(const GpuContext& gpu) {
    std::optional<double> gpu_ms;
    if (timer) {
        // Runs the callbacks of finished GPU work first, so that collect can find their results;
        // gpu_ms stays empty on a frame where none arrived.
        wgpuInstanceProcessEvents(gpu.instance.get());
        if (timer->collect(stats.get()) > 0) gpu_ms = timer->latest().busy_ms;
    }

    ever_activated = ever_activated || input.user_activation;
    audio->pump(time, dt, ever_activated);

    const SurfacePixels target = surface.value_or(SurfacePixels{size.width, size.height, size.pixel_ratio});
    overlay->begin_frame(OverlayFrame{time, dt, size.logical_width, size.logical_height, target.width, target.height,
                                      target.scale, reduced()},
                          input);
    FrameContext frame{time, dt, frame_number, input, options, args, reduced(), size, fullscreen, std::nullopt,
                       &curtain, audio.get(), overlay.get(),
                       Color{description.background[0], description.background[1], description.background[2],
                             description.background[3]},
                       gpu_ms, refresh_hz, std::nullopt};
    app->update(frame);
    overlay->end_frame();
    // Copied only when set, so a frame without a request leaves an earlier one standing.
    if (frame.fullscreen_request) fullscreen_request = frame.fullscreen_request;
    if (frame.render_scale_request) render_scale_request = frame.render_scale_request;

    if (reveal.reveal_now()) {
        // Asked at the moment of the reveal rather than in setup, so a preference changed in
        // between still picks the duration.
        if (reduced()) curtain.duration = description.curtain.reduced_motion_duration;
        curtain.set_target(1.0f, time);
        overlay->start_chrome_fade(time, reduced());
    }
    // Comes after the update and the overlay have read this frame's input.
    input.end_frame();
    ++frame_number;
}

RenderContext::Result RunnerState::render_step(const GpuContext& gpu, FrameTarget& target) {
    overlay->prepare();
    RenderContext context(gpu, target, timer.get(), description.background, time, dt, frame_number, size,
                          overlay.get());
    app->render(context);
    return context.submit();
}

}  // namespace ostrel
