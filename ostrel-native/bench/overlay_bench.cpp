// The overlay's per-frame CPU cost: drawing a frame of text and rectangles, `prepare` and the recording
// of `render` into a pass, for a static frame (nothing changed since the last upload) and an animated
// one (one instance moves every frame). Runs on the GPU library's device (lavapipe here).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "test_assets.h"
#include "context.h"
#include "overlay/renderer.h"
#include "gpu/gpu_setup.h"

namespace ostrel {
namespace {

// Members are destroyed in reverse order, so the view, the target and the overlay are gone before
// the GPU context they were created from.
struct Scene {
    GpuContext gpu;
    std::unique_ptr<OverlayRenderer> overlay;
    std::vector<TextId> texts;
    gpu::Texture target;
    gpu::TextureView view;
    Input input;
};

// Ends the process when there is no device, so the benchmarks can use the scene without checking
// it.
Scene make_scene() {
    auto ctx = create_gpu_context(true, nullptr);
    if (!ctx) {
        std::fprintf(stderr, "no GPU: %s\n", ctx.error().c_str());
        std::exit(1);
    }
    Scene s{std::move(ctx).value(), nullptr, {}, {}, {}, {}};
    s.overlay = std::make_unique<OverlayRenderer>(s.gpu, WGPUTextureFormat_BGRA8Unorm);
    const uint32_t font = s.overlay->add_font(testing::asset("fonts/Inter.ttf"), 400.0f);
    const TextStyle style{font, -0.2f, 22.0f, 14.0f, false};
    // About 200 glyphs in eight lines of text, one of them a link.
    const char* lines[] = {"dipole, cusp, ring, vortex, lens or twist", "(Auto)", "share system audio",
                           "Stop listening.", "The quick brown fox jumps over", "the lazy dog 0123456789",
                           "Sphinx of black quartz, judge my vow", "hello@example.org"};
    for (const char* line : lines) {
        std::vector<Span> spans{Span{{}, std::nullopt, line, std::nullopt}};
        if (std::string(line).find('@') != std::string::npos) spans[0].link = std::string("mailto:") + line;
        s.texts.push_back(s.overlay->text(spans, style));
    }
    s.target = gpu::create_texture(s.gpu.device.get(), {.label = "bench target",
                                                        .width = 640,
                                                        .height = 400,
                                                        .format = WGPUTextureFormat_BGRA8Unorm,
                                                        .usage = wgpu_flags::TextureUsage_RenderAttachment});
    s.view = gpu::default_view(s.target.get());
    return s;
}

// Issues the whole frame again on each call, with the same calls in the same order; for equal
// arguments the frame is identical. The text lines start at y = 10 and step by 22 down to 164,
// well above the row of small rectangles at 300 and the bar at 320.
void draw_frame(Scene& s, double time, float moving_x) {
    OverlayRenderer& o = *s.overlay;
    o.begin_frame(OverlayFrame{time, 1.0f / 60, 640, 400, 640, 400, 1.0f, false}, s.input);
    float y = 10;
    for (TextId t : s.texts) {
        o.draw_text(t, Color{0.9f, 0.9f, 0.95f, 0.86f}, 12, y);
        y += 22;
    }
    for (int i = 0; i < 9; ++i) o.rect({12.0f + i * 20.0f, 300, 16, 1}, Color{1, 1, 1, 0.5f});
    // The one thing that depends on moving_x, so frames that differ only in it differ in a single
    // rectangle.
    o.rect({moving_x, 320, 40, 1}, Color{1, 1, 1, 1});
}

// Ends the pass but neither finishes the encoder nor submits anything, so the timing covers
// recording on the CPU and no drawing on the GPU.
void record(Scene& s) {
    gpu::CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(s.gpu.device.get(), nullptr));
    gpu::RenderPassEncoder pass = gpu::begin_color_pass(encoder.get(), {.label = "bench", .target = s.view.get()});
    s.overlay->render(pass.get());
    wgpuRenderPassEncoderEnd(pass.get());
}

void BM_OverlayFrameStatic(benchmark::State& state) {
    Scene s = make_scene();
    // One frame is prepared outside the timed loop, so even the first timed frame repeats what was
    // prepared before it.
    draw_frame(s, 0.0, 100);
    s.overlay->prepare();
    size_t instances = 0;
    for (auto _ : state) {
        draw_frame(s, 0.0, 100);
        s.overlay->prepare();
        record(s);
        instances = s.overlay->list().instances().size();
    }
    state.counters["instances"] = static_cast<double>(instances);
    // Read once after the loop, so it describes the last frame's prepare and is not a sum over the
    // run.
    state.counters["bytes_written"] = static_cast<double>(s.overlay->last_prepare().instance_bytes);
}
BENCHMARK(BM_OverlayFrameStatic)->Unit(benchmark::kMicrosecond);

void BM_OverlayFrameAnimated(benchmark::State& state) {
    Scene s = make_scene();
    float x = 0;
    for (auto _ : state) {
        // Moves the bar by one each frame, up to 501 and then back to 0, so no two successive
        // frames match. At 501 its right end is at 541, still inside the 640 wide target.
        x = x > 500 ? 0 : x + 1;
        draw_frame(s, 0.0, x);
        s.overlay->prepare();
        record(s);
    }
    state.counters["bytes_written"] = static_cast<double>(s.overlay->last_prepare().instance_bytes);
}
BENCHMARK(BM_OverlayFrameAnimated)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
