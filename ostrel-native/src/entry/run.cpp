#include "runner.h"

#include <malloc.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "audio/device_task.h"
#include "audio/system.h"
#include "entry/help.h"
#include "log.h"
#include "runs/headless.h"
#include "runs/render.h"
#include "window/window_run.h"

namespace ostrel {

namespace {

// The software GPU driver allocates and frees thousands of blocks a frame. With glibc's defaults the
// freed top of the heap goes back to the kernel and is faulted in again on the next frame, which made
// identical runs several times apart. Keeping up to 1 GiB of freed memory, and serving blocks of up
// to 32 MiB from the heap rather than fresh mappings (setting the trim threshold switches off glibc's
// own growing mapping threshold), makes every frame reuse the memory of the one before.
void keep_freed_memory() {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

}  // namespace

int run(PieceDescription description, Args args, const AppFactory& create_app) {
    // Standard output or error may be a pipe whose reader is gone ("| head -1", a "| tee" ended by
    // the same Ctrl-C): writing there fails quietly, and the run ends with its own status, not
    // killed by SIGPIPE halfway through a line.
    ::signal(SIGPIPE, SIG_IGN);
    keep_freed_memory();
    const char* stats_env = std::getenv("OSTREL_STATS");
    Options options = parse_options(args, stats_env ? std::optional<std::string_view>(stats_env) : std::nullopt);
    // A render can take hours: a word it does not know or a value that means nothing stops it before
    // any work, where the other runs go on with the default.
    const bool render = std::holds_alternative<Render>(options.mode) || std::holds_alternative<Join>(options.mode);
    size_t refused = warn_unknown_arguments(args, description, render);
    // A value that means nothing is said as a mistyped name is, whatever the run: a window that
    // silently starts on another page than the one asked for looks broken.
    for (const std::string& value : refused_values(args, runtime_options(), description.options)) {
        if (render) {
            log_line(value + ": the render stops rather than use the default");
            ++refused;
        } else {
            log_line(value + ": the default is used instead (see --help)");
        }
    }
    if (has_flag(args, "--help") || has_flag(args, "-h")) {
        std::cout << usage_text(args.empty() ? std::string_view(description.title) : std::string_view(args[0]), description)
                  << std::flush;
        return 0;
    }
    if (has_flag(args, "--version")) {
        std::cout << version_text(description) << std::flush;
        return 0;
    }
    if (render && refused > 0) return 1;
    apply_presentation_overrides(options, description);
    if (options.list_sources) {
        // Nothing else happens: no window, no GPU, so it also answers on a machine without either. The
        // listing asks the sound server, which may never answer: it is waited for within a bound.
        DeviceTask<CaptureSources> listing([] { return capture_sources(); });
        if (std::optional<CaptureSources> sources = listing.wait()) {
            std::cout << format_sources(*sources) << std::flush;
            return 0;
        }
        log_line("--list-sources: " + sound_server_named() + " did not answer within " +
                 std::to_string(kDeviceAnswerBound.count()) + " s");
        // The listing's thread is still inside the sound library: the process ends without tearing
        // down what that thread may be using.
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(1);
    }
    if (const auto* join = std::get_if<Join>(&options.mode)) return run_join(*join);
    if (std::holds_alternative<Render>(options.mode)) return run_render(description, options, args, create_app);
    if (!std::holds_alternative<Windowed>(options.mode)) return run_headless(description, options, args, create_app);
    return run_window(std::move(description), std::move(options), args, create_app);
}

}  // namespace ostrel
