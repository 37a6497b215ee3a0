// The presenter on a real window surface, under a private X server.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "context.h"
#include "description.h"
#include "window/presenter.h"
#include "wait.h"
#include "window/window.h"
#include "xvfb.h"
#include "gpu/gpu_setup.h"

namespace ostrel {
namespace {

// Gives each test an X server and a hidden SDL window on it. The server is a member, so it starts
// before SetUp and stops after TearDown, when SDL has already let go of its connection. native_
// holds handles that belong to window_ and are of use only while that window exists.
class PresenterWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.running()) << "Xvfb did not start";
        // SDL reads the hint when the video subsystem starts, so it has to come first; the surface
        // and the pixel reads below rely on an Xlib window.
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        window_ = SDL_CreateWindow("presenter test", 0, 0, 320, 200, SDL_WINDOW_HIDDEN);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        auto native = native_window(window_);
        ASSERT_TRUE(native);
        ASSERT_EQ(native->kind, NativeWindow::Kind::Xlib);
        native_ = *native;
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp failed, possibly before there was a
        // window.
        if (window_ != nullptr) SDL_DestroyWindow(window_);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    testing::Xvfb xvfb_;
    SDL_Window* window_ = nullptr;
    NativeWindow native_;
};

TEST_F(PresenterWindow, ConfiguresTheSurfaceAndManagesTheCappedTarget) {
    PieceDescription d;
    auto gpu = create_gpu_context(d.linear_surface, &native_);
    ASSERT_TRUE(gpu) << gpu.error();
    ASSERT_TRUE(gpu->surface);
    EXPECT_EQ(gpu->format, WGPUTextureFormat_BGRA8Unorm);

    ::testing::internal::CaptureStderr();
    Presenter p = Presenter::create(*gpu, 320, 200, 3, PresentMode::Mailbox);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // the X server offers Mailbox
    EXPECT_EQ(p.present_mode(), WGPUPresentMode_Mailbox);
    EXPECT_EQ(p.alpha_mode(), WGPUCompositeAlphaMode_Opaque);
    EXPECT_EQ(p.max_frame_latency(), 3u);

    // At the window's own size no intermediate target is needed, so none is kept.
    p.set_render_size(320, 200);
    EXPECT_EQ(p.capped(), nullptr);
    p.set_render_size(160, 100);
    ASSERT_NE(p.capped(), nullptr);
    EXPECT_EQ(p.capped()->width, 160u);
    EXPECT_EQ(p.capped()->height, 100u);
    WGPUTexture first = p.capped()->texture.get();
    p.set_render_size(160, 100);
    EXPECT_EQ(p.capped()->texture.get(), first);  // an identical request keeps the target
    // Zero is raised to 1, since a texture cannot be without area.
    p.set_render_size(0, 0);
    EXPECT_EQ(p.capped()->width, 1u);

    p.resize(0, 0);  // a zero-sized window configures a 1x1 surface
    EXPECT_EQ(p.width(), 1u);
    EXPECT_EQ(p.height(), 1u);
    // The surface is now 1x1, so this request matches it and the target goes away.
    p.set_render_size(1, 1);
    EXPECT_EQ(p.capped(), nullptr);
}

TEST_F(PresenterWindow, PresentsAnUpscaledFrame) {
    // Pixels can only be read back from a window that is on the screen.
    SDL_ShowWindow(window_);
    PieceDescription d;
    auto gpu = create_gpu_context(d.linear_surface, &native_);
    ASSERT_TRUE(gpu) << gpu.error();
    Presenter p = Presenter::create(*gpu, 320, 200, 2, PresentMode::Fifo);
    p.set_render_size(160, 100);
    ASSERT_NE(p.capped(), nullptr);

    ::testing::internal::CaptureStderr();
    // One frame more than the latency of 2, so presenting goes on past the first frames.
    for (int frame = 0; frame < 3; ++frame) {
        WGPUSurfaceTexture st{};
        wgpuSurfaceGetCurrentTexture(p.surface(), &st);
        // Wrapped before the status is checked, so a failing assertion still releases the texture.
        gpu::Texture texture(st.texture);
        ASSERT_EQ(st.status, WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal);
        gpu::TextureView view(wgpuTextureCreateView(texture.get(), nullptr));
        WGPUCommandEncoderDescriptor ed{};
        gpu::CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(gpu->device.get(), &ed));
        {
            // The clear stands in for the piece's drawing: 0.2, 0.6 and 1.0 of 255 are the 51, 153
            // and 255 expected below.
            gpu::RenderPassEncoder pass = gpu::begin_color_pass(
                encoder.get(), {.label = "test capped", .target = p.capped()->view.get(), .clear = std::array<double, 4>{0.2, 0.6, 1.0, 1.0}});
            wgpuRenderPassEncoderEnd(pass.get());
        }
        {
            // No clear colour is given here: the stretched picture has to cover the target by
            // itself, which the corner points check.
            gpu::RenderPassEncoder pass =
                gpu::begin_color_pass(encoder.get(), {.label = "test upscale", .target = view.get()});
            p.upscale(pass.get());
            wgpuRenderPassEncoderEnd(pass.get());
        }
        gpu::submit(gpu->queue.get(), std::move(encoder));
        wgpuSurfacePresent(p.surface());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // no GPU error on the way

    // The stretched picture covers the whole window, corners included. Presenting hands the image to
    // the X server on the driver's own time: each point is waited for (bounded), then compared.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{319, 199}, std::pair{160, 100}}) {
        unsigned long got = 0;
        // The result is ignored on purpose: got keeps the last pixel read, so after a time-out the
        // expectations below report the colour that was there. An unreadable pixel is all ones,
        // whose red of 255 does not match 51, so polling goes on.
        testing::wait_until([&] {
            got = testing::window_pixel(native_.display, native_.xlib_window, x, y);
            return std::abs(static_cast<int>((got >> 16) & 0xFF) - 51) <= 1 &&
                   std::abs(static_cast<int>((got >> 8) & 0xFF) - 153) <= 1 && std::abs(static_cast<int>(got & 0xFF) - 255) <= 1;
        });
        EXPECT_NEAR(static_cast<double>((got >> 16) & 0xFF), 51, 1) << x << "," << y;
        EXPECT_NEAR(static_cast<double>((got >> 8) & 0xFF), 153, 1) << x << "," << y;
        EXPECT_NEAR(static_cast<double>(got & 0xFF), 255, 1) << x << "," << y;
    }
}

}  // namespace
}  // namespace ostrel
