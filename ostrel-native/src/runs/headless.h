// The headless tool runs: render the piece offscreen in simulated time, then save a frame as PNG
// (optionally comparing it with a reference) or report frame and pass timings. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "app.h"
#include "context.h"
#include "description.h"
#include "frame.h"
#include "frame/frame_driver.h"
#include "input.h"
#include "options.h"
#include "result.h"

namespace ostrel {

// Capture: round(at x fps) + 1 frames (a negative or non-number product counts as 0); Bench: frames
// plus warm-up.
uint64_t headless_total_frames(const Options& options);

// The simulated pointer of frame `frame` of `total` at time t: "--move" along its line, "--orbit" around
// the middle, or resting at "--pointer"; "--press" presses the main button on the first frame.
void script_pointer(const Options& options, uint64_t frame, uint64_t total, double t, Input& input);

// Runs the Capture or Bench mode of options; returns the exit status.
int run_headless(const PieceDescription& description, const Options& options, Args args, const AppFactory& factory);

}  // namespace ostrel
