/*
 * Turns the words of the command line into an Options value and, separately, finds the words and
 * values that mean nothing. Lookups scan the argument list afresh for an exact word and take its
 * first occurrence, so options may come in any order. parse_options reports nothing itself: a
 * malformed value becomes the default or stays unset, while unknown_arguments and refused_values
 * return what the caller prints. Both sides must agree on which words are values and which values
 * are accepted, so a change to one needs the same change in the other.
 * apply_presentation_overrides comes last and writes the parsed window settings over the piece's
 * description.
 */
#include "options.h"

#include "utf8.h"
#include "media/encoding.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace ostrel {

namespace {

// A word that names an option rather than a value of one ("-" alone is standard input).
bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// A plain range test: unlike std::isdigit it ignores the locale and takes negative char values,
// which bytes outside ASCII can be.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal floating point only: optional sign, digits with an optional fraction (at least one digit in
// all), optional exponent. No hexadecimal, no infinities or NaN, no surrounding spaces: these would
// slip a non-finite frame rate or size into a run.
bool is_decimal_float(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // Counts the digits on both sides of the point together, so "5." and ".5" pass while "." and a
    // lone sign fail.
    size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exponent_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
        // An exponent mark needs digits after it: "1e" and "1e+" are refused.
        if (exponent_digits == 0) return false;
    }
    // Anything left over refuses the whole text: "60fps" stops at index 2 of 5.
    return i == s.size();
}

