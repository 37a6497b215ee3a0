// The real program's headless tools, run as a user would run them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webp/encode.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "compare.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Headless : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("virels-headless-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    Outcome run(std::vector<std::string> args) {
        args.insert(args.begin(), VIRELS_BINARY);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const fs::path out = dir_ / "stdout.txt", err = dir_ / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid;
        Outcome o;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        posix_spawn_file_actions_destroy(&actions);
        o.out = slurp(out);
        o.err = slurp(err);
        return o;
    }

    std::string path(const char* name) const { return (dir_ / name).string(); }

    fs::path dir_;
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

// The summary line, with the adapter's name left open.
std::regex summary(const std::string& head, const std::string& tail) {
    auto escape = [](const std::string& s) { return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); };
    return std::regex("^\\[ostrel-native\\] " + escape(head) + " on .+ \\((Vulkan|Gl)\\), " + escape(tail) + "\n");
}

TEST_F(Headless, CaptureRendersTheFramesItIsAskedFor) {
    const std::string png = path("at0.png");
    Outcome o = run({"--capture", png, "--size", "160x100", "--scale", "1", "--at", "0", "--virels", "256"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(std::regex_search(o.err, summary("capture 160x100 at 1x (160x100), 1 frames at 60 fps", "Bgra8Unorm")))
        << o.err;
    EXPECT_EQ(o.out, "[capture] " + png + "\n");
    auto image = ostrel::read_image(png);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 160u);
    EXPECT_EQ(image->height, 100u);
    // The very first frame already shows a populated field: not black, not flat, opaque.
    EXPECT_TRUE(looks_like_a_picture(*image));
    EXPECT_EQ(image->rgba[3], 255);

    Outcome thirty = run({"--capture", path("at2.png"), "--size", "80x50", "--scale", "3", "--fps", "30", "--at", "2",
                          "--virels", "64"});
    ASSERT_EQ(thirty.status, 0) << thirty.err;
    // The scale is capped at the piece's maximum pixel ratio of 2.
    EXPECT_TRUE(std::regex_search(thirty.err, summary("capture 80x50 at 2x (160x100), 61 frames at 30 fps", "Bgra8Unorm")))
        << thirty.err;
}

TEST_F(Headless, CompareWithItselfAndWithAResizedReference) {
    const std::string png = path("page.png");
    const std::vector<std::string> view{"--size", "40x30", "--scale", "1", "--at", "0", "--virels", "64"};
    auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), view.begin(), view.end());
        return head;
    };
    ASSERT_EQ(run(with({"--capture", png})).status, 0);
    const std::string again = path("again.png");
    Outcome self = run(with({"--capture", again, "--compare", png}));
    ASSERT_EQ(self.status, 0) << self.err;
    EXPECT_EQ(self.out, "[capture] " + again + "\n[compare] mean 0.000 / 255, max 0, 0.000% of pixels differ by more "
                        "than 2 | diff: " + path("again.diff.png") + "\n");
    auto diff = ostrel::read_image(path("again.diff.png"));
    ASSERT_TRUE(diff);
    for (size_t i = 0; i < diff->rgba.size(); i += 4) {
        ASSERT_EQ(diff->rgba[i], 0);
        ASSERT_EQ(diff->rgba[i + 3], 255);
    }

    // A flat reference one pixel larger each way: resizing keeps it flat, so the expected figures
    // follow from the capture alone.
    const uint8_t flat[3] = {20, 40, 60};
    ostrel::Image big;
    big.width = 41;
    big.height = 31;
    for (size_t i = 0; i < 41 * 31; ++i) big.rgba.insert(big.rgba.end(), {flat[0], flat[1], flat[2], 255});
    ASSERT_EQ(ostrel::write_png(path("big.png"), big), "");
    Outcome resized = run(with({"--capture", again, "--compare", path("big.png"), "--tolerance", "30"}));
    ASSERT_EQ(resized.status, 0) << resized.err;
    EXPECT_NE(resized.err.find("[compare] the reference is 41x31, the capture 40x30: resizing the reference\n"),
              std::string::npos)
        << resized.err;
    auto capture = ostrel::read_image(again);
    ASSERT_TRUE(capture);
    double sum = 0;
    int max = 0, over = 0;
    for (size_t i = 0; i < capture->rgba.size(); i += 4) {
        int m = 0;
        for (int c = 0; c < 3; ++c) {
            int d = std::abs(int(capture->rgba[i + size_t(c)]) - flat[c]);
            sum += d;
            m = std::max(m, d);
        }
        max = std::max(max, m);
        over += m > 30 ? 1 : 0;
    }
    char expected[160];
    std::snprintf(expected, sizeof expected, "[compare] mean %.3f / 255, max %d, %.3f%% of pixels differ by more than 30 | ",
                  sum / (3.0 * 1200), max, 100.0 * over / 1200);
    EXPECT_NE(resized.out.find(expected), std::string::npos) << resized.out << "\nexpected " << expected;
}

