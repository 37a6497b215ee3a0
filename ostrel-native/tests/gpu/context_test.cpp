/*
 * Checks how a surface format is chosen from an offered list, what a context created without a
 * surface holds, and how device loss and GPU errors end up in the context's shared event record
 * and on stderr. The context tests each create their own device, provoke an event, then process
 * the instance's events before reading what was recorded or printed. The last test uses the error
 * log alone, without a device, to check its counting and deduplication under threads and with a
 * full table.
 */
#include "context.h"
#include "description.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gpu_test_util.h"
#include "log.h"
#include "gpu/gpu_setup.h"

namespace ostrel {
namespace {

using F = WGPUTextureFormat;

// The flag says whether a format without sRGB encoding is wanted. The cases pin an order: BGRA8 of
// the wanted kind wins even when listed after RGBA8, then the first offered format of the wanted
// kind, then simply the first one offered. For example, RGBA8UnormSrgb, RGBA16Float, RGB10A2Unorm
// with the flag set gives RGBA16Float. An empty list gives no format.
TEST(SurfaceFormat, ChoiceOverOfferedLists) {
    struct Case {
        const char* name;
        std::vector<F> offered;
        bool linear;
        std::optional<F> expected;
    };
    const Case cases[] = {
        {"bgra linear first", {WGPUTextureFormat_BGRA8UnormSrgb, WGPUTextureFormat_BGRA8Unorm}, true,
         WGPUTextureFormat_BGRA8Unorm},
        {"bgra srgb when not linear", {WGPUTextureFormat_BGRA8Unorm, WGPUTextureFormat_BGRA8UnormSrgb}, false,
         WGPUTextureFormat_BGRA8UnormSrgb},
        {"rgba pair gives rgba8unorm", {WGPUTextureFormat_RGBA8UnormSrgb, WGPUTextureFormat_RGBA8Unorm}, true,
         WGPUTextureFormat_RGBA8Unorm},
        {"bgra beats rgba", {WGPUTextureFormat_RGBA8Unorm, WGPUTextureFormat_BGRA8Unorm}, true,
         WGPUTextureFormat_BGRA8Unorm},
        {"first non-srgb otherwise", {WGPUTextureFormat_RGBA8UnormSrgb, WGPUTextureFormat_RGBA16Float,
                                      WGPUTextureFormat_RGB10A2Unorm}, true, WGPUTextureFormat_RGBA16Float},
        {"first srgb when srgb wanted", {WGPUTextureFormat_RGBA16Float, WGPUTextureFormat_RGBA8UnormSrgb}, false,
         WGPUTextureFormat_RGBA8UnormSrgb},
        {"only srgb formats: the first", {WGPUTextureFormat_BGRA8UnormSrgb, WGPUTextureFormat_RGBA8UnormSrgb}, true,
         WGPUTextureFormat_BGRA8UnormSrgb},
        {"only linear formats when srgb wanted", {WGPUTextureFormat_RGBA16Float, WGPUTextureFormat_RGB10A2Unorm},
         false, WGPUTextureFormat_RGBA16Float},
        {"empty list", {}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_surface_format(c.offered, c.linear), c.expected) << c.name;
    }
    EXPECT_TRUE(is_srgb_format(WGPUTextureFormat_BGRA8UnormSrgb));
    EXPECT_FALSE(is_srgb_format(WGPUTextureFormat_BGRA8Unorm));
}

TEST(GpuContext, HeadlessContextOnTheAdapter) {
    PieceDescription d;
    auto ctx = create_gpu_context(d.linear_surface, nullptr);
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_FALSE(ctx->surface);
    // With no surface to offer formats, the flag alone decides between BGRA8Unorm and its sRGB
    // twin, which the second half of the test gets by turning it off.
    EXPECT_EQ(ctx->format, WGPUTextureFormat_BGRA8Unorm);
    EXPECT_FALSE(ctx->adapter_info.name.empty());
    EXPECT_NE(ctx->adapter_info.backend, WGPUBackendType_Null);
    EXPECT_TRUE(ctx->linear_sampler && ctx->nearest_sampler);
    EXPECT_FALSE(ctx->lost());

    d.linear_surface = false;
    auto srgb = create_gpu_context(d.linear_surface, nullptr);
    ASSERT_TRUE(srgb) << srgb.error();
    EXPECT_EQ(srgb->format, WGPUTextureFormat_BGRA8UnormSrgb);
}

TEST(GpuContext, ForcedLossSetsLostAndDroppingDoesNot) {
    PieceDescription d;
    auto ctx = create_gpu_context(d.linear_surface, nullptr);
    ASSERT_TRUE(ctx) << ctx.error();
    ::testing::internal::CaptureStderr();
    wgpuDeviceForceLoss(ctx->device.get(), WGPUDeviceLostReason_Unknown, gpu::text("forced for a test"));
    // Processed while stderr is still captured, so a loss callback waiting for events has run
    // before the text and the flag are checked.
    wgpuInstanceProcessEvents(ctx->instance.get());
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ctx->lost());
    EXPECT_NE(printed.find("[ostrel-native] the GPU was lost: forced for a test\n"), std::string::npos) << printed;

