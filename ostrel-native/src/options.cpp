/*
 * Turns the command line into an Options value, and puts its presentation settings over those of a
 * piece's description. args_from_main copies argv; parse_options then looks each option up by
 * name, so different options may come in another order and arguments it has no name for are passed
 * over. Numbers go through strict parsers that give nothing unless the whole text is a number in
 * range, and parse_options answers that with an empty field, a fallback or an untouched default
 * rather than an error.
 */
#include "options.h"

#include "utf8.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace ostrel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal floating point only: optional sign, digits with an optional fraction (at least one digit in
// all), optional exponent. No hexadecimal, no infinities or NaN, no surrounding spaces: these would
// slip a non-finite frame rate or size into a run.
bool is_decimal_float(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    // Digits on one side of the point are enough: "5." and ".5" pass, "." and "-" don't.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exponent_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return i == s.size();
}

template <typename F>
std::optional<F> parse_float(std::string_view text) {
    if (!is_decimal_float(text)) return std::nullopt;
    if (text.front() == '+') text.remove_prefix(1);  // from_chars takes no plus sign
    F value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The check above settles the form, not the size: "1e39" passes it but is out of range for a
    // float, so it gives nothing, while a double holds it.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Exactly N numbers or nothing. With split_once the Nth number takes all the remaining text: for N
// = 2, "3,4,5" splits into "3" and "4,5", and the second doesn't parse.
template <size_t N>
std::optional<std::array<float, N>> parse_floats(std::string_view text, char separator, bool split_once) {
    std::array<float, N> out{};
    size_t count = 0;
    while (true) {
        size_t cut = text.find(separator);
        bool last = cut == std::string_view::npos || (split_once && count + 1 == N);
        std::string_view part = last ? text : text.substr(0, cut);
        // Has to come before the store below, which would write past the array for a piece after
        // the Nth.
        if (count == N) return std::nullopt;
        auto value = parse_f32(part);
        if (!value) return std::nullopt;
        out[count++] = *value;
        if (last) break;
        text.remove_prefix(cut + 1);
    }
    if (count != N) return std::nullopt;
    return out;
}

}  // namespace

std::vector<std::string> args_from_main(int argc, char** argv) {
    std::vector<std::string> args;
    args.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

bool has_flag(Args args, std::string_view name) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == name; });
}

// Takes the argument after the first `name`, whatever it looks like: in "--json --stats" the value
// of --json is "--stats", which has_flag finds as well. A name in last place has no value. The
// view points into the strings of `args`, so it must not outlive them.
std::optional<std::string_view> option_value(Args args, std::string_view name) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) return std::string_view(args[i + 1]);
    }
    return std::nullopt;
}

// One leading plus is dropped, then only digits will do: "-1", "+" and "1.5" are refused.
// 4294967295 is the largest value taken; from_chars reports anything above as out of range.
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

Options parse_options(Args args, std::optional<std::string_view> stats_env) {
    Options o;
    auto value = [&](std::string_view name) { return option_value(args, name); };
    auto f64_or = [&](std::string_view name, double fallback) {
        auto v = value(name);
        return v ? parse_f64(*v).value_or(fallback) : fallback;
    };
    auto text = [&](std::string_view name) -> std::optional<std::string> {
        if (auto v = value(name)) return std::string(*v);
        return std::nullopt;
    };

    // A capture wins over --bench when both are given, but only with an argument after it; as the
    // last argument it has no value and the bench is looked for.
    if (auto path = value("--capture")) {
        o.mode = Capture{std::string(*path), f64_or("--at", 2.0)};
    } else if (has_flag(args, "--bench")) {
        // In "--bench --frames 300" the text after --bench is "--frames", which is no number, so
        // the count comes from --frames.
        std::optional<uint32_t> frames = value("--bench") ? parse_u32(*value("--bench")) : std::nullopt;
        if (!frames) {
            if (auto f = value("--frames")) frames = parse_u32(*f);
        }
        o.mode = Bench{frames.value_or(600)};
    }

    o.compare = text("--compare");
    o.json = text("--json");
    o.present = text("--present");
    if (auto v = value("--latency")) o.latency = parse_u32(*v);
    o.fps = f64_or("--fps", 60.0);
    o.tolerance = f64_or("--tolerance", 2.0);
    if (auto v = value("--move")) o.move_path = parse_floats<4>(*v, ',', false);
    if (auto v = value("--pointer")) o.pointer = parse_floats<2>(*v, ',', true);
    // "1280x720" gives 1280 and 720. Both fields change together, or neither does if a part
    // doesn't parse.
    if (auto v = value("--size")) {
        if (auto size = parse_floats<2>(*v, 'x', true)) {
            o.width = (*size)[0];
            o.height = (*size)[1];
        }
    }
    // Without the option the field keeps its initial value from Options; the fallback here is only
    // for text that doesn't parse. The same goes for --warmup.
    if (auto v = value("--scale")) o.scale = parse_f32(*v).value_or(2.0f);
    if (auto v = value("--warmup")) o.warmup = parse_u32(*v).value_or(60);
    o.fullscreen = has_flag(args, "--fullscreen");
    o.orbit = has_flag(args, "--orbit");
    o.press = has_flag(args, "--press");
    o.reduced_motion = has_flag(args, "--reduced-motion");
    // The environment can turn the stats on but never off: --stats wins over an empty value or
    // "0". Other valid text, even "false", counts as on.
    bool env_on = stats_env && !stats_env->empty() && *stats_env != "0" && is_valid_utf8(*stats_env);
    o.stats = has_flag(args, "--stats") || env_on;
    o.list_sources = has_flag(args, "--list-sources");
    o.source = text("--source");
    return o;
}

// Folds only A to Z, whatever the locale, so "VSync" gives Fifo. An unknown name gives nothing,
// and the description then keeps its own mode.
std::optional<PresentMode> present_mode_from_option(std::string_view value) {
    std::string lower(value);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lower == "fifo" || lower == "vsync") return PresentMode::Fifo;
    if (lower == "immediate") return PresentMode::Immediate;
    if (lower == "mailbox") return PresentMode::Mailbox;
    return std::nullopt;
}

void apply_presentation_overrides(const Options& options, PieceDescription& description) {
    if (options.present) {
        if (auto mode = present_mode_from_option(*options.present)) description.present_mode = *mode;
    }
    // A latency of 0 is raised to 1.
    if (options.latency) description.max_frame_latency = std::max<uint32_t>(*options.latency, 1);
}

}  // namespace ostrel