// Checks the form first, then converts straight to F, so the range is that of F: "1e39" is a
// double but no float. An empty text fails the form check, which is what makes the front() below
// valid.
template <typename F>
std::optional<F> parse_float(std::string_view text) {
    if (!is_decimal_float(text)) return std::nullopt;
    if (text.front() == '+') text.remove_prefix(1);  // from_chars takes no plus sign
    F value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A well-formed number too large for F, such as "1e999", comes back from from_chars as an
    // error and is refused rather than turned into infinity.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Reads exactly N numbers, or nothing at all. "1440x900" is cut at index 4 into "1440" and "900".
// With split_once the last number gets the whole rest of the text, so "1x2x3" fails on "2x3";
// without it, a surplus part is caught by the count.
template <size_t N>
std::optional<std::array<float, N>> parse_floats(std::string_view text, char separator, bool split_once) {
    std::array<float, N> out{};
    size_t count = 0;
    while (true) {
        size_t cut = text.find(separator);
        bool last = cut == std::string_view::npos || (split_once && count + 1 == N);
        std::string_view part = last ? text : text.substr(0, cut);
        // Must stand before the write to out[count]: a third part in "1,2,3" for N = 2 would
        // otherwise land past the end of the array.
        if (count == N) return std::nullopt;
        auto value = parse_f32(part);
        if (!value) return std::nullopt;
        out[count++] = *value;
        if (last) break;
        text.remove_prefix(cut + 1);
    }
    // Too few parts end here: "5" for two numbers leaves the loop with a count of 1.
    if (count != N) return std::nullopt;
    return out;
}

// A frame rate means something when its frame time, handed to the piece in single precision, is an
// ordinary positive number: not zero, not subnormal, not infinite.
bool meaningful_rate(double fps) { return fps > 0.0 && std::isnormal(static_cast<float>(1.0 / fps)); }

// This check and the two below repeat the conditions parse_options applies to the same options. If
// they drift apart, a value is reported as refused and still used, or dropped without a word.
bool accepts_size(std::string_view v) {
    auto size = parse_floats<2>(v, 'x', true);
    return size && (*size)[0] > 0.0f && (*size)[1] > 0.0f;
}
bool accepts_scale(std::string_view v) {
    auto scale = parse_f32(v);
    return scale && *scale > 0.0f;
}
// Judged by the frame time, not only the sign: "1e39" parses as a double, but its frame time of
// 1e-39 is subnormal in single precision, so it is refused.
bool accepts_fps(std::string_view v) {
    auto fps = parse_f64(v);
    return fps && meaningful_rate(*fps);
}

// Part and bit rate go through the same parsers parse_options uses. Codec and quality are kept as
// plain text there, so these checks are what compares them with the known names.
bool accepts_part(std::string_view v) { return parse_part(v).has_value(); }
bool accepts_codec(std::string_view v) { return video_codec_named(v).has_value(); }
bool accepts_quality(std::string_view v) { return video_quality_named(v).has_value(); }
bool accepts_bit_rate(std::string_view v) { return bit_rate_from_text(v).has_value(); }

// Each row gives the name, how the following words are taken, the placeholder, the help text, then
// optionally an alias and a check; a bare {} holds the alias's place when only a check follows. An
// option that parse_options reads but that has no row here is named as unknown. The check is
// consulted only for Required options, and a row without one is never reported by refused_values.
constexpr OptionSpec kRuntimeOptions[] = {
    {"--capture", OptionValue::Required, "PATH", "headless: render until the capture time and save that frame as PNG"},
    {"--at", OptionValue::Required, "SECONDS", "capture time (default 2); steps round(at x fps) + 1 frames and draws the last"},
    {"--compare", OptionValue::Required, "PATH",
     "with --capture: compare with a reference image (PNG, JPEG, WebP), write a difference"},
    {"--tolerance", OptionValue::Required, "VALUE", "comparison threshold per channel, 0..255 (default 2)"},
    {"--bench", OptionValue::Count, "[FRAMES]", "headless benchmark of FRAMES frames (default 600)"},
    {"--frames", OptionValue::Required, "FRAMES", "frame count for --bench when no number follows it"},
    {"--warmup", OptionValue::Required, "FRAMES", "benchmark frames rendered before measuring (default 60)"},
    {"--json", OptionValue::Required, "PATH", "also write the benchmark report as JSON"},
    {"--render", OptionValue::Required, "SONG", "headless: render a video of the piece reacting to an audio file"},
    {"--output", OptionValue::Required, "VIDEO",
     "the video of --render or --join: .mp4 (H.264, AAC), .mkv, .webm (VP9, Opus), folder/ (PNG, WAV)"},
    {"--from", OptionValue::Required, "SECONDS",
     "with --render: render the part from there (rounded to where parts join exactly)"},
    {"--to", OptionValue::Required, "SECONDS", "with --render: render the part up to there (rounded likewise)"},
    {"--part", OptionValue::Required, "K/N", "with --render: the K-th of N parts, split where parts join", {},
     accepts_part},
    {"--logo", OptionValue::None, "", "with --render: keep the logo in the video"},
    {"--dry-run", OptionValue::None, "",
     "with --render: check everything but the GPU, say which frames it would render, and stop"},
    {"--codec", OptionValue::Required, "NAME", "with --render: h264, h265, av1, vp9; ffv1 or prores in .mkv", {},
     accepts_codec},
    {"--quality", OptionValue::Required, "LEVEL", "with --render: low, medium, high (default) or best", {},
     accepts_quality},
    {"--video-bitrate", OptionValue::Required, "RATE", "with --render: average bits a second (8M) instead of --quality",
     {}, accepts_bit_rate},
    {"--audio-bitrate", OptionValue::Required, "RATE", "with --render: the sound's bits a second (default 160k)", {},
     accepts_bit_rate},
    {"--join", OptionValue::List, "PART...",
     "join the parts of one render (.mp4, .mkv or .webm, in order) into --output, encoding nothing"},
    {"--fps", OptionValue::Required, "RATE", "simulated frame rate of headless runs (default 60)", {}, accepts_fps},
    {"--size", OptionValue::Required, "WxH", "logical size of headless runs (default 1440x900; a render 1920x1080)", {},
     accepts_size},
    {"--scale", OptionValue::Required, "RATIO",
     "pixel ratio of headless runs (default 2, a render 1; at most the piece's)", {}, accepts_scale},
    {"--pointer", OptionValue::Required, "X,Y", "headless: the pointer rests at (X, Y) in logical pixels"},
    {"--move", OptionValue::Required, "X0,Y0,X1,Y1", "headless: the pointer moves in a straight line over the run"},
    {"--orbit", OptionValue::None, "", "headless: the pointer circles the middle of the view"},
    {"--press", OptionValue::None, "", "headless: the main button is pressed on the first frame"},
    {"--present", OptionValue::Required, "MODE", "window presentation: fifo, vsync, immediate or mailbox"},
    {"--latency", OptionValue::Required, "FRAMES", "frames the window may queue ahead (default 2; 0 counts as 1)"},
    {"--fullscreen", OptionValue::None, "", "start the window borderless fullscreen"},
    {"--reduced-motion", OptionValue::None, "", "force reduced motion and ignore the desktop setting"},
    {"--stats", OptionValue::None, "", "frame statistics and GPU pass times on standard error"},
    {"--list-sources", OptionValue::None, "", "print the capture devices listening would consider, and exit"},
    {"--source", OptionValue::Required, "TEXT",
     "listen to the first capture device whose name or description contains TEXT"},
    {"--help", OptionValue::None, "", "print this text and exit", "-h"},
    {"--version", OptionValue::None, "", "print the program's version and its GPU library's, and exit"},
};

// Visits the runtime's options before the piece's. That order decides ties: a runtime option wins
// over a piece's option of the same name in find_option, and over one equally near in
// nearest_option.
template <typename Visit>
void for_each_option(std::span<const OptionSpec> runtime, std::span<const OptionSpec> piece, Visit visit) {
    for (const auto& o : runtime) visit(o);
    for (const auto& o : piece) visit(o);
}

// Returns a pointer into one of the two tables, so it is valid as long as that table is, or null
// for an unknown word. The visit cannot be stopped early, hence the test that keeps the first
// match.
const OptionSpec* find_option(std::string_view name, std::span<const OptionSpec> runtime,
                              std::span<const OptionSpec> piece) {
    const OptionSpec* found = nullptr;
    for_each_option(runtime, piece, [&](const OptionSpec& o) {
        // The empty alias has to be skipped: otherwise an empty argument would match the first
        // option without an alias.
        if (found == nullptr && (o.name == name || (!o.alias.empty() && o.alias == name))) found = &o;
    });
    return found;
}

// Counts the single-character insertions, deletions and replacements that turn a into b, keeping
// one row of the table. After round i, row[j] is the distance between the first i characters of a
// and the first j of b. "--fsp" against "--fps" gives 2, as swapped letters count as two
// replacements.
size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten: it is the diagonal neighbour of the next column.
            const size_t above = row[j];
            // The cheapest of dropping a's character, inserting b's, and matching or replacing one
            // by the other.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

// The table is constant and lasts as long as the program, so the span may be kept.
std::span<const OptionSpec> runtime_options() { return kRuntimeOptions; }

// The views returned point into the strings behind args and must not outlive them.
std::vector<std::string_view> unknown_arguments(Args args, std::span<const OptionSpec> runtime,
                                                std::span<const OptionSpec> piece) {
    // The same view of the arguments as the lookups have: a name counts wherever it stands, and the
    // argument after any occurrence of a name that takes a value is that value.
    std::vector<std::string_view> unknown;
    bool listing = false;  // after an option that takes the words up to the next option
    // Starts after the program's name, which also keeps args[i - 1] below in range.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (const OptionSpec* o = find_option(a, runtime, piece)) {
            listing = o->value == OptionValue::List;
            continue;
        }
        // In "--join a.mp4 --oops b.mp4" the unknown word ends the list, so both "--oops" and
        // "b.mp4" are named. option_values stops at the same place, so b.mp4 is not joined either.
        if (listing && !looks_like_option(a)) continue;
        listing = false;
        if (const OptionSpec* before = find_option(args[i - 1], runtime, piece)) {
            // A required value is taken whatever it looks like, so the "-5,10" of "--pointer
            // -5,10" is not named. A count is optional: "300" after --bench belongs to it, "fast"
            // does not.
            if (before->value == OptionValue::Required) continue;
            if (before->value == OptionValue::Count && parse_u32(a)) continue;
        }
        // A word repeated on the command line is named once, at its first place.
        if (std::find(unknown.begin(), unknown.end(), a) == unknown.end()) unknown.emplace_back(a);
    }
    return unknown;
}

