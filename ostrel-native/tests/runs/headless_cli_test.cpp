// The runtime's headless tools, run as a user runs them, through a plain program on the runtime: the
// capture and its comparison with a reference, the bench and its report, the files they write and
// what they keep when a write fails, and what the command line and the window say before any run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webp/encode.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "headless_program.h"
#include "number_text.h"
#include "pictures/compare.h"
#include "png_fixture.h"
#include "silent_server.h"
#include "wait.h"

namespace {

namespace fs = std::filesystem;
using ostrel::testing::file_bytes;
using ostrel::testing::ProgramOutcome;
using ostrel::testing::read_until;
using ostrel::testing::run_to_end;
using ostrel::testing::summary;

class Headless : public ostrel::testing::HeadlessProgram {
protected:
    Headless() : HeadlessProgram(PLAIN_PROGRAM) {}

    void TearDown() override {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
        std::error_code ignored;
        for (const fs::path& folder : locked_) fs::permissions(folder, fs::perms::owner_all, ignored);
        HeadlessProgram::TearDown();
    }

    // A file system of its own at `at`, taken down with the test; false when this process may not
    // mount one (it is not root).
    bool mount_tmpfs(const fs::path& at, const std::string& options) {
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
        mounts_.push_back(at);
        return true;
    }

    // A folder in which nothing can be created: a read-only file system where the test may mount one
    // (root writes into any folder whatever its permissions), else a folder without write permission.
    // `setup` fills it first. Returns the reason a write there fails with.
    std::string read_only_folder(const fs::path& at, const std::function<void()>& setup) {
        if (mount_tmpfs(at, "size=1m")) {
            setup();
            EXPECT_EQ(::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
            return "Read-only file system";
        }
        fs::create_directories(at);
        setup();
        fs::permissions(at, fs::perms::owner_read | fs::perms::owner_exec);
        locked_.push_back(at);
        return "Permission denied";
    }

    // The temporaries a writer left in `folder` (".NAME.XXXXXX.tmp").
    static std::vector<std::string> temporaries(const fs::path& folder) {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 4 && name.front() == '.' && name.ends_with(".tmp")) found.push_back(name);
        }
        return found;
    }

    // Saving never destroys what is at the path: where the new file cannot be completed, the earlier one
    // stays byte for byte, no temporary is left, and one line names the path and the cause. A capture
    // that is not saved fails the run; the bench report's JSON copy does not (the text report on standard
    // output is the bench's result).
    void expect_earlier_files_kept(const fs::path& folder, const std::string& earlier, const std::string& reason) {
        const std::string cap = (folder / "cap.png").string(), json = (folder / "bench.json").string();
        ProgramOutcome o = run({"--capture", cap, "--size", "160x100", "--scale", "1", "--fps", "10", "--at", "2"});
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find("[ostrel-native] the capture didn't save: " + folder.string()), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(": " + reason + "\n"), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(file_bytes(cap), earlier);

        o = run({"--bench", "1", "--warmup", "0", "--size", "16x16", "--scale", "1", "--json", json});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.err.find("[ostrel-native] the bench report didn't save: " + folder.string()), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(": " + reason + "\n"), std::string::npos) << o.err;
        EXPECT_NE(o.out.find("[bench] 1 frames measured after 0 warm-up frames\n"), std::string::npos) << o.out;
        EXPECT_EQ(file_bytes(json), earlier);
        EXPECT_EQ(temporaries(folder), std::vector<std::string>{});
    }

    std::vector<fs::path> mounts_;
    std::vector<fs::path> locked_;
};

// A started program that must not outlive the test: killed and reaped unless the test reaped it.
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The wait status once it ends, or -1 when it is still running after `limit`.
    int wait(std::chrono::seconds limit) {
        int status = 0;
        if (!ostrel::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit,
                                         std::chrono::milliseconds(20))) {
            return -1;
        }
        pid = -1;
        return status;
    }
};

TEST_F(Headless, CompareWithItselfAndWithAResizedReference) {
    const std::string png = path("page.png");
    const std::vector<std::string> view{"--size", "40x30", "--scale", "1", "--at", "0"};
    auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), view.begin(), view.end());
        return head;
    };
    ASSERT_EQ(run(with({"--capture", png})).status, 0);
    const std::string again = path("again.png");
    ProgramOutcome self = run(with({"--capture", again, "--compare", png}));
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
    ProgramOutcome resized = run(with({"--capture", again, "--compare", path("big.png"), "--tolerance", "30"}));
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

