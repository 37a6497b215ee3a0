/*
 * Assembles the description from which the runtime sets up the piece: its options with their value
 * checks, the key list, the optional chrome, and the window, surface and audio settings. The
 * command line is consulted twice on the way, once for "--clean", which leaves the chrome unset,
 * and once through scene_options(), whose result decides whether GPU frame times are requested.
 */
#include "entry.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "ink.h"
#include "piece_assets.h"
#include "virels.h"

#ifndef VIRELS_VERSION
#error "VIRELS_VERSION (the project's version) comes from the build"
#endif

namespace virels {

namespace {

// The piece's own options, read by the scene when it is created and by the entry and the update
// ("--clean"): declared here so that the help lists them and they are not taken for typos.
std::vector<ostrel::OptionSpec> piece_options() {
    // What each value must be for the scene to take it, as scene_options() reads them.
    auto count = [](std::string_view v) {
        auto n = ostrel::parse_f64(v);
        // The rounded value is tested, so 0.5 passes (it rounds to 1) while 0.4 rounds to 0 and
        // fails; text that does not parse fails before the dereference.
        return n && std::round(*n) >= 1.0;
    };
    // Asks the parser itself, so the accepted spellings cannot drift from what page_from_option()
    // understands.
    auto page = [](std::string_view v) { return page_from_option(v).has_value(); };
    auto seconds = [](std::string_view v) {
        auto t = ostrel::parse_f64(v);
        // Zero passes and negatives fail; no upper bound is tested here, so 9000 is accepted too.
        return t && *t >= 0.0;
    };
    return {
        {"--clean", ostrel::OptionValue::None, "", "no chrome and no interface: the scene alone"},
        {"--virels", ostrel::OptionValue::Required, "COUNT",
         "lines traced (default 24576; without it the window adapts the count to the GPU)", {}, count},
        {"--page", ostrel::OptionValue::Required, "PAGE", "starting page: dipole, cusp, ring, vortex, lens, twist or 1..6",
         {}, page},
        {"--time", ostrel::OptionValue::Required, "SECONDS", "extra simulated seconds before the first frame (at most 8192)",
         {}, seconds},
    };
}

// Text pairs alone: nothing is bound to a key here, so a changed shortcut needs its line changed
// as well.
std::vector<ostrel::KeySpec> piece_keys() {
    return {
        {"1 - 6", "go to that page"},
        {"Right, Down", "next page (holding the key keeps going)"},
        {"Left, Up", "previous page"},
        {"a", "automatic advance on or off"},
        {"f", "full screen on or off; Escape also leaves it"},
        {"Tab, Shift+Tab", "move the keyboard focus"},
        {"Enter, Space", "activate the focused button"},
        {"Escape", "clear the keyboard focus"},
    };
}

ostrel::Chrome piece_chrome(std::span<const uint8_t> font, std::vector<ostrel::Link> links,
                            std::span<const uint8_t> logo, std::string logo_link) {
    ostrel::Chrome c;
    c.fade_in = {ostrel::kEase, 0.8f, 1.2f, 0.01f};
    c.links = std::move(links);
    c.logo_link = std::move(logo_link);
    c.logo = logo;
    c.logo_tint = {1.0f, 1.0f, 1.0f, 1.0f};
    // The same strength as the alpha of kChromeInk, so the logo and the links look equally bright.
    c.logo_alpha = 0.86f;
    c.font = font;
    c.font_weight = 400.0f;
    c.link_style = {ostrel::LinkStyle::Kind::Underline, 0.6f, 1.0f, 0.01f};
    c.ink = kChromeInk;
    c.line_height = 22.0f;
    c.letter_spacing = -0.2f;
    c.focus_ring_offset = 6.0f;
    c.reduced_motion_fade_duration = 1.2f;
    c.blend = ostrel::Blend::Normal;
    c.reserved_kind = 2;
    c.reserved_pair[0] = 400.0f;
    c.reserved_pair[1] = 325.0f;
    c.reserved_a = 20.0f;
    c.reserved_b = 7.0f;
    return c;
}

}  // namespace

ostrel::PieceDescription describe_piece(ostrel::Args args) {
    auto font = piece_asset("fonts/Inter.ttf");
    std::vector<ostrel::Link> links{{std::string(kMakerEmail), "mailto:" + std::string(kMakerEmail)}};
    auto logo = piece_asset("images/marvoy.svg");
    std::string logo_link(kMakerSite);

    ostrel::PieceDescription d;
    d.title = "Virels";
    d.version = VIRELS_VERSION;
    d.options = piece_options();
    d.keys = piece_keys();
    // With no chrome there is no chrome font either, and Interface then adds the same font asset
    // itself at weight 400. The moved strings are not used again below.
    if (!ostrel::has_flag(args, "--clean")) d.chrome = piece_chrome(font, std::move(links), logo, std::move(logo_link));
    d.max_pixel_ratio = 2.0f;
    d.audio = {2048, -30.0f, -100.0f, 0.0f, true};
    d.background[0] = 12.0f / 255.0f;
    d.background[1] = 9.0f / 255.0f;
    d.background[2] = 7.0f / 255.0f;
    d.background[3] = 1.0f;
    d.window_size[0] = 1440.0f;
    d.window_size[1] = 900.0f;
    d.curtain = {1.6f, 1.6f, ostrel::kEase};
    // Density::kIntervalLag is also 2, counting the frames in flight whose intervals it ignores
    // after a change; keep the two in step.
    d.max_frame_latency = 2;
    d.linear_surface = true;
    d.pause_output_when_hidden = true;
    // Fifo holds frames to the display's refresh, so a short interval cannot reveal spare GPU
    // capacity; Density needs GPU times for that.
    d.present_mode = ostrel::PresentMode::Fifo;
    // Without a count on the command line the window adapts the count to the GPU, from its frame times.
    d.gpu_frame_times = !scene_options(args).virels_given;
    return d;
}

}  // namespace virels