// Looks at the value option_value would return, so only the first occurrence is judged, and an
// option standing last without a value is not reported. "--fps fast" yields "--fps fast: not a
// RATE", to which the caller adds what happens next.
std::vector<std::string> refused_values(Args args, std::span<const OptionSpec> runtime,
                                        std::span<const OptionSpec> piece) {
    std::vector<std::string> refused;
    for_each_option(runtime, piece, [&](const OptionSpec& o) {
        if (o.accepts == nullptr || o.value != OptionValue::Required) return;
        if (auto v = option_value(args, o.name); v && !o.accepts(*v)) {
            refused.push_back(std::string(o.name) + " " + std::string(*v) + ": not a " + std::string(o.placeholder));
        }
    });
    return refused;
}

// Compares with names only, not aliases. The comparison is strict, so of two equally near names
// the one visited first stays.
std::optional<std::string_view> nearest_option(std::string_view word, std::span<const OptionSpec> runtime,
                                               std::span<const OptionSpec> piece) {
    std::optional<std::string_view> best;
    size_t best_distance = 3;  // more than two edits is another word, not a typo
    for_each_option(runtime, piece, [&](const OptionSpec& o) {
        const size_t d = edit_distance(word, o.name);
        if (d < best_distance) {
            best_distance = d;
            best = o.name;
        }
    });
    return best;
}

