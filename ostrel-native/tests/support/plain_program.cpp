// A plain program on the runtime: one full-screen pass of grain drifting over slowly turning colour,
// with no chrome, no options and no piece behind it. The runtime's tests run it as a user runs a
// program, so that what they check is the runtime's behaviour and nothing of a piece's.
//
// What the tests rely on: the picture is a function of the time and the size alone (integer hashing,
// so two runs give the same bytes); it changes with time; and every pixel carries its own grain, so a
// million-pixel PNG takes a while to encode. The grain is grey, so a JPEG of the picture (whose colour
// is kept at a quarter of the resolution) still compares closely with it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "frame.h"
#include "log.h"
#include "pass.h"
#include "runner.h"

namespace {

constexpr const char* kPicture = R"(
struct Frame {
    size: vec2f,
    time: f32,
    unused: f32,
}
@group(0) @binding(0) var<uniform> frame: Frame;

// One triangle that covers the view.
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
    let corner = vec2f(f32((i << 1u) & 2u), f32(i & 2u));
    return vec4f(corner * 2.0 - 1.0, 0.0, 1.0);
}

// A well-mixed 32-bit hash: exact integer arithmetic, the same on every device.
fn hash(x: u32) -> u32 {
    var h = x;
    h ^= h >> 16u;
    h *= 0x7feb352du;
    h ^= h >> 15u;
    h *= 0x846ca68bu;
    h ^= h >> 16u;
    return h;
}

@fragment fn fs(@builtin(position) at: vec4f) -> @location(0) vec4f {
    let pixel = vec2u(at.xy);
    // Each row has a grain of its own that drifts sideways a pixel every thirtieth of a second.
    let drift = u32(floor(frame.time * 30.0));
    let grain = f32(hash(pixel.x + drift + hash(pixel.y)) >> 8u) / 16777216.0;
    let uv = at.xy / frame.size;
    let colour = 0.45 + 0.25 * cos(6.2831853 * (uv.x + 0.5 * uv.y + 0.1 * frame.time + vec3f(0.0, 0.33, 0.67)));
    return vec4f(colour + (grain - 0.5) * 0.4, 1.0);
}
)";

struct FrameBlock {
    float width = 1.0f;
    float height = 1.0f;
    float time = 0.0f;
    float unused = 0.0f;
};

class Plain final : public ostrel::App {
public:
    explicit Plain(const ostrel::AppContext& context) : gpu_(context.gpu) {
        auto compiled = ostrel::Pass::compile(
            gpu_, {.bindings = {{"frame", 0, 0, sizeof(FrameBlock)}}, .source = kPicture, .label = "picture"},
            gpu_.format);
        if (!compiled) {
            ostrel::log_line(compiled.error());
            ostrel::fatal("the picture's pipeline compiles");
        }
        pass_.emplace(std::move(compiled).value());
        uniform_ = ostrel::gpu::create_buffer(
            gpu_.device.get(), {.label = "frame",
                                .size = sizeof(FrameBlock),
                                .usage = wgpu_flags::BufferUsage_Uniform | wgpu_flags::BufferUsage_CopyDst});
        const ostrel::PassResource block{uniform_.get(), sizeof(FrameBlock), nullptr, nullptr};
        group_ = pass_->bind_group(gpu_.device.get(), std::span<const ostrel::PassResource>(&block, 1));
    }

    void resize(const ostrel::GpuContext&, const ostrel::SurfaceSize&) override {}
    void update(ostrel::FrameContext& frame) override {
        block_ = {static_cast<float>(frame.size.width), static_cast<float>(frame.size.height),
                  static_cast<float>(frame.time), 0.0f};
    }

    void render(ostrel::RenderContext& frame) override {
        // Nothing carries over from frame to frame: a frame that is only stepped records nothing.
        if (!frame.draws()) return;
        wgpuQueueWriteBuffer(gpu_.queue.get(), uniform_.get(), 0, &block_, sizeof block_);
        auto output = frame.output();
        if (!output) return;
        // Timed under its own name, so that the bench has a pass to report.
        auto writes = frame.timestamp_writes("picture");
        ostrel::gpu::RenderPassEncoder pass = ostrel::gpu::begin_color_pass(
            output->encoder, {.label = "picture", .target = output->view, .timestamps = writes ? &*writes : nullptr});
        wgpuRenderPassEncoderSetPipeline(pass.get(), pass_->pipeline());
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, group_.get(), 0, nullptr);
        wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
        frame.draw_overlay(pass.get());
        wgpuRenderPassEncoderEnd(pass.get());
    }

private:
    const ostrel::GpuContext& gpu_;
    std::optional<ostrel::Pass> pass_;
    ostrel::gpu::Buffer uniform_;
    ostrel::gpu::BindGroup group_;
    FrameBlock block_;  // the frame's, from its update
};

ostrel::PieceDescription describe() {
    ostrel::PieceDescription d;
    d.title = "Plain";
    d.version = "1.0";
    // What a window shows before the first frame; the picture itself covers every pixel.
    d.background[0] = d.background[1] = d.background[2] = 0.1f;
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = ostrel::args_from_main(argc, argv);
    return ostrel::run(describe(), args, [](const ostrel::AppContext& context) -> std::unique_ptr<ostrel::App> {
        return std::make_unique<Plain>(context);
    });
}
