#include "piece.h"

#include <variant>

#include "frame.h"
#include "update.h"
#include "virels.h"

namespace virels {

namespace {

class Piece final : public ostrel::App {
public:
    explicit Piece(const ostrel::AppContext& context)
        : options_(scene_options(context.args)),
          scene_(options_.page, options_.virels, !std::holds_alternative<ostrel::Windowed>(context.options.mode)) {
        // The GPU work of each prewarm step joins here once the canvas records it.
        scene_.prewarm(options_.prewarm_seconds, nullptr);
    }

    void resize(const ostrel::GpuContext&, const ostrel::SurfaceSize& size) override {
        scene_.scale = size.pixel_ratio;
        scene_.width = std::max<uint32_t>(size.width, 1);
        scene_.height = std::max<uint32_t>(size.height, 1);
    }

    void update(ostrel::FrameContext& frame) override {
        FrameInputs in;
        in.dt = frame.dt;
        in.reduced_motion = frame.reduced_motion;
        in.input = &frame.input;
        in.fullscreen = frame.fullscreen;
        FrameRequests requests = update_.run(scene_, in);
        if (requests.fullscreen) frame.fullscreen_request = requests.fullscreen;
    }

    void render(ostrel::RenderContext& frame) override {
        WGPUTextureView output = frame.output();
        if (output == nullptr) return;
        const float* bg = frame.background();
        WGPURenderPassColorAttachment color{};
        color.view = output;
        color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
        color.loadOp = WGPULoadOp_Clear;
        color.storeOp = WGPUStoreOp_Store;
        color.clearValue = {bg[0], bg[1], bg[2], bg[3]};
        auto writes = frame.timestamp_writes("final");
        WGPURenderPassDescriptor pass{};
        pass.label = ostrel::gpu::text("final");
        pass.colorAttachmentCount = 1;
        pass.colorAttachments = &color;
        pass.timestampWrites = writes ? &*writes : nullptr;
        ostrel::gpu::RenderPassEncoder encoder(wgpuCommandEncoderBeginRenderPass(frame.encoder(), &pass));
        wgpuRenderPassEncoderEnd(encoder.get());
    }

private:
    SceneOptions options_;
    SceneState scene_;
    PieceUpdate update_;
};

}  // namespace

std::unique_ptr<ostrel::App> create_piece(const ostrel::AppContext& context) { return std::make_unique<Piece>(context); }

}  // namespace virels
