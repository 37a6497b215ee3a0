/*
 * Runs a piece from its description and arguments. The options are parsed first and laid over the
 * description, since everything after reads the result. In windowed mode SDL, the window, the GPU
 * context and the presenter are then made in that order, each needing the ones before, and a loop
 * takes events and draws a frame until the user quits or the device is lost. Failures to start end
 * either in fatal, which exits at once, or in a logged line and a status of 1.
 */
#include "runner.h"

#include <SDL.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "context.h"
#include "log.h"
#include "presenter.h"
#include "window.h"

namespace ostrel {

namespace {

// Holds SDL's video subsystem for a scope. Only a successful start is undone, and copying is
// barred because a second owner would shut it down twice.
struct SdlVideo {
    bool ok = false;
    SdlVideo() { ok = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0; }
    ~SdlVideo() {
        if (ok) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    SdlVideo(const SdlVideo&) = delete;
    SdlVideo& operator=(const SdlVideo&) = delete;
};

// Owns the window. It must be declared after SdlVideo, so that it is destroyed first, while the
// video subsystem still runs.
struct SdlWindow {
    SDL_Window* raw = nullptr;
    explicit SdlWindow(SDL_Window* w) : raw(w) {}
    ~SdlWindow() {
        if (raw != nullptr) SDL_DestroyWindow(raw);
    }
    SdlWindow(const SdlWindow&) = delete;
    SdlWindow& operator=(const SdlWindow&) = delete;
};

// Clears the frame to the background colour; the piece's passes take this place once it is drawn.
void draw_background(const GpuContext& gpu, const Presenter& presenter, const float background[4]) {
    WGPUSurfaceTexture surface_texture{};
    wgpuSurfaceGetCurrentTexture(presenter.surface(), &surface_texture);
    gpu::Texture texture(surface_texture.texture);
    // Without an optimal texture this frame is dropped: the surface is configured again and
    // nothing is submitted or presented. The loop simply asks anew on its next turn.
    if (surface_texture.status != WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal) {
        presenter.configure();
        return;
    }
    gpu::TextureView surface_view(wgpuTextureCreateView(texture.get(), nullptr));
    const CappedTarget* capped = presenter.capped();
    WGPUCommandEncoderDescriptor encoder_descriptor{};
    encoder_descriptor.label = gpu::text("ostrel-frame");
    gpu::CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(gpu.device.get(), &encoder_descriptor));

    WGPURenderPassColorAttachment color{};
    // With a capped target the frame is drawn there first and a second pass brings it to the
    // surface; otherwise it goes straight to the surface.
    color.view = capped ? capped->view.get() : surface_view.get();
    // Must be set by hand: the zero left by the initialiser would name a slice, which WebGPU
    // accepts only for 3D textures.
    color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
    color.loadOp = WGPULoadOp_Clear;
    color.storeOp = WGPUStoreOp_Store;
    color.clearValue = {background[0], background[1], background[2], background[3]};
    WGPURenderPassDescriptor pass_descriptor{};
    pass_descriptor.label = gpu::text("final");
    pass_descriptor.colorAttachmentCount = 1;
    pass_descriptor.colorAttachments = &color;
    gpu::RenderPassEncoder pass(wgpuCommandEncoderBeginRenderPass(encoder.get(), &pass_descriptor));
    wgpuRenderPassEncoderEnd(pass.get());