// Copies the words, so the result does not depend on argv; the program's name stays at index 0.
std::vector<std::string> args_from_main(int argc, char** argv) {
    std::vector<std::string> args;
    args.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

// Matches a whole word wherever it stands, even where it is also the value of another option.
// "--fps=30" is not "--fps": names and values are separate words.
bool has_flag(Args args, std::string_view name) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == name; });
}

// Copies names and values, so the object stays usable after args is gone. An option whose value is
// missing is still recorded: has says true and value returns nothing.
PieceOptions::PieceOptions(Args args, std::span<const OptionSpec> table) {
    for (const OptionSpec& spec : table) {
        if (!has_flag(args, spec.name)) continue;
        Given given{std::string(spec.name), std::nullopt};
        if (spec.value != OptionValue::None) {
            if (auto value = option_value(args, spec.name)) given.value = std::string(*value);
        }
        given_.push_back(std::move(given));
    }
}

bool PieceOptions::has(std::string_view name) const {
    return std::any_of(given_.begin(), given_.end(), [&](const Given& g) { return g.name == name; });
}

// The view points into this object's own copy and is valid only as long as that copy.
std::optional<std::string_view> PieceOptions::value(std::string_view name) const {
    for (const Given& g : given_) {
        if (g.name == name && g.value) return std::string_view(*g.value);
    }
    return std::nullopt;
}

// "--fps 30 --fps 60" gives "30". The loop stops one short of the end, so a name standing last has
// no value. The following word is returned unexamined, even if it names an option itself.
std::optional<std::string_view> option_value(Args args, std::string_view name) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) return std::string_view(args[i + 1]);
    }
    return std::nullopt;
}

std::vector<std::string> option_values(Args args, std::string_view name) {
    std::vector<std::string> values;
    const auto at = std::find(args.begin(), args.end(), name);
    // Steps past the name only if it was found, since advancing the end iterator is undefined. A
    // lone "-" does not end the list.
    for (auto it = at == args.end() ? at : at + 1; it != args.end() && !looks_like_option(*it); ++it) values.push_back(*it);
    return values;
}