TEST_F(Headless, MissingOrCorruptReferenceDoesNotOpen) {
    const std::string png = path("page.png");
    const std::string missing = path("missing.png");
    Outcome o = run({"--capture", png, "--size", "16x16", "--scale", "1", "--at", "0", "--virels", "16", "--compare", missing});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("[compare] " + missing + " doesn't open\n"), std::string::npos) << o.err;

    const std::string corrupt = path("corrupt.png");
    std::ofstream(corrupt) << "\x89PNG\r\n\x1a\nthis is not a picture";
    o = run({"--capture", png, "--size", "16x16", "--scale", "1", "--at", "0", "--virels", "16", "--compare", corrupt});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("[compare] " + corrupt + " doesn't open\n"), std::string::npos) << o.err;

    Outcome unsaved = run({"--capture", path("no/such/dir/x.png"), "--size", "16x16", "--scale", "1", "--at", "0", "--virels", "16"});
    EXPECT_EQ(unsaved.status, 1);
    EXPECT_NE(unsaved.err.find("[ostrel-native] the capture didn't save: "), std::string::npos) << unsaved.err;
}

void write_jpeg(const std::string& file, int w, int h, const std::vector<uint8_t>& rgba) {
    jpeg_compress_struct info{};
    jpeg_error_mgr err{};
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    FILE* f = std::fopen(file.c_str(), "wb");
    jpeg_stdio_dest(&info, f);
    info.image_width = w;
    info.image_height = h;
    info.input_components = 4;
    info.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 98, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW r = const_cast<uint8_t*>(&rgba[size_t(info.next_scanline) * size_t(w) * 4]);
        jpeg_write_scanlines(&info, &r, 1);
    }
    jpeg_finish_compress(&info);
    std::fclose(f);
    jpeg_destroy_compress(&info);
}

TEST_F(Headless, JpegAndWebpReferencesDecode) {
    const std::vector<std::string> view{"--size", "32x20", "--scale", "1", "--at", "0", "--virels", "64"};
    std::vector<std::string> first{"--capture", path("c.png")};
    first.insert(first.end(), view.begin(), view.end());
    ASSERT_EQ(run(first).status, 0);
    auto capture = ostrel::read_image(path("c.png"));
    ASSERT_TRUE(capture);

    // The same picture as a high-quality JPEG and a lossless WebP.
    write_jpeg(path("ref.jpg"), 32, 20, capture->rgba);
    uint8_t* webp = nullptr;
    size_t size = WebPEncodeLosslessRGBA(capture->rgba.data(), 32, 20, 32 * 4, &webp);
    ASSERT_GT(size, 0u);
    std::ofstream(path("ref.webp"), std::ios::binary).write(reinterpret_cast<char*>(webp), std::streamsize(size));
    WebPFree(webp);

    for (const char* ref : {"ref.jpg", "ref.webp"}) {
        std::vector<std::string> args{"--capture", path("c.png"), "--compare", path(ref)};
        args.insert(args.end(), view.begin(), view.end());
        Outcome o = run(args);
        ASSERT_EQ(o.status, 0) << ref << ": " << o.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(o.out, m, std::regex(R"(\[compare\] mean ([0-9.]+) / 255, max ([0-9]+), )"))) << o.out;
        if (std::string(ref) == "ref.webp") {
            EXPECT_EQ(std::stod(m[1]), 0.0);
        } else {
            EXPECT_LE(std::stod(m[1]), 4.0);  // lossy, but the same picture
        }
    }
}

// A strict little JSON reader: true when text is one valid JSON value. Keys seen at depth 1 are listed.
struct JsonCheck {
    const std::string& s;
    size_t i = 0;
    int depth = 0;
    std::vector<std::string> top_keys;