// A reference that does not open is told at once, with its reason, before the render (which can take
// long); the capture is still rendered and saved, and the run ends with status 1.
TEST_F(Headless, MissingOrCorruptReferenceDoesNotOpen) {
    const std::string png = path("page.png");
    const std::string missing = path("missing.png");
    ProgramOutcome o = run({"--capture", png, "--size", "16x16", "--scale", "1", "--at", "0", "--compare", missing});
    EXPECT_EQ(o.status, 1);
    const size_t line = o.err.find("[compare] " + missing + " doesn't open: No such file or directory\n");
    EXPECT_NE(line, std::string::npos) << o.err;
    EXPECT_LT(line, o.err.find("[ostrel-native] capture 16x16")) << "told after the render\n" << o.err;
    EXPECT_EQ(o.out, "[capture] " + png + "\n");
    EXPECT_TRUE(ostrel::read_image(png));

    const std::string corrupt = path("corrupt.png");
    std::ofstream(corrupt) << "\x89PNG\r\n\x1a\nthis is not a picture";
    o = run({"--capture", png, "--size", "16x16", "--scale", "1", "--at", "0", "--compare", corrupt});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("[compare] " + corrupt + " doesn't open: a damaged PNG ("), std::string::npos) << o.err;

    ProgramOutcome unsaved = run({"--capture", path("no/such/dir/x.png"), "--size", "16x16", "--scale", "1", "--at", "0"});
    EXPECT_EQ(unsaved.status, 1);
    EXPECT_NE(unsaved.err.find("[ostrel-native] the capture didn't save: " + path("no/such/dir") + ": No such file or directory\n"),
              std::string::npos)
        << unsaved.err;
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

std::vector<uint8_t> bytes_of(const std::string& file) {
    const std::string text = file_bytes(file);
    return {text.begin(), text.end()};
}

void write_bytes(const std::string& file, const std::vector<uint8_t>& bytes) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// References a careless script or a hostile file hands over: a directory, unreadable and endless
// devices, headers that claim gigapixel pictures in a few hundred bytes, and files cut in half. Each is
// refused promptly with the tool's message and status 1, and never crashes the run.
TEST_F(Headless, HostileReferencesDoNotOpen) {
    const std::vector<std::string> view{"--size", "48x32", "--scale", "1", "--at", "0"};
    auto capture_comparing = [&](const std::string& reference) {
        std::vector<std::string> args{"--capture", path("c.png"), "--compare", reference};
        args.insert(args.end(), view.begin(), view.end());
        return run(args);
    };
    std::vector<std::string> first{"--capture", path("c.png")};
    first.insert(first.end(), view.begin(), view.end());
    ASSERT_EQ(run(first).status, 0);
    auto capture = ostrel::read_image(path("c.png"));
    ASSERT_TRUE(capture);

    // A 4x4 PNG whose header says 32768 x 32767 (its size once wrapped in 32-bit arithmetic).
    std::vector<std::vector<uint8_t>> rows(4, std::vector<uint8_t>(12, 90));
    std::vector<uint8_t> png = ostrel::testing::encode_png({4, 4, PNG_COLOR_TYPE_RGB, 8}, rows);
    ostrel::testing::claim_png_size(png, 32768, 32767);
    write_bytes(path("huge.png"), png);

    // A 16x16 JPEG whose frame header says 65500 x 65500.
    write_jpeg(path("small.jpg"), 16, 16, std::vector<uint8_t>(16 * 16 * 4, 128));
    std::vector<uint8_t> jpeg = bytes_of(path("small.jpg"));
    bool patched = false;
    for (size_t i = 0; i + 9 < jpeg.size() && !patched; ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = jpeg[i + 7] = 0xFF;
            jpeg[i + 6] = jpeg[i + 8] = 0xDC;
            patched = true;
        }
    }
    ASSERT_TRUE(patched);
    write_bytes(path("huge.jpg"), jpeg);

    // A lossless 16x16 WebP whose header says 16383 x 16383, the format's largest.
    uint8_t* encoded = nullptr;
    std::vector<uint8_t> grey(16 * 16 * 4, 128);
    size_t size = WebPEncodeLosslessRGBA(grey.data(), 16, 16, 16 * 4, &encoded);
    ASSERT_GT(size, 25u);
    std::vector<uint8_t> webp(encoded, encoded + size);
    WebPFree(encoded);
    ASSERT_EQ(std::string(webp.begin() + 12, webp.begin() + 16), "VP8L");
    const uint32_t bits = uint32_t(webp[21]) | uint32_t(webp[22]) << 8 | uint32_t(webp[23]) << 16 | uint32_t(webp[24]) << 24;
    const uint32_t claimed = (bits & 0xF0000000u) | 16382u | 16382u << 14;
    for (int k = 0; k < 4; ++k) webp[size_t(21 + k)] = uint8_t(claimed >> (8 * k));
    write_bytes(path("huge.webp"), webp);

    // The capture as a JPEG and a PNG, each cut at half its length.
    write_jpeg(path("whole.jpg"), 48, 32, capture->rgba);
    std::vector<uint8_t> cut = bytes_of(path("whole.jpg"));
    cut.resize(cut.size() / 2);
    write_bytes(path("cut.jpg"), cut);
    ASSERT_EQ(ostrel::write_png(path("whole.png"), *capture), "");
    cut = bytes_of(path("whole.png"));
    cut.resize(cut.size() / 2);
    write_bytes(path("cut.png"), cut);

    const std::vector<std::pair<std::string, std::string>> references = {
        {"/", "Is a directory"},
        {"/proc/self/mem", "Input/output error"},
        {"/dev/zero", "not a PNG, JPEG or WebP picture"},
        {path("huge.png"), "a PNG of 32768x32767 pixels, beyond the limit of 16384 pixels a side"},
        {path("huge.jpg"), "a JPEG of 65500x65500 pixels, beyond the limit of 16384 pixels a side"},
        {path("huge.webp"), "a WebP of 16383x16383 pixels, beyond the limit of 67108864 pixels"},
        {path("cut.jpg"), "a damaged JPEG ("},  // the decoder's words depend on where the cut falls
        {path("cut.png"), "a damaged PNG (a chunk runs past the end of the file)"},
    };
    for (const auto& [reference, reason] : references) {
        ProgramOutcome o = capture_comparing(reference);
        EXPECT_EQ(o.status, 1) << reference << "\n" << o.err;
        EXPECT_NE(o.err.find("[compare] " + reference + " doesn't open: " + reason), std::string::npos)
            << reference << "\n" << o.err;
        EXPECT_EQ(o.out, "[capture] " + path("c.png") + "\n") << reference;
    }
    // The uncut files are the capture itself.
    for (const char* whole : {"whole.jpg", "whole.png"}) EXPECT_EQ(capture_comparing(path(whole)).status, 0) << whole;
}

