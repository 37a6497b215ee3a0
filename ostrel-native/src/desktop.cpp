#include "desktop.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "log.h"
#include "options.h"

// Last: its macros (None, Status, Bool) would otherwise reach the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace ostrel {

namespace {

// The program ignores SIGPIPE (a closed output is a failed write, not the end); a program it starts
// gets the signal's default back, as it would from a shell.
struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() {
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Runs argv with standard input from /dev/null and standard output captured (standard error
// discarded) and waits for it. False when the program cannot start.
bool run_captured(const char* const argv[], std::string& output) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    SpawnAttributes attributes;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attributes.attributes, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    char buf[256];
    while (true) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            if (output.size() < 4096) output.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// A full second on the monotonic clock, resumed when a signal cuts it short.
void sleep_one_second() {
    timespec left{1, 0};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

}  // namespace

bool animations_disabled_from(std::string_view output) { return output.size() >= 5 && output.substr(0, 5) == "false"; }

bool animations_disabled() {
    const char* const argv[] = {"gsettings", "get", "org.gnome.desktop.interface", "enable-animations", nullptr};
    std::string output;
    if (!run_captured(argv, output)) return false;
    return animations_disabled_from(output);
}

std::shared_ptr<ReducedMotionFlag> start_reduced_motion(bool forced) {
    auto flag = std::make_shared<ReducedMotionFlag>();
    flag->value.store(animations_disabled(), std::memory_order_relaxed);
    if (forced) return flag;
    std::weak_ptr<ReducedMotionFlag> weak = flag;
    try {
        std::thread watcher([weak] {
            // Linux keeps 15 bytes of a thread's name and refuses longer ones outright, which would
            // leave the thread unnamed: the first 15 characters of "ostrel-reduced-motion".
            pthread_setname_np(pthread_self(), kReducedMotionThreadName);
            while (true) {
                sleep_one_second();
                auto strong = weak.lock();
                if (!strong) return;
                strong->value.store(animations_disabled(), std::memory_order_relaxed);
            }
        });
        watcher.detach();
    } catch (const std::system_error&) {
        // No watcher: the value read at start-up stays.
    }
    return flag;
}

void open_link(const std::string& url) { open_link(url, LinkOpener{}); }

void open_link(const std::string& url, const LinkOpener& opener) {
    const char* const argv[] = {opener.program.c_str(), url.c_str(), nullptr};
    pid_t pid = -1;
    SpawnAttributes attributes;
    int rc = posix_spawnp(&pid, argv[0], nullptr, &attributes.attributes, const_cast<char* const*>(argv), environ);
    if (rc != 0) {
        log_line("couldn't open " + url + ": " + std::strerror(rc));
        return;
    }
    try {
        std::thread([pid] {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a waiting thread the child is reaped when the program ends.
    }
}

float desktop_scale_from(const char* gdk_scale, const char* qt_scale_factor, std::string_view resources) {
    auto bounded = [](double v) { return static_cast<float>(std::clamp(v, 1.0, 4.0)); };
    if (gdk_scale != nullptr) {
        if (auto n = parse_u32(gdk_scale); n && *n >= 1) return bounded(*n);
    }
    if (qt_scale_factor != nullptr) {
        if (auto f = parse_f64(qt_scale_factor); f && *f > 0.0) return bounded(*f);
    }
    // "Xft.dpi:\t192" on a line of its own; 96 is one.
    for (size_t at = 0; at < resources.size();) {
        size_t end = resources.find('\n', at);
        if (end == std::string_view::npos) end = resources.size();
        std::string_view line = resources.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with("Xft.dpi:")) continue;
        line.remove_prefix(8);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (auto dpi = parse_f64(line); dpi && *dpi > 0.0) return bounded(*dpi / 96.0);
    }
    return 1.0f;
}

bool x11_window_manager_running() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return true;  // not X11 as far as we can tell: assume the usual desktop
    const bool managed = XGetSelectionOwner(display, XInternAtom(display, "WM_S0", False)) != None;
    XCloseDisplay(display);
    return managed;
}

float x11_desktop_scale() {
    std::string resources;
    if (Display* display = XOpenDisplay(nullptr)) {
        if (const char* database = XResourceManagerString(display)) resources = database;
        XCloseDisplay(display);
    }
    return desktop_scale_from(std::getenv("GDK_SCALE"), std::getenv("QT_SCALE_FACTOR"), resources);
}

}  // namespace ostrel
