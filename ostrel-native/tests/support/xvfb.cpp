/*
 * Runs a private X server for a test and inspects its windows, pixels, cursor and properties
 * through plain Xlib. The constructor learns the server's display number over a pipe and exports
 * it as DISPLAY. Functions handed a display work on the caller's connection; the others open their
 * own from DISPLAY and close it before returning, so they need a running server first.
 */
#include "xvfb.h"

#include "wait.h"

#include "child_process.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ostrel::testing {

// No failure throws: each early return leaves display_ empty, so running() is false and the caller
// has to check it.
Xvfb::Xvfb(const std::string& screen) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // The write end is kept open in the server (spawn_quiet clears its close-on-exec there), under a
    // number above the standard three, which the server's are set to /dev/null.
    const int write_end = fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
    close(fds[1]);
    if (write_end < 0) {
        close(fds[0]);
        return;
    }
    // -noreset: what a test sets on the server (its resource database) stays when its last client goes,
    // as on a desktop, whose session keeps the server busy.
    pid_ = spawn_quiet({"Xvfb", "-displayfd", std::to_string(write_end), "-screen", "0", screen, "-nolisten", "tcp",
                        "-noreset"},
                       write_end);
    // With this copy closed, the server alone holds the write end: if it dies, the read below
    // meets the end of the pipe instead of waiting out the poll.
    close(write_end);
    if (pid_ <= 0) {
        pid_ = -1;
        close(fds[0]);
        return;
    }
    // The server writes its display number once it accepts connections.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 30000) > 0) {  // a generous bound: a loaded machine starts servers slowly
        char c;
        // The time limit holds for each byte, not for the whole number. The bytes "9", "9" and a
        // newline give "99", hence the display ":99".
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number.push_back(c);
    }
    close(fds[0]);
    // pid_ is kept, so the destructor still stops a server that never reported a number.
    if (number.empty()) return;
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() {
    stop_child(pid_);
}

// The point has to lie inside a viewable window: otherwise XGetImage raises an X error, and Xlib's
// default handler ends the process.
unsigned long window_pixel(void* display, uint64_t window, int x, int y) {
    auto* d = static_cast<Display*>(display);
    // Requests already queued on this connection are carried out before the read; those of other
    // clients are not covered.
    XSync(d, False);
    XImage* image = XGetImage(d, static_cast<Window>(window), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return ~0ul;
    unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    // The mask drops what lies above the 24 colour bits, so white is 0xFFFFFF and cannot be taken
    // for the all-ones failure value.
    return pixel & 0xFFFFFFul;
}

std::vector<unsigned long> window_pixels(void* display, uint64_t window, int x, int y, int width, int height) {
    std::vector<unsigned long> out;
    // X refuses an image without area, and a negative size would become a huge one in the unsigned
    // casts below.
    if (width < 1 || height < 1) return out;
    auto* d = static_cast<Display*>(display);
    XSync(d, False);
    XImage* image = XGetImage(d, static_cast<Window>(window), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return out;
    out.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
    // Pixel (i, j) lands at index j * width + i.
    for (int j = 0; j < height; ++j) {
        for (int i = 0; i < width; ++i) out.push_back(XGetPixel(image, i, j) & 0xFFFFFFul);
    }
    XDestroyImage(image);
    return out;
}

WindowGeometry window_geometry(void* display, uint64_t window) {
    auto* d = static_cast<Display*>(display);
    XSync(d, False);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(d, static_cast<Window>(window), &attributes) == 0) return {};
    int x = 0, y = 0;
    Window child = 0;
    // The position in the attributes is relative to the parent, which is the frame once a window
    // manager has reparented the window. Translating the window's own origin to the root gives the
    // place on the screen in both cases.
    XTranslateCoordinates(d, static_cast<Window>(window), attributes.root, 0, 0, &x, &y, &child);
    return WindowGeometry{x, y, attributes.width, attributes.height};
}

WindowGeometry frame_geometry(void* display, uint64_t window) {
    auto* d = static_cast<Display*>(display);
    XSync(d, False);
    Window w = static_cast<Window>(window);
    // Climbs until the parent is the root. For a client inside a frame, the first round moves w to
    // the frame and the second stops there; an unframed window stops in the first round. The root
    // itself has parent 0.
    for (;;) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(d, w, &root, &parent, &children, &count) == 0) return {};
        // Only the parent is wanted, but Xlib allocates the list of children as well and leaves it
        // to the caller to free.
        if (children != nullptr) XFree(children);
        if (parent == root || parent == 0) break;
        w = parent;
    }
    return window_geometry(display, w);
}

