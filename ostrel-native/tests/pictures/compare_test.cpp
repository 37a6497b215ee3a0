#include "pictures/compare.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "png_fixture.h"

namespace ostrel {
namespace {

Image gray(uint32_t w, uint32_t h, std::vector<uint8_t> values) {
    Image img;
    img.width = w;
    img.height = h;
    for (uint8_t v : values) img.rgba.insert(img.rgba.end(), {v, v, v, 255});
    return img;
}

// Downsizing 4 -> 2 columns: ratio 2, scale 2. Output 0 has centre 1, taps 0..3 (clamped), weights from
// k((i - 0.5) / 2): 0.75, 0.75, 0.25, 0 -> normalised 3/7, 3/7, 1/7. Output 1 has centre 3, taps 1..3:
// k((i - 2.5) / 2) = 0.25, 0.75, 0.75 -> 1/7, 3/7, 3/7.
TEST(Compare, TriangleResizeByHand) {
    Image src = gray(4, 1, {0, 70, 140, 210});
    Image out = resize_triangle(src, 2, 1);
    ASSERT_EQ(out.width, 2u);
    ASSERT_EQ(out.height, 1u);
    EXPECT_EQ(out.rgba[0], 50);   // (3*0 + 3*70 + 1*140) / 7
    EXPECT_EQ(out.rgba[4], 160);  // (1*70 + 3*140 + 3*210) / 7 = 1120/7 = 160
    EXPECT_EQ(out.rgba[3], 255);

    // Upsizing 2 -> 3: ratio 2/3, scale 1. Output 0 (centre 1/3) reaches source 1 only at distance 7/6,
    // beyond the filter: pure source 0. Output 1 (centre 1) weighs both by 1/2. Output 2 is pure source 1.
    Image up = resize_triangle(gray(2, 1, {0, 100}), 3, 1);
    EXPECT_EQ(up.rgba[0], 0);
    EXPECT_EQ(up.rgba[4], 50);
    EXPECT_EQ(up.rgba[8], 100);
}

TEST(Compare, DifferencesAndTolerance) {
    Image a = gray(4, 1, {0, 0, 0, 0});
    Image b = gray(4, 1, {0, 2, 3, 40});
    Comparison c = compare_images(a, b, 2.0);
    EXPECT_EQ(c.max_difference, 40u);
    EXPECT_NEAR(c.mean, (0 + 6 + 9 + 120) / 12.0, 1e-12);
    EXPECT_DOUBLE_EQ(c.percent, 50.0);  // 2 equals the tolerance and does not count; 3 and 40 do
    EXPECT_EQ(c.difference.rgba[4], 16);
    EXPECT_EQ(c.difference.rgba[8], 24);
    EXPECT_EQ(c.difference.rgba[12], 255);
    EXPECT_EQ(c.difference.rgba[15], 255);

    // A fractional tolerance: 3 > 2.5 counts, 2 does not.
    EXPECT_DOUBLE_EQ(compare_images(a, b, 2.5).percent, 50.0);
    EXPECT_DOUBLE_EQ(compare_images(a, b, 3.0).percent, 25.0);

    // Alpha is ignored.
    Image c1 = gray(1, 1, {9});
    Image c2 = c1;
    c2.rgba[3] = 0;
    EXPECT_EQ(compare_images(c1, c2, 0).max_difference, 0u);
}

// Every PNG colour type decodes to 8-bit RGBA as stored: 16-bit samples scaled by 1/257 with rounding
// (not treated as linear light and re-encoded), low bit depths stretched, palettes and transparency
// expanded, interlaced files reassembled.
TEST(Compare, PngColourTypesDecodeAsStored) {
    using ostrel::testing::PngSpec;
    struct Case {
        const char* name;
        PngSpec spec;
        std::vector<std::vector<uint8_t>> rows;
        std::vector<uint8_t> rgba;
    };
    const std::vector<Case> cases = {
        {"rgb 16-bit", {2, 1, PNG_COLOR_TYPE_RGB, 16},
         {{0x12, 0x34, 0xFF, 0xFF, 0x00, 0x00, 0x0A, 0x0A, 0xC8, 0xC8, 0x00, 0x80}},
         {18, 255, 0, 255, 10, 200, 0, 255}},  // 0x1234 / 257 = 18.1; 0x0080 / 257 = 0.5 rounds to 0
        {"grey+alpha 16-bit", {1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16}, {{0x64, 0x64, 0x80, 0x80}}, {100, 100, 100, 128}},
        {"grey 2-bit", {4, 1, PNG_COLOR_TYPE_GRAY, 2}, {{0b00011011}},
         {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}},
        {"palette with transparency",
         {2, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {{10, 20, 30}, {40, 50, 60}}, {0}},
         {{1, 0}},
         {40, 50, 60, 255, 10, 20, 30, 0}},
        {"grey 8-bit with a transparent value", {2, 1, PNG_COLOR_TYPE_GRAY, 8, false, {}, {0, 7}}, {{7, 9}},
         {7, 7, 7, 0, 9, 9, 9, 255}},
        {"rgb interlaced", {3, 3, PNG_COLOR_TYPE_RGB, 8, true},
         {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 13, 14, 15, 16, 17, 18}, {19, 20, 21, 22, 23, 24, 25, 26, 27}},
         {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255, 13, 14, 15, 255, 16, 17, 18, 255,
          19, 20, 21, 255, 22, 23, 24, 255, 25, 26, 27, 255}},
    };
    for (const Case& c : cases) {
        auto image = decode_image(ostrel::testing::encode_png(c.spec, c.rows));
        ASSERT_TRUE(image) << c.name;
        EXPECT_EQ(image->width, c.spec.width) << c.name;
        EXPECT_EQ(image->height, c.spec.height) << c.name;
        EXPECT_EQ(image->rgba, c.rgba) << c.name;
    }
}

// What a file claims is checked before pixel memory is taken, and a file cut anywhere is refused.
TEST(Compare, PngBeyondTheLimitsOrCutShortDoesNotDecode) {
    using ostrel::testing::PngSpec;
    std::vector<std::vector<uint8_t>> rows(4, std::vector<uint8_t>(12, 90));
    const std::vector<uint8_t> file = ostrel::testing::encode_png(PngSpec{4, 4, PNG_COLOR_TYPE_RGB, 8}, rows);
    ASSERT_TRUE(decode_image(file));
    EXPECT_FALSE(decode_image(file, ImageLimits{.max_side = 3}));
    EXPECT_FALSE(decode_image(file, ImageLimits{.max_pixels = 15}));
    EXPECT_TRUE(decode_image(file, ImageLimits{.max_side = 4, .max_pixels = 16}));
    EXPECT_FALSE(decode_image(file, ImageLimits{.max_file_bytes = file.size() - 1}));

    // The header says 16384 x 16384, within the side bound but not the pixel bound; 20000 wide is
    // beyond the side bound; 2000 x 1000 fits both but the data runs out on the first rows.
    for (auto [w, h] : {std::pair{16384u, 16384u}, {20000u, 2u}, {2000u, 1000u}}) {
        std::vector<uint8_t> claim = file;
        ostrel::testing::claim_png_size(claim, w, h);
        EXPECT_FALSE(decode_image(claim)) << w << "x" << h;
    }
    // A chunk whose header claims more than the file holds: the text chunk a fuzzer found claimed 2 GB
    // in a file of 292 bytes, and the decoder took the 2 GB before finding the data missing. It must
    // be refused before that memory is taken: measured in a child process, whose peak resident size
    // grows by far less than the claim.
    {
        std::vector<uint8_t> claim = file;
        const uint8_t text[] = {0x7F, 0, 0, 0, 't', 'E', 'X', 't', 'd', 'a', 't', 'e', 0};
        claim.insert(claim.begin() + 33, std::begin(text), std::end(text));  // after the header chunk
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            rusage before{}, after{};
            getrusage(RUSAGE_SELF, &before);
            const bool decoded = decode_image(claim).ok();
            getrusage(RUSAGE_SELF, &after);
            const long grown_mb = (after.ru_maxrss - before.ru_maxrss) / 1024;
            _exit(decoded ? 2 : grown_mb > 256 ? 3 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 2) << "a chunk running past the end of the file decoded";
        EXPECT_NE(WEXITSTATUS(status), 3) << "the claimed chunk's memory was taken";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // Cut inside the pixel data, and cut just before the end chunk.
    for (size_t keep : {file.size() / 2, file.size() - 12}) {
        EXPECT_FALSE(decode_image(std::span(file).first(keep))) << keep << " of " << file.size() << " bytes";
    }
}

// A reference that does not decode says why, in words a user can act on.
TEST(Compare, UndecodableReferencesSayWhy) {
    using ostrel::testing::PngSpec;
    std::vector<std::vector<uint8_t>> rows(4, std::vector<uint8_t>(12, 90));
    const std::vector<uint8_t> png = ostrel::testing::encode_png(PngSpec{4, 4, PNG_COLOR_TYPE_RGB, 8}, rows);
    auto claiming = [&](uint32_t w, uint32_t h) {
        std::vector<uint8_t> f = png;
        ostrel::testing::claim_png_size(f, w, h);
        return f;
    };
    // The pixel data's checksum changed, the data not.
    std::vector<uint8_t> bad_crc = png;
    for (size_t at = 8; at + 12 <= bad_crc.size();) {
        const uint32_t length = uint32_t(bad_crc[at]) << 24 | uint32_t(bad_crc[at + 1]) << 16 |
                                uint32_t(bad_crc[at + 2]) << 8 | bad_crc[at + 3];
        if (std::memcmp(&bad_crc[at + 4], "IDAT", 4) == 0) {
            bad_crc[at + 8 + length] ^= 0x55;
            break;
        }
        at += 12 + length;
    }
    // An animated WebP as far as its header: the extended chunk with the animation flag, a 16 x 16
    // canvas and the animation chunk.
    std::vector<uint8_t> animated = {'R', 'I', 'F', 'F', 34, 0, 0, 0, 'W', 'E', 'B', 'P',
                                     'V', 'P', '8', 'X', 10, 0, 0, 0, 0x02, 0, 0, 0, 15, 0, 0, 15, 0, 0,
                                     'A', 'N', 'I', 'M', 6, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::string text = "GIF89a, or anything else";
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"empty", {}, "the file is empty"},
        {"another format", {text.begin(), text.end()}, "not a PNG, JPEG or WebP picture"},
        {"too wide", claiming(32768, 32767), "a PNG of 32768x32767 pixels, beyond the limit of 16384 pixels a side"},
        {"too many pixels", claiming(16384, 16384), "a PNG of 16384x16384 pixels, beyond the limit of 67108864 pixels"},
        {"cut short", std::vector<uint8_t>(png.begin(), png.begin() + long(png.size() / 2)),
         "a damaged PNG (the file ends before its end chunk)"},
        {"bad checksum", bad_crc, "a damaged PNG (IDAT: CRC error)"},
        {"animated WebP", animated, "an animated WebP, which is not supported"},
    };
    for (const Case& c : cases) {
        auto image = decode_image(c.bytes);
        ASSERT_FALSE(image) << c.name;
        EXPECT_EQ(image.error(), c.reason) << c.name;
    }
    EXPECT_EQ(decode_image(png, ImageLimits{.max_file_bytes = png.size() - 1}).error(),
              "the file is larger than the limit of " + std::to_string(png.size() - 1) + " bytes");
    EXPECT_EQ(read_image("/nonexistent/reference.png").error(), "No such file or directory");
    EXPECT_EQ(read_image("/").error(), "Is a directory");
}

// Text and profile chunks are skipped, not inflated: a reference of a few kilobytes whose compressed
// text chunks hold megabytes would otherwise take that memory (and the time to inflate it, which for
// a few thousand such chunks was many seconds). Measured in a child process: inflating these three
// chunks takes more than 21 MiB at its peak (each text inflated into a buffer, then copied); skipped,
// the peak grows by far less than one of them.
TEST(Compare, TextChunksAreNotInflated) {
    using ostrel::testing::PngSpec;
    const std::string megabytes(7u << 20, 'a');  // under libpng's 8 MB bound, so it would inflate them
    PngSpec spec{4, 4, PNG_COLOR_TYPE_RGB, 8};
    spec.texts = {{"Comment", megabytes}, {"Description", megabytes}, {"Title", megabytes, true}};
    std::vector<std::vector<uint8_t>> rows(4, std::vector<uint8_t>(12, 90));
    const std::vector<uint8_t> file = ostrel::testing::encode_png(spec, rows);
    ASSERT_LT(file.size(), size_t{1} << 20) << "the text chunks are compressed";
    for (const char* type : {"zTXt", "iTXt"}) {
        EXPECT_NE(std::search(file.begin(), file.end(), type, type + 4), file.end()) << type;
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        auto image = decode_image(file);
        getrusage(RUSAGE_SELF, &after);
        const long grown_kb = after.ru_maxrss - before.ru_maxrss;
        _exit(!image || image->rgba[0] != 90 ? 2 : grown_kb > 4096 ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "the picture beside the text did not decode";
    EXPECT_NE(WEXITSTATUS(status), 3) << "the text chunks were inflated";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Compare, DifferencePath) {
    EXPECT_EQ(difference_path("out/page.png"), "out/page.diff.png");
    EXPECT_EQ(difference_path("page"), "page.diff.png");
    EXPECT_EQ(difference_path("dir.v2/page"), "dir.v2/page.diff.png");
}

}  // namespace
}  // namespace ostrel
