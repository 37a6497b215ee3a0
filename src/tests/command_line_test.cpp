// The program's whole command line: the runtime's options and the piece's, read together as the
// program reads them; the one table of options that the help prints and typos are found with.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "entry.h"
#include "entry/help.h"
#include "options.h"
#include "virels.h"

namespace virels {
namespace {

std::vector<std::string> command_line(std::vector<std::string> rest) {
    rest.insert(rest.begin(), "virels");
    return rest;
}

// What every option ends up as; the defaults unless a case says otherwise.
struct Values {
    float width = 1440, height = 900, scale = 2;
    double fps = 60, tolerance = 2, at = 2;
    uint32_t virels = 24576;
    double prewarm = 1.5;
    bool bounded = false;
    bool pointer = false, move = false;
};

// A value that cannot mean anything is malformed, and a malformed value means the default: zero and
// negative sizes, scales, rates and times, negative tolerances, counts that round to nothing, and
// numbers whose frame time or frame count cannot be represented. Values at the edge of meaning are kept.
TEST(CommandLine, ValuesThatMeanNothingAreTheDefault) {
    struct Case {
        std::vector<std::string> args;
        Values expected;
    };
    const std::vector<Case> cases = {
        {{"--fps", "0"}, {}},
        {{"--fps", "-0"}, {}},
        {{"--fps", "-30"}, {}},
        {{"--fps", "1e-300"}, {}},  // a frame time beyond single precision
        {{"--fps", "1e300"}, {}},   // a frame time of zero in single precision
        {{"--fps", "0.5"}, {.fps = 0.5}},
        {{"--fps", "1e6"}, {.fps = 1e6}},
        {{"--scale", "0"}, {}},
        {{"--scale", "-1"}, {}},
        {{"--scale", "0.25"}, {.scale = 0.25f}},
        {{"--size", "0x0"}, {}},
        {{"--size", "-5x10"}, {}},
        {{"--size", "10x0"}, {}},
        {{"--size", "10x-0"}, {}},
        {{"--size", "0.5x7"}, {.width = 0.5f, .height = 7}},
        {{"--tolerance", "-1"}, {}},
        {{"--tolerance", "-0.001"}, {}},
        {{"--tolerance", "0"}, {.tolerance = 0}},  // every difference counts
        {{"--at", "-1"}, {}},
        {{"--at", "0"}, {.at = 0}},
        {{"--at", "1e300"}, {}},                      // a frame count no run can count
        {{"--at", "1e12"}, {.at = 1e12}},             // long, but countable: the run says so and does it
        {{"--at", "1", "--fps", "1e20"}, {.at = 1}},  // the count at the default time is beyond too
        {{"--virels", "0"}, {}},
        {{"--virels", "0.4"}, {}},
        {{"--virels", "1e-300"}, {}},
        {{"--virels", "-3"}, {}},
        {{"--virels", "0.6"}, {.virels = 1}},
        {{"--time", "0"}, {}},
        {{"--time", "-1"}, {}},
        {{"--time", "8192"}, {.prewarm = 8193.5}},
        {{"--time", "8192.5"}, {.prewarm = 8193.5, .bounded = true}},
        {{"--time", "1e300"}, {.prewarm = 8193.5, .bounded = true}},
        {{"--fps", "nan", "--scale", "inf", "--virels", "-inf", "--time", "infinity"}, {}},
        {{"--pointer", "nan,1", "--move", "0,0,inf,1"}, {}},
        {{"--pointer", "-5,-5", "--move", "0,0,1e30,1"}, {.pointer = true, .move = true}},  // outside the view
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = command_line({"--capture", "x.png"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ostrel::Options o = ostrel::parse_options(args, std::nullopt);
        const SceneOptions scene = scene_options(args);
        const Values& e = c.expected;
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        EXPECT_EQ(o.width, e.width) << label;
        EXPECT_EQ(o.height, e.height) << label;
        EXPECT_EQ(o.scale, e.scale) << label;
        EXPECT_EQ(o.fps, e.fps) << label;
        EXPECT_EQ(o.tolerance, e.tolerance) << label;
        ASSERT_TRUE(std::holds_alternative<ostrel::Capture>(o.mode)) << label;
        EXPECT_EQ(std::get<ostrel::Capture>(o.mode).at, e.at) << label;
        EXPECT_EQ(scene.virels, e.virels) << label;
        EXPECT_EQ(scene.prewarm_seconds, e.prewarm) << label;
        EXPECT_EQ(scene.time_bounded, e.bounded) << label;
        EXPECT_EQ(o.pointer.has_value(), e.pointer) << label;
        EXPECT_EQ(o.move_path.has_value(), e.move) << label;
    }
}

// The largest prewarm is still a count a loop can run: the bound is what makes "--time 1e300" finish.
TEST(CommandLine, TheLongestPrewarmIsBounded) {
    EXPECT_EQ(SceneState::prewarm_steps(1.5), 45u);
    EXPECT_EQ(SceneState::prewarm_steps(kMostExtraTime + 1.5), 245805u);
    // The scene clock's single-precision step at the bound is at most a millisecond.
    const float at_bound = static_cast<float>(kMostExtraTime + 1.5);
    EXPECT_LE(std::nextafter(at_bound, std::numeric_limits<float>::infinity()) - at_bound, 0.001f);
}

ostrel::PieceDescription piece() { return describe_piece(command_line({})); }

TEST(CommandLine, EveryOptionIsKnownAndTyposAreNamed) {
    const ostrel::PieceDescription d = piece();
    auto unknown = [&](std::vector<std::string> rest) {
        const std::vector<std::string> args = command_line(std::move(rest));
        std::vector<std::string> out;
        for (auto word : ostrel::unknown_arguments(args, ostrel::runtime_options(), d.options)) out.emplace_back(word);
        return out;
    };
    using Words = std::vector<std::string>;

    // Every option of both tables, each with a value where it takes one, is known.
    std::vector<std::string> all;
    for (const auto* table : {&d.options}) {
        for (const auto& o : *table) {
            all.emplace_back(o.name);
            if (o.value != ostrel::OptionValue::None) all.emplace_back("1");
        }
    }
    for (const auto& o : ostrel::runtime_options()) {
        all.emplace_back(o.name);
        if (o.value != ostrel::OptionValue::None) all.emplace_back("1");
        if (!o.alias.empty()) all.emplace_back(o.alias);
    }
    EXPECT_EQ(unknown(all), Words{});
    // The piece's four and the listening options from the parallel work are among them.
    for (const char* name : {"--clean", "--virels", "--page", "--time", "--list-sources", "--source", "-h", "--help",
                             "--version"}) {
        EXPECT_NE(std::find(all.begin(), all.end(), name), all.end()) << name;
    }

    struct Case {
        std::vector<std::string> args;
        Words unknown;
    };
    const std::vector<Case> cases = {
        {{"--captrue", "x.png"}, {"--captrue", "x.png"}},
        {{"--capture", "--captrue"}, {}},           // a value, whatever it looks like
        {{"--fps", "--scale", "1"}, {}},            // as the lookups read it: "1" is the scale's
        {{"--bench", "300"}, {}},
        {{"--bench", "many"}, {"many"}},            // not a count, so not the bench's
        {{"--source", "USB Audio", "--list-sources"}, {}},
        {{"--Stats", "--stats=1", "-stats", "--Stats"}, {"--Stats", "--stats=1", "-stats"}},  // each once
        {{"--capture"}, {}},                        // a name given last is still a name
        {{"-"}, {"-"}},
        {{"--join", "a.mp4", "b.mp4", "--output", "j.mp4"}, {}},  // the parts, up to the next option
        {{"--join", "a.mp4", "--jion", "b.mp4"}, {"--jion", "b.mp4"}},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        EXPECT_EQ(unknown(c.args), c.unknown) << label;
    }

    auto nearest = [&](std::string_view word) { return ostrel::nearest_option(word, ostrel::runtime_options(), d.options); };
    EXPECT_EQ(nearest("--captrue"), "--capture");
    EXPECT_EQ(nearest("--virles"), "--virels");
    EXPECT_EQ(nearest("-stats"), "--stats");
    EXPECT_EQ(nearest("--colour"), std::nullopt);
}

TEST(CommandLine, HelpListsEveryOptionAndKeyOnALineOfItsOwn) {
    const ostrel::PieceDescription d = piece();
    const std::string text = ostrel::usage_text("/usr/bin/virels", d);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("Virels: ", 0), 0u) << lines[0];
    EXPECT_NE(text.find("\nUsage: virels [OPTION]...\n"), std::string::npos) << text;

    auto line_starting = [&](const std::string& head) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
    };
    auto check = [&](const ostrel::OptionSpec& o) {
        std::string head = "  ";
        if (!o.alias.empty()) head += std::string(o.alias) + ", ";
        head += std::string(o.name);
        if (!o.placeholder.empty()) head += " " + std::string(o.placeholder);
        head += "  ";
        EXPECT_EQ(line_starting(head), 1) << head;
        // The help sits on the same line, in the one column every option shares.
        const auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
        if (at != lines.end()) EXPECT_EQ(at->substr(at->size() - o.help.size()), o.help) << head;
    };
    for (const auto& o : ostrel::runtime_options()) check(o);
    for (const auto& o : d.options) check(o);
    ASSERT_GE(d.keys.size(), 8u);
    for (const auto& k : d.keys) EXPECT_EQ(line_starting("  " + std::string(k.keys) + "  "), 1) << k.keys;
    EXPECT_EQ(line_starting("  Ctrl+Q  "), 1);  // the runner's own key
    for (const auto& l : lines) EXPECT_LE(l.size(), 120u) << l;
}

}  // namespace
}  // namespace virels
