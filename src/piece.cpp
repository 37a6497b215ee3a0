#include "piece.h"

#include "frame.h"

namespace virels {

namespace {

class Piece final : public ostrel::App {
public:
    void resize(const ostrel::GpuContext&, const ostrel::SurfaceSize&) override {}
    void update(ostrel::FrameContext&) override {}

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
};

}  // namespace

std::unique_ptr<ostrel::App> create_piece(const ostrel::AppContext&) { return std::make_unique<Piece>(); }

}  // namespace virels
