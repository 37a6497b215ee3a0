#include "piece.h"

#include <cstdio>
#include <optional>
#include <thread>
#include <variant>

#include "canvas.h"
#include "density.h"
#include "frame.h"
#include "post.h"
#include "update.h"
#include "virels.h"

namespace virels {

namespace {

class Piece final : public ostrel::App {
public:
    explicit Piece(const ostrel::AppContext& context)
        : options_(scene_options(context.args)),
          scene_(options_.page, options_.virels, !std::holds_alternative<ostrel::Windowed>(context.options.mode)) {
        // Only the window adapts: tool runs must stay deterministic, and a given count is honoured.
        if (std::holds_alternative<ostrel::Windowed>(context.options.mode) && !options_.virels_given) {
            density_.emplace(options_.virels, density_floor(options_.virels), context.gpu.timestamps);
            scene_.set_active(density_->count());
        }
        // The canvas compiles on its own thread while the post passes compile on theirs.
        canvas_ = Canvas::create_alongside([&] { return Canvas::create(context.gpu, options_.virels); },
                                           [&] { post_ = Post::create(context.gpu); });
        canvas_->resize(scene_, *post_, context.size.width, context.size.height, context.size.pixel_ratio);
        // The first frame opens on a field that is already populated.
        scene_.prewarm(options_.prewarm_seconds, [&](const FrameBlock&) { canvas_->prewarm_step(scene_); });
    }

    void resize(const ostrel::GpuContext&, const ostrel::SurfaceSize& size) override {
        canvas_->resize(scene_, *post_, size.width, size.height, size.pixel_ratio);
    }

    void update(ostrel::FrameContext& frame) override {
        if (density_) adapt(frame);
        FrameInputs in;
        in.dt = frame.dt;
        in.reduced_motion = frame.reduced_motion;
        in.input = &frame.input;
        in.fullscreen = frame.fullscreen;
        if (frame.audio != nullptr) {
            const auto& features = frame.audio->features();
            in.listening = frame.audio->listening();
            in.sample_rate = features.sample_rate;
            in.spectrum = features.spectrum.data();
            in.bins = features.spectrum.size();
        }
        FrameRequests requests = update_.run(scene_, in);
        if (requests.fullscreen) frame.fullscreen_request = requests.fullscreen;
        if (frame.audio != nullptr) {
            if (requests.listen == FrameRequests::Listen::Start) frame.audio->listen();
            if (requests.listen == FrameRequests::Listen::Stop) frame.audio->stop_listening();
        }
    }

    void render(ostrel::RenderContext& frame) override { canvas_->encode(frame, scene_, *post_); }

private:
    // The fewest virels the window goes down to: a thin field is still the piece.
    static uint32_t density_floor(uint32_t capacity) { return std::min<uint32_t>(capacity, 256); }

    void adapt(ostrel::FrameContext& frame) {
        FrameTiming timing;
        timing.interval_ms = static_cast<double>(frame.dt) * 1000.0;
        timing.gpu_ms = frame.gpu_ms;
        if (frame.refresh_hz && *frame.refresh_hz > 0.0f) timing.display_ms = 1000.0 / *frame.refresh_hz;
        if (frame.options.stats && frame.frame_number == 0) {
            std::fprintf(stderr, "[stats] virels %u of %u, adapting to the GPU's frame times\n", scene_.active,
                         density_->capacity());
        }
        const uint32_t count = density_->update(timing);
        const float scale = density_->scale();
        if (count == scene_.active && scale == render_scale_) return;
        scene_.set_active(count);
        if (scale != render_scale_) frame.render_scale_request = scale;
        render_scale_ = scale;
        if (frame.options.stats) {
            // Only on a change, which the controller keeps rare.
            std::fprintf(stderr,
                         "[stats] virels %u of %u, render scale %.2f | frame %.2f ms, gpu %.2f ms, display %.2f ms\n",
                         count, density_->capacity(), static_cast<double>(scale), density_->decided_interval_ms(),
                         density_->decided_gpu_ms(), timing.display_ms);
        }
    }

    SceneOptions options_;
    SceneState scene_;
    PieceUpdate update_;
    std::optional<Density> density_;
    float render_scale_ = 1.0f;  // the share of the pixel ratio last asked of the window
    std::unique_ptr<Canvas> canvas_;
    std::unique_ptr<Post> post_;
};

}  // namespace

std::unique_ptr<ostrel::App> create_piece(const ostrel::AppContext& context) { return std::make_unique<Piece>(context); }

}  // namespace virels
