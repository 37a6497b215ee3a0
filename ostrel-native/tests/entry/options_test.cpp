/*
 * Feeds argument lists to parse_options and checks the run mode, sizes, numbers, flags and paths
 * that come out. Bad input is not reported as an error: a number that can't be read counts as not
 * given, and the default stays. Option names must match exactly, and the first of two equal
 * options wins. Further down, the tests also cover apply_presentation_overrides, which writes
 * parsed values into a PieceDescription, and the parsers parse_u32 and parse_f64, whose strictness
 * decides what counts as malformed.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

// Puts a program name in front, as in a real argument list, so the tables hold only what a user
// would type after it. env stands for the stats environment variable's value, with nullopt for
// unset.
Options parse(std::vector<std::string> rest, std::optional<std::string_view> env = std::nullopt) {
    rest.insert(rest.begin(), "virels");
    return parse_options(rest, env);
}

struct ModeCase {
    const char* name;
    std::vector<std::string> args;
    RunMode expected;
};

TEST(Options, ModeSelection) {
    // Where modes compete, capture beats bench, bench beats render and render beats join, whatever
    // their order on the line. Capture and render need a value to count, so as the last argument
    // they leave the run windowed; bench and join count without one. Bench takes its frame count
    // from its own value, then from --frames, then 600: "many" with --frames 12 gives 12.
    // 4294967296 is 2^32, one more than a uint32_t holds, so it is dropped. Part 4/3 lies outside
    // its own total and is ignored.
    const ModeCase cases[] = {
        {"no arguments", {}, Windowed{}},
        {"capture default time", {"--capture", "a.png"}, Capture{"a.png", 2.0}},
        {"capture with time", {"--capture", "a.png", "--at", "0.5"}, Capture{"a.png", 0.5}},
        {"capture malformed time", {"--capture", "a.png", "--at", "soon"}, Capture{"a.png", 2.0}},
        {"capture value taken unchanged", {"--capture", "--bench"}, Capture{"--bench", 2.0}},
        {"capture wins over bench", {"--bench", "300", "--capture", "x.png"}, Capture{"x.png", 2.0}},
        {"capture as last argument is absent", {"--capture"}, Windowed{}},
        {"bench default", {"--bench"}, Bench{600}},
        {"bench with number", {"--bench", "300"}, Bench{300}},
        {"bench with plus sign", {"--bench", "+300"}, Bench{300}},
        {"bench then frames", {"--bench", "--frames", "300"}, Bench{300}},
        {"bench with word", {"--bench", "many"}, Bench{600}},
        {"bench with word and frames", {"--bench", "many", "--frames", "12"}, Bench{12}},
        {"bench number beats frames", {"--bench", "5", "--frames", "12"}, Bench{5}},
        {"bench above u32", {"--bench", "4294967296"}, Bench{600}},
        {"bench at u32 max", {"--bench", "4294967295"}, Bench{4294967295u}},
        {"frames without bench", {"--frames", "300"}, Windowed{}},
        {"first capture wins", {"--capture", "one.png", "--capture", "two.png"}, Capture{"one.png", 2.0}},
        {"name compared exactly", {"--Capture", "a.png", "--capture=b.png"}, Windowed{}},
        {"bench flag with another case", {"--BENCH"}, Windowed{}},
        {"render", {"--render", "s.flac", "--output", "v.mp4"}, Render{"s.flac", "v.mp4"}},
        {"render a part with the logo",
         {"--render", "s.flac", "--output", "v/", "--from", "1.5", "--to", "3", "--logo"},
         Render{.song = "s.flac", .output = "v/", .from = 1.5, .to = 3.0, .logo = true}},
        {"render the second of three parts", {"--render", "s.flac", "--output", "v.mp4", "--part", "2/3"},
         Render{.song = "s.flac", .output = "v.mp4", .part = 2, .parts = 3}},
        {"render a part that is none", {"--render", "s.flac", "--part", "4/3"}, Render{"s.flac", ""}},
        {"render without output", {"--render", "s.flac"}, Render{"s.flac", ""}},
        {"render malformed times", {"--render", "s.flac", "--from", "-1", "--to", "soon"}, Render{"s.flac", ""}},
        {"render as last argument is absent", {"--output", "v.mp4", "--render"}, Windowed{}},
        {"capture wins over render", {"--render", "s.flac", "--capture", "a.png"}, Capture{"a.png", 2.0}},
        {"bench wins over render", {"--render", "s.flac", "--bench"}, Bench{600}},
        {"join takes the words up to the next option",
         {"--join", "a.mp4", "b c.mp4", "--output", "j.mp4", "d.mp4"},
         Join{{"a.mp4", "b c.mp4"}, "j.mp4"}},
        {"join with nothing to join", {"--output", "j.mp4", "--join"}, Join{{}, "j.mp4"}},
        {"render wins over join", {"--join", "a.mp4", "--render", "s.flac"}, Render{"s.flac", ""}},
        {"bench wins over join", {"--join", "a.mp4", "--bench"}, Bench{600}},
    };
    for (const auto& c : cases) {
        // Compares the whole mode, both which kind it is and its fields, so a row also fails when
        // a field it doesn't spell out differs from its default.
        EXPECT_EQ(parse(c.args).mode, c.expected) << c.name;
    }
}

TEST(Options, ValueRules) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        float width, height, scale;
        double fps, tolerance;
        uint32_t warmup;
    };
    // The first row gives the defaults, and each other row changes only what its arguments could
    // validly set. A size is taken whole or not at all: "160x" has a good first half, yet the
    // width stays 1440 too. A sign, a leading or trailing dot and an exponent are fine in a
    // decimal number, while hex, spaces, inf and nan are not. For warmup, which is unsigned, "-1"
    // is malformed.
    const Case cases[] = {
        {"defaults", {}, 1440, 900, 2.0f, 60.0, 2.0, 60},
        {"size", {"--size", "160x100"}, 160, 100, 2.0f, 60.0, 2.0, 60},
        {"size with fractions", {"--size", "320.5x200e0"}, 320.5f, 200, 2.0f, 60.0, 2.0, 60},
        {"size with one number", {"--size", "160"}, 1440, 900, 2.0f, 60.0, 2.0, 60},
        {"size with empty half", {"--size", "160x"}, 1440, 900, 2.0f, 60.0, 2.0, 60},
        {"size with two separators", {"--size", "160x100x3"}, 1440, 900, 2.0f, 60.0, 2.0, 60},
        {"size with capital X", {"--size", "160X100"}, 1440, 900, 2.0f, 60.0, 2.0, 60},
        {"scale, fps, tolerance, warmup", {"--scale", "1", "--fps", "30", "--tolerance", "0.5", "--warmup", "5"},
         1440, 900, 1.0f, 30.0, 0.5, 5},
        {"malformed numbers", {"--scale", "two", "--fps", "1e", "--tolerance", "0x10", "--warmup", "-1"},
         1440, 900, 2.0f, 60.0, 2.0, 60},
        {"no infinities or NaN", {"--fps", "inf", "--tolerance", "nan"}, 1440, 900, 2.0f, 60.0, 2.0, 60},
        {"leading dot and plus sign", {"--fps", "+.5", "--tolerance", "3."}, 1440, 900, 2.0f, 0.5, 3.0, 60},
        {"spaces are malformed", {"--fps", " 30", "--warmup", "5 "}, 1440, 900, 2.0f, 60.0, 2.0, 60},
        {"option given twice", {"--fps", "30", "--fps", "24"}, 1440, 900, 2.0f, 30.0, 2.0, 60},
        // "--fps" takes "--scale" as its (malformed) value; "--scale" is still found on its own.
        {"value may look like an option", {"--fps", "--scale", "1"}, 1440, 900, 1.0f, 60.0, 2.0, 60},
    };
    for (const auto& c : cases) {
        // The comparisons below are exact, which works because the expected numbers, such as 320.5
        // and 0.5, have exact binary forms. Other fractions would need a tolerance.
        Options o = parse(c.args);
        EXPECT_EQ(o.width, c.width) << c.name;
        EXPECT_EQ(o.height, c.height) << c.name;
        EXPECT_EQ(o.scale, c.scale) << c.name;
        EXPECT_EQ(o.fps, c.fps) << c.name;
        EXPECT_EQ(o.tolerance, c.tolerance) << c.name;
        EXPECT_EQ(o.warmup, c.warmup) << c.name;
    }
}

// A video is full HD at one pixel a logical pixel unless --size and --scale say otherwise; the other
// headless runs keep theirs.
TEST(Options, RenderSizeDefaults) {
    Options render = parse({"--render", "s.flac", "--output", "v.mp4"});
    EXPECT_EQ(render.width, 1920.0f);
    EXPECT_EQ(render.height, 1080.0f);
    EXPECT_EQ(render.scale, 1.0f);
    EXPECT_EQ(render.fps, 60.0);
    Options given = parse({"--render", "s.flac", "--size", "64x40", "--scale", "2", "--fps", "10"});
    EXPECT_EQ(given.width, 64.0f);
    EXPECT_EQ(given.height, 40.0f);
    EXPECT_EQ(given.scale, 2.0f);
    EXPECT_EQ(given.fps, 10.0);
    // Malformed values fall back to the render defaults, not the general ones: the scale becomes
    // 1, not 2. A scale of 0 is a well-formed number but is refused all the same.
    Options malformed = parse({"--render", "s.flac", "--size", "big", "--scale", "0"});
    EXPECT_EQ(malformed.width, 1920.0f);
    EXPECT_EQ(malformed.scale, 1.0f);
    Options capture = parse({"--capture", "a.png"});
    EXPECT_EQ(capture.width, 1440.0f);
    EXPECT_EQ(capture.scale, 2.0f);
}

TEST(Options, PointerAndMove) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::array<float, 2>> pointer;
        std::optional<std::array<float, 4>> move;
    };
    // The count of numbers has to match exactly, two for a pointer and four for a move, with
    // commas between them. One empty or surplus part voids the whole value, so "1,,3,4" gives
    // nothing instead of a path with a gap. Negative coordinates are allowed. The result doesn't
    // tell a malformed value from an absent one.
    const Case cases[] = {
        {"none", {}, std::nullopt, std::nullopt},
        {"pointer", {"--pointer", "10,20.5"}, std::array<float, 2>{10, 20.5f}, std::nullopt},
        {"pointer with three numbers", {"--pointer", "1,2,3"}, std::nullopt, std::nullopt},
        {"pointer with x separator", {"--pointer", "1x2"}, std::nullopt, std::nullopt},
        {"move", {"--move", "0,0,100,-50"}, std::nullopt, std::array<float, 4>{0, 0, 100, -50}},
        {"move with three numbers", {"--move", "1,2,3"}, std::nullopt, std::nullopt},
        {"move with five numbers", {"--move", "1,2,3,4,5"}, std::nullopt, std::nullopt},
        {"move with an empty part", {"--move", "1,,3,4"}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Options o = parse(c.args);
        EXPECT_EQ(o.pointer, c.pointer) << c.name;
        EXPECT_EQ(o.move_path, c.move) << c.name;
    }
}

TEST(Options, FlagsAndPaths) {
    Options none = parse({});
    EXPECT_FALSE(none.fullscreen || none.orbit || none.press || none.reduced_motion || none.stats);
    // These are optionals, true when they hold a value, so this checks that the options are absent
    // and not merely at some default.
    EXPECT_FALSE(none.compare || none.json || none.present || none.latency);

    Options all = parse({"--fullscreen", "--orbit", "--press", "--reduced-motion", "--stats", "--compare", "ref.png",
                         "--json", "out.json"});
    EXPECT_TRUE(all.fullscreen && all.orbit && all.press && all.reduced_motion && all.stats);
    EXPECT_EQ(all.compare, "ref.png");
    EXPECT_EQ(all.json, "out.json");

    // Listening's two: the listing is a flag; the source text is taken as given, spaces and all.
    EXPECT_FALSE(none.list_sources || none.source);
    Options sources = parse({"--list-sources", "--source", "Monitor of USB"});
    EXPECT_TRUE(sources.list_sources);
    EXPECT_EQ(sources.source, "Monitor of USB");
    EXPECT_FALSE(parse({"--source"}).source);

    // The last argument never has a value.
    EXPECT_FALSE(parse({"--json"}).json);
    // Flags need the exact name.
    EXPECT_FALSE(parse({"-stats", "--stats=1", "--Stats"}).stats);
}

TEST(Options, StatsEnvironment) {
    struct Case {
        std::optional<std::string> env;
        bool flag;
        bool expected;
    };
    // The variable is compared as text, not as a number: unset, empty and exactly "0" mean off,
    // while "00" turns the stats on. The byte 0xff can't occur in UTF-8, and such a value counts
    // as off.
    const Case cases[] = {
        {std::nullopt, false, false}, {std::string(""), false, false}, {std::string("0"), false, false},
        {std::string("1"), false, true}, {std::string("yes"), false, true}, {std::string("00"), false, true},
        {std::string("\xff"), false, false},  // not valid text
        {std::string("0"), true, true},       // the flag wins regardless
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        if (c.flag) args.push_back("--stats");
        std::optional<std::string_view> env;
        // The view points into the string held by the table row, which outlives the call, so
        // nothing dangles.
        if (c.env) env = *c.env;
        EXPECT_EQ(parse(args, env).stats, c.expected) << (c.env ? *c.env : "<unset>") << " flag " << c.flag;
    }
}

TEST(Options, PresentationOverrides) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        PresentMode mode;
        uint32_t latency;
    };
    // Mode names ignore case, unlike option names. A latency of 0 is raised to 1, but -1 doesn't
    // parse as an unsigned number, so the description keeps its 2.
    const Case cases[] = {
        {"defaults", {}, PresentMode::Fifo, 2},
        {"mailbox in mixed case", {"--present", "MailBox"}, PresentMode::Mailbox, 2},
        {"immediate", {"--present", "IMMEDIATE"}, PresentMode::Immediate, 2},
        {"vsync is fifo", {"--present", "VSync"}, PresentMode::Fifo, 2},
        {"unknown mode kept", {"--present", "fastest"}, PresentMode::Fifo, 2},
        {"latency", {"--latency", "3"}, PresentMode::Fifo, 3},
        {"latency zero counts as one", {"--latency", "0"}, PresentMode::Fifo, 1},
        {"negative latency ignored", {"--latency", "-1"}, PresentMode::Fifo, 2},
    };
    for (const auto& c : cases) {
        // A fresh description for each row, because the overrides are written in place and would
        // otherwise carry over into the next one.
        PieceDescription d;  // Fifo, latency 2
        apply_presentation_overrides(parse(c.args), d);
        EXPECT_EQ(d.present_mode, c.mode) << c.name;
        EXPECT_EQ(d.max_frame_latency, c.latency) << c.name;
    }
    // The raw value is kept as given.
    EXPECT_EQ(parse({"--present", "fastest"}).present, "fastest");
}

TEST(Options, NumberSyntax) {
    EXPECT_EQ(parse_u32("0"), 0u);
    EXPECT_EQ(parse_u32("+7"), 7u);
    // Only digits after an optional plus are accepted, so "-0" fails even though its value would
    // fit. The last two overflow 32 and 64 bits and must fail instead of wrapping round to a small
    // number.
    for (const char* bad : {"", "+", "-", "-0", "1.0", "1e3", "0x1", "4294967296", "99999999999999999999"}) {
        EXPECT_FALSE(parse_u32(bad)) << bad;
    }
    EXPECT_EQ(parse_f64("-1.5e2"), -150.0);
    EXPECT_EQ(parse_f64(".25"), 0.25);
    // At least one digit is needed before the exponent, and one inside it if there is an "e".
    // "1.2.3" shows that the whole text must be used up, not just a valid beginning. "1e999" is
    // well formed but beyond a double's range, and it is refused so that no infinity gets through.
    for (const char* bad : {"", ".", "-", "e5", "1e", "1e+", "1.2.3", "infinity", "NaN", "0x1p3", "1e999"}) {
        EXPECT_FALSE(parse_f64(bad)) << bad;
    }
}

}  // namespace
}  // namespace ostrel
