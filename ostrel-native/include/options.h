// The command line: every option is looked up by name in the process arguments; nothing is ever
// rejected and a missing or malformed value means the default. A value that cannot mean anything is
// malformed too: a zero or negative size, scale, frame rate or capture time, a negative tolerance, NaN
// and infinities. Parsed once, on the main thread, at the start of `run`; the piece looks up its own
// options with the same helpers and declares them in its description, so that the runtime's table
// and the piece's make the one list the help prints and unknown words are checked against.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "description.h"

namespace ostrel {

struct Windowed {
    bool operator==(const Windowed&) const = default;
};
struct Capture {
    std::string path;
    double at = 2.0;
    bool operator==(const Capture&) const = default;
};
struct Bench {
    uint32_t frames = 600;
    bool operator==(const Bench&) const = default;
};
// A video of the piece reacting to a song: "--render SONG --output VIDEO", optionally only the part
// of the song from "--from" to "--to" seconds, with the logo kept ("--logo"). An empty output is
// none given; the run says so.
struct Render {
    std::string song;
    std::string output;
    std::optional<double> from;
    std::optional<double> to;
    // "--part K/N": the K-th of N parts (1-based), at boundaries the render chooses; 0/0 for none.
    int64_t part = 0;
    int64_t parts = 0;
    bool logo = false;
    // "--dry-run": everything checked that can be without a GPU (a cluster's login node has none), the
    // song counted and the part planned, and then nothing drawn or written.
    bool dry_run = false;
    // The encoding as asked ("--codec", "--quality", "--video-bitrate", "--audio-bitrate"); empty or 0:
    // the default.
    std::string codec;
    std::string quality;
    int64_t video_bit_rate = 0;
    int64_t audio_bit_rate = 0;
    bool operator==(const Render&) const = default;
};
// Parts of one render joined into one video: "--join PART... --output VIDEO".
struct Join {
    std::vector<std::string> parts;
    std::string output;
    bool operator==(const Join&) const = default;
};
using RunMode = std::variant<Windowed, Capture, Bench, Render, Join>;

struct Options {
    RunMode mode = Windowed{};
    std::optional<std::string> compare;
    std::optional<std::string> json;
    std::optional<std::string> present;
    std::optional<uint32_t> latency;
    double fps = 60.0;
    double tolerance = 2.0;
    std::optional<std::array<float, 4>> move_path;
    std::optional<std::array<float, 2>> pointer;
    float width = 1440.0f;
    float height = 900.0f;
    float scale = 2.0f;
    uint32_t warmup = 60;
    bool fullscreen = false;
    bool orbit = false;
    bool press = false;
    bool reduced_motion = false;
    bool stats = false;
    // Listening: print the capture devices and exit; listen to the first device matching a text.
    bool list_sources = false;
    std::optional<std::string> source;
};

// The process arguments as given, the program name first.
using Args = std::span<const std::string>;


std::vector<std::string> args_from_main(int argc, char** argv);

// A flag is on when any argument equals its name exactly.
bool has_flag(Args args, std::string_view name);
// The argument after the first exact occurrence of name; a name given last has no value.
std::optional<std::string_view> option_value(Args args, std::string_view name);
// The piece's own options as the command line gave them, found by the piece's option table and looked
// up as the runtime looks up its own (a flag is named or not; a value is the argument after the first
// occurrence of its name). The piece gets these, parsed, instead of the command line.
class PieceOptions {
public:
    PieceOptions() = default;
    PieceOptions(Args args, std::span<const OptionSpec> table);
    bool has(std::string_view name) const;
    // The value given with the name; nothing for a flag, or a name given last or not at all.
    std::optional<std::string_view> value(std::string_view name) const;

private:
    struct Given {
        std::string name;
        std::optional<std::string> value;
    };
    std::vector<Given> given_;
};

// "K/N" with 1 <= K <= N <= 1,000,000: the K-th of N parts.
std::optional<std::pair<int64_t, int64_t>> parse_part(std::string_view text);
// The arguments after the first occurrence of `name` up to the next one that looks like an option.
std::vector<std::string> option_values(Args args, std::string_view name);

std::optional<uint32_t> parse_u32(std::string_view text);
std::optional<double> parse_f64(std::string_view text);
std::optional<float> parse_f32(std::string_view text);

// stats_env is the value of OSTREL_STATS, absent when the variable is unset.
Options parse_options(Args args, std::optional<std::string_view> stats_env);

// A render's picture unless "--size" and "--scale" say otherwise: full HD, one pixel a logical pixel.
inline constexpr float kRenderWidth = 1920.0f;
inline constexpr float kRenderHeight = 1080.0f;
inline constexpr float kRenderScale = 1.0f;

// The largest frame count a capture may ask for: 2^53, beyond which frame indices stop being exact in
// the double that their time is computed in. Beyond it, a frame rate whose count is beyond it even at
// the default time is malformed, and then a capture time whose count still is.
inline constexpr double kMostCaptureFrames = 9007199254740992.0;

// The runtime's own options, in the order the help lists them.
std::span<const OptionSpec> runtime_options();

// The arguments (program name excepted) that are neither a known option's name nor the value right
// after a known option that takes one (a count after "--bench" only when it is one), each once, in order
// of first appearance.
std::vector<std::string_view> unknown_arguments(Args args, std::span<const OptionSpec> runtime,
                                                std::span<const OptionSpec> piece);

// The known name closest to an unknown one (at most two edits away), for a "did you mean" hint.
// "--size 640by360: not a WxH" for each option given a value its spec does not accept.
std::vector<std::string> refused_values(Args args, std::span<const OptionSpec> runtime,
                                        std::span<const OptionSpec> piece);
std::optional<std::string_view> nearest_option(std::string_view word, std::span<const OptionSpec> runtime,
                                               std::span<const OptionSpec> piece);

// "fifo"/"vsync", "immediate", "mailbox" in any letter case; anything else is not a mode.
std::optional<PresentMode> present_mode_from_option(std::string_view value);

// Applies "--present" and "--latency" to the description before a run starts.
void apply_presentation_overrides(const Options& options, PieceDescription& description);

}  // namespace ostrel