// A 16-bit PNG holding exactly the capture's pixels (each 8-bit value v stored as v x 257) compares
// equal: its samples are reduced to 8 bits as stored, not treated as linear light.
TEST_F(Headless, SixteenBitReferenceComparesAsStored) {
    const std::vector<std::string> view{"--size", "40x24", "--scale", "1", "--at", "0"};
    std::vector<std::string> first{"--capture", path("c.png")};
    first.insert(first.end(), view.begin(), view.end());
    ASSERT_EQ(run(first).status, 0);
    auto capture = ostrel::read_image(path("c.png"));
    ASSERT_TRUE(capture);
    std::vector<std::vector<uint8_t>> rows(capture->height);
    for (uint32_t y = 0; y < capture->height; ++y) {
        for (uint32_t x = 0; x < capture->width; ++x) {
            for (int c = 0; c < 3; ++c) {
                const uint8_t v = capture->rgba[(size_t(y) * capture->width + x) * 4 + size_t(c)];
                rows[y].insert(rows[y].end(), {v, v});  // v x 257, big-endian
            }
        }
    }
    write_bytes(path("ref16.png"),
                ostrel::testing::encode_png({capture->width, capture->height, PNG_COLOR_TYPE_RGB, 16}, rows));
    std::vector<std::string> args{"--capture", path("c.png"), "--compare", path("ref16.png")};
    args.insert(args.end(), view.begin(), view.end());
    ProgramOutcome o = run(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("[compare] mean 0.000 / 255, max 0, 0.000% "), std::string::npos) << o.out;
}