    if (capped) {
        // The pass descriptor points at this same attachment, so changing the view here redirects
        // the second pass; the store operation and clear colour carry over.
        color.view = surface_view.get();
        color.loadOp = WGPULoadOp_Clear;
        pass_descriptor.label = gpu::text("ostrel-upscale");
        gpu::RenderPassEncoder up(wgpuCommandEncoderBeginRenderPass(encoder.get(), &pass_descriptor));
        presenter.upscale(up.get());
        wgpuRenderPassEncoderEnd(up.get());
    }
    // The commands have to be submitted before the present, which hands the texture over for
    // display.
    gpu::submit(gpu.queue.get(), std::move(encoder));
    wgpuSurfacePresent(presenter.surface());
}

// Locals are destroyed in reverse order, so the presenter goes before the GPU context, and both
// before the window they draw to. Keep the declarations in this order.
int run_windowed(PieceDescription& description, const Options& options) {
    SdlVideo video;
    if (!video.ok) fatal("[ostrel-native] no event loop: " + std::string(SDL_GetError()));

    // The window starts hidden and is shown only once the presenter exists.
    Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
    if (options.fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    SdlWindow window(SDL_CreateWindow(description.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                      static_cast<int>(description.window_size[0]),
                                      static_cast<int>(description.window_size[1]), flags));
    if (window.raw == nullptr) fatal("[ostrel-native] no window: " + std::string(SDL_GetError()));

    auto native = native_window(window.raw);
    if (!native) {
        log_line("this needs a GPU with WebGPU support: the window system is not supported");
        return 1;
    }
    auto gpu = create_gpu_context(description, &*native);
    if (!gpu) {
        log_line("this needs a GPU with WebGPU support: " + gpu.error());
        return 1;
    }
    // The surface is sized in pixels, which differ from the window's own units on a high-density
    // display: at a scale of 2, a window of 800 by 600 has 1600 by 1200 pixels.
    int pw = 0;
    int ph = 0;
    SDL_GetWindowSizeInPixels(window.raw, &pw, &ph);
    Presenter presenter = Presenter::create(*gpu, static_cast<uint32_t>(pw), static_cast<uint32_t>(ph),
                                            description.max_frame_latency, description.present_mode);
    presenter.set_render_size(presenter.width(), presenter.height());
    SDL_ShowWindow(window.raw);

    bool running = true;
    bool hidden = false;
    while (running) {
        SDL_Event event;
        // While hidden, the loop sleeps until an event comes instead of spinning; while visible it
        // only polls, so drawing goes on without input.
        bool have_event = hidden ? SDL_WaitEvent(&event) != 0 : SDL_PollEvent(&event) != 0;
        while (have_event) {
            switch (event.type) {
                case SDL_QUIT: running = false; break;
                case SDL_KEYDOWN:
                    // Escape leaves full screen and does nothing in an ordinary window; it never
                    // quits.
                    if (event.key.keysym.sym == SDLK_ESCAPE &&
                        (SDL_GetWindowFlags(window.raw) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0) {
                        SDL_SetWindowFullscreen(window.raw, 0);
                    }
                    break;
                case SDL_WINDOWEVENT:
                    switch (event.window.event) {
                        case SDL_WINDOWEVENT_SIZE_CHANGED:
                            SDL_GetWindowSizeInPixels(window.raw, &pw, &ph);
                            // The render size is read back from the presenter, so the resize has
                            // to come first.
                            presenter.resize(static_cast<uint32_t>(pw), static_cast<uint32_t>(ph));
                            presenter.set_render_size(presenter.width(), presenter.height());
                            break;
                        case SDL_WINDOWEVENT_MINIMIZED:
                        case SDL_WINDOWEVENT_HIDDEN: hidden = true; break;
                        case SDL_WINDOWEVENT_RESTORED:
                        case SDL_WINDOWEVENT_SHOWN:
                        case SDL_WINDOWEVENT_EXPOSED: hidden = false; break;
                        default: break;
                    }
                    break;
                default: break;
            }
            // The queue is emptied before drawing, so a burst of size changes costs one frame,
            // drawn at the last size.
            have_event = SDL_PollEvent(&event) != 0;
        }
        // After a quit the loop condition ends the run; when hidden, the next turn waits for an
        // event.
        if (!running || hidden) continue;
        draw_background(*gpu, presenter, description.background);
        if (gpu->lost()) break;
    }
    return 0;
}

}  // namespace

int run(PieceDescription description, Args args) {
    const char* stats_env = std::getenv("OSTREL_STATS");
    // An unset variable is passed as no value, which the parser can tell from one set to an empty
    // string.
    Options options = parse_options(args, stats_env ? std::optional<std::string_view>(stats_env) : std::nullopt);
    apply_presentation_overrides(options, description);

    if (!std::holds_alternative<Windowed>(options.mode)) {
        auto gpu = create_gpu_context(description, nullptr);
        if (!gpu) {
            log_line("no GPU: " + gpu.error());
            return 1;
        }
        log_line("the headless tools are not part of this build yet");
        return 1;
    }
    return run_windowed(description, options);
}

}  // namespace ostrel
