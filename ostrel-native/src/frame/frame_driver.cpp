#include "frame/frame_driver.h"
#include "gpu/gpu_setup.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

namespace ostrel {

namespace {

double milliseconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The GPU is idle, but mapping the last timed frames finishes a little later: collects until every
// one is back, into `stats` or nowhere (bounded, should a map never complete).
void drain_timer(const GpuContext& gpu, Timer& timer, Stats* stats) {
    for (int round = 0; round < 200 && timer.pending(); ++round) {
        wgpuInstanceProcessEvents(gpu.instance.get());
        timer.collect(stats);
        timer.map();
        if (timer.pending()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The calling thread's own CPU time.
std::chrono::nanoseconds thread_cpu_time() {
    timespec t{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return std::chrono::nanoseconds(0);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

FrameStart FrameStart::now() { return FrameStart{Clock::now(), thread_cpu_time()}; }

FrameDriver::FrameDriver(DriverConfig config, const GpuContext& gpu, AppFactory factory, const SurfaceSize& size)
    : config_(std::move(config)), factory_(std::move(factory)), size_(size) {
    startup_.start = config_.started;
    startup_.device = config_.device_ready;
    const PieceDescription& d = config_.description;
    reduced_motion_ = start_reduced_motion(config_.options.reduced_motion);
    audio_ = std::make_unique<AudioSystem>(d.audio, config_.headless, d.pause_output_when_hidden);
    audio_->set_source(config_.options.source);
    make_device_parts(gpu);
    curtain_.curve = d.curtain.curve;
    curtain_.duration = d.curtain.duration;
    if (config_.stats != StatsUse::None) stats_ = std::make_unique<Stats>(config_.expected_frames);
}

bool FrameDriver::reduced() const {
    return config_.options.reduced_motion || (reduced_motion_ && reduced_motion_->value.load(std::memory_order_relaxed));
}

bool FrameDriver::wants_timer() const {
    return config_.stats != StatsUse::None || (!config_.headless && config_.description.gpu_frame_times);
}

void FrameDriver::make_device_parts(const GpuContext& gpu) {
    // The overlay (its pipelines, fonts and chrome) is made on a thread of its own while the piece is
    // made here: the two are the longest steps of the start-up, and neither needs the other. An
    // exception on that thread comes back here once both are done.
    std::unique_ptr<OverlayRenderer> overlay;
    std::exception_ptr overlay_failed;
    {
        std::jthread overlay_thread([&] {
            try {
                overlay = std::make_unique<OverlayRenderer>(gpu, gpu.format);
                if (config_.description.chrome) overlay->set_chrome(*config_.description.chrome);
            } catch (...) {
                overlay_failed = std::current_exception();
            }
        });
        // Without statistics the timer serves only the piece, which reads the frame's GPU time alone:
        // it times the frame, not its passes, and keeps quiet about what it cannot time.
        if (wants_timer()) {
            const bool piece_only = config_.stats == StatsUse::None;
            timer_ = Timer::create(gpu, piece_only, piece_only ? TimerDetail::Frame : TimerDetail::Passes);
        }
        app_ = factory_(AppContext{.gpu = gpu,
                                   .purpose = config_.purpose,
                                   .interface = config_.purpose != RunPurpose::Video,
                                   .stats = config_.options.stats,
                                   .options = PieceOptions(config_.args, config_.description.options),
                                   .size = size_,
                                   .pipelines_ready = [this] {
                                       if (!startup_told_) startup_.pipelines = Clock::now();
                                   }});
        app_->resize(gpu, size_);
    }  // joins
    if (overlay_failed) std::rethrow_exception(overlay_failed);
    overlay_ = std::move(overlay);
    if (!startup_told_) startup_.prewarm = Clock::now();
}

void FrameDriver::rebuild(const GpuContext& gpu) {
    // Everything made on the lost device goes before anything is made on the new one.
    in_flight_.forget();
    app_.reset();
    overlay_.reset();
    timer_.reset();
    make_device_parts(gpu);
    if (reveal_.revealed()) overlay_->start_chrome_fade(time_ - 10.0, reduced());
}

void FrameDriver::resize(const GpuContext& gpu, const SurfaceSize& size) {
    if (size == size_) return;
    size_ = size;
    app_->resize(gpu, size_);
}

void FrameDriver::set_hidden(bool hidden) {
    if (config_.description.pause_output_when_hidden) audio_->set_hidden(hidden);
}

WindowRequests FrameDriver::step(const GpuContext& gpu, const FrameFacts& facts, Input& input) {
    time_ = facts.time;
    dt_ = facts.dt;
    std::optional<double> gpu_ms;
    if (timer_) {
        wgpuInstanceProcessEvents(gpu.instance.get());
        if (timer_->collect(stats_.get()) > 0) gpu_ms = timer_->latest().busy_ms;
    }

    ever_activated_ = ever_activated_ || input.user_activation;
    audio_->pump(time_, dt_, ever_activated_);

    const bool reduced_motion = reduced();
    const SurfaceSize drawn = facts.surface.value_or(size_);
    overlay_->begin_frame(OverlayFrame{.time = time_,
                                       .dt = dt_,
                                       .logical_width = size_.logical_width,
                                       .logical_height = size_.logical_height,
                                       .width = drawn.width,
                                       .height = drawn.height,
                                       .scale = drawn.pixel_ratio,
                                       .reduced_motion = reduced_motion},
                          input);
    const float* background = config_.description.background;
    FrameContext frame{.time = time_,
                       .dt = dt_,
                       .frame_number = frame_number_,
                       .input = input,
                       .reduced_motion = reduced_motion,
                       .size = size_,
                       .fullscreen = facts.fullscreen,
                       .curtain = &curtain_,
                       .audio = audio_.get(),
                       .overlay = overlay_.get(),
                       .background = Color{background[0], background[1], background[2], background[3]},
                       .gpu_ms = gpu_ms,
                       .refresh_hz = facts.refresh_hz,
                       .render_scale = facts.render_scale};
    app_->update(frame);
    overlay_->end_frame();

    if (reveal_.reveal_now()) {
        if (reduced()) curtain_.duration = config_.description.curtain.reduced_motion_duration;
        curtain_.set_target(1.0f, time_);
        overlay_->start_chrome_fade(time_, reduced());
    }
    input.end_frame();
    ++frame_number_;
    WindowRequests requests = frame.requests;
    requests.pointing_hand = overlay_->pointer_over_region();
    requests.open_link = overlay_->link_clicked();
    return requests;
}

FramePresented FrameDriver::present(const GpuContext& gpu, FrameTarget& target, const FrameStart& frame_start,
                                    bool draws) {
    overlay_->prepare();
    RenderContext context(gpu, target, overlay_.get(), timer_.get(), draws);
    app_->render(context);
    RenderContext::Result result = context.submit();
    if (!draws) {
        // Its compute passes are on the GPU all the same: they count as a frame in flight, or a long
        // stretch of frames before a part would queue up without bound.
        in_flight_.submitted(gpu);
        // The curtain lifts at the same step as when the frame is drawn.
        reveal_.frame_shown();
        return FramePresented{.acquired = false, .shown = true};
    }

    FramePresented presented{.acquired = result.frame};
    if (result.frame) presented.shown = target.present(gpu, std::move(result.surface_texture));
    // What was submitted counts as a frame in flight whether or not it reached the screen.
    in_flight_.submitted(gpu);
    if (!presented.shown) return presented;
    reveal_.frame_shown();
    std::string startup_line_now;
    if (!startup_told_) {
        startup_told_ = true;
        if (config_.options.stats) {
            // The first frame counts until the GPU has drawn it, as a window's does on a software GPU.
            wait_idle(gpu);
            startup_line_now = startup_line(startup_phases(startup_, Clock::now()));
        }
    }
    if (stats_) {
        // The CPU figure is the main thread's own time. The rest of the frame, apart from the wait
        // for the surface texture, it spent blocked: on the display, on frames in flight, or in the
        // GPU library while the driver finished other work. That is the wait.
        const FrameStart end = FrameStart::now();
        const double cpu_ms = std::chrono::duration<double, std::milli>(end.cpu - frame_start.cpu).count();
        const double wall_ms = milliseconds_between(frame_start.wall, end.wall);
        stats_->record_frame(end.wall, cpu_ms, result.acquire_ms, std::max(0.0, wall_ms - cpu_ms - result.acquire_ms));
        if (config_.stats == StatsUse::EverySecond) {
            stats_->set_gpu_errors(gpu.events->errors.count());
            presented.stats_line = stats_->report_if_due(end.wall);
        }
    }
    if (!startup_line_now.empty()) presented.stats_line = startup_line_now + presented.stats_line.value_or("");
    return presented;
}

void FrameDriver::discard_measurements(const GpuContext& gpu) {
    in_flight_.drain(gpu);
    wait_idle(gpu);
    if (timer_) {
        drain_timer(gpu, *timer_, nullptr);
        timer_->reset();
    }
    if (stats_) stats_->clear();
}

void FrameDriver::collect_gpu_times(const GpuContext& gpu) {
    if (timer_) drain_timer(gpu, *timer_, stats_.get());
}

}  // namespace ostrel