TEST_F(Headless, JpegAndWebpReferencesDecode) {
    const std::vector<std::string> view{"--size", "32x20", "--scale", "1", "--at", "0"};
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
        ProgramOutcome o = run(args);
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

// Render sizes beyond what the device can hold stop a headless run before anything is rendered: one
// line naming the size and the limit, status 1, no GPU errors and no picture.
TEST_F(Headless, BeyondTheDeviceLimitsStopsWithOneLine) {
    const std::regex side(R"(\[ostrel-native\] the render size (\d+)x(\d+) is beyond this GPU's limit of (\d+) pixels a side\n)");
    for (const char* size : {"16385x2", "1x100000", "100000x100000", "1e38x1e-38"}) {
        for (const char* mode : {"--capture", "--bench"}) {
            const std::string what = std::string(mode) + " " + size;
            ProgramOutcome o = run({mode, std::string(mode) == "--capture" ? path("x.png") : "1", "--at", "0", "--size", size,
                                    "--scale", "1"});
            EXPECT_EQ(o.status, 1) << what << "\n" << o.err;
            std::smatch m;
            const bool one_line = std::regex_match(o.err, m, side);
            EXPECT_TRUE(one_line) << what << "\n" << o.err;
            EXPECT_EQ(o.out, "") << what;
            EXPECT_FALSE(fs::exists(path("x.png"))) << what;
            if (one_line) {  // either side beyond the limit
                const uint64_t limit = std::stoull(m[3]);
                EXPECT_TRUE(std::stoull(m[1]) > limit || std::stoull(m[2]) > limit) << what;
            }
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

// The capture devices listening can use, listed by the program without opening a window: the test's
// own ALSA configuration defines them, and no display is reachable.
TEST_F(Headless, ListSourcesMarksTheDefaultChoice) {
    ostrel::testing::EnvironmentGuard env;
    env.unset("DISPLAY");
    env.unset("WAYLAND_DISPLAY");
    env.unset("PULSE_SERVER");
    auto configure = [&](const std::string& name, const std::string& devices) {
        const fs::path conf = dir_ / name;
        std::ofstream(conf) << "pcm_type.virelstest { lib \"" VIRELS_TEST_PCM_PLUGIN "\" }\n"
                            << "pcm.null { type null }\n"
                            << "pcm.!default { type asym playback.pcm \"null\" capture.pcm \"null\" "
                               "hint { show on description \"Speakers Test\" } }\n"
                            << devices;
        env.set("ALSA_CONFIG_PATH", conf.string());
    };
    auto device = [](const std::string& name, const std::string& description) {
        return "pcm." + name + " { type virelstest hint { show on description \"" + description + "|IOIDInput\" } }\n";
    };
    struct Case {
        std::string name;
        std::string devices;
        std::string listing;
    };
    const Case cases[] = {
        {"the speakers' monitor", device("mic", "Desk Microphone") + device("exact", "Monitor of Speakers Test"),
         "Capture devices (* listened to by default; --source TEXT picks another):\n"
         "  default  Speakers Test\n"
         "  mic      Desk Microphone\n"
         "* exact    Monitor of Speakers Test\n"},
        {"no monitor: the default device", device("mic", "Desk Microphone"),
         "Capture devices (* listened to by default; --source TEXT picks another):\n"
         "* default  Speakers Test\n"
         "  mic      Desk Microphone\n"},
    };
    int configs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure("asound" + std::to_string(++configs) + ".conf", c.devices);  // the path is a list: no colons
        const ProgramOutcome o = run({"--list-sources"});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, c.listing);
        EXPECT_EQ(o.err, "");
    }

    // Through the sound server (the system's configuration routes to it), which never answers: the
    // listing is given up on within its bound, with one line naming the server.
    env.unset("ALSA_CONFIG_PATH");
    ostrel::testing::SilentServer server(dir_ / "silent");
    ASSERT_TRUE(server.running());
    env.set("PULSE_SERVER", "unix:" + (dir_ / "silent").string());
    const ProgramOutcome o = run({"--list-sources"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "[ostrel-native] --list-sources: the sound server at unix:" + (dir_ / "silent").string() +
                         " did not answer within 5 s\n");
    EXPECT_GE(server.connections(), 1u);
}

TEST_F(Headless, BenchReportsAsTextAndJson) {
    const std::string json = path("bench.json");
    ProgramOutcome o = run({"--bench", "6", "--warmup", "2", "--size", "32x20", "--scale", "1", "--json", json});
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
        "\\[bench\\] throughput: [0-9]+\\.[0-9]{3} ms a frame \\([0-9]+\\.[0-9]{2} frames a second, 2 frames in flight\\)\n"
        "\\[bench\\] wait \\(frames in flight and the driver\\): " + line + "\n$");
    EXPECT_TRUE(std::regex_match(o.out, report)) << o.out;

    std::string text = file_bytes(json);
    JsonCheck check{text};
    ASSERT_TRUE(check.whole()) << text;
    EXPECT_EQ(check.top_keys, (std::vector<std::string>{"frames", "width", "height", "scale", "cpu", "gpu", "span",
                                                        "allocations", "update_allocations", "render_allocations",
                                                        "throughput", "passes", "wait"}));
    EXPECT_NE(text.find("\"frames\": 6,"), std::string::npos);
    EXPECT_NE(text.find("\"width\": 32,"), std::string::npos);

    ProgramOutcome unsaved = run({"--bench", "2", "--warmup", "0", "--size", "16x16", "--scale", "1", "--json",
                           path("no/such/dir/bench.json")});
    EXPECT_EQ(unsaved.status, 0);
    EXPECT_NE(unsaved.err.find("[ostrel-native] the bench report didn't save: "), std::string::npos) << unsaved.err;
    EXPECT_NE(unsaved.out.find("[bench] 2 frames measured after 0 warm-up frames\n"), std::string::npos);

    // Zero measured frames report zero: nothing of the warm-up frames, no rate from an empty interval.
    ProgramOutcome none = run({"--bench", "0", "--warmup", "2", "--size", "16x16", "--scale", "1", "--json", json});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out,
              "[bench] 0 frames measured after 2 warm-up frames\n"
              "[bench] cpu (update + encode + submit): avg 0.000 ms, p50 0.000, p95 0.000, p99 0.000, max 0.000\n"
              "[bench] gpu: no timestamps (the adapter lacks TIMESTAMP_QUERY or no pass asked for one)\n"
              "[bench] throughput: 0.000 ms a frame (0 frames a second, 2 frames in flight)\n"
              "[bench] wait (frames in flight and the driver): avg 0.000 ms, p50 0.000, p95 0.000, p99 0.000, max 0.000\n");
    text = file_bytes(json);
    JsonCheck zero{text};
    EXPECT_TRUE(zero.whole()) << text;
    EXPECT_NE(text.find("\"frames\": 0,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"passes\": {}"), std::string::npos) << text;
}

// A typo is named, once, and ignored; a value that means nothing is named too, and is the default. The
// run goes on.
TEST_F(Headless, TyposAreNamedAndMeaninglessValuesAreDefaults) {
    const std::string png = path("c.png");
    ASSERT_EQ(run({"--capture", png, "--at", "0", "--size", "16x16", "--scale", "1"}).status, 0);
    ProgramOutcome o = run({"--captrue", "x.png", "--capture", png, "--compare", png, "--at", "0", "--size", "16x16", "--scale",
                     "1", "--fps", "-0", "--tolerance", "-1", "--captrue", "x.png"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(std::regex_match(o.err, std::regex(R"(\[ostrel-native\] unknown option --captrue: ignored \(did you mean --capture\?\)
\[ostrel-native\] unknown argument x\.png: ignored
\[ostrel-native\] --fps -0: not a RATE: the default is used instead \(see --help\)
\[ostrel-native\] capture 16x16 at 1x \(16x16\), 1 frame at 60 fps on .+
)"))) << o.err;
    EXPECT_NE(o.out.find("differ by more than 2 |"), std::string::npos) << o.out;

    // The capture time that no run could count is the default, and that run is an ordinary one.
    ProgramOutcome far = run({"--capture", png, "--at", "1e300", "--size", "16x16", "--scale", "1"});
    ASSERT_EQ(far.status, 0) << far.err;
    EXPECT_TRUE(std::regex_match(far.err, summary("capture 16x16 at 1x (16x16), 121 frames at 60 fps", "Bgra8Unorm")))
        << far.err;
}

// A number nothing listens on as an X display (no socket, no lock file).
std::string silent_display() {
    for (int n = 271; n < 1000; ++n) {
        const std::string x = std::to_string(n);
        if (!fs::exists("/tmp/.X11-unix/X" + x) && !fs::exists("/tmp/.X" + x + "-lock")) return ":" + x;
    }
    return "";
}

// No display, or one that doesn't answer: the window says which before the fixed message, points to the
// tools that need none, and leaves the Wayland library out of it. A typo is still named first.
TEST_F(Headless, WithoutADisplayTheWindowSaysWhy) {
    ostrel::testing::EnvironmentGuard env;
    env.unset("DISPLAY");
    env.unset("WAYLAND_DISPLAY");
    env.unset("SDL_VIDEODRIVER");
    // One line, with the runs that need no display.
    const std::string hint = R"( \(--capture, --bench and --render run without one\)
)";
    ProgramOutcome none = run({"--captrue", "x.png"});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(std::regex_match(none.err, std::regex(R"(\[ostrel-native\] unknown option --captrue: ignored \(did you mean --capture\?\)
\[ostrel-native\] unknown argument x\.png: ignored
\[ostrel-native\] no event loop: no display to open a window on: DISPLAY and WAYLAND_DISPLAY are unset)" + hint)))
        << none.err;

    const std::string display = silent_display();
    ASSERT_FALSE(display.empty());
    env.set("DISPLAY", display);
    ProgramOutcome silent = run({});
    EXPECT_EQ(silent.status, 1);
    EXPECT_TRUE(std::regex_match(silent.err, std::regex(R"(\[ostrel-native\] no event loop: the display )" + display + " doesn't answer" + hint)))
        << silent.err;
    EXPECT_EQ(silent.out, "");

    // A Wayland display whose socket is not there: said so, not blamed on the GPU.
    env.unset("DISPLAY");
    env.set("XDG_RUNTIME_DIR", dir_.string());
    env.set("WAYLAND_DISPLAY", "wayland-gone");
    ProgramOutcome gone = run({});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "[ostrel-native] no window: the Wayland display wayland-gone has no socket at " + dir_.string() +
                            "/wayland-gone (--capture, --bench and --render run without one)\n");
}

// A capture that would take absurdly long says how many frames it renders before it starts. It is
// stopped once it has said so.
TEST_F(Headless, AbsurdRunsSayHowLongBeforeStarting) {
    expect_said_first({"--capture", path("x.png"), "--size", "16x16", "--scale", "1", "--at", "1e12"},
                      "[ostrel-native] 60000000000001 frames to render before the capture at 1000000000000 s\n");
}

// On a terminal a run shows its progress in one line rewritten in place and erased before the report;
// elsewhere standard error carries exactly what it always did.
TEST_F(Headless, ProgressShowsOnATerminalOnly) {
    const std::vector<std::string> args{"--bench", "3", "--warmup", "1", "--size", "16x16", "--scale", "1"};
    ProgramOutcome plain = run(args);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(std::regex_match(plain.err, summary("bench 16x16 at 1x (16x16), 4 frames at 60 fps", "Bgra8Unorm")))
        << plain.err;

    int master = -1, terminal = -1;
    ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    const pid_t pid = start(args, terminal);
    close(terminal);
    ASSERT_GT(pid, 0);
    const std::string screen = read_until(master, "");
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
    // The summary, then the first frame's progress at once, then the line erased at the end.
    EXPECT_TRUE(std::regex_search(screen, summary("bench 16x16 at 1x (16x16), 4 frames at 60 fps", "Bgra8Unorm\r")))
        << screen;
    EXPECT_NE(screen.find("\r[ostrel-native] bench: 1 of 4 frames (25%), "), std::string::npos) << screen;
    ASSERT_GE(screen.size(), 4u);
    EXPECT_EQ(screen.substr(screen.size() - 4), "\r\x1b[K") << screen;
    // The report itself went to standard output, as without a terminal.
    const std::string out = file_bytes(path("out.txt"));
    EXPECT_EQ(out.rfind("[bench] 3 frames measured after 1 warm-up frames\n", 0), 0u) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos);
}

// The result line of a comparison as the tool prints it, without the difference image.
std::string result_line(const ostrel::Comparison& c, const char* tolerance) {
    return "[compare] mean " + ostrel::fixed(c.mean, 3) + " / 255, max " + std::to_string(c.max_difference) + ", " +
           ostrel::fixed(c.percent, 3) + "% of pixels differ by more than " + tolerance;
}

// A capture saved over its own reference is compared with the earlier picture: the reference is read
// before anything is written. A difference image that would replace the reference (by its name or
// through a link) or that cannot be written is not written; one line on standard error says why, the
// result line then names no difference image, and the status stays 0.
TEST_F(Headless, CaptureOverTheReferenceAndDifferenceImageCollisions) {
    auto capture = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"--size", "40x30", "--scale", "1"});
        return run(args);
    };
    const std::string same = path("same.png");
    ASSERT_EQ(capture({"--capture", same, "--fps", "10", "--at", "2"}).status, 0);  // 2 s in
    const std::string earlier = file_bytes(same);
    auto before = ostrel::read_image(same);
    ASSERT_TRUE(before);

    ProgramOutcome self = capture({"--capture", same, "--compare", same, "--at", "0"});
    ASSERT_EQ(self.status, 0) << self.err;
    auto after = ostrel::read_image(same);
    ASSERT_TRUE(after);
    const ostrel::Comparison expected = ostrel::compare_images(*after, *before, 2.0);
    EXPECT_GT(expected.mean, 1.0) << "the frames at 0 s and at 2 s differ";
    EXPECT_EQ(self.out, "[capture] " + same + "\n" + result_line(expected, "2") + " | diff: " + path("same.diff.png") + "\n");

    write_bytes(path("x.diff.png"), {earlier.begin(), earlier.end()});
    write_bytes(path("ref.png"), {earlier.begin(), earlier.end()});
    fs::create_symlink(path("ref.png"), path("y.diff.png"));
    fs::create_directories(path("z.diff.png"));
    struct Case {
        std::string capture, reference, reason;
    };
    const std::vector<Case> cases = {
        {"x.png", path("x.diff.png"), path("x.diff.png") + " is the reference image"},
        {"y.png", path("ref.png"), path("y.diff.png") + " is the reference image"},
        {"z.png", path("ref.png"), path("z.diff.png") + ": Is a directory"},
    };
    for (const Case& c : cases) {
        ProgramOutcome o = capture({"--capture", path(c.capture), "--compare", c.reference, "--at", "0"});
        EXPECT_EQ(o.status, 0) << c.capture << "\n" << o.err;
        EXPECT_NE(o.err.find("[ostrel-native] the difference image didn't save: " + c.reason + "\n"), std::string::npos)
            << c.capture << "\n" << o.err;
        auto picture = ostrel::read_image(path(c.capture));
        ASSERT_TRUE(picture) << c.capture;
        EXPECT_EQ(o.out, "[capture] " + path(c.capture) + "\n" + result_line(ostrel::compare_images(*picture, *before, 2.0), "2") + "\n");
    }
    EXPECT_EQ(file_bytes(path("x.diff.png")), earlier);
    EXPECT_EQ(file_bytes(path("ref.png")), earlier);
    EXPECT_TRUE(fs::is_symlink(path("y.diff.png")));
    EXPECT_TRUE(fs::is_directory(path("z.diff.png")));
}

TEST_F(Headless, FullDiskKeepsTheEarlierFile) {
    const fs::path full = dir_ / "full";
    if (!mount_tmpfs(full, "size=256k")) GTEST_SKIP() << "a full disk needs a file system of its own, and only root may mount one";
    const std::string earlier = "an earlier file, kept whole";
    std::ofstream(full / "cap.png") << earlier;
    std::ofstream(full / "bench.json") << earlier;
    {
        std::ofstream filler(full / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
        }
    }
    expect_earlier_files_kept(full, earlier, "No space left on device");
}

TEST_F(Headless, ReadOnlyFolderKeepsTheEarlierFile) {
    const fs::path folder = dir_ / "locked";
    const std::string earlier = "an earlier file, kept whole";
    const std::string reason = read_only_folder(folder, [&] {
        std::ofstream(folder / "cap.png") << earlier;
        std::ofstream(folder / "bench.json") << earlier;
    });
    expect_earlier_files_kept(folder, earlier, reason);
}

// A FIFO or a device at the path is written into, as any tool writes into one; a link at the path is
// replaced by the new file, and the file it named is left alone.
TEST_F(Headless, FifosAndDevicesAreWrittenIntoLinksReplaced) {
    const std::vector<std::string> capture{"--size", "32x20", "--scale", "1", "--at", "0", "--capture"};
    const std::vector<std::string> bench{"--bench", "1", "--warmup", "0", "--size", "16x16", "--scale", "1",
                                         "--json"};
    auto into = [&](std::vector<std::string> args, const std::string& target) {
        args.push_back(target);
        return run(args);
    };

    // A FIFO whose reader copies what comes through into a file.
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Child reader{ostrel::testing::spawn_quiet({"dd", "if=" + fifo, "of=" + path("through.png"), "status=none"})};
    ASSERT_GT(reader.pid, 0);
    ProgramOutcome o = into(capture, fifo);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "[capture] " + fifo + "\n");
    const int copied = reader.wait(std::chrono::seconds(60));
    EXPECT_TRUE(WIFEXITED(copied) && WEXITSTATUS(copied) == 0) << copied;
    auto through = ostrel::read_image(path("through.png"));
    ASSERT_TRUE(through) << through.error();
    EXPECT_EQ(through->width, 32u);
    EXPECT_TRUE(fs::is_fifo(fifo));

    // Character devices, one that takes everything and one that is always full: as root stand-ins
    // made here (so a fault replaces these, not the system's), otherwise /dev/null and /dev/full,
    // which nobody else may replace. A failed write into a device is said and leaves the device.
    struct Device {
        std::string path;
        dev_t number;
        std::string reason;  // empty: the write succeeds
    };
    std::vector<Device> devices = {{path("null"), makedev(1, 3), ""}, {path("full"), makedev(1, 7), "No space left on device"}};
    for (Device& d : devices) {
        if (::mknod(d.path.c_str(), S_IFCHR | 0666, d.number) != 0) d.path = d.number == makedev(1, 3) ? "/dev/null" : "/dev/full";
    }
    for (const Device& d : devices) {
        for (const auto& args : {capture, bench}) {
            o = into(args, d.path);
            const bool is_capture = args == capture;
            EXPECT_EQ(o.status, d.reason.empty() || !is_capture ? 0 : 1) << d.path << " " << args[0] << "\n" << o.err;
            if (d.reason.empty()) {
                EXPECT_EQ(o.err.find("didn't save"), std::string::npos) << o.err;
            } else {
                const std::string what = is_capture ? "the capture" : "the bench report";
                EXPECT_NE(o.err.find("[ostrel-native] " + what + " didn't save: " + d.path + ": " + d.reason + "\n"),
                          std::string::npos)
                    << o.err;
            }
            struct stat st {};
            ASSERT_EQ(::stat(d.path.c_str(), &st), 0) << d.path;
            EXPECT_TRUE(S_ISCHR(st.st_mode) && st.st_rdev == d.number) << d.path << " " << args[0];
        }
    }

    // Links to someone else's files.
    const std::string someone = "someone else's file";
    for (const auto& args : {capture, bench}) {
        std::ofstream(path("other")) << someone;
        fs::remove(path("link"));
        fs::create_symlink(path("other"), path("link"));
        o = into(args, path("link"));
        EXPECT_EQ(o.status, 0) << args[0] << "\n" << o.err;
        EXPECT_EQ(file_bytes(path("other")), someone) << args[0];
        EXPECT_FALSE(fs::is_symlink(path("link"))) << args[0];
        const std::string written = file_bytes(path("link"));
        if (args == capture) {
            EXPECT_TRUE(ostrel::read_image(path("link"))) << "the capture";
        } else {
            JsonCheck check{written};
            EXPECT_TRUE(check.whole()) << written;
        }
    }
    EXPECT_EQ(temporaries(dir_), std::vector<std::string>{});
}

