#include "window/window_run.h"

#include <SDL.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <exception>
#include <limits>
#include <thread>
#include <iostream>
#include <string>

#include "context.h"
#include "desktop.h"
#include "frame/frame_driver.h"
#include "log.h"
#include "window/presenter.h"
#include "window/sdl_input.h"
#include "window/startup_notice.h"
#include "window/window.h"
#include "pictures/image.h"
#include "number_text.h"
#include "gpu/gpu_setup.h"

namespace ostrel {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool is_set(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

// The window system to start, or nothing for SDL's own choice (X11, then Wayland). Without
// WAYLAND_DISPLAY there is no Wayland desktop to find, yet SDL would still try Wayland's default socket
// when X11 fails, and the Wayland library would print its own complaint (about XDG_RUNTIME_DIR) over
// the real cause: then only X11 is tried. SDL_VIDEODRIVER, when set, decides.
const char* window_system_choice() {
    if (is_set("SDL_VIDEODRIVER") || is_set("WAYLAND_DISPLAY")) return nullptr;
    return "x11";
}

// Why no window could open, when the environment says so: no display named at all, or an X display
// that does not answer. Nothing when SDL was told which window system to use, or X11 runs.
std::optional<std::string> display_problem() {
    if (is_set("SDL_VIDEODRIVER")) return std::nullopt;
    const std::string hint = " (--capture, --bench and --render run without one)";
    if (!is_set("DISPLAY") && !is_set("WAYLAND_DISPLAY")) {
        return "no display to open a window on: DISPLAY and WAYLAND_DISPLAY are unset" + hint;
    }
    const char* driver = SDL_GetCurrentVideoDriver();
    if (is_set("DISPLAY") && (driver == nullptr || std::strcmp(driver, "x11") != 0)) {
        return "the display " + std::string(std::getenv("DISPLAY")) + " doesn't answer" + hint;
    }
    // A Wayland display named without its socket (a session variable left over, or another user's):
    // nothing to draw on, which is not the GPU's fault.
    if (!is_set("DISPLAY") && is_set("WAYLAND_DISPLAY")) {
        const std::string name = std::getenv("WAYLAND_DISPLAY");
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        const std::string socket = name.front() == '/' ? name : std::string(runtime != nullptr ? runtime : "") + "/" + name;
        struct stat st {};
        if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
            return "the Wayland display " + name + " has no socket at " + socket + hint;
        }
    }
    return std::nullopt;
}

void report_display_problem() {
    if (auto problem = display_problem()) log_line(*problem);
}

struct SdlVideo {
    bool ok = false;
    explicit SdlVideo(const char* driver) {
        // A finger is a touch, not also a mouse: the input model makes the primary touch the pointer.
        SDL_SetHint(SDL_HINT_TOUCH_MOUSE_EVENTS, "0");
        SDL_SetHint(SDL_HINT_MOUSE_TOUCH_EVENTS, "0");
        if (driver != nullptr) SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, driver, SDL_HINT_OVERRIDE);
        ok = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
        if (driver != nullptr) SDL_ResetHint(SDL_HINT_VIDEODRIVER);  // read only at start-up
    }
    ~SdlVideo() {
        if (ok) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    // Starts the window system again with the named driver, whatever SDL_VIDEODRIVER says.
    void restart_with(const char* driver) {
        if (ok) SDL_QuitSubSystem(SDL_INIT_VIDEO);
        SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, driver, SDL_HINT_OVERRIDE);
        ok = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
        SDL_ResetHint(SDL_HINT_VIDEODRIVER);  // read only at start-up; a later run chooses afresh
    }
    SdlVideo(const SdlVideo&) = delete;
    SdlVideo& operator=(const SdlVideo&) = delete;
};

struct SdlWindow {
    SDL_Window* raw = nullptr;
    explicit SdlWindow(SDL_Window* w) : raw(w) {}
    ~SdlWindow() {
        if (raw != nullptr) SDL_DestroyWindow(raw);
    }
    SdlWindow(const SdlWindow&) = delete;
    SdlWindow& operator=(const SdlWindow&) = delete;
};