std::optional<std::pair<int64_t, int64_t>> parse_part(std::string_view text) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::optional<uint32_t> k = parse_u32(text.substr(0, slash));
    const std::optional<uint32_t> n = parse_u32(text.substr(slash + 1));
    // With k at least 1 and at most n, n cannot be 0. "2/4" passes; "0/4" and "5/4" do not, and
    // "1/2/3" has already failed because "2/3" is no number.
    if (!k || !n || *k < 1 || *k > *n || *n > 1000000) return std::nullopt;
    return std::pair<int64_t, int64_t>{*k, *n};
}

// Accepts one leading plus and otherwise digits only, so "-1" and a lone "+" are refused.
// "4294967296" does not fit and gives nothing rather than wrapping to 0.
std::optional<uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
    uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_f64(std::string_view text) { return parse_float<double>(text); }
std::optional<float> parse_f32(std::string_view text) { return parse_float<float>(text); }

// When several runs are asked for, the first of --capture, --bench, --render and --join wins.
Options parse_options(Args args, std::optional<std::string_view> stats_env) {
    Options o;
    auto value = [&](std::string_view name) { return option_value(args, name); };
    // A number that parses and means something, else the default.
    auto f64_if = [&](std::string_view name, double fallback, auto meaningful) {
        auto v = value(name);
        auto number = v ? parse_f64(*v) : std::nullopt;
        return number && meaningful(*number) ? *number : fallback;
    };
    auto text = [&](std::string_view name) -> std::optional<std::string> {
        if (auto v = value(name)) return std::string(*v);
        return std::nullopt;
    };

    // Read before the run is chosen, because the capture's frame count depends on it.
    o.fps = f64_if("--fps", 60.0, meaningful_rate);
    if (auto path = value("--capture")) {
        Capture capture{std::string(*path), f64_if("--at", 2.0, [](double at) { return at >= 0.0; })};
        // A frame count that cannot be counted cannot be rendered: a frame rate too high for even the
        // default time is malformed, and then a time that still asks for too many frames.
        auto countable = [](double at, double fps) { return std::round(at * fps) < kMostCaptureFrames; };
        // The rate is settled before the time, so that the time is judged at the rate that will be
        // used. The other way round, a sensible time could be dropped on account of an absurd
        // rate.
        if (!countable(capture.at, o.fps)) {
            if (!countable(2.0, o.fps)) o.fps = 60.0;
            if (!countable(capture.at, o.fps)) capture.at = 2.0;
        }
        o.mode = std::move(capture);
    } else if (has_flag(args, "--bench")) {
        // In "--bench --json out.json" the next word is no number, so --frames is tried and then
        // 600. has_flag chooses this run because --bench may stand last, with no value at all.
        std::optional<uint32_t> frames = value("--bench") ? parse_u32(*value("--bench")) : std::nullopt;
        if (!frames) {
            if (auto f = value("--frames")) frames = parse_u32(*f);
        }
        o.mode = Bench{frames.value_or(600)};
    } else if (auto song = value("--render")) {
        auto seconds = [&](std::string_view name) -> std::optional<double> {
            auto v = value(name);
            auto number = v ? parse_f64(*v) : std::nullopt;
            // A negative or malformed time counts as not given.
            if (number && *number >= 0.0) return number;
            return std::nullopt;
        };
        // parse_part yields numbers from 1 up, which leaves 0 of 0 free to mean that no part was
        // asked for.
        const auto part = value("--part") ? parse_part(*value("--part")) : std::nullopt;
        o.mode = Render{.song = std::string(*song),
                        .output = std::string(value("--output").value_or("")),
                        .from = seconds("--from"),
                        .to = seconds("--to"),
                        .part = part ? part->first : 0,
                        .parts = part ? part->second : 0,
                        .logo = has_flag(args, "--logo"),
                        .dry_run = has_flag(args, "--dry-run"),
                        .codec = std::string(value("--codec").value_or("")),
                        .quality = std::string(value("--quality").value_or("")),
                        .video_bit_rate = value("--video-bitrate") ? bit_rate_from_text(*value("--video-bitrate")).value_or(0) : 0,
                        .audio_bit_rate = value("--audio-bitrate") ? bit_rate_from_text(*value("--audio-bitrate")).value_or(0) : 0};
    }
    // A bare --join still selects this run, with an empty list of parts.
    if (has_flag(args, "--join") && std::holds_alternative<Windowed>(o.mode)) {
        o.mode = Join{.parts = option_values(args, "--join"), .output = std::string(value("--output").value_or(""))};
    }
    // A video is watched on screens of its own size: full HD at one pixel a logical pixel, unless asked.
    if (std::holds_alternative<Render>(o.mode)) {
        // Set before --size and --scale are read below, so that an explicit value replaces them.
        o.width = kRenderWidth;
        o.height = kRenderHeight;
        o.scale = kRenderScale;
    }

    o.compare = text("--compare");
    o.json = text("--json");
    o.present = text("--present");
    if (auto v = value("--latency")) o.latency = parse_u32(*v);
    // Tolerance 0 means something: every difference counts.
    o.tolerance = f64_if("--tolerance", 2.0, [](double t) { return t >= 0.0; });
    if (auto v = value("--move")) o.move_path = parse_floats<4>(*v, ',', false);
    if (auto v = value("--pointer")) o.pointer = parse_floats<2>(*v, ',', true);
    if (auto v = value("--size")) {
        // Both sides change or neither does: "0x900" leaves the width and the height as they were.
        if (auto size = parse_floats<2>(*v, 'x', true); size && (*size)[0] > 0.0f && (*size)[1] > 0.0f) {
            o.width = (*size)[0];
            o.height = (*size)[1];
        }
    }
    if (auto v = value("--scale")) {
        if (auto scale = parse_f32(*v); scale && *scale > 0.0f) o.scale = *scale;
    }
    if (auto v = value("--warmup")) o.warmup = parse_u32(*v).value_or(60);
    o.fullscreen = has_flag(args, "--fullscreen");
    o.orbit = has_flag(args, "--orbit");
    o.press = has_flag(args, "--press");
    o.reduced_motion = has_flag(args, "--reduced-motion");
    // Any text but "0" switches the statistics on, even "no"; an unset or empty variable, or one
    // that is not valid UTF-8, leaves the choice to --stats.
    bool env_on = stats_env && !stats_env->empty() && *stats_env != "0" && is_valid_utf8(*stats_env);
    o.stats = has_flag(args, "--stats") || env_on;
    o.list_sources = has_flag(args, "--list-sources");
    o.source = text("--source");
    return o;
}

// Ignores case for ASCII letters only, independent of the locale. "vsync" is another word for
// fifo.
std::optional<PresentMode> present_mode_from_option(std::string_view value) {
    std::string lower(value);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lower == "fifo" || lower == "vsync") return PresentMode::Fifo;
    if (lower == "immediate") return PresentMode::Immediate;
    if (lower == "mailbox") return PresentMode::Mailbox;
    return std::nullopt;
}

// Changes the description in place, so it has to run before the window is opened with it. An
// option that is missing or cannot be read leaves the piece's own setting.
void apply_presentation_overrides(const Options& options, PieceDescription& description) {
    if (options.present) {
        if (auto mode = present_mode_from_option(*options.present)) description.present_mode = *mode;
    }
    // Raises 0 to 1. The explicit type is needed because the literal 1 is an int and std::max
    // takes two arguments of one type.
    if (options.latency) description.max_frame_latency = std::max<uint32_t>(*options.latency, 1);
}

}  // namespace ostrel