// SIGTERM while a large capture is being written: the earlier file at the path stays whole and the
// temporary goes with the program. The test waits for the temporary to appear, stops the program
// there, checks that it is still writing, and only then sends the signal.
TEST_F(Headless, SigtermDuringTheWriteKeepsTheEarlierFile) {
    const std::string cap = path("cap.png");
    const std::string earlier = "an earlier capture, kept whole";
    std::ofstream(cap) << earlier;
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_CREATE), 0);
    // A million pixels, each of its own grain: encoding them takes hundreds of milliseconds, while the
    // test needs a few to notice the temporary.
    Child program{ostrel::testing::spawn_quiet({binary(), "--capture", cap, "--size", "1024x1024", "--scale", "1",
                                                "--fps", "1", "--at", "2"})};
    ASSERT_GT(program.pid, 0);
    std::string temporary;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (temporary.empty() && std::chrono::steady_clock::now() < end) {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 1000) > 0) {
            alignas(inotify_event) char events[4096];
            const ssize_t n = ::read(watch, events, sizeof events);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                const std::string name = event->len > 0 ? event->name : "";
                if (name.starts_with(".cap.png.") && name.ends_with(".tmp")) temporary = name;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        int status = 0;
        if (temporary.empty() && ::waitpid(program.pid, &status, WNOHANG) == program.pid) {
            program.pid = -1;
            FAIL() << "the program ended without writing a temporary file, status " << status;
        }
    }
    ::close(watch);
    ASSERT_FALSE(temporary.empty()) << "no temporary file appeared";
    ASSERT_EQ(::kill(program.pid, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(program.pid, &status, WUNTRACED), program.pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    ASSERT_TRUE(fs::exists(dir_ / temporary)) << "the write was over before the program could be stopped";
    EXPECT_EQ(file_bytes(cap), earlier);

    ASSERT_EQ(::kill(program.pid, SIGTERM), 0);
    ASSERT_EQ(::kill(program.pid, SIGCONT), 0);
    status = program.wait(std::chrono::seconds(60));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(file_bytes(cap), earlier);
    EXPECT_EQ(temporaries(dir_), std::vector<std::string>{});
}

// Standard output as the file ("-", "/dev/stdout", a pipe): it takes the PNG or the JSON alone and
// whole, the result lines go to standard error, and /dev/stdout stays the link it is. That last run
// is made with a /dev of its own (a private mount namespace), so that a fault replaces a stand-in and
// not the system's link.
TEST_F(Headless, StandardOutputTakesTheFileAlone) {
    const std::vector<std::string> view{"--size", "32x20", "--scale", "1", "--at", "0"};
    auto capture_to = [&](const std::string& target) {
        std::vector<std::string> args{"--capture", target};
        args.insert(args.end(), view.begin(), view.end());
        return run(args);
    };
    auto is_whole_png = [&](const std::string& bytes, const std::string& name) {
        std::ofstream(path(name), std::ios::binary) << bytes;
        auto image = ostrel::read_image(path(name));
        return image && image->width == 32 && image->height == 20;
    };

    ProgramOutcome o = capture_to("-");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(is_whole_png(o.out, "dash.png"));
    EXPECT_NE(o.err.find("[capture] -\n"), std::string::npos) << o.err;

    // Through a pipe into a reader that keeps what arrives.
    std::string command = "'" + binary() + "' --capture - --size 32x20 --scale 1 --at 0 | cat > '" +
                          path("piped.png") + "'";
    o = run_to_end({"/bin/sh", "-c", command}, dir_);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(is_whole_png(file_bytes(path("piped.png")), "piped-copy.png"));

    o = run({"--bench", "2", "--warmup", "0", "--size", "16x16", "--scale", "1", "--json", "-"});
    EXPECT_EQ(o.status, 0) << o.err;
    JsonCheck check{o.out};
    EXPECT_TRUE(check.whole()) << o.out;
    EXPECT_NE(o.err.find("[bench] 2 frames measured after 0 warm-up frames\n"), std::string::npos) << o.err;

    if (::geteuid() != 0) GTEST_SKIP() << "a private /dev needs root";
    const std::string private_dev =
        "set -e; real=$(mktemp -d); mount --bind /dev \"$real\"; mount -t tmpfs tmpfs /dev; "
        "for n in null zero full random urandom; do touch /dev/$n; mount --bind \"$real/$n\" /dev/$n; done; "
        "mkdir /dev/shm; mount --bind \"$real/shm\" /dev/shm; ln -s /proc/self/fd /dev/fd; "
        "ln -s /proc/self/fd/0 /dev/stdin; ln -s /proc/self/fd/1 /dev/stdout; ln -s /proc/self/fd/2 /dev/stderr; set +e; "
        "'" + binary() + "' --capture /dev/stdout --size 32x20 --scale 1 --at 0; status=$?; "
        "[ -L /dev/stdout ] || echo '/dev/stdout is no link any more' >&2; exit $status";
    o = run_to_end({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", private_dev}, dir_);
    if (o.err.find("unshare: ") != std::string::npos) GTEST_SKIP() << o.err;
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(is_whole_png(o.out, "dev-stdout.png"));
    EXPECT_NE(o.err.find("[capture] /dev/stdout\n"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("no link any more"), std::string::npos) << o.err;
}

}  // namespace
