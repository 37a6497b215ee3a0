/*
 * Keeps one GPU context in a static pointer for a whole suite, and reads the device's error count
 * for a test's final check.
 */
#include "gpu_test_util.h"
#include "gpu/gpu_setup.h"

#include <utility>

namespace ostrel::testing {

gpu::Texture make_texture(const GpuContext& gpu, uint32_t width, uint32_t height, WGPUTextureFormat format,
                          WGPUFlags usage) {
    return gpu::create_texture(gpu.device.get(),
                               {.label = "test texture", .width = width, .height = height, .format = format, .usage = usage});
}

GpuContext* GpuSuite::gpu_ = nullptr;

void GpuSuite::SetUpTestSuite() {
    auto ctx = create_gpu_context(true, nullptr);
    // A failed assertion returns here, so gpu_ stays null and the teardown deletes nothing.
    ASSERT_TRUE(ctx) << ctx.error();
    gpu_ = new GpuContext(std::move(ctx).value());
}

void GpuSuite::TearDownTestSuite() {
    delete gpu_;
    gpu_ = nullptr;
}

void expect_no_gpu_errors(const GpuContext& gpu) {
    // Errors can still arrive while submitted work runs, so the wait precedes the count.
    wait_idle(gpu);
    EXPECT_EQ(gpu.events->errors.count(), 0u) << "the GPU reported errors: their lines are on standard error";
}

}  // namespace ostrel::testing
