// A headless run of a few pixels (16 x 8, scale 1) with no reduced-motion watcher, and a frame driver
// over it with a piece of the test's choosing: what the frame driver's and the offscreen run's tests
// stand on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "frame/frame_driver.h"
#include "runs/offscreen_run.h"

namespace ostrel::testing {

struct TinyRun {
    PieceDescription description;
    Options options = [] {
        Options o;
        o.mode = Capture{};
        o.width = 16;
        o.height = 8;
        o.scale = 1;
        o.reduced_motion = true;  // no watcher thread
        return o;
    }();
    std::vector<std::string> args{"driver-test"};
    Result<Offscreen> offscreen = Offscreen::open(description, options);

    std::unique_ptr<FrameDriver> driver(StatsUse stats, AppFactory piece) {
        return std::make_unique<FrameDriver>(
            DriverConfig{.description = description, .options = options, .args = args, .headless = true, .stats = stats},
            offscreen->gpu(), std::move(piece), offscreen->size());
    }
};

}  // namespace ostrel::testing
