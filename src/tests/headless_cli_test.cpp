// The real program run headless, for what the piece brings to the runtime's tools: its picture in a
// capture, its chrome, its start-up and passes, its pages, its help, and its own options' limits. The
// tools themselves are tested in ostrel-native/tests with a plain program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "headless_program.h"
#include "pictures/image.h"

namespace {

namespace fs = std::filesystem;
using ostrel::testing::file_bytes;
using ostrel::testing::ProgramOutcome;
using ostrel::testing::summary;

class Headless : public ostrel::testing::HeadlessProgram {
protected:
    Headless() : HeadlessProgram(VIRELS_BINARY) {}
};

// A rendered frame rather than a blank or broken one: some brightness and real variation.
bool looks_like_a_picture(const ostrel::Image& image) {
    double sum = 0, sum2 = 0;
    const double n = double(image.width) * image.height;
    for (size_t i = 0; i < image.rgba.size(); i += 4) {
        double l = 0.2126 * image.rgba[i] + 0.7152 * image.rgba[i + 1] + 0.0722 * image.rgba[i + 2];
        sum += l;
        sum2 += l * l;
    }
    const double mean = sum / n, deviation = std::sqrt(std::max(sum2 / n - mean * mean, 0.0));
    return mean > 8.0 && mean < 250.0 && deviation > 4.0;
}

TEST_F(Headless, CaptureRendersTheFramesItIsAskedFor) {
    const std::string png = path("at0.png");
    ProgramOutcome o = run({"--capture", png, "--size", "160x100", "--scale", "1", "--at", "0", "--virels", "256"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(std::regex_search(o.err, summary("capture 160x100 at 1x (160x100), 1 frame at 60 fps", "Bgra8Unorm")))
        << o.err;
    EXPECT_EQ(o.out, "[capture] " + png + "\n");
    auto image = ostrel::read_image(png);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 160u);
    EXPECT_EQ(image->height, 100u);
    // The first frame is behind the curtain: the background colour everywhere. The chrome is drawn over
    // it at its starting opacity of 0.01; at this width the logo and the link overlap, two layers of
    // at most 0.0086 of white each.
    const int background[3] = {12, 9, 7};
    int off = 0;
    for (size_t i = 0; i < image->rgba.size(); i += 4) {
        for (int c = 0; c < 3; ++c) off = std::max(off, std::abs(image->rgba[i + size_t(c)] - background[c]));
        ASSERT_EQ(image->rgba[i + 3], 255);
    }
    EXPECT_LE(off, 5);

    // Once revealed, the field is there: not black, not flat.
    ProgramOutcome thirty = run({"--capture", path("at2.png"), "--size", "80x50", "--scale", "3", "--fps", "30", "--at", "2",
                          "--virels", "256"});
    ASSERT_EQ(thirty.status, 0) << thirty.err;
    // The scale is capped at the piece's maximum pixel ratio of 2.
    EXPECT_TRUE(std::regex_search(thirty.err, summary("capture 80x50 at 2x (160x100), 61 frames at 30 fps", "Bgra8Unorm")))
        << thirty.err;
    auto revealed = ostrel::read_image(path("at2.png"));
    ASSERT_TRUE(revealed);
    EXPECT_TRUE(looks_like_a_picture(*revealed));
}

// "--clean" drops the chrome: in the upper half of the view (the piece's own interface sits at the
// bottom) the same run with and without it differs only where the logo and the contact link are drawn,
// and there it does differ.
TEST_F(Headless, CleanRunsDrawNoChrome) {
    const std::vector<std::string> view{"--size", "320x200", "--scale", "1", "--fps", "10", "--at", "3", "--virels", "128"};
    auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), view.begin(), view.end());
        return head;
    };
    ASSERT_EQ(run(with({"--capture", path("chrome.png")})).status, 0);
    ASSERT_EQ(run(with({"--capture", path("clean.png"), "--clean"})).status, 0);
    auto chrome = ostrel::read_image(path("chrome.png"));
    auto clean = ostrel::read_image(path("clean.png"));
    ASSERT_TRUE(chrome && clean);
    // Narrow layout (320 <= 640): margin 16, the logo in a 114 x 22 box at the top left, the link at the
    // top right on the same line.
    auto in_chrome = [](uint32_t x, uint32_t y) {
        const bool logo = x >= 15 && x < 16 + 114 + 1 && y >= 15 && y < 16 + 22 + 1;
        const bool link = x >= 160 && x < 320 - 15 && y >= 15 && y < 16 + 22 + 1;
        return logo || link;
    };
    int logo_pixels = 0, link_pixels = 0, elsewhere = 0;
    for (uint32_t y = 0; y < 100; ++y) {
        for (uint32_t x = 0; x < 320; ++x) {
            const size_t i = (size_t{y} * 320 + x) * 4;
            int d = 0;
            for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(chrome->rgba[i + size_t(c)] - clean->rgba[i + size_t(c)]));
            if (d <= 2) continue;
            if (!in_chrome(x, y)) {
                ++elsewhere;
            } else if (x < 160) {
                ++logo_pixels;
            } else {
                ++link_pixels;
            }
        }
    }
    EXPECT_EQ(elsewhere, 0);
    EXPECT_GT(logo_pixels, 100);
    EXPECT_GT(link_pixels, 50);
}