struct SdlCursor {
    SDL_Cursor* raw = nullptr;
    explicit SdlCursor(SDL_SystemCursor kind) : raw(SDL_CreateSystemCursor(kind)) {}
    ~SdlCursor() {
        if (raw != nullptr) SDL_FreeCursor(raw);
    }
    SdlCursor(const SdlCursor&) = delete;
    SdlCursor& operator=(const SdlCursor&) = delete;
};

// Closing the window, the desktop's request to quit (a SIGTERM arrives as one too) and Ctrl+Q, the
// desktop's keyboard convention for quitting.
bool is_quit_request(const SDL_Event& e) {
    switch (e.type) {
        case SDL_QUIT: return true;
        case SDL_WINDOWEVENT: return e.window.event == SDL_WINDOWEVENT_CLOSE;
        case SDL_KEYDOWN:
            // Not with Alt or the logo key held: AltGr reports Ctrl+Alt on some layouts.
            return e.key.keysym.sym == SDLK_q && (e.key.keysym.mod & KMOD_CTRL) != 0 &&
                   (e.key.keysym.mod & (KMOD_ALT | KMOD_GUI)) == 0;
        default: return false;
    }
}

// Whether a quit request is waiting in the event queue, fetching what the window system has sent
// meanwhile. The frame asks while it waits for the display, so that once the user has asked to quit no
// more work is queued on the GPU: the teardown has to wait for all of it.
bool quit_waiting() {
    SDL_PumpEvents();
    if (SDL_HasEvent(SDL_QUIT) == SDL_TRUE) return true;
    SDL_Event queued[32];
    const int n = SDL_PeepEvents(queued, 32, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
    for (int i = 0; i < n; ++i) {
        if (is_quit_request(queued[i])) return true;
    }
    return false;
}

// The window's frame target: the surface texture (or the capped target drawn through it), with the
// reconfigure-and-retry rules for suboptimal, outdated and lost textures.
class WindowTarget final : public FrameTarget {
public:
    WindowTarget(const Presenter& presenter, bool& retry_soon) : presenter_(presenter), retry_soon_(retry_soon) {}

    std::optional<FrameOutput> acquire(const GpuContext&) override {
        if (quit_waiting()) return std::nullopt;
        for (int attempt = 0; attempt < 2; ++attempt) {
            WGPUSurfaceTexture st{};
            wgpuSurfaceGetCurrentTexture(presenter_.surface(), &st);
            gpu::Texture texture(st.texture);
            switch (st.status) {
                case WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal: {
                    // Getting the texture can wait long for frames in flight on a slow GPU; a quit asked
                    // for meanwhile records nothing more (the texture goes back unpresented).
                    if (quit_waiting()) return std::nullopt;
                    FrameOutput out;
                    // The surface hands out a new texture object every frame (over the same few
                    // images), released once presented, so a view cannot outlive its frame: one view
                    // per surface texture is the least there can be. On a software driver making it
                    // waits for the submission the driver is running; that counts as the acquire.
                    out.surface_view = gpu::TextureView(wgpuTextureCreateView(texture.get(), nullptr));
                    out.surface_texture = std::move(texture);
                    out.stretched = presenter_.capped() != nullptr;
                    out.view = out.stretched ? presenter_.capped()->view.get() : out.surface_view.get();
                    return out;
                }
                case WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal:
                    texture.reset();  // released unpresented
                    presenter_.configure();
                    break;
                case WGPUSurfaceGetCurrentTextureStatus_Outdated:
                case WGPUSurfaceGetCurrentTextureStatus_Lost:
                    presenter_.configure();
                    break;
                default:
                    attempt = 2;  // timeout, occluded or another error: no second try
                    break;
            }
        }
        retry_soon_ = true;
        return std::nullopt;
    }

    // The stretch of a smaller picture onto the surface, and the overlay over it at the surface's size.
    void finish(WGPUCommandEncoder encoder, const FrameOutput& output, OverlayRenderer* overlay,
                const WGPUPassTimestampWrites* timestamps) override {
        if (!output.surface_texture || !output.stretched || presenter_.capped() == nullptr) return;
        gpu::RenderPassEncoder pass = gpu::begin_color_pass(
            encoder, {.label = "ostrel-upscale", .target = output.surface_view.get(), .timestamps = timestamps});
        presenter_.upscale(pass.get());
        if (overlay != nullptr) overlay->render(pass.get());
        wgpuRenderPassEncoderEnd(pass.get());
    }

    // The surface texture, released only once presented, is the one the surface holds as current.
    bool present(const GpuContext&, gpu::Texture) override {
        // A software driver renders inside the present call: after a quit request, none of that.
        if (quit_waiting()) return false;
        wgpuSurfacePresent(presenter_.surface());
        return true;
    }

private:
    const Presenter& presenter_;
    bool& retry_soon_;
};

class WindowRunner {
public:
    WindowRunner(PieceDescription description, Options options, Args args, const AppFactory& factory)
        : description_(std::move(description)), options_(std::move(options)), args_(args), factory_(factory) {
        start_ = Clock::now();
    }

    int run() {
        if (!video_.ok) {
            // One line: the display's problem when the environment shows it, else the library's words.
            const std::string error = SDL_GetError();  // before asking SDL anything else
            log_line("no event loop: " + display_problem().value_or(error));
            return 1;
        }
        startup_notice_.emplace(STDERR_FILENO, ::isatty(STDERR_FILENO) == 1);
        if (int status = setup(); status != 0) return status;
        while (!quit_) {
            wait_for_events();
            if (quit_) break;
            if (redraw_) frame();
        }
        // Gone from the screen at once; releasing the GPU objects still waits for the work in flight.
        SDL_HideWindow(window_->raw);
        return 0;
    }

private:
    int setup() {
        open_window();
        auto native = native_window(window_->raw);
        if (!native) {
            if (auto problem = display_problem()) {
                log_line("no window: " + *problem);
            } else {
                log_line("this needs a GPU with WebGPU support: this window system has no GPU surface");
            }
            return 1;
        }
        native_ = *native;
        auto gpu = create_gpu_context(description_.linear_surface, &native_);
        if (!gpu && native_.kind == NativeWindow::Kind::Wayland) {
            // A GPU library built without Wayland surfaces (the prebuilt one is) still draws on the same
            // desktop through XWayland; without an X server the Wayland error is the one that counts.
            log_line("no GPU surface for a Wayland window (" + gpu.error() + "): trying X11");
            if (auto x11 = reopen_on_x11()) {
                native_ = *x11;
                gpu = create_gpu_context(description_.linear_surface, &native_);
            }
        }
        if (!gpu) {
            report_display_problem();
            log_line("this needs a GPU with WebGPU support: " + gpu.error());
            return 1;
        }
        gpu_ = std::make_unique<GpuContext>(std::move(gpu).value());
        const Clock::time_point device_ready = Clock::now();
        const SurfaceSize size = current_size();
        surface_ = surface_pixels();
        presenter_ = make_presenter(*gpu_, size);

        refresh_hz_ = refresh_rate();
        if (options_.stats) print_adapter_line(size);

        fullscreen_ = options_.fullscreen;
        SDL_ShowWindow(window_->raw);
        // Mapped first: the X server places a window it shows.
        if (options_.fullscreen && !window_manager_) cover_screen(true);
        // The window manager frames the window once it is shown; its frame is looked at from then on.
        fit_frame_until_ = Clock::now() + std::chrono::seconds(5);
        make_driver(DriverConfig{.description = description_,
                                 .options = options_,
                                 .args = args_,
                                 .stats = options_.stats ? StatsUse::EverySecond : StatsUse::None,
                                 .started = start_,
                                 .device_ready = device_ready},
                    size);
        redraw_ = true;
        return 0;
    }

    // The piece and its services take seconds to make where the GPU is slow or software (its shaders
    // compile then). They are made on a thread of their own while this one keeps the window, already
    // shown, alive: drawn in the curtain's colour, following resizes and the window manager, and closed
    // at once when asked. Before, the window appeared only once all was made, and a start-up of ten
    // seconds on a loaded machine showed nothing at all.
    void make_driver(DriverConfig config, const SurfaceSize& size) {
        std::unique_ptr<FrameDriver> made;
        std::exception_ptr failed;
        std::atomic<bool> done{false};
        std::thread maker([&] {
            try {
                made = std::make_unique<FrameDriver>(std::move(config), *gpu_, factory_, size);
            } catch (...) {
                failed = std::current_exception();
            }
            done.store(true, std::memory_order_release);
        });
        // Drawing from this thread meanwhile needs a device that may be used from two threads at once.
        const bool shared_device = wgpuDeviceHasFeature(gpu_->device.get(), WGPUFeatureName_ImplicitDeviceSynchronization) != 0;
        bool curtain_due = shared_device;
        while (!done.load(std::memory_order_acquire)) {
            if (curtain_due && !minimised_ && !occluded_) curtain_due = !draw_curtain();
            SDL_Event event;
            // Woken by an event, else every few hundredths of a second to see whether the making is done.
            bool got = SDL_WaitEventTimeout(&event, 20) != 0;
            while (got) {
                if (event.type == SDL_WINDOWEVENT) curtain_due = shared_device;
                handle(event);
                got = SDL_PollEvent(&event) != 0;
            }
            sdl_input_.end_batch(input_);
            fit_frame();
            if (quit_) abandon_startup();
        }
        maker.join();
        if (failed) std::rethrow_exception(failed);
        driver_ = std::move(made);
        resize();  // the window may have changed size while the piece was made
    }

    // The window before the first frame: a clear to the background, which the curtain then lifts from.
    // False when the surface gave no texture (it is tried again on the next wake).
    bool draw_curtain() {
        WGPUSurfaceTexture st{};
        wgpuSurfaceGetCurrentTexture(presenter_->surface(), &st);
        gpu::Texture texture(st.texture);
        if (st.status != WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal &&
            st.status != WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal) {
            presenter_->configure();
            return false;
        }
        gpu::TextureView view(wgpuTextureCreateView(texture.get(), nullptr));
        const float* c = description_.background;
        // The background is given as the screen shows it; an sRGB surface would encode it once more.
        const bool encodes = is_srgb_format(presenter_->format());
        auto channel = [&](float v) { return encodes ? srgb_to_linear(v) : static_cast<double>(v); };
        gpu::CommandEncoder encoder = gpu::create_encoder(gpu_->device.get(), "ostrel-curtain");
        gpu::RenderPassEncoder pass = gpu::begin_color_pass(
            encoder.get(), {.label = "ostrel-curtain",
                            .target = view.get(),
                            .clear = std::array<double, 4>{channel(c[0]), channel(c[1]), channel(c[2]), 1.0}});
        wgpuRenderPassEncoderEnd(pass.get());
        gpu::submit(gpu_->queue.get(), std::move(encoder));
        wgpuSurfacePresent(presenter_->surface());
        return true;
    }

    // Closed (or Ctrl-C) while the piece is still being made: the window goes at once and so does the
    // process. The thread making the piece is inside the GPU library's shader compiler and cannot be
    // stopped; waiting for it would keep a closed program running for seconds. A window run has
    // written nothing and opened no sound device yet, so there is nothing to finish.
    [[noreturn]] void abandon_startup() {
        SDL_HideWindow(window_->raw);
        SDL_PumpEvents();  // sends the unmapping to the display server before the process ends
        startup_notice_.reset();
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(0);
    }

    // Hidden until the GPU side and the piece are set up, so nothing half-made is shown. The
    // description's size when the screen has room for it, else the same shape fitted to the screen.
    void open_window() {
        const auto& d = description_;
        // X11 counts windows in device pixels and leaves scaling to the programs: the desktop's scale
        // (Xft.dpi, GDK_SCALE, QT_SCALE_FACTOR) makes the window that many times larger, and the
        // picture and the interface are drawn at that pixel ratio.
        const char* driver = SDL_GetCurrentVideoDriver();
        if (driver != nullptr && std::strcmp(driver, "x11") == 0) {
            desktop_scale_ = x11_desktop_scale();
            window_manager_ = x11_window_manager_running();
        }
        sdl_input_.set_units_per_pixel(desktop_scale_);
        Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
        if (options_.fullscreen && window_manager_) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
        const int wanted_width = static_cast<int>(std::lround(d.window_size[0] * desktop_scale_));
        const int wanted_height = static_cast<int>(std::lround(d.window_size[1] * desktop_scale_));
        ScreenRect place{static_cast<int>(SDL_WINDOWPOS_CENTERED), static_cast<int>(SDL_WINDOWPOS_CENTERED),
                         wanted_width, wanted_height};
        // The usable area leaves out the desktop's panels and docks; unknown, the display is centred on.
        if (SDL_Rect usable; SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0) {
            place = fit_window(wanted_width, wanted_height, ScreenRect{usable.x, usable.y, usable.w, usable.h});
        }
        window_ = std::make_unique<SdlWindow>(
            SDL_CreateWindow(d.title.c_str(), place.x, place.y, place.width, place.height, flags));
        if (window_->raw == nullptr) fatal("[ostrel-native] no window: " + std::string(SDL_GetError()));
        // Character keys take their text from text input, which gives what the layout types.
        SDL_StartTextInput();
        arrow_ = std::make_unique<SdlCursor>(SDL_SYSTEM_CURSOR_ARROW);
        hand_ = std::make_unique<SdlCursor>(SDL_SYSTEM_CURSOR_HAND);
        // The arrow from the start, not whatever the window system's default is.
        SDL_SetCursor(arrow_->raw);
    }

    // Drops the Wayland window and opens the same window on X11; nothing when X11 cannot start.
    std::optional<NativeWindow> reopen_on_x11() {
        hand_.reset();
        arrow_.reset();
        window_.reset();
        video_.restart_with("x11");
        if (!video_.ok) return std::nullopt;
        open_window();
        auto native = native_window(window_->raw);
        if (!native || native->kind != NativeWindow::Kind::Xlib) return std::nullopt;
        return native;
    }

    std::unique_ptr<Presenter> make_presenter(const GpuContext& gpu, const SurfaceSize& size) const {
        auto [pw, ph] = physical_size();
        auto presenter = std::make_unique<Presenter>(
            Presenter::create(gpu, pw, ph, description_.max_frame_latency, description_.present_mode));
        presenter->set_render_size(size.width, size.height);
        return presenter;
    }

    std::pair<uint32_t, uint32_t> physical_size() const {
        int w = 0, h = 0;
        SDL_GetWindowSizeInPixels(window_->raw, &w, &h);
        return {static_cast<uint32_t>(std::max(w, 0)), static_cast<uint32_t>(std::max(h, 0))};
    }

    // Scale factor: physical pixels per logical (window) unit.
    float window_scale() const {
        int lw = 0, lh = 0;
        SDL_GetWindowSize(window_->raw, &lw, &lh);
        const float scale = lw > 0 ? static_cast<float>(physical_size().first) / static_cast<float>(lw) : 1.0f;
        return (scale > 0.0f ? scale : 1.0f) * desktop_scale_;
    }

    // What the overlay draws into: the surface at the window's own scale factor.
    SurfaceSize surface_pixels() const {
        auto [pw, ph] = physical_size();
        const float scale = window_scale();
        const uint32_t width = std::max<uint32_t>(pw, 1), height = std::max<uint32_t>(ph, 1);
        return {.width = width,
                .height = height,
                .logical_width = static_cast<float>(width) / scale,
                .logical_height = static_cast<float>(height) / scale,
                .pixel_ratio = scale};
    }

    SurfaceSize current_size() const {
        auto [pw, ph] = physical_size();
        const float scale = window_scale();
        const float lw_f = static_cast<float>(pw) / scale, lh_f = static_cast<float>(ph) / scale;
        SurfaceSize size = surface_size(lw_f, lh_f, scale, description_.max_pixel_ratio);
        if (render_scale_ != 1.0f) {
            size = surface_size(lw_f, lh_f, size.pixel_ratio * render_scale_, std::numeric_limits<float>::quiet_NaN());
        }
        // Beyond the GPU's largest texture the scene renders smaller and is stretched to the surface.
        return fit_render_size(size, gpu_ ? gpu_->limits.maxTextureDimension2D : UINT32_MAX);
    }

    std::optional<float> refresh_rate() const {
        SDL_DisplayMode mode;
        if (SDL_GetWindowDisplayMode(window_->raw, &mode) != 0 || mode.refresh_rate <= 0) return std::nullopt;
        return static_cast<float>(mode.refresh_rate);
    }

    void print_adapter_line(const SurfaceSize& size) const {
        char refresh[32];
        if (refresh_hz_) {
            std::snprintf(refresh, sizeof refresh, "%.1f Hz", static_cast<double>(*refresh_hz_));
        } else {
            std::snprintf(refresh, sizeof refresh, "refresh rate unknown");
        }
        std::cerr << "[stats] " << gpu_->adapter_info.name << " (" << backend_name(gpu_->adapter_info.backend) << ") | "
                  << format_name(presenter_->format()) << " " << present_mode_name(presenter_->present_mode())
                  << " latency " << presenter_->max_frame_latency() << " | " << size.width << "x" << size.height
                  << " at " << shortest(size.pixel_ratio) << "x | srgb-tagged "
                  << (is_srgb_format(presenter_->format()) ? "true" : "false") << " | " << refresh << std::endl;
    }

    double seconds_since_start() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

    // Scheduling: nothing while hidden, wait for a retry deadline, otherwise draw back to back.
    void wait_for_events() {
        SDL_Event event;
        if (minimised_ || occluded_) {
            redraw_ = false;
            if (SDL_WaitEvent(&event) != 0) handle(event);
        } else {
            if (retry_soon_) {
                retry_soon_ = false;
                deadline_ = Clock::now() + milliseconds(50);
            }
            if (deadline_ && Clock::now() < *deadline_) {
                auto wait = std::chrono::duration_cast<milliseconds>(*deadline_ - Clock::now()).count();
                if (SDL_WaitEventTimeout(&event, static_cast<int>(std::max<int64_t>(wait, 1))) != 0) handle(event);
                redraw_ = deadline_ && Clock::now() >= *deadline_;
            } else {
                deadline_.reset();
                redraw_ = true;
            }
        }
        while (SDL_PollEvent(&event) != 0) handle(event);
        // A key's text follows its press within the same batch; none is coming for one still waiting.
        sdl_input_.end_batch(input_);
        if (minimised_ || occluded_) redraw_ = false;
    }

    void handle(const SDL_Event& event) {
        // Keyboard, pointer, touch and focus go to the input record; the window's own events stay here.
        sdl_input_.handle(event, seconds_since_start(), window_->raw, input_);
        if (is_quit_request(event)) quit_ = true;
        switch (event.type) {
            case SDL_WINDOWEVENT: handle_window(event.window); break;
            case SDL_KEYDOWN:
                if (event.key.keysym.sym == SDLK_ESCAPE && fullscreen_) {
                    apply_window_requests({.fullscreen = false, .pointing_hand = hand_cursor_});
                }
                break;
            default: break;
        }
    }

    void handle_window(const SDL_WindowEvent& w) {
        switch (w.event) {
            case SDL_WINDOWEVENT_SIZE_CHANGED:
            case SDL_WINDOWEVENT_MOVED:
            case SDL_WINDOWEVENT_DISPLAY_CHANGED: resize(); break;
            case SDL_WINDOWEVENT_MINIMIZED: set_minimised(true); break;
            case SDL_WINDOWEVENT_RESTORED:
            case SDL_WINDOWEVENT_MAXIMIZED:
                set_minimised(false);
                resize();
                break;
            case SDL_WINDOWEVENT_HIDDEN: set_occluded(true); break;
            case SDL_WINDOWEVENT_SHOWN:
            case SDL_WINDOWEVENT_EXPOSED: set_occluded(false); break;
            default: break;
        }
    }

    void resize() {
        auto [pw, ph] = physical_size();
        bool was_minimised = minimised_;
        minimised_ = pw == 0 || ph == 0;
        if (minimised_ != was_minimised) set_visibility();
        if (minimised_) return;
        SurfaceSize size = current_size();
        if (presenter_) {
            if (pw != presenter_->width() || ph != presenter_->height()) presenter_->resize(pw, ph);
            presenter_->set_render_size(size.width, size.height);
        }
        refresh_hz_ = refresh_rate();
        surface_ = surface_pixels();
        if (driver_) driver_->resize(*gpu_, size);
    }

    void set_minimised(bool minimised) {
        if (minimised == minimised_) return;
        minimised_ = minimised;
        set_visibility();
    }

    void set_occluded(bool occluded) {
        if (occluded == occluded_) return;
        occluded_ = occluded;
        set_visibility();
    }

    // Hidden windows draw nothing; the first frame after being hidden starts with dt 0. The audio
    // output pauses while hidden when the piece asks for it.
    void set_visibility() {
        const bool hidden = minimised_ || occluded_;
        if (driver_) driver_->set_hidden(hidden);
        if (!hidden) last_frame_.reset();
    }

    void apply_window_requests(const WindowRequests& requests) {
        if (requests.fullscreen && *requests.fullscreen != fullscreen_) {
            const bool on = *requests.fullscreen;
            if (window_manager_) {
                SDL_SetWindowFullscreen(window_->raw, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
            } else {
                cover_screen(on);
            }
            fullscreen_ = on;
        }
        if (requests.render_scale) {
            const float wanted = std::clamp(*requests.render_scale, 0.25f, 1.0f);
            if (wanted != render_scale_) {
                render_scale_ = wanted;
                resize();
            }
        }
        if (requests.open_link != nullptr) open_link(*requests.open_link);
        // The pointing hand over the overlay's interactive regions, the arrow elsewhere.
        if (requests.pointing_hand != hand_cursor_) {
            SDL_SetCursor(requests.pointing_hand ? hand_->raw : arrow_->raw);
            hand_cursor_ = requests.pointing_hand;
        }
    }

    bool rebuild() {
        log_line("rebuilding the GPU device, the surface and the app");
        presenter_.reset();
        auto gpu = create_gpu_context(description_.linear_surface, &native_);
        if (!gpu || !gpu->surface) return false;
        auto fresh = std::make_unique<GpuContext>(std::move(gpu).value());
        presenter_ = make_presenter(*fresh, driver_->size());
        driver_->rebuild(*fresh);
        // The lost context goes only now, after everything that was made on it.
        gpu_ = std::move(fresh);
        return true;
    }

    // The window was fitted to the usable area before it had a frame; a window manager's title bar and
    // borders can then push it past the screen's edge (on a 1366 x 768 screen, the bottom 20 px). Once
    // the frame's size is known, the window is fitted once more with it, keeping its shape.
    void fit_frame() {
        if (!fit_frame_until_) return;
        if (fullscreen_ || Clock::now() > *fit_frame_until_) {
            fit_frame_until_.reset();
            return;
        }
        FrameBorders b;
        if (SDL_GetWindowBordersSize(window_->raw, &b.top, &b.left, &b.bottom, &b.right) != 0) return;
        if (b.top == 0 && b.left == 0 && b.bottom == 0 && b.right == 0) return;  // not framed yet, or never
        fit_frame_until_.reset();
        SDL_Rect usable;
        if (SDL_GetDisplayUsableBounds(std::max(SDL_GetWindowDisplayIndex(window_->raw), 0), &usable) != 0) return;
        ScreenRect client;
        SDL_GetWindowPosition(window_->raw, &client.x, &client.y);
        SDL_GetWindowSize(window_->raw, &client.width, &client.height);
        if (auto fitted = fit_framed(client, b, ScreenRect{usable.x, usable.y, usable.w, usable.h})) {
            SDL_SetWindowSize(window_->raw, fitted->width, fitted->height);
            SDL_SetWindowPosition(window_->raw, fitted->x, fitted->y);
        }
    }

    // Full screen where no window manager would act on the request (a bare X server, a kiosk): the
    // window itself covers its display and later goes back where it was. Asked of SDL instead, the
    // window kept its size while the picture was drawn for the whole screen, squeezed into it.
    void cover_screen(bool on) {
        if (on) {
            SDL_Rect bounds;
            if (SDL_GetDisplayBounds(std::max(SDL_GetWindowDisplayIndex(window_->raw), 0), &bounds) != 0) return;
            ScreenRect before;
            SDL_GetWindowPosition(window_->raw, &before.x, &before.y);
            SDL_GetWindowSize(window_->raw, &before.width, &before.height);
            windowed_place_ = before;
            SDL_SetWindowPosition(window_->raw, bounds.x, bounds.y);
            SDL_SetWindowSize(window_->raw, bounds.w, bounds.h);
        } else if (windowed_place_) {
            SDL_SetWindowSize(window_->raw, windowed_place_->width, windowed_place_->height);
            SDL_SetWindowPosition(window_->raw, windowed_place_->x, windowed_place_->y);
            windowed_place_.reset();
        }
    }

    void frame() {
        fit_frame();
        const FrameStart started = FrameStart::now();
        const Clock::time_point frame_start = started.wall;
        const double time = std::chrono::duration<double>(frame_start - start_).count();
        const float dt = last_frame_ ? std::chrono::duration<float>(frame_start - *last_frame_).count() : 0.0f;
        if (minimised_ || occluded_) return;
        last_frame_ = frame_start;

        if (gpu_->lost() || !presenter_) {
            if (!rebuild()) {
                deadline_ = frame_start + seconds(1);
                redraw_ = false;
                return;
            }
        }

        apply_window_requests(driver_->step(*gpu_,
                                            FrameFacts{.time = time,
                                                       .dt = dt,
                                                       .surface = surface_,
                                                       .refresh_hz = refresh_hz_,
                                                       .fullscreen = fullscreen_,
                                                       .render_scale = render_scale_},
                                            input_));
        if (!presenter_) return;

        WindowTarget target(*presenter_, retry_soon_);
        const FramePresented presented = driver_->present(*gpu_, target, started);
        if (startup_notice_) startup_notice_.reset();  // the first frame is on its way to the screen
        if (!presented.acquired) {
            deadline_ = frame_start + milliseconds(50);
            return;
        }
        if (presented.stats_line) std::cerr << *presented.stats_line << std::flush;
    }

    // Teardown runs bottom-up: the piece and its GPU objects, the presenter, the GPU context (its
    // surface refers to the window), the window, and the window system last.
    SdlVideo video_{window_system_choice()};
    std::unique_ptr<SdlWindow> window_;
    std::unique_ptr<SdlCursor> arrow_;
    std::unique_ptr<SdlCursor> hand_;
    NativeWindow native_;
    std::unique_ptr<GpuContext> gpu_;
    std::unique_ptr<Presenter> presenter_;
    PieceDescription description_;
    Options options_;
    Args args_;
    const AppFactory& factory_;
    std::unique_ptr<FrameDriver> driver_;  // the piece and its services, made once the GPU is there
    Input input_;
    SdlInput sdl_input_;
    Clock::time_point start_;
    SurfaceSize surface_;
    std::optional<float> refresh_hz_;
    float render_scale_ = 1.0f;  // the share of the pixel ratio the piece asked to render at
    bool fullscreen_ = false;
    std::optional<Clock::time_point> fit_frame_until_;
    float desktop_scale_ = 1.0f;  // see open_window
    bool window_manager_ = true;  // see open_window; without one, full screen is cover_screen
    std::optional<ScreenRect> windowed_place_;  // where cover_screen found the window
    std::optional<StartupNotice> startup_notice_;
    std::optional<Clock::time_point> last_frame_;
    std::optional<Clock::time_point> deadline_;
    bool retry_soon_ = false;
    bool redraw_ = false;
    bool quit_ = false;
    bool minimised_ = false;
    bool occluded_ = false;
    bool hand_cursor_ = false;
};

}  // namespace

int run_window(PieceDescription description, Options options, Args args, const AppFactory& create_app) {
    WindowRunner runner(std::move(description), std::move(options), args, create_app);
    return runner.run();
}

}  // namespace ostrel
