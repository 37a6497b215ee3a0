// What a piece tells the runtime about itself: title, chrome, audio settings, colours, window and
// presentation wishes. A plain value, filled in by the program entry and moved into `run`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "drawing.h"
#include "overlay/chrome.h"

namespace ostrel {

enum class PresentMode : uint8_t { Fifo = 0, Immediate = 1, Mailbox = 2 };

struct AudioSettings {
    uint32_t fft_size = 2048;
    float max_db = -30.0f;
    float min_db = -100.0f;
    float smoothing = 0.0f;  // a non-finite value reads as 0.8; others are clamped to 0..1
    bool output = true;
};

struct Curtain {
    float duration = 1.6f;
    float reduced_motion_duration = 1.6f;
    Curve curve = kEase;
};

struct PieceDescription {
    std::string title;
    std::optional<Chrome> chrome;
    float max_pixel_ratio = 2.0f;
    AudioSettings audio;
    float background[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    float window_size[2] = {1440.0f, 900.0f};
    Curtain curtain;
    uint32_t max_frame_latency = 2;
    bool linear_surface = true;
    bool pause_output_when_hidden = true;
    PresentMode present_mode = PresentMode::Fifo;
    // The piece reads the GPU time of its frames in the window (`FrameContext::gpu_ms`), so the window
    // times its passes even when no statistics are asked for.
    bool gpu_frame_times = false;
};

}  // namespace ostrel
