/*
 * Scans the root window's direct children for the first that is viewable and carries the wanted
 * process id; a window reparented into a window manager's frame is not looked at.
 */
#include "process_window.h"

#include <X11/Xatom.h>

namespace virels::bench {

Window window_of(Display* display, pid_t pid) {
    const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success &&
            data != nullptr && items == 1 && format == 32) {
            XWindowAttributes attributes;
            // Xlib returns format-32 items as longs, 8 bytes each on 64-bit Linux, so the value is
            // read as one before narrowing to pid_t.
            if (static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid &&
                XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable) {
                found = children[i];
            }
        }
        // Reached on a match too, since `found` ends the loop only at its next check.
        if (data != nullptr) XFree(data);
    }
    if (children != nullptr) XFree(children);
    return found;
}

}  // namespace virels::bench
