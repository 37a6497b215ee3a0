// The GPU timer on the real device: passes bracketed with timestamps come back, a few frames later,
// under their labels.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "description.h"
#include "frame.h"
#include "gpu/timer.h"
#include "wait.h"
#include "gpu/gpu_setup.h"

namespace ostrel {
namespace {

// The frame's end as the render context makes it: submitted, then the timestamps resolved and mapped.
void end_frame(const GpuContext& ctx, Timer& timer, gpu::CommandEncoder encoder) {
    timer.end_frame();
    gpu::submit(ctx.queue.get(), std::move(encoder));
    gpu::CommandEncoder resolve = gpu::create_encoder(ctx.device.get(), "ostrel-timer-resolve");
    timer.resolve(resolve.get());
    gpu::submit(ctx.queue.get(), std::move(resolve));
    timer.map();
}

TEST(TimerGpu, TimedPassesComeBackUnderTheirLabels) {
    PieceDescription d;
    auto ctx = create_gpu_context(d.linear_surface, nullptr);
    ASSERT_TRUE(ctx) << ctx.error();
    if (!ctx->timestamps) GTEST_SKIP() << "this adapter has no timestamp queries";
    auto timer = Timer::create(*ctx);
    ASSERT_TRUE(timer);
    Stats stats;

    size_t collected = 0;  // frames whose times came back, whenever they did
    for (int frame = 0; frame < 3; ++frame) {
        wgpuInstanceProcessEvents(ctx->instance.get());
        collected += timer->collect(&stats);
        gpu::CommandEncoder encoder = gpu::create_encoder(ctx->device.get(), "ostrel-frame");
        for (const char* label : {"first", "second", "first"}) {
            auto writes = timer->timestamp_writes(label);
            ASSERT_TRUE(writes);
            WGPUComputePassDescriptor pass{};
            pass.timestampWrites = &*writes;
            gpu::ComputePassEncoder p(wgpuCommandEncoderBeginComputePass(encoder.get(), &pass));
            wgpuComputePassEncoderEnd(p.get());
        }
        end_frame(*ctx, *timer, std::move(encoder));
    }
    // Passes of a frame that is not timed get nothing.
    EXPECT_FALSE(timer->timestamp_writes("untimed"));
    wait_idle(*ctx);
    // Mapping finishes a little after the queue does: poll for it as the runner does each frame.
    collected += timer->collect(&stats);
    testing::wait_until([&] {
        wgpuInstanceProcessEvents(ctx->instance.get());
        collected += timer->collect(&stats);
        return collected >= 3;
    });
    EXPECT_EQ(collected, 3u);

    std::string report = stats.bench_text(3, 0, 1.0);
    EXPECT_NE(report.find("[bench] gpu busy (union of timed passes): avg "), std::string::npos) << report;
    EXPECT_NE(report.find("[bench]   first: avg "), std::string::npos) << report;
    EXPECT_NE(report.find("[bench]   second: avg "), std::string::npos) << report;
    EXPECT_EQ(report.find("untimed"), std::string::npos);
    // Timing resumes once a slot is free again.
    EXPECT_TRUE(timer->timestamp_writes("again"));
}

// Timing only the frame: passes get no writes of their own; the spans over the frame's command buffers
// come back (one per buffer, under its label), and a span the frame never closed is dropped.
TEST(TimerGpu, FrameDetailTimesSpansNotPasses) {
    PieceDescription d;
    auto ctx = create_gpu_context(d.linear_surface, nullptr);
    ASSERT_TRUE(ctx) << ctx.error();
    if (!ctx->timestamps) GTEST_SKIP() << "this adapter has no timestamp queries";
    auto timer = Timer::create(*ctx, true, TimerDetail::Frame);
    ASSERT_TRUE(timer);
    Stats stats;
    auto empty_pass = [](WGPUCommandEncoder encoder, const std::optional<WGPUPassTimestampWrites>& writes) {
        gpu::ComputePassEncoder p =
            gpu::begin_compute_pass(encoder, {.label = "test", .timestamps = writes ? &*writes : nullptr});
        wgpuComputePassEncoderEnd(p.get());
    };

    size_t collected = 0;
    for (int frame = 0; frame < 3; ++frame) {
        wgpuInstanceProcessEvents(ctx->instance.get());
        collected += timer->collect(&stats);
        gpu::CommandEncoder encoder = gpu::create_encoder(ctx->device.get(), "ostrel-frame");
        EXPECT_FALSE(timer->span_end()) << "no span is open yet";
        for (const char* span : {"offscreen", "output"}) {
            auto begin = timer->span_begin(span);
            ASSERT_TRUE(begin);
            EXPECT_EQ(begin->endOfPassWriteIndex, WGPU_QUERY_SET_INDEX_UNDEFINED);
            EXPECT_FALSE(timer->span_begin("nested")) << "one span at a time";
            empty_pass(encoder.get(), begin);
            EXPECT_FALSE(timer->timestamp_writes("a pass"));
            empty_pass(encoder.get(), std::nullopt);
            auto end = timer->span_end();
            ASSERT_TRUE(end);
            EXPECT_EQ(end->beginningOfPassWriteIndex, WGPU_QUERY_SET_INDEX_UNDEFINED);
            EXPECT_EQ(end->endOfPassWriteIndex, begin->beginningOfPassWriteIndex + 1);
            empty_pass(encoder.get(), end);
        }
        // Opened, never closed: not counted.
        empty_pass(encoder.get(), timer->span_begin("left open"));
        end_frame(*ctx, *timer, std::move(encoder));
    }
    wait_idle(*ctx);
    testing::wait_until([&] {
        wgpuInstanceProcessEvents(ctx->instance.get());
        collected += timer->collect(&stats);
        return collected >= 3;
    });
    EXPECT_EQ(collected, 3u);
    const GpuFrame& last = timer->latest();
    ASSERT_EQ(last.passes.size(), 2u);
    EXPECT_EQ(last.passes[0].first, "offscreen");
    EXPECT_EQ(last.passes[1].first, "output");
    EXPECT_GE(last.busy_ms, 0.0);
    EXPECT_GE(last.span_ms, last.busy_ms);
}

}  // namespace
}  // namespace ostrel
