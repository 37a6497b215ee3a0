/*
 * Checks the description that describe_piece builds from a command line, by comparing its fields
 * with literal values, constants and embedded assets. Most tests go through describe(), which
 * supplies the program name, and read only the returned value. Two arguments change the result
 * here: a valid "--virels" count turns GPU frame times off, and "--clean" removes the chrome.
 */
#include "entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ink.h"
#include "piece_assets.h"

namespace virels {
namespace {

// Puts a program name in front, so a test lists only the arguments after it.
ostrel::PieceDescription describe(std::vector<std::string> rest) {
    rest.insert(rest.begin(), "virels");
    return describe_piece(rest);
}

TEST(Entry, DescriptionValues) {
    auto d = describe({"--size", "320x200"});
    EXPECT_EQ(d.title, "Virels");
    EXPECT_EQ(d.max_pixel_ratio, 2.0f);
    EXPECT_EQ(d.audio.fft_size, 2048u);
    EXPECT_EQ(d.audio.max_db, -30.0f);
    EXPECT_EQ(d.audio.min_db, -100.0f);
    EXPECT_EQ(d.audio.smoothing, 0.0f);
    EXPECT_TRUE(d.audio.output);
    // The colour is given as bytes over 255, so red is 12 / 255, about 0.047; the float comparison
    // allows for rounding in that division.
    EXPECT_FLOAT_EQ(d.background[0], 12.0f / 255.0f);
    EXPECT_FLOAT_EQ(d.background[1], 9.0f / 255.0f);
    EXPECT_FLOAT_EQ(d.background[2], 7.0f / 255.0f);
    EXPECT_EQ(d.background[3], 1.0f);
    // The window's size is the description's whatever "--size" says.
    EXPECT_EQ(d.window_size[0], 1440.0f);
    EXPECT_EQ(d.window_size[1], 900.0f);
    EXPECT_EQ(d.curtain.duration, 1.6f);
    EXPECT_EQ(d.curtain.reduced_motion_duration, 1.6f);
    EXPECT_EQ(d.max_frame_latency, 2u);
    EXPECT_TRUE(d.linear_surface);
    EXPECT_TRUE(d.pause_output_when_hidden);
    EXPECT_EQ(d.present_mode, ostrel::PresentMode::Fifo);
}

TEST(Entry, TheWindowReadsItsGpuTimesOnlyWhenNoCountIsGiven) {
    EXPECT_TRUE(describe({}).gpu_frame_times);
    EXPECT_TRUE(describe({"--virels", "many"}).gpu_frame_times);  // not a count: the default, adapted
    // A large and a small count both turn the timing off: being given matters, not the size.
    EXPECT_FALSE(describe({"--virels", "24576"}).gpu_frame_times);
    EXPECT_FALSE(describe({"--virels", "512"}).gpu_frame_times);
}

TEST(Entry, ChromeCarriesOneLinkAndTheLogo) {
    auto d = describe({});
    ASSERT_TRUE(d.chrome);
    const auto& c = *d.chrome;
    // Asserted rather than expected, because links[0] below would be out of range on an empty
    // list.
    ASSERT_EQ(c.links.size(), 1u);
    EXPECT_EQ(c.links[0].label, kMakerEmail);
    EXPECT_EQ(c.links[0].url, "mailto:" + std::string(kMakerEmail));
    EXPECT_EQ(c.logo_link, std::string(kMakerSite));
    // This compares addresses: the chrome must point at the embedded asset itself, and an equal
    // copy would fail.
    EXPECT_EQ(c.logo.data(), piece_asset("images/marvoy.svg").data());
    EXPECT_EQ(c.font.data(), piece_asset("fonts/Inter.ttf").data());
    EXPECT_EQ(c.font_weight, 400.0f);
    EXPECT_EQ(c.fade_in.delay, 0.8f);
    EXPECT_EQ(c.fade_in.duration, 1.2f);
    EXPECT_EQ(c.fade_in.from_opacity, 0.01f);
    EXPECT_EQ(c.logo_alpha, 0.86f);
    EXPECT_EQ(c.link_style.kind, ostrel::LinkStyle::Kind::Underline);
    EXPECT_EQ(c.link_style.duration, 0.6f);
    EXPECT_EQ(c.link_style.reduced_motion_duration, 0.01f);
    // The chrome's links are set in the interface's normal ink (to within half a level).
    EXPECT_NEAR(c.ink.r, kNormal.r, 0.5f / 255.0f);
    EXPECT_NEAR(c.ink.g, kNormal.g, 0.5f / 255.0f);
    EXPECT_NEAR(c.ink.b, kNormal.b, 0.5f / 255.0f);
    EXPECT_EQ(c.ink.a, kNormal.a);
    EXPECT_EQ(c.line_height, 22.0f);
    EXPECT_EQ(c.letter_spacing, -0.2f);
    EXPECT_EQ(c.focus_ring_offset, 6.0f);
    EXPECT_EQ(c.blend, ostrel::Blend::Normal);
}

TEST(Entry, CleanRemovesTheChrome) {
    struct Case {
        std::vector<std::string> args;
        bool chrome;
    };
    // The flag matches as a whole, case-sensitive argument at any position, so longer or
    // differently spelled forms keep the chrome.
    const Case cases[] = {
        {{}, true},
        {{"--clean"}, false},
        {{"--clean", "--stats"}, false},
        {{"--stats", "--clean"}, false},
        {{"--cleaner"}, true},
        {{"--Clean"}, true},
        {{"-clean"}, true},
        {{"--clean=1"}, true},
        {{"--page", "--clean"}, false},  // a flag is looked for everywhere, even where a value would be
    };
    for (const auto& c : cases) {
        std::string joined;
        // The loop shares one expectation, so the joined arguments tell which case failed.
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(describe(c.args).chrome.has_value(), c.chrome) << joined;
    }
    // The program name itself is scanned too.
    std::vector<std::string> as_program{"--clean"};
    EXPECT_FALSE(describe_piece(as_program).chrome);
}

}  // namespace
}  // namespace virels
