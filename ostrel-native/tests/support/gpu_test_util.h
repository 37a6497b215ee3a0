// Helpers for tests that render on the real GPU library (lavapipe here): a suite's GPU context,
// offscreen textures (their texels come back with the runtime's own read_texels), a frame target over
// one, and the check that the device reported no error.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "context.h"
#include "frame.h"
#include "gpu.h"

namespace ostrel::testing {

gpu::Texture make_texture(const GpuContext& gpu, uint32_t width, uint32_t height, WGPUTextureFormat format,
                          WGPUFlags usage);

// A GPU context made once for a whole test suite: the device takes a while to start.
class GpuSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    static GpuContext* gpu_;
};
// Waits for the device to finish what was submitted, then expects that it reported no error (a
// validation error prints its line but does not stop anything, so a test must look).
void expect_no_gpu_errors(const GpuContext& gpu);

}  // namespace ostrel::testing
