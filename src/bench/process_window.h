// The window a program the benchmarks started shows, as the X server sees it: both benchmarks watch
// the piece's window from outside, so that being measured changes nothing in it.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

namespace virels::bench {

// The viewable top-level window of the process, by the _NET_WM_PID it sets; 0 while it shows none.
Window window_of(Display* display, pid_t pid);

}  // namespace virels::bench
