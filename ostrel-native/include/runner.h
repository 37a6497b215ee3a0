// The runner: the runtime's entry operation. It parses the command line, then either opens the window
// and drives the piece in it, or hands over to a headless tool run. Main thread only.
#pragma once

#include "app.h"
#include "description.h"
#include "options.h"

namespace ostrel {

// Runs the piece; returns the process exit status. args are the process arguments, program name first.
int run(PieceDescription description, Args args, const AppFactory& create_app);

}  // namespace ostrel