    auto other = create_gpu_context(d.linear_surface, nullptr);
    ASSERT_TRUE(other) << other.error();
    // A second owner of the event record, so that its flag can still be read after the context is
    // gone.
    std::shared_ptr<DeviceEvents> events = other->events;
    ::testing::internal::CaptureStderr();
    {
        // Moved into a scope of its own, so the context is destroyed at the closing brace, inside
        // the capture. An ordinary teardown must neither print a loss nor set the flag.
        GpuContext dropped = std::move(other).value();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(events->lost.load());
}

// A fault that repeats every frame prints its message once; the errors are still all counted. Two
// different invalid buffers give two messages, each repeated 40 times.
TEST(GpuContext, EachDistinctGpuErrorIsPrintedOnceAndAllAreCounted) {
    PieceDescription d;
    auto ctx = create_gpu_context(d.linear_surface, nullptr);
    ASSERT_TRUE(ctx) << ctx.error();
    // WebGPU allows MapRead together with CopyDst only, so each call raises one validation error.
    // The label and size tell the two messages apart; the fault itself is the same.
    auto invalid_buffer = [&](const char* label, uint64_t size) {
        WGPUBufferDescriptor bd{};
        bd.label = gpu::text(label);
        bd.usage = wgpu_flags::BufferUsage_MapRead | wgpu_flags::BufferUsage_Storage;  // not allowed together
        bd.size = size;
        gpu::Buffer buffer(wgpuDeviceCreateBuffer(ctx->device.get(), &bd));
    };
    ::testing::internal::CaptureStderr();
    for (int frame = 0; frame < 40; ++frame) {
        invalid_buffer("one", 16);
        invalid_buffer("two", 32);
        wgpuInstanceProcessEvents(ctx->instance.get());
    }
    const std::string printed = ::testing::internal::GetCapturedStderr();
    size_t lines = 0;
    // Searching again from one past the last match counts each printed line once and lets the loop
    // end.
    for (size_t at = printed.find("[ostrel-native] GPU error: "); at != std::string::npos;
         at = printed.find("[ostrel-native] GPU error: ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << printed;
    // 40 frames with two errors each make 80, although only two lines were printed.
    EXPECT_EQ(ctx->events->errors.count(), 80u);

    // The tests' check for a device that reported nothing fails here.
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        // This is meant to fail. The reporter catches the failure instead of failing the test, and
        // the block ends its life so that the assertions below report normally again.
        testing::expect_no_gpu_errors(*ctx);
    }
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results.GetTestPartResult(0).nonfatally_failed());
}

// Many threads reporting the same few messages at once: each message wins exactly one print. Beyond
// the table's room new messages are only counted, and that is said once.
TEST(GpuErrorLog, DistinctMessagesAcrossThreadsAndAFullTable) {
    GpuErrorLog log;
    std::atomic<int> printed{0};
    {
        // The jthreads join when the vector is destroyed at the end of this block, so the totals
        // below are read after every report has finished.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    if (log.first_time("message " + std::to_string(i % 3))) printed.fetch_add(1);
                }
            });
        }
    }
    EXPECT_EQ(printed.load(), 3);
    // Four threads with 2000 reports each: repeats count as well, though only three of the
    // messages were new.
    EXPECT_EQ(log.count(), 8000u);
    EXPECT_FALSE(log.table_just_filled());

    // Starts at the three messages already stored. The loop adds one for each new message
    // accepted, so the sum reaches kDistinct only if every remaining place could be filled.
    int fresh = 3;
    for (size_t i = 3; i < GpuErrorLog::kDistinct; ++i) fresh += log.first_time("another " + std::to_string(i)) ? 1 : 0;
    EXPECT_EQ(fresh, int(GpuErrorLog::kDistinct));
    EXPECT_FALSE(log.first_time("one too many"));
    // Becomes true with the first message turned away, not with the one that took the last place,
    // and reads true once.
    EXPECT_TRUE(log.table_just_filled());
    EXPECT_FALSE(log.first_time("and another"));
    EXPECT_FALSE(log.table_just_filled());
    // A message stored earlier must not look new again because the table is full.
    EXPECT_FALSE(log.first_time("message 1"));
}

}  // namespace
}  // namespace ostrel
