// The empty frame: the piece's own window, chrome and presentation, with a picture that costs nothing
// (a clear). The window rate benchmark runs it beside the piece: what the empty frame reaches is what
// this machine can present at all through the same path, and the piece's share of it says how much of
// the machine the picture itself takes.
//
//   virels-empty-frame [--render-scale S] [the piece's options]
//
// With --render-scale the frame renders at that share of the pixel ratio and is stretched onto the
// window with the interface drawn over it, as the piece's window does once its density has settled.
#include <algorithm>
#include <memory>
#include <optional>

#include "entry.h"
#include "frame.h"
#include "runner.h"

namespace {

constexpr ostrel::OptionSpec kRenderScale{"--render-scale", ostrel::OptionValue::Required, "S",
                                          "empty frame: render at this share of the pixel ratio (0.25 to 1)"};

class EmptyFrame final : public ostrel::App {
public:
    explicit EmptyFrame(const ostrel::AppContext& context) {
        if (auto value = context.options.value(kRenderScale.name)) {
            if (auto scale = ostrel::parse_f32(*value)) scale_ = std::clamp(*scale, 0.25f, 1.0f);
        }
    }
    void resize(const ostrel::GpuContext&, const ostrel::SurfaceSize&) override {}
    void update(ostrel::FrameContext& frame) override {
        if (frame.render_scale != scale_) frame.requests.render_scale = scale_;
    }
    void render(ostrel::RenderContext& frame) override {
        auto output = frame.output();
        if (!output) return;
        ostrel::gpu::RenderPassEncoder pass = ostrel::gpu::begin_color_pass(
            output->encoder, {.label = "empty", .target = output->view, .clear = std::array<double, 4>{0.05, 0.04, 0.03, 1}});
        frame.draw_overlay(pass.get());
        wgpuRenderPassEncoderEnd(pass.get());
    }

private:
    float scale_ = 1.0f;
};

}  // namespace

int main(int argc, char** argv) {
    auto args = ostrel::args_from_main(argc, argv);
    auto description = virels::describe_piece(args);
    description.title = "Virels empty frame";
    description.options.push_back(kRenderScale);
    // The empty frame has no use for frame times; the piece's window asks for them only to adapt.
    description.gpu_frame_times = false;
    return ostrel::run(std::move(description), args,
                       [](const ostrel::AppContext& context) { return std::make_unique<EmptyFrame>(context); });
}
