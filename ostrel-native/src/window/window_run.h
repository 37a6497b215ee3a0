// The window run: the piece in a window of its own, drawn at the display's pace, with the window's
// events, requests, resizes, full screen, device loss and start-up. Main thread only.
#pragma once

#include "app.h"
#include "description.h"
#include "options.h"

namespace ostrel {

// Opens the window, makes the GPU side and the piece, and runs until the window is closed; the exit
// status.
int run_window(PieceDescription description, Options options, Args args, const AppFactory& create_app);

}  // namespace ostrel
