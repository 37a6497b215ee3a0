// What a piece tells the runtime about itself: title, chrome, audio settings, colours, window and
// presentation wishes. A plain value, filled in by the program entry and moved into `run`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// How an option takes its value.
enum class OptionValue : uint8_t {
    None,      // a flag: on when named
    Required,  // the next argument is its value, whatever it looks like
    Count,     // "--bench": a count right after it, when the next argument is one
    List,      // "--join": the arguments after it, up to the next option, are its values
};

// One command-line option as the help text shows it and the unknown-argument check knows it. The
// texts are static (literals of the program).
struct OptionSpec {
    std::string_view name;
    OptionValue value = OptionValue::None;
    std::string_view placeholder;  // what follows the name in the help ("PATH", "SECONDS")
    std::string_view help;         // one line
    std::string_view alias;        // a second spelling ("-h"), or empty
    // Whether a value means something (nullptr: any does). Elsewhere a value that does not falls back
    // to the default; a render, which could spend hours on what was not asked for, stops instead.
    bool (*accepts)(std::string_view value) = nullptr;

    constexpr OptionSpec(std::string_view name_, OptionValue value_, std::string_view placeholder_,
                         std::string_view help_, std::string_view alias_ = {},
                         bool (*accepts_)(std::string_view) = nullptr)
        : name(name_), value(value_), placeholder(placeholder_), help(help_), alias(alias_), accepts(accepts_) {}
};

// One line of the help's key table.
struct KeySpec {
    std::string_view keys;
    std::string_view effect;
};

struct PieceDescription {
    std::string title;
    // Printed by "--version" with the GPU library's version.
    std::string version;
    // The piece's own command-line options and keys: with the runtime's options they make the one
    // table that the help prints and that tells a known option from a typo.
    std::vector<OptionSpec> options;
    std::vector<KeySpec> keys;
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