// With "--stats" the way to the first frame is told once, in its four phases, whatever the number of
// frames; without it, nothing.
TEST_F(Headless, StatsTellTheStartUpOnce) {
    const std::vector<std::string> view{"--size", "160x100", "--scale", "1", "--at", "0.2", "--virels", "256"};
    std::vector<std::string> with_stats = view;
    with_stats.insert(with_stats.end(), {"--capture", path("stats.png"), "--stats"});
    ProgramOutcome o = run(with_stats);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::regex line(R"(\[stats\] start-up: device ([0-9]+) ms, pipelines ([0-9]+) ms, prewarm ([0-9]+) ms, )"
                          R"(first frame ([0-9]+) ms \(([0-9]+) ms in all\)\n)");
    auto found = std::sregex_iterator(o.err.begin(), o.err.end(), line);
    ASSERT_EQ(std::distance(found, std::sregex_iterator()), 1) << o.err;
    const std::smatch& m = *found;
    long sum = 0;
    for (int phase = 1; phase <= 4; ++phase) {
        // Each phase takes time: the device is made, pipelines compile, 45 prewarm steps run, the
        // first frame is drawn.
        EXPECT_GT(std::stol(m[phase]), 0) << m[0];
        sum += std::stol(m[phase]);
    }
    EXPECT_NEAR(static_cast<double>(std::stol(m[5])), static_cast<double>(sum), 2.0) << m[0];  // each rounded

    std::vector<std::string> quiet = view;
    quiet.insert(quiet.end(), {"--capture", path("quiet.png")});
    ProgramOutcome q = run(quiet);
    ASSERT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.err.find("[stats]"), std::string::npos) << q.err;
    // The wait that times the first frame changes nothing in the picture.
    EXPECT_EQ(file_bytes(path("stats.png")), file_bytes(path("quiet.png")));
}

TEST_F(Headless, BenchTimesEveryPass) {
    ProgramOutcome o = run({"--bench", "3", "--warmup", "1", "--size", "320x200", "--scale", "1", "--virels", "256"});
    ASSERT_EQ(o.status, 0) << o.err;
    if (o.out.find("no timestamps") != std::string::npos) GTEST_SKIP() << "this adapter has no timestamp queries";
    for (const char* label : {"trace", "particles", "occluder", "occluder spread", "occluder blurred", "soft", "scene",
                              "post/bloom-prefilter", "post/bloom-downsample", "post/bloom-upsample", "final"}) {
        EXPECT_NE(o.out.find(std::string("[bench]   ") + label + ": avg "), std::string::npos) << label << "\n" << o.out;
    }
}

TEST_F(Headless, EveryPageCaptures) {
    for (int page = 1; page <= 6; ++page) {
        const std::string png = path(("page" + std::to_string(page) + ".png").c_str());
        ProgramOutcome o = run({"--capture", png, "--size", "160x100", "--scale", "1", "--virels", "512", "--fps", "10",
                         "--at", "2", "--page", std::to_string(page), "--clean"});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err.find("GPU error"), std::string::npos) << o.err;
        auto image = ostrel::read_image(png);
        ASSERT_TRUE(image);
        EXPECT_TRUE(looks_like_a_picture(*image)) << "page " << page;
    }
}

// Without a display: "--help", "-h" and "--version" print and exit 0 without trying a window (which
// would fail here), and say nothing on standard error.
TEST_F(Headless, HelpAndVersionPrintAndExit) {
    ostrel::testing::EnvironmentGuard env;
    env.unset("DISPLAY");
    env.unset("WAYLAND_DISPLAY");
    ProgramOutcome help = run({"--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Virels: ", 0), 0u) << help.out;
    for (const char* line : {"\nUsage: virels [OPTION]...\n", "\n  --capture PATH  ", "\n  --bench [FRAMES]  ",
                             "\n  --virels COUNT  ", "\n  --source TEXT  ", "\n  -h, --help  ", "\nKeys in the window:\n",
                             "\n  1 - 6  "}) {
        EXPECT_NE(help.out.find(line), std::string::npos) << line << "\n" << help.out;
    }
    ProgramOutcome h = run({"-h", "--capture", path("x.png")});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, help.out);
    EXPECT_FALSE(fs::exists(path("x.png")));

    ProgramOutcome version = run({"--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.out, "Virels " VIRELS_EXPECTED_VERSION "\nGPU library: Dawn, npm package " VIRELS_EXPECTED_GPU_LIBRARY "\n");
}
// More virels than the device can hold stop a headless run before anything is rendered: one line naming
// the count and the limit, status 1, no GPU errors and no picture.
TEST_F(Headless, VirelsBeyondTheDeviceLimitStopWithOneLine) {
    for (const char* mode : {"--capture", "--bench"}) {
        ProgramOutcome o = run({mode, std::string(mode) == "--capture" ? path("x.png") : "1", "--at", "0", "--size", "16x16",
                                "--scale", "1", "--virels", "99999999"});
        EXPECT_EQ(o.status, 1) << mode << "\n" << o.err;
        EXPECT_TRUE(std::regex_match(o.err, std::regex(R"(\[ostrel-native\] 99999999 virels are beyond this GPU's limit of (\d+)
)"))) << mode << "\n" << o.err;
        EXPECT_EQ(o.out, "") << mode;
        EXPECT_FALSE(fs::exists(path("x.png"))) << mode;
    }
}

// A prewarm that would take absurdly long ("--time" beyond its bound) says how many steps it takes
// before it starts. It is stopped once it has said so.
TEST_F(Headless, AbsurdPrewarmSaysHowLongBeforeStarting) {
    expect_said_first({"--capture", path("x.png"), "--size", "16x16", "--scale", "1", "--virels", "16", "--time", "1e300"},
                      "[ostrel-native] 245805 steps to simulate before the first frame (--time is at most 8192 s)\n");
}

}  // namespace
