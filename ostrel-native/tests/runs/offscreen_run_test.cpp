// The offscreen run with a piece that clears each frame to a red that says which frame it is, and a sink
// that records what it is handed: the capture's, the bench's and the render's ends of one loop. And the
// one way read-back pixels are packed.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frame/frame_driver.h"
#include "runs/offscreen_run.h"
#include "gpu/texture_readback.h"
#include "tiny_run.h"

namespace ostrel {
namespace {

constexpr double kFps = 4.0;

// Frame k (at time k / 4) is cleared to red k / 16: frames 0 to 15 are told apart in 8 bits.
class FrameRedApp final : public App {
public:
    explicit FrameRedApp(std::vector<int64_t>& rendered) : rendered_(rendered) {}
    void resize(const GpuContext&, const SurfaceSize&) override {}
    void update(FrameContext& frame) override { frame_ = static_cast<int64_t>(std::lround(frame.time * kFps)); }
    void render(RenderContext& frame) override {
        auto output = frame.output();
        if (!output || !frame.draws()) return;  // a frame only stepped carries nothing over here
        rendered_.push_back(frame_);
        gpu::RenderPassEncoder pass = gpu::begin_color_pass(
            output->encoder,
            {.label = "test", .target = output->view, .clear = std::array<double, 4>{static_cast<double>(frame_) / 16.0, 0, 0, 1}});
        wgpuRenderPassEncoderEnd(pass.get());
    }

private:
    std::vector<int64_t>& rendered_;
    int64_t frame_ = 0;
};

// Keeps, draws and stops as told, and writes down what it was handed.
struct RecordingSink final : FrameSink {
    std::function<bool(int64_t)> drawn = [](int64_t) { return true; };
    std::function<bool(int64_t)> kept = [](int64_t) { return false; };
    std::optional<int64_t> stop_after;
    std::vector<int64_t> stepped;
    std::vector<int> taken_reds;  // the red of each frame handed over, in the order handed
    std::vector<uint8_t> pixels = std::vector<uint8_t>(16 * 8 * 4, 0);
    int64_t last_after = -1;

    void before_step(int64_t k, FrameDriver&, Input&) override { stepped.push_back(k); }
    bool draws(int64_t k) const override { return drawn(k); }
    bool keeps(int64_t k) const override { return kept(k); }
    std::span<uint8_t> frame_pixels() override { return pixels; }
    bool took_frame() override {
        taken_reds.push_back(pixels[pixels.size() - 4]);
        EXPECT_EQ(pixels[pixels.size() - 1], 255);  // opaque RGBA, whatever the texture's order
        return true;
    }
    bool after_frame(int64_t k) override {
        last_after = k;
        return true;
    }
    bool stopped() const override { return stop_after && last_after >= *stop_after; }
};

int red_of(int64_t frame) { return static_cast<int>(std::lround(static_cast<double>(frame) / 16.0 * 255.0)); }

TEST(OffscreenRun, EachEndGetsItsFramesInOrder) {
    struct Case {
        const char* name;
        std::function<void(RecordingSink&)> set_up;
        RunEnd end;
        std::vector<int64_t> stepped;
        std::vector<int64_t> rendered;
        std::vector<int64_t> taken;
    } const cases[] = {
        {"a capture keeps its last frame",
         [](RecordingSink& s) { s.kept = [](int64_t k) { return k == 5; }; },
         RunEnd::Done, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}, {5}},
        {"a bench draws every frame and keeps none",
         [](RecordingSink&) {},
         RunEnd::Done, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}, {}},
        {"a render part draws and hands over only from its first frame",
         [](RecordingSink& s) {
             s.drawn = [](int64_t k) { return k >= 3; };
             s.kept = [](int64_t k) { return k >= 3; };
         },
         RunEnd::Done, {0, 1, 2, 3, 4, 5}, {3, 4, 5}, {3, 4, 5}},
        {"an interrupted render ends after the frame it was stopped at",
         [](RecordingSink& s) {
             s.kept = [](int64_t) { return true; };
             s.stop_after = 2;
         },
         RunEnd::Stopped, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TinyRun run;
        ASSERT_TRUE(run.offscreen) << run.offscreen.error();
        Offscreen& offscreen = *run.offscreen;
        std::vector<int64_t> rendered;
        auto owned = run.driver(StatsUse::None, [&](const AppContext&) -> std::unique_ptr<App> {
            return std::make_unique<FrameRedApp>(rendered);
        });
        FrameDriver& driver = *owned;
        ReadbackTarget& target = offscreen.target();
        RecordingSink sink;
        c.set_up(sink);
        const RunEnd end = run_offscreen(offscreen.gpu(), driver, target,
                                         OffscreenRun{.frames = 6, .fps = kFps, .name = "test"}, sink);
        driver.finish_frames(offscreen.gpu());
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(sink.stepped, c.stepped);
        EXPECT_EQ(rendered, c.rendered);
        std::vector<int> reds;
        for (int64_t k : c.taken) reds.push_back(red_of(k));
        ASSERT_EQ(sink.taken_reds.size(), reds.size());
        for (size_t i = 0; i < reds.size(); ++i) EXPECT_NEAR(sink.taken_reds[i], reds[i], 1) << "frame " << c.taken[i];
    }
}

// Two rows of three texels, either packed tightly or padded to the copy's 256-byte rows, stored red or
// blue first, packed as a picture (RGBA, opaque) or as the texture's own bytes.
TEST(OffscreenRun, TexelsArePackedOneWay) {
    struct Case {
        bool blue_first;
        uint64_t pitch;
        bool as_rgba;
    };
    const Case cases[] = {{false, 12, true}, {true, 12, true}, {false, 256, true},
                          {true, 256, true}, {true, 256, false}, {false, 12, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("blue first " + std::to_string(c.blue_first) + ", pitch " + std::to_string(c.pitch) +
                     ", rgba " + std::to_string(c.as_rgba));
        // Texel (x, y) holds channels (10y + x, 100 + x, 200 - x, 7) in its stored order.
        std::vector<uint8_t> stored(c.pitch * 2, 0xEE);  // the padding is never read
        for (uint32_t y = 0; y < 2; ++y) {
            for (uint32_t x = 0; x < 3; ++x) {
                uint8_t* t = &stored[y * c.pitch + x * 4];
                t[0] = static_cast<uint8_t>(10 * y + x);
                t[1] = static_cast<uint8_t>(100 + x);
                t[2] = static_cast<uint8_t>(200 - x);
                t[3] = 7;
            }
        }
        std::vector<uint8_t> out(3 * 2 * 4, 0);
        pack_texels(stored.data(), TexelLayout{.width = 3, .height = 2, .pitch = c.pitch, .blue_first = c.blue_first},
                    c.as_rgba, out);
        for (uint32_t y = 0; y < 2; ++y) {
            for (uint32_t x = 0; x < 3; ++x) {
                const uint8_t* p = &out[(y * 3 + x) * 4];
                const uint8_t first = static_cast<uint8_t>(10 * y + x), third = static_cast<uint8_t>(200 - x);
                const bool swapped = c.as_rgba && c.blue_first;
                EXPECT_EQ(p[0], swapped ? third : first) << x << "," << y;
                EXPECT_EQ(p[1], 100 + x);
                EXPECT_EQ(p[2], swapped ? first : third);
                EXPECT_EQ(p[3], c.as_rgba ? 255 : 7);
            }
        }
    }
}

}  // namespace
}  // namespace ostrel