namespace {

// A shown child of the root titled `title` (a bare server: no window manager reparents it).
std::optional<Window> shown_titled(Display* d, const std::string& title) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) return std::nullopt;
    std::optional<Window> found;
    // Children come in stacking order from the bottom up, so of several shown windows with the
    // same title the lowest is taken.
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(d, children[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
        char* name = nullptr;
        if (XFetchName(d, children[i], &name) != 0 && name != nullptr) {
            if (title == name) found = children[i];
            XFree(name);
        }
    }
    if (children != nullptr) XFree(children);
    return found;
}

}  // namespace

std::optional<unsigned long> titled_window_pixel(const std::string& title, int x, int y) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return std::nullopt;
    std::optional<unsigned long> pixel;
    if (auto w = shown_titled(d, title)) {
        // Outside the window the server answers with an error, which would end the test.
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(d, *w, &attributes) != 0 && x < attributes.width && y < attributes.height) {
            pixel = window_pixel(d, *w, x, y);
        }
    }
    XCloseDisplay(d);
    return pixel;
}

// True means that the window was found and the request sent, not that its program has redrawn; a
// caller waits for that itself.
bool resize_titled_window(const std::string& title, int width, int height) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return false;
    const auto w = shown_titled(d, title);
    if (w) XResizeWindow(d, *w, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XCloseDisplay(d);  // flushes the request
    return w.has_value();
}

bool set_x_resources(const std::string& resources) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return false;
    const Atom property = XInternAtom(d, "RESOURCE_MANAGER", False);
    if (resources.empty()) {
        XDeleteProperty(d, DefaultRootWindow(d), property);
    } else {
        // The 8 says that the data is a row of bytes; replacing drops an earlier text instead of
        // adding to it.
        XChangeProperty(d, DefaultRootWindow(d), property, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
    }
    // The server has applied the change when this returns, so a program started next reads the new
    // text.
    XSync(d, False);
    XCloseDisplay(d);
    return true;
}

bool wait_for_window_manager() {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return false;
    const Atom selection = XInternAtom(d, "WM_S0", False);
    // Each poll asks the server anew, so a manager that starts late is still noticed; the limit is
    // longer than the default 30 seconds.
    const bool managed = wait_until([&] { return XGetSelectionOwner(d, selection) != None; }, std::chrono::seconds(60));
    XCloseDisplay(d);
    return managed;
}

std::string current_cursor() {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return "no display";
    std::string out = "no cursor";
    if (XFixesCursorImage* c = XFixesGetCursorImage(d)) {
        uint64_t hash = 1469598103934665603ull;
        // Xor followed by multiply makes the hash depend on the order of the pixels as well as
        // their values; the unsigned overflow wraps by design. Each element holds one 32-bit ARGB
        // pixel, however wide unsigned long is.
        for (size_t i = 0; i < size_t{c->width} * c->height; ++i) hash = (hash ^ c->pixels[i]) * 1099511628211ull;
        // A 16 x 16 cursor with its hot spot at 4,4 reads "16x16@4,4#" and the hash. The two
        // failure texts contain no "#", so they never equal a real cursor.
        out = std::to_string(c->width) + "x" + std::to_string(c->height) + "@" + std::to_string(c->xhot) + "," +
              std::to_string(c->yhot) + "#" + std::to_string(hash);
        XFree(c);
    }
    XCloseDisplay(d);
    return out;
}

}  // namespace ostrel::testing
