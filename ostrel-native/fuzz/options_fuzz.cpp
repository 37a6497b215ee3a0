// libFuzzer target for the command line: the input, split at zero bytes, is the process arguments
// (the program name first). The parser never rejects anything, so besides crashes and undefined
// behaviour the target checks what must hold for every command line.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_arguments.h"
#include "options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> args = fuzzing::arguments(data, size);
    // The statistics variable takes the last argument's text, as any text can be its value.
    const ostrel::Options options = ostrel::parse_options(args, std::nullopt);
    const ostrel::Options with_env = ostrel::parse_options(args, args.back());
    fuzzing::require(options.mode == with_env.mode && options.compare == with_env.compare);

    ostrel::PieceDescription description;
    ostrel::apply_presentation_overrides(options, description);
    fuzzing::require(description.max_frame_latency >= 1);
    if (options.latency) fuzzing::require(description.max_frame_latency == std::max<uint32_t>(*options.latency, 1));

    // "--capture" with a value always wins; otherwise "--bench" anywhere selects the bench.
    const auto capture = ostrel::option_value(args, "--capture");
    fuzzing::require(std::holds_alternative<ostrel::Capture>(options.mode) == capture.has_value());
    if (capture) fuzzing::require(std::get<ostrel::Capture>(options.mode).path == *capture);
    if (!capture) fuzzing::require(std::holds_alternative<ostrel::Bench>(options.mode) == ostrel::has_flag(args, "--bench"));
    // Then "--render" with a value; its times are never negative.
    const auto song = ostrel::option_value(args, "--render");
    if (!capture && !ostrel::has_flag(args, "--bench")) {
        fuzzing::require(std::holds_alternative<ostrel::Render>(options.mode) == song.has_value());
    }
    // Then "--join" anywhere; its parts are never option names.
    if (!capture && !ostrel::has_flag(args, "--bench") && !song) {
        fuzzing::require(std::holds_alternative<ostrel::Join>(options.mode) == ostrel::has_flag(args, "--join"));
    }
    if (const auto* j = std::get_if<ostrel::Join>(&options.mode)) {
        for (const std::string& part : j->parts) fuzzing::require(!(part.size() > 1 && part.front() == '-'));
    }
    if (const auto* r = std::get_if<ostrel::Render>(&options.mode)) {
        fuzzing::require(r->song == *song);
        fuzzing::require(!r->from || *r->from >= 0.0);
        fuzzing::require(!r->to || *r->to >= 0.0);
        fuzzing::require(r->parts == 0 ? r->part == 0 : (r->part >= 1 && r->part <= r->parts));
        // A dry run only when asked: taken by mistake, a render would silently not happen.
        fuzzing::require(r->dry_run == ostrel::has_flag(args, "--dry-run"));
    }

    // Whatever a number parses to prints and parses back to itself.
    for (const std::string& a : args) {
        if (auto n = ostrel::parse_u32(a)) fuzzing::require(ostrel::parse_u32(std::to_string(*n)) == n);
    }

    // Whatever the values, a headless run gets a picture that has pixels, a frame time that is an
    // ordinary number and a frame count it can count.
    fuzzing::require(options.width > 0.0f && options.height > 0.0f && options.scale > 0.0f && options.tolerance >= 0.0);
    fuzzing::require(std::isnormal(static_cast<float>(1.0 / options.fps)));
    if (const auto* c = std::get_if<ostrel::Capture>(&options.mode)) {
        fuzzing::require(c->at >= 0.0 && std::round(c->at * options.fps) < ostrel::kMostCaptureFrames);
    }

    // Every argument is either a known name, a known option's value, or named as unknown, and a known
    // name never is.
    const auto table = ostrel::runtime_options();
    auto spec = [&](const std::string& word) -> const ostrel::OptionSpec* {
        for (const auto& o : table) {
            if (o.name == word || (!o.alias.empty() && o.alias == word)) return &o;
        }
        return nullptr;
    };
    const auto unknown = ostrel::unknown_arguments(args, table, {});
    bool listing = false;  // in the words after an option that takes all up to the next option
    for (size_t i = 1; i < args.size(); ++i) {
        const bool named = std::find(unknown.begin(), unknown.end(), args[i]) != unknown.end();
        const ostrel::OptionSpec* before = spec(args[i - 1]);
        const bool option_like = args[i].size() > 1 && args[i].front() == '-';
        if (const ostrel::OptionSpec* here = spec(args[i])) {
            listing = here->value == ostrel::OptionValue::List;
        } else if (option_like) {
            listing = false;
        }
        const bool value = (before != nullptr && (before->value == ostrel::OptionValue::Required ||
                                                  (before->value == ostrel::OptionValue::Count && ostrel::parse_u32(args[i])))) ||
                           (listing && spec(args[i]) == nullptr && !option_like);
        if (spec(args[i]) != nullptr) fuzzing::require(!named);
        if (!named) fuzzing::require(spec(args[i]) != nullptr || value);
    }

    return 0;
}
