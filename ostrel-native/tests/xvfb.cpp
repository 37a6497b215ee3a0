/*
 * Starts a private X server for tests, stops it again and reads back what it shows. The
 * constructor learns the display number through a pipe and exports it as DISPLAY, which later
 * connections, such as the one current_cursor opens, then use. When startup fails, DISPLAY is left
 * as it was.
 */
#include "xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace ostrel::testing {

Xvfb::Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", 0, 0);
    int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go, or a server that exits early would never cause
    // an end of file on the pipe.
    close(fds[1]);
    if (rc != 0) {
        pid_ = -1;
        close(fds[0]);
        return;
    }
    // The server writes its display number once it accepts connections.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // The ten seconds apply to each byte; a timeout, an end of file or the newline ends the
    // number.
    while (poll(&p, 1, 10000) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

unsigned long window_pixel(void* display, uint64_t window, int x, int y) {
    auto* d = static_cast<Display*>(display);
    XSync(d, False);
    XImage* image = XGetImage(d, static_cast<Window>(window), x, y, 1, 1, AllPlanes, ZPixmap);
    // All bits set cannot be mistaken for a pixel, since real ones are masked to 24 bits.
    if (image == nullptr) return ~0ul;
    unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return pixel & 0xFFFFFFul;
}

std::string current_cursor() {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return "no display";
    std::string out = "no cursor";
    if (XFixesCursorImage* c = XFixesGetCursorImage(d)) {
        // Size, hotspot and a running hash of the pixels let two cursors be compared as strings.
        uint64_t hash = 1469598103934665603ull;
        for (size_t i = 0; i < size_t{c->width} * c->height; ++i) hash = (hash ^ c->pixels[i]) * 1099511628211ull;
        out = std::to_string(c->width) + "x" + std::to_string(c->height) + "@" + std::to_string(c->xhot) + "," +
              std::to_string(c->yhot) + "#" + std::to_string(hash);
        XFree(c);
    }
    XCloseDisplay(d);
    return out;
}

}  // namespace ostrel::testing