    void space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
    }
    bool string(std::string* out) {
        if (i >= s.size() || s[i] != '"') return false;
        size_t start = ++i;
        while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
        if (i >= s.size()) return false;
        if (out) *out = s.substr(start, i - start);
        ++i;
        return true;
    }
    bool number() {
        size_t start = i;
        if (i < s.size() && s[i] == '-') ++i;
        while (i < s.size() && (isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.' || s[i] == 'e' || s[i] == 'E' ||
                                s[i] == '+' || s[i] == '-'))
            ++i;
        return i > start && std::regex_match(s.substr(start, i - start),
                                             std::regex(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)"));
    }
    bool value() {
        space();
        if (i >= s.size()) return false;
        if (s[i] == '{') {
            ++i;
            ++depth;
            space();
            if (i < s.size() && s[i] == '}') return ++i, --depth, true;
            while (true) {
                space();
                std::string key;
                if (!string(&key)) return false;
                if (depth == 1) top_keys.push_back(key);
                space();
                if (i >= s.size() || s[i++] != ':') return false;
                if (!value()) return false;
                space();
                if (i < s.size() && s[i] == ',') { ++i; continue; }
                if (i < s.size() && s[i] == '}') return ++i, --depth, true;
                return false;
            }
        }
        if (s[i] == '"') return string(nullptr);
        return number();
    }
    bool whole() {
        bool ok = value();
        space();
        return ok && i == s.size();
    }
};

TEST_F(Headless, BenchReportsAsTextAndJson) {
    const std::string json = path("bench.json");
    Outcome o = run({"--bench", "6", "--warmup", "2", "--size", "32x20", "--scale", "1", "--json", json, "--virels", "64"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(std::regex_search(o.err, summary("bench 32x20 at 1x (32x20), 8 frames at 60 fps", "Bgra8Unorm"))) << o.err;
    const std::string line = R"(avg [0-9]+\.[0-9]{3} ms, p50 [0-9]+\.[0-9]{3}, p95 [0-9]+\.[0-9]{3}, p99 [0-9]+\.[0-9]{3}, max [0-9]+\.[0-9]{3})";
    const std::regex report(
        "^\\[bench\\] 6 frames measured after 2 warm-up frames\n"
        "\\[bench\\] cpu \\(update \\+ encode \\+ submit\\): " + line + "\n"
        "(\\[bench\\] gpu busy \\(union of timed passes\\): " + line + "\n"
        "\\[bench\\] gpu span \\(first pass start to last pass end\\): " + line + "\n"
        "(\\[bench\\]   [a-z/ -]+: " + line + "\n)+"
        "|\\[bench\\] gpu: no timestamps \\(the adapter lacks TIMESTAMP_QUERY or no pass asked for one\\)\n)"
        "\\[bench\\] throughput: [0-9]+\\.[0-9]{3} ms a frame \\([0-9]+(\\.[0-9]+)? frames a second, 2 frames in flight\\)\n"
        "\\[bench\\] wait for frames in flight: " + line + "\n$");
    EXPECT_TRUE(std::regex_match(o.out, report)) << o.out;

    std::string text = slurp(json);
    JsonCheck check{text};
    ASSERT_TRUE(check.whole()) << text;
    EXPECT_EQ(check.top_keys, (std::vector<std::string>{"frames", "width", "height", "scale", "cpu", "gpu", "span",
                                                        "allocations", "update_allocations", "render_allocations",
                                                        "throughput", "passes", "wait"}));
    EXPECT_NE(text.find("\"frames\": 6,"), std::string::npos);
    EXPECT_NE(text.find("\"width\": 32,"), std::string::npos);

    Outcome unsaved = run({"--bench", "2", "--warmup", "0", "--size", "16x16", "--scale", "1", "--json",
                           path("no/such/dir/bench.json"), "--virels", "16"});
    EXPECT_EQ(unsaved.status, 0);
    EXPECT_NE(unsaved.err.find("[ostrel-native] the bench report didn't save: "), std::string::npos) << unsaved.err;
    EXPECT_NE(unsaved.out.find("[bench] 2 frames measured after 0 warm-up frames\n"), std::string::npos);
}

TEST_F(Headless, BenchTimesEveryPass) {
    Outcome o = run({"--bench", "3", "--warmup", "1", "--size", "320x200", "--scale", "1", "--virels", "256"});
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
        Outcome o = run({"--capture", png, "--size", "160x100", "--scale", "1", "--virels", "512", "--at", "0.25",
                         "--page", std::to_string(page)});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err.find("GPU error"), std::string::npos) << o.err;
        auto image = ostrel::read_image(png);
        ASSERT_TRUE(image);
        EXPECT_TRUE(looks_like_a_picture(*image)) << "page " << page;
    }
}

}  // namespace
