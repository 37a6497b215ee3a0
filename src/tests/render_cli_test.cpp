// The real program rendering songs made here into videos, read back with FFmpeg's own demuxers and
// decoders: what each output holds, that renders repeat byte for byte and parts join into the whole,
// that the picture reacts to each kick of a click track within a frame, that bad input is refused
// with one line and nothing left behind, and that an interrupted render closes a video that plays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "child_process.h"
#include "pictures/compare.h"
#include "media/audio_file.h"
#include "song_fixture.h"
#include "video_probe.h"
#include "wait.h"

namespace {

namespace fs = std::filesystem;
using ostrel::testing::click_track;
using ostrel::testing::file_bytes;
using ostrel::testing::read_until;
using ostrel::testing::probe_video;
using ostrel::testing::ProgramOutcome;
using ostrel::testing::run_to_end;
using ostrel::testing::VideoProbe;
using ostrel::testing::write_wav;

constexpr int kRate = 48000;
// A tiny picture and few lines: the CI machine renders on a software GPU.
const std::vector<std::string> kView{"--size", "64x40", "--fps", "10", "--virels", "256"};


class Render : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("virels-render-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (mounted_) ::umount2((dir_ / "locked").c_str(), MNT_DETACH);
        if (tiny_) ::umount2((dir_ / "tiny").c_str(), MNT_DETACH);
        std::error_code ignored;
        fs::permissions(dir_ / "locked", fs::perms::owner_all, ignored);
        fs::remove_all(dir_, ignored);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    std::string song(const std::string& name, const std::vector<float>& samples, int rate = kRate, int channels = 2) {
        EXPECT_TRUE(write_wav(path(name), rate, channels, samples));
        return path(name);
    }

    // The program with `args` and the small view, to its end; standard output and error kept.
    ProgramOutcome run(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(400)) {
        args.insert(args.end(), kView.begin(), kView.end());
        args.insert(args.begin(), VIRELS_BINARY);
        return run_to_end(std::move(args), dir_, limit);
    }

    // A render that must succeed.
    void render(std::vector<std::string> args) {
        const ProgramOutcome o = run(std::move(args));
        ASSERT_EQ(o.status, 0) << o.err;
    }

    // Every file under `folder` with its bytes.
    static std::map<std::string, std::string> files(const fs::path& folder) {
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            // A long song is told by its size and time of change; reading it whole for every case would
            // cost more than the renders.
            const std::string name = fs::relative(entry.path(), folder).string();
            if (entry.file_size() > (16u << 20)) {
                found[name] = std::to_string(entry.file_size()) + " bytes, changed " +
                              std::to_string(entry.last_write_time().time_since_epoch().count());
            } else {
                found[name] = file_bytes(entry.path());
            }
        }
        return found;
    }

    // A folder nothing can be created in: a read-only file system where the test may mount one (root
    // writes into any folder whatever its permissions), else a folder without write permission.
    // Returns the reason a write there fails with; nothing when neither can be had.
    std::optional<std::string> locked_folder() {
        const fs::path at = dir_ / "locked";
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_RDONLY, "size=1m") == 0) {
            mounted_ = true;
            return "Read-only file system";
        }
        fs::permissions(at, fs::perms::owner_read | fs::perms::owner_exec);
        if (::access(at.c_str(), W_OK) == 0) return std::nullopt;
        return "Permission denied";
    }

    // A long song of silence as 16-bit WAV at 48 kHz, written sparse: its samples take no room on
    // the disk and no time to write.
    std::string silent_wav(const std::string& name, uint32_t seconds, uint16_t channels) {
        const uint32_t data = seconds * uint32_t{kRate} * 2u * channels;
        {
            std::ofstream wav(path(name), std::ios::binary);
            auto u32 = [&](uint32_t v) { wav.write(reinterpret_cast<const char*>(&v), 4); };
            auto u16 = [&](uint16_t v) { wav.write(reinterpret_cast<const char*>(&v), 2); };
            wav << "RIFF";
            u32(36 + data);
            wav << "WAVEfmt ";
            u32(16), u16(1), u16(channels), u32(kRate), u32(kRate * 2u * channels), u16(uint16_t(2 * channels)), u16(16);
            wav << "data";
            u32(data);
        }
        fs::resize_file(path(name), 44 + uint64_t{data});
        return path(name);
    }

    // A render started with its standard error on a pipe the test reads (`err`), SIGINT at its
    // default: a test runner started in the background ignores SIGINT, and so would the program.
    struct Started {
        pid_t pid = -1;
        int err = -1;
    };
    Started start(std::vector<std::string> args) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
        std::vector<std::string> command{"sh", "-c", "exec \"$0\" \"$@\" 2>&" + std::to_string(pipe_fds[1]), VIRELS_BINARY};
        command.insert(command.end(), args.begin(), args.end());
        command.insert(command.end(), kView.begin(), kView.end());
        struct sigaction previous {};
        struct sigaction by_default {};
        by_default.sa_handler = SIG_DFL;
        ::sigaction(SIGINT, &by_default, &previous);
        const pid_t pid = ostrel::testing::spawn_quiet(command, pipe_fds[1]);
        ::sigaction(SIGINT, &previous, nullptr);
        ::close(pipe_fds[1]);
        return {pid, pipe_fds[0]};
    }

    // Its exit status (128 + a signal that ended it), or -1 when it is still running at the bound
    // (it is then killed).
    static int wait_for_end(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(120)) {
        int status = 0;
        const bool ended = ostrel::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                                       std::chrono::duration_cast<std::chrono::milliseconds>(limit));
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Names in `folder` (and below) of what a writer keeps while it works.
    static std::vector<std::string> leftovers(const fs::path& folder) {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".tmp") || name.ends_with(".earlier")) found.push_back(name);
        }
        return found;
    }

    // A file system with no room for a frame, where the test may mount one.
    bool tiny_folder() {
        fs::create_directories(dir_ / "tiny");
        tiny_ = ::mount("tmpfs", (dir_ / "tiny").c_str(), "tmpfs", 0, "size=64k") == 0;
        return tiny_;
    }

    fs::path dir_;
    bool mounted_ = false;
    bool tiny_ = false;
};

// Each output holds what its name promised: every frame of the song at its time, in the promised
// container and codecs, and the song's sound lasting as long as the picture (which runs to the end of
// the frame the song ends in). A folder holds one PNG a frame and the sound as WAV.
TEST_F(Render, VideosHoldEveryFrameAndTheSound) {
    // 2.35 s at 44.1 kHz: resampled to 48 kHz, it ends half-way into its 24th frame.
    const std::string stereo = song("tone.wav", ostrel::testing::tone(2.35, 44100, 440.0, 0.5f), 44100);
    std::vector<float> mono_samples = ostrel::testing::tone(2.35, 44100, 440.0, 0.5f);
    for (size_t i = 0; i < mono_samples.size() / 2; ++i) mono_samples[i] = mono_samples[2 * i];
    mono_samples.resize(mono_samples.size() / 2);
    const std::string mono = song("mono.wav", mono_samples, 44100, 1);
    constexpr int kFrames = 24;

    struct Case {
        const char* name;
        const std::string& song;
        const char* format;
        const char* video_codec;
        const char* audio_codec;
        int channels;
        // FFmpeg's Matroska reader decodes AAC's priming as sound and starts the picture that much
        // later, as in a Matroska file of FFmpeg's own tool.
        double priming;
    };
    std::vector<Case> cases = {
        {"song.mp4", stereo, "mov,mp4,m4a,3gp,3g2,mj2", "h264", "aac", 2, 0.0},
        {"song.mkv", mono, "matroska,webm", "h264", "aac", 1, 1024.0 / kRate},
        {"song.webm", stereo, "matroska,webm", "vp9", "opus", 2, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramOutcome o = run({"--render", c.song, "--output", path(c.name)});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(std::regex_search(o.err, std::regex(R"(^\[ostrel-native\] render 64x40 at 1x \(64x40\), 24 frames at 10 fps on .+ \((Vulkan|Gl)\), Bgra8Unorm: )" +
                                                        std::string(c.song) + R"( \(2\.350 s, (mono|stereo)\) to )")))
            << o.err;
        EXPECT_TRUE(std::regex_match(o.out, std::regex("\\[render\\] " + path(c.name) +
                                                       R"(: 24 frames, 2\.400 s from 0\.000 s, [0-9.]+ (kB|MB), [0-9.]+ frames a second\n)")))
            << o.out;
        const VideoProbe p = probe_video(path(c.name));
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(p.format, c.format);
        EXPECT_EQ(p.video_codec, c.video_codec);
        EXPECT_EQ(p.audio_codec, c.audio_codec);
        EXPECT_EQ(p.audio_channels, c.channels);
        EXPECT_EQ(p.frame_rate, "10/1");
        ASSERT_EQ(p.frame_times.size(), size_t{kFrames});
        for (int k = 0; k < kFrames; ++k) {
            EXPECT_NEAR(p.frame_times[size_t(k)], k / 10.0 + c.priming, 0.002) << "frame " << k;
        }
        EXPECT_EQ(p.luma.front().size(), size_t{64 * 40});
        EXPECT_NEAR(p.audio_start, 0.0, 0.001);
        // The sound runs to the picture's end, 2.4 s: within a frame of the song's 2.35 s.
        const double sound = static_cast<double>(p.audio_samples) / kRate - c.priming;
        EXPECT_NEAR(sound, kFrames / 10.0, 0.021);
        EXPECT_NEAR(sound, 2.35, 0.1);
    }

    // An MP4's index (its "moov" box) comes before the media ("mdat"), so that it plays while it
    // downloads; the boxes at the top of the file, in order.
    {
        const std::string mp4 = file_bytes(path("song.mp4"));
        std::vector<std::string> boxes;
        for (size_t at = 0; at + 8 <= mp4.size() && boxes.size() < 16;) {
            const auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<uint8_t>(mp4[at + i])); };
            uint64_t size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
            if (size == 1 && at + 16 <= mp4.size()) {
                size = 0;
                for (size_t i = 8; i < 16; ++i) size = size << 8 | byte(i);
            }
            boxes.push_back(mp4.substr(at + 4, 4));
            if (size < 8) break;
            at += size;
        }
        const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
        const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
        ASSERT_TRUE(moov != boxes.end() && mdat != boxes.end());
        EXPECT_LT(moov - boxes.begin(), mdat - boxes.begin()) << "the index comes after the media";
    }
    // The frame rate is stored in each container, not left to be guessed from timestamps in
    // milliseconds (which at 30 fps are not whole).
    for (const char* name : {"rate.mp4", "rate.mkv", "rate.webm"}) {
        render({"--render", stereo, "--output", path(name), "--fps", "30", "--to", "0.5"});
        EXPECT_EQ(probe_video(path(name)).frame_rate, "30/1") << name;
    }

    render({"--render", stereo, "--output", path("frames/")});
    const auto folder = files(path("frames"));
    EXPECT_EQ(folder.size(), size_t{kFrames + 1});
    for (int k : {0, kFrames - 1}) {
        char name[32];
        std::snprintf(name, sizeof name, "frame-%06d.png", k);
        auto image = ostrel::read_image(path("frames/") + name);
        ASSERT_TRUE(image) << name;
        EXPECT_EQ(image->width, 64u);
        EXPECT_EQ(image->height, 40u);
    }
    auto sound = ostrel::decode_audio_file(path("frames/audio-000000.wav"));
    ASSERT_TRUE(sound) << sound.error();
    EXPECT_EQ(sound->frames(), size_t{kFrames * kRate / 10});
}

// The same song and options give the same bytes, frames and video alike; and a song rendered in parts
// (each stepping the song from its start, drawing only its own frames) gives exactly the frames and
// sound of the whole, so parts rendered apart join without encoding again.
TEST_F(Render, RendersRepeatAndPartsJoinIntoTheWhole) {
    const std::string click = song("click.wav", click_track(4.0, kRate, {0.5, 1.63, 2.41, 3.27}));
    render({"--render", click, "--output", path("whole/")});
    render({"--render", click, "--output", path("again/")});
    const auto whole = files(path("whole"));
    ASSERT_EQ(whole.size(), 41u);
    EXPECT_TRUE(whole == files(path("again"))) << "two renders of the same song differ";

    render({"--render", click, "--output", path("whole.mp4")});
    render({"--render", click, "--output", path("again.mp4")});
    EXPECT_TRUE(file_bytes(path("whole.mp4")) == file_bytes(path("again.mp4"))) << "two videos of the same song differ";

    // Three parts; a time between two join points goes to the nearest one (1.55 s: 15.5 frames, to 16),
    // and says so.
    const std::vector<std::vector<std::string>> parts{{"--to", "1.55"}, {"--from", "1.6", "--to", "3.2"}, {"--from", "3.2"}};
    std::vector<std::string> videos;
    for (size_t i = 0; i < parts.size(); ++i) {
        for (const std::string output : {path("parts/"), path("part" + std::to_string(i) + ".mp4")}) {
            std::vector<std::string> args{"--render", click, "--output", output};
            args.insert(args.end(), parts[i].begin(), parts[i].end());
            const ProgramOutcome o = run(args);
            ASSERT_EQ(o.status, 0) << o.err;
            if (i == 0 && output.ends_with(".mp4")) {
                EXPECT_NE(o.err.find("[ostrel-native] render: frames 0 to 15 of 40 (0.000 s to 1.600 s); parts join "
                                     "exactly at multiples of 16 frames\n"),
                          std::string::npos)
                    << o.err;
            }
        }
        videos.push_back(path("part" + std::to_string(i) + ".mp4"));
    }
    auto parted = files(path("parts"));
    std::vector<float> joined_sound;
    for (const char* wav : {"audio-000000.wav", "audio-000016.wav", "audio-000032.wav"}) {
        ASSERT_TRUE(parted.count(wav)) << wav;
        parted.erase(wav);
        auto sound = ostrel::decode_audio_file(path("parts/") + wav);
        ASSERT_TRUE(sound) << sound.error();
        joined_sound.insert(joined_sound.end(), sound->samples.begin(), sound->samples.end());
    }
    auto whole_frames = whole;
    whole_frames.erase("audio-000000.wav");
    EXPECT_EQ(parted.size(), 40u);
    EXPECT_TRUE(parted == whole_frames) << "the parts' frames are not the whole render's";
    // Halves chosen by the program, rendered side by side on this machine: the whole, frame for frame.
    {
        Started first = start({"--render", click, "--output", path("halves/"), "--part", "1/2"});
        Started second = start({"--render", click, "--output", path("halves/"), "--part", "2/2"});
        ASSERT_GT(first.pid, 0);
        ASSERT_GT(second.pid, 0);
        const std::string said = read_until(first.err, "");
        read_until(second.err, "");
        ::close(first.err);
        ::close(second.err);
        EXPECT_EQ(wait_for_end(first.pid), 0) << said;
        EXPECT_EQ(wait_for_end(second.pid), 0);
        EXPECT_NE(said.find("[ostrel-native] render: frames 0 to 19 of 40 (0.000 s to 2.000 s)"), std::string::npos) << said;
        auto halves = files(path("halves"));
        EXPECT_EQ(halves.count("audio-000000.wav") + halves.count("audio-000020.wav"), 2u);
        halves.erase("audio-000000.wav");
        halves.erase("audio-000020.wav");
        EXPECT_TRUE(halves == whole_frames) << "the halves' frames are not the whole render's";
    }
    auto whole_sound = ostrel::decode_audio_file(path("whole/audio-000000.wav"));
    ASSERT_TRUE(whole_sound) << whole_sound.error();
    EXPECT_TRUE(joined_sound == whole_sound->samples) << "the parts' sound is not the whole render's";

    // Joined as the README says: the program's own join, packets copied.
    std::vector<std::string> join{"--join"};
    join.insert(join.end(), videos.begin(), videos.end());
    join.insert(join.end(), {"--output", path("joined.mp4")});
    const ProgramOutcome joining = run(join);
    ASSERT_EQ(joining.status, 0) << joining.err;
    EXPECT_EQ(joining.out.rfind("[join] " + path("joined.mp4") + ": 3 parts, 40 frames, 4.000 s, ", 0), 0u) << joining.out;
    const VideoProbe joined = probe_video(path("joined.mp4"));
    const VideoProbe one = probe_video(path("whole.mp4"));
    ASSERT_EQ(joined.error, "");
    ASSERT_EQ(joined.frame_times.size(), 40u);
    ASSERT_EQ(one.luma.size(), 40u);
    auto difference = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        double sum = 0.0;
        for (size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
        return sum / static_cast<double>(a.size());
    };
    for (size_t k = 0; k < 40; ++k) {
        EXPECT_NEAR(joined.frame_times[k], static_cast<double>(k) / 10.0, 0.002) << "frame " << k;
        // Encoded apart (each part starts on a key frame), the pictures match to within the coder's
        // loss, and once the scene moves, better than the frame before does.
        const double own = difference(joined.luma[k], one.luma[k]);
        EXPECT_LT(own, 4.0) << "frame " << k;
        if (k >= 20) EXPECT_LT(own, difference(joined.luma[k], one.luma[k - 1])) << "frame " << k;
    }
    EXPECT_NEAR(joined.audio_start, 0.0, 0.001);
    EXPECT_EQ(joined.audio_samples, one.audio_samples);
    // The sound runs on through the joins with no seam: it is the whole render's, sample for sample.
    EXPECT_TRUE(joined.sound == one.sound) << "the joined video's sound is not the whole render's";
    // 4 s of sound; a decoder hands out the last AAC packet whole, which the container cuts short.
    EXPECT_NEAR(static_cast<double>(joined.audio_samples), 40.0 * kRate / 10, 1024.0);
}

// The picture reacts to each kick of a click track in the first frame whose time is past the kick:
// a render with one more kick is the same as the render without it up to that frame, and differs
// there. The offset is at most one frame, never negative (nothing reacts before it is heard).
TEST_F(Render, EachKickShowsWithinAFrame) {
    // Past the start-up curtain, which hides the picture for its first 1.6 s.
    const std::vector<double> kicks{2.03, 2.61, 3.27};
    constexpr int kFps = 30;
    std::vector<std::map<std::string, std::string>> renders;
    for (size_t n = 0; n <= kicks.size(); ++n) {
        const std::vector<double> heard(kicks.begin(), kicks.begin() + static_cast<std::ptrdiff_t>(n));
        const std::string name = "kicks" + std::to_string(n);
        const std::string file = song(name + ".wav", click_track(3.6, kRate, heard));
        render({"--render", file, "--output", path(name + "/"), "--fps", std::to_string(kFps)});
        renders.push_back(files(path(name)));
        renders.back().erase("audio-000000.wav");
        ASSERT_EQ(renders.back().size(), size_t{108});
    }
    std::string offsets;
    for (size_t n = 1; n <= kicks.size(); ++n) {
        SCOPED_TRACE("kick at " + std::to_string(kicks[n - 1]) + " s");
        int first = -1;
        int k = 0;
        for (auto a = renders[n].begin(), b = renders[n - 1].begin(); a != renders[n].end(); ++a, ++b, ++k) {
            if (a->second != b->second) {
                first = k;
                break;
            }
        }
        ASSERT_GE(first, 0) << "no frame reacts";
        const double offset = static_cast<double>(first) / kFps - kicks[n - 1];
        EXPECT_GT(offset, 0.0);
        EXPECT_LE(offset, 1.0 / kFps + 1e-9);
        offsets += " " + std::to_string(static_cast<int>(std::lround(offset * 1000))) + " ms";
        // The kick's frame differs from the same frame of a render of silence, visibly.
        auto a = renders[kicks.size()].begin(), s = renders[0].begin();
        std::advance(a, first);
        std::advance(s, first);
        ASSERT_NE(a->second, s->second);
    }
    std::cout << "[ sync     ] first reacting frame after each kick, at " << kFps << " fps:" << offsets << std::endl;
    RecordProperty("offsets", offsets);
}

// Each refusal is one line on standard error naming the file and what is wrong, with status 1, before
// anything is rendered; nothing is left at the output and an earlier file there stays as it was.
TEST_F(Render, BadInputIsRefusedAndLeavesNothing) {
    const std::string tone = song("tone.wav", ostrel::testing::tone(1.0, kRate, 440.0, 0.5f));
    const std::string empty = song("empty.wav", {});
    std::ofstream(path("notes.txt")) << "Not a song, only words about one.\n";
    std::ofstream(path("a-file")) << "in the way of a folder";
    std::ofstream(path("earlier.mp4")) << "the earlier video";
    const std::optional<std::string> locked = locked_folder();

    struct Case {
        std::vector<std::string> args;
        std::string line;  // a pattern for the one line on standard error
        bool reads_little = false;  // refused before the song is read through
    };
    auto quoted = [](const std::string& s) { return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); };
    std::vector<Case> cases = {
        {{"--render", path("missing.flac"), "--output", path("out.mp4")}, quoted(path("missing.flac") + ": No such file or directory")},
        {{"--render", path("notes.txt"), "--output", path("out.mp4")}, quoted(path("notes.txt") + ": not an audio file")},
        {{"--render", empty, "--output", path("earlier.mp4")}, quoted(empty + ": the audio stream is empty")},
        {{"--render", tone, "--output", path("a-file/frames/")}, quoted(path("a-file/frames/") + ": Not a directory")},
        {{"--render", tone, "--output", path("out.avi")},
         quoted(path("out.avi") + ": unknown output extension \".avi\" (.mp4, .mkv, .webm, or a folder ending in /)")},
        {{"--render", tone}, quoted(tone + ": no --output VIDEO to render to (.mp4, .mkv, .webm, or a folder ending in /)")},
        {{"--render", tone, "--output", path("earlier.mp4"), "--from", "5"},
         quoted(tone + ": --from 5 is past the song's end at 1.000 s")},
        {{"--render", tone, "--output", path("earlier.mp4"), "--from", "-1"},
         quoted(tone + ": --from -1 is not a time in the song (seconds from its start)")},
        {{"--render", tone, "--output", path("earlier.mp4"), "--to", "half"},
         quoted(tone + ": --to half is not a time in the song (seconds from its start)")},
        {{"--render", tone, "--output", path("earlier.mp4"), "--size", "100000x64"},
         quoted(path("earlier.mp4") + ": the render size 100000x64 is beyond this GPU's limit of ") + R"(\d+ pixels a side)"},
        {{"--render", tone, "--output", path("earlier.mp4"), "--size", "16384x16384"},
         "(" + quoted(path("earlier.mp4") + ": a video of 16384x16384 pixels is more than the encoders take ((width + "
                                            "128) x (height + 128) under 268 million)") +
             "|" + quoted(path("earlier.mp4") + ": the render size 16384x16384 is beyond this GPU's limit of ") +
             R"(\d+ pixels a side))"},
        {{"--render", tone, "--output", "/proc/out.mp4"}, quoted("/proc: Permission denied")},
        // Found while the piece is made, after the output was tried: still nothing is left.
        {{"--render", tone, "--output", path("earlier.mp4"), "--virels", "99999999"},
         R"(99999999 virels are beyond this GPU's limit of \d+)"},
        {{"--render", tone, "--output", tone}, quoted(tone + ": this is the song; the video would replace it")},
    };
    // Whatever the render would write, in a folder too, is never the song: its sound file, a part's
    // sound file, the folder named as "." from inside.
    fs::create_directories(path("album"));
    fs::create_directories(path("parts"));
    const std::string album_song = song("album/audio-000000.wav", ostrel::testing::tone(1.0, 96000, 330.0, 0.5f), 96000);
    const std::string part_song = song("parts/audio-000010.wav", ostrel::testing::tone(2.0, kRate, 330.0, 0.5f));
    cases.push_back({{"--render", album_song, "--output", path("album/")},
                     quoted(path("album/audio-000000.wav") + ": this is the song; the video would replace it")});
    cases.push_back({{"--render", album_song, "--output", path("album/.")},
                     quoted(path("album/./audio-000000.wav") + ": this is the song; the video would replace it")});
    cases.push_back({{"--render", part_song, "--output", path("parts/"), "--from", "1"},
                     quoted(path("parts/audio-000010.wav") + ": this is the song; the video would replace it")});
    // A playlist named like a song, whose entry is another recording: not read, nor what it names.
    song("secret.wav", ostrel::testing::tone(3.0, kRate, 880.0, 0.5f));
    std::ofstream(path("playlist.mp3")) << "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.0,\n" << path("secret.wav")
                                        << "\n#EXT-X-ENDLIST\n";
    cases.push_back({{"--render", path("playlist.mp3"), "--output", path("out.mp4")}, quoted(path("playlist.mp3") + ": not an audio file")});
    // A header that says 1 Hz: refused with its rate, not resampled up 48,000 times.
    song("one-hz.wav", std::vector<float>(4000, 0.25f), 1, 1);
    cases.push_back({{"--render", path("one-hz.wav"), "--output", path("out.mp4")},
                     quoted(path("one-hz.wav") + ": a sample rate of 1 Hz is not a song's (songs are read at 1000 to 768000 Hz)")});
    // FIFOs nobody writes to or reads from: refused at once, never waited on.
    ASSERT_EQ(::mkfifo(path("live.wav").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(path("live.mp4").c_str(), 0600), 0);
    cases.push_back({{"--render", path("live.wav"), "--output", path("out.mp4")},
                     quoted(path("live.wav") + ": a song must be a file you can seek in, not a pipe")});
    cases.push_back({{"--render", tone, "--output", path("live.mp4")},
                     quoted(path("live.mp4") + ": an .mp4 cannot be written into a pipe or a device (it goes back to fill "
                                               "in its index); use .mkv or .webm")});
    // An output that cannot be written is told before a long song is read through: half an hour of
    // silence, written sparse.
    const std::string long_song = silent_wav("half-hour.wav", 30 * 60, 2);
    cases.push_back({{"--render", long_song, "--output", path("nowhere/deeper/out.mp4")},
                     quoted(path("nowhere/deeper") + ": No such file or directory"), true});
    // A render does not guess: a word that is no option, or a value that means nothing, stops it
    // before any work (elsewhere they are ignored, or the default is used).
    cases.push_back({{"--render", tone, "--output", path("out.mp4"), "--logoo"},
                     quoted("unknown option --logoo: the render stops (did you mean --logo?)")});
    cases.push_back({{"--render", tone, "--output", path("out.mp4"), "--virels", "lots"},
                     quoted("--virels lots: not a COUNT: the render stops rather than use the default")});
    // A part chosen two ways, a part that is none, more parts than the song has join steps.
    cases.push_back({{"--render", tone, "--output", path("out.mp4"), "--part", "2/3", "--from", "0.5"},
                     quoted(tone + ": --part and --from/--to each choose the frames: give one or the other")});
    cases.push_back({{"--render", tone, "--output", path("out.mp4"), "--part", "4/3"},
                     quoted("--part 4/3: not a K/N: the render stops rather than use the default")});
    cases.push_back({{"--render", tone, "--output", path("out.mp4"), "--part", "1/2"},
                     quoted(tone + ": --part 1/2: the song has 1 stretch of 16 frames between the points where "
                                   "parts join, so at most 1 part")});
    // The encoding asked for: a codec the container does not take, a name or a rate that means nothing.
    cases.push_back({{"--render", tone, "--output", path("out.webm"), "--codec", "h264"},
                     quoted(path("out.webm") + ": H.264 cannot go in a .webm: it takes VP9 or AV1 (--codec vp9, av1)")});
    cases.push_back({{"--render", tone, "--output", path("out.mp4"), "--quality", "superb"},
                     quoted("--quality superb: not a LEVEL: the render stops rather than use the default")});
    cases.push_back({{"--render", tone, "--output", path("out.mp4"), "--video-bitrate", "fast"},
                     quoted("--video-bitrate fast: not a RATE: the render stops rather than use the default")});
    cases.push_back({{"--render", tone, "--output", path("out.mkv"), "--codec", "ffv1", "--video-bitrate", "8M"},
                     quoted(path("out.mkv") + ": FFV1 takes no bit rate (it keeps every pixel)")});
    if (tiny_folder()) {
        cases.push_back({{"--render", long_song, "--output", path("tiny/out.mkv")},
                         quoted(path("tiny") + ": No space left on device (") + R"([0-9.]+ kB free\))", true});
    }
    if (locked) {
        cases.push_back({{"--render", tone, "--output", path("locked/out.webm")}, quoted(path("locked") + ": " + *locked)});
        cases.push_back({{"--render", tone, "--output", path("locked/frames/")}, quoted(path("locked/frames/") + ": " + *locked)});
    }
    const auto before = files(dir_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " -> " + (c.args.size() > 3 ? c.args[3] : "(none)"));
        // Each read of the song is an access event: a song decoded through is hundreds of reads.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ::inotify_add_watch(watch, c.args[1].c_str(), IN_ACCESS);
        const ProgramOutcome o = run(c.args, std::chrono::seconds(120));
        size_t reads = 0;
        alignas(inotify_event) char events[64 * 1024];
        for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(sizeof(inotify_event)) + reinterpret_cast<inotify_event*>(events + at)->len) {
                if ((reinterpret_cast<inotify_event*>(events + at)->mask & IN_ACCESS) != 0) ++reads;
            }
        }
        ::close(watch);
        EXPECT_FALSE(o.hung) << "still running after two minutes";
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(std::regex_match(o.err, std::regex("\\[ostrel-native\\] " + c.line + "\n"))) << o.err;
        if (c.reads_little) EXPECT_LT(reads, 100u) << "the song was read through before the refusal";
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(files(dir_) == before) << "the refusal left something behind or changed a file";
        EXPECT_FALSE(fs::exists(path("a-file/frames")) || fs::exists(path("out.mp4")) || fs::exists(path("out.avi")));
    }
}

// Ctrl-C or SIGTERM stops a render soon: the video is closed with what was rendered and plays, its
// sound as long as its picture; the line says how long it is; the status is 128 + the signal; and an
// earlier file at the path is replaced only by the closed video, with no temporary left.
TEST_F(Render, InterruptedRenderClosesAVideoThatPlays) {
    // A minute of song: far more than is rendered before the signal.
    const std::string tone = song("long.wav", ostrel::testing::tone(60.0, kRate, 220.0, 0.3f));
    struct Case {
        int signal;
        std::string output;
    };
    std::vector<Case> cases = {{SIGINT, path("song.mp4")}, {SIGTERM, path("frames/")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::ofstream(path("song.mp4")) << "the earlier video";
        const Started started = start({"--render", tone, "--output", c.output});
        const pid_t pid = started.pid;
        ASSERT_GT(pid, 0);

        // Its progress, every few seconds when standard error is no terminal: frames are on their way.
        std::string err = read_until(started.err, "[ostrel-native] render: ");
        ASSERT_NE(err.find("[ostrel-native] render: "), std::string::npos) << err;
        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(pid, c.signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const double stopped = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        err += read_until(started.err, "");
        ::close(started.err);
        std::cout << "[ stop     ] " << c.output << ": ended " << stopped << " s after the signal" << std::endl;

        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(\[ostrel-native\] interrupted: )" + c.output +
                                                         R"( holds ([0-9.]+) s \((\d+) frames? from 0\.000 s\)\n)")))
            << err;
        const size_t frames = std::stoul(m[2]);
        EXPECT_GT(frames, 0u);
        EXPECT_NEAR(std::stod(m[1]), static_cast<double>(frames) / 10.0, 0.0005);
        if (c.output.ends_with(".mp4")) {
            const VideoProbe p = probe_video(c.output);
            ASSERT_EQ(p.error, "");
            EXPECT_EQ(p.frame_times.size(), frames);
            EXPECT_NEAR(static_cast<double>(p.audio_samples) / kRate, static_cast<double>(frames) / 10.0, 0.021);
        } else {
            auto folder = files(c.output);
            auto sound = ostrel::decode_audio_file(c.output + "audio-000000.wav");
            ASSERT_TRUE(sound) << sound.error();
            EXPECT_EQ(sound->frames(), frames * kRate / 10);
            EXPECT_EQ(folder.size(), frames + 1);
            EXPECT_EQ(file_bytes(path("song.mp4")), "the earlier video");
        }
        for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
            EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
        }
    }
}

// A FIFO as output: nothing is tried on it before the real video, a render waits for its reader and
// says so, SIGTERM ends that wait at once, and with a reader the video streams as Matroska that plays.
TEST_F(Render, FifoOutputStreamsOrStopsWhileWaiting) {
    const std::string tone = song("tone.wav", ostrel::testing::tone(1.0, kRate, 440.0, 0.5f));
    const std::string live = path("live.mkv");
    ASSERT_EQ(::mkfifo(live.c_str(), 0600), 0);

    Started waiting = start({"--render", tone, "--output", live});
    ASSERT_GT(waiting.pid, 0);
    std::string err = read_until(waiting.err, "waiting for a program to read it\n");
    ASSERT_NE(err.find("[ostrel-native] " + live + ": waiting for a program to read it\n"), std::string::npos) << err;
    ASSERT_EQ(::kill(waiting.pid, SIGTERM), 0);
    EXPECT_EQ(wait_for_end(waiting.pid), 128 + SIGTERM);
    err += read_until(waiting.err, "");
    ::close(waiting.err);
    EXPECT_NE(err.find("[ostrel-native] interrupted: nothing was rendered to " + live + "\n"), std::string::npos) << err;
    EXPECT_TRUE(fs::is_fifo(live));

    // A reader: everything the pipe carries goes to a file, which then plays.
    const std::string received = path("received.mkv");
    std::thread reader([&] {
        std::ifstream in(live, std::ios::binary);
        std::ofstream out(received, std::ios::binary);
        out << in.rdbuf();
    });
    const ProgramOutcome o = run({"--render", tone, "--output", live}, std::chrono::seconds(300));
    // A render that ended without opening the FIFO would leave the reader waiting for a writer: one
    // comes and goes, so the reader sees the end either way.
    if (const int writer = ::open(live.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); writer >= 0) ::close(writer);
    reader.join();
    EXPECT_FALSE(o.hung);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::is_fifo(live));
    const VideoProbe p = probe_video(received);
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.format, "matroska,webm");
    EXPECT_EQ(p.frame_times.size(), 10u);
    EXPECT_NEAR(static_cast<double>(p.audio_samples) / kRate, 1.0, 0.03);
    EXPECT_NE(o.out.find(": 10 frames, 1.000 s from 0.000 s, " + std::to_string(fs::file_size(received) / 100 / 10) + "."),
              std::string::npos)
        << o.out;

    // A reader that holds the pipe open and reads nothing: once the pipe is full the render waits in
    // its write, and SIGTERM still ends it at once, as an interruption.
    const int held = ::open(live.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const int room = ::fcntl(held, F_SETPIPE_SZ, 4096);
    ASSERT_GT(room, 0);
    Started stuck = start({"--render", tone, "--output", live});
    ASSERT_GT(stuck.pid, 0);
    // The render has begun to write: with a page of room and tens of kilobytes to write, it is about to
    // wait (and whether the signal finds it waiting or still rendering, it is an interruption).
    EXPECT_TRUE(ostrel::testing::wait_until(
        [&] {
            int queued = 0;
            return ::ioctl(held, FIONREAD, &queued) == 0 && queued > 0;
        },
        std::chrono::minutes(3)));
    ASSERT_EQ(::kill(stuck.pid, SIGTERM), 0);
    EXPECT_EQ(wait_for_end(stuck.pid), 128 + SIGTERM);
    err = read_until(stuck.err, "");
    ::close(stuck.err);
    ::close(held);
    EXPECT_NE(err.find("[ostrel-native] interrupted: " + live), std::string::npos) << err;
}

// What a render finds it says in one line each and goes on: a song that ends before its header says
// is rendered as long as it is; a folder holding another render's frames keeps them and says how
// many, and the summary's size counts only the files this run wrote.
TEST_F(Render, SaysWhatItFindsAndCountsOnlyItsOwnFiles) {
    // A FLAC of 4 s cut to 40 % of its bytes, as a download that stopped.
    const std::string whole = path("whole.flac");
    const ProgramOutcome made = run_to_end({"/usr/bin/ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                                            "sine=frequency=440:duration=4:sample_rate=48000", whole},
                                           dir_);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string cut = path("cut.flac");
    fs::copy_file(whole, cut);
    fs::resize_file(cut, fs::file_size(whole) * 4 / 10);
    ProgramOutcome o = run({"--render", cut, "--output", path("cut.mkv")});
    ASSERT_EQ(o.status, 0) << o.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.err, m, std::regex(R"(\[ostrel-native\] )" + cut + R"(: the song ends at ([0-9.]+) s, its header says 4\.000 s\n)")))
        << o.err;
    const double ends = std::stod(m[1]);
    EXPECT_GT(ends, 0.5);
    EXPECT_LT(ends, 2.5);
    EXPECT_EQ(probe_video(path("cut.mkv")).frame_times.size(), static_cast<size_t>(std::ceil(ends * 10 - 1e-9)));

    // 3 s into a folder, then 1 s into the same folder.
    render({"--render", song("three.wav", ostrel::testing::tone(3.0, kRate, 220.0, 0.5f)), "--output", path("st/")});
    o = run({"--render", song("one.wav", ostrel::testing::tone(1.0, kRate, 660.0, 0.5f)), "--output", path("st/")});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("[ostrel-native] " + path("st/") + " holds 20 frames outside this render's 0 to 9, from an "
                         "earlier render or another part; they stay (to keep only this render's, clear them first: rm -- " +
                         path("st/") + "frame-*.png)\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(files(path("st")).size(), 31u);
    uintmax_t own = fs::file_size(path("st/audio-000000.wav"));
    for (int k = 0; k < 10; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "st/frame-%06d.png", k);
        own += fs::file_size(path(name));
    }
    char size[32];
    std::snprintf(size, sizeof size, "%.1f kB", static_cast<double>(own) / 1e3);
    EXPECT_NE(o.out.find(std::string(": 10 frames, 1.000 s from 0.000 s, ") + size + ", "), std::string::npos)
        << o.out << " (this run's files: " << size << ")";
}

// A render killed outright leaves its temporaries (and in a folder the earlier frames it set aside);
// the next render to the same output removes them, puts the earlier frames back first, and says so.
// A render whose standard error is closed under it (its reader was ended with it) still ends with
// the status of the signal that interrupted it.
TEST_F(Render, NextRunCleansUpAfterAKilledOne) {
    const std::string long_song = song("long.wav", ostrel::testing::tone(60.0, kRate, 220.0, 0.3f));
    const std::string short_song = song("short.wav", ostrel::testing::tone(1.0, kRate, 440.0, 0.5f));
    render({"--render", short_song, "--output", path("frames/")});
    for (const std::string output : {path("video.mp4"), path("frames/")}) {
        SCOPED_TRACE(output);
        Started killed = start({"--render", long_song, "--output", output});
        ASSERT_GT(killed.pid, 0);
        const std::string err = read_until(killed.err, "[ostrel-native] render: ");
        ASSERT_NE(err.find("[ostrel-native] render: "), std::string::npos) << err;
        ASSERT_EQ(::kill(killed.pid, SIGKILL), 0);
        EXPECT_EQ(wait_for_end(killed.pid), 128 + SIGKILL);
        ::close(killed.err);
        const std::vector<std::string> left = leftovers(dir_);
        ASSERT_FALSE(left.empty()) << "a killed render left nothing to clean";

        const ProgramOutcome o = run({"--render", short_song, "--output", output});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.err.find("[ostrel-native] " + output + ": cleaned up " + std::to_string(left.size()) +
                             (left.size() == 1 ? " file" : " files") + " left by a render that was killed\n"),
                  std::string::npos)
            << o.err;
        EXPECT_TRUE(leftovers(dir_).empty());
    }

    // Standard error closed before the render starts (its reader gone at once): the render finishes.
    Started unread = start({"--render", short_song, "--output", path("unread.mkv")});
    ASSERT_GT(unread.pid, 0);
    ::close(unread.err);
    EXPECT_EQ(wait_for_end(unread.pid, std::chrono::seconds(300)), 0);
    EXPECT_EQ(probe_video(path("unread.mkv")).frame_times.size(), 10u);
    EXPECT_TRUE(leftovers(dir_).empty());

    Started closed = start({"--render", long_song, "--output", path("closed.mkv")});
    ASSERT_GT(closed.pid, 0);
    // Its progress: frames are on their way, so the interrupted video has some to hold.
    const std::string err = read_until(closed.err, "[ostrel-native] render: ");
    ASSERT_NE(err.find("[ostrel-native] render: "), std::string::npos) << err;
    ::close(closed.err);
    ASSERT_EQ(::kill(closed.pid, SIGINT), 0);
    EXPECT_EQ(wait_for_end(closed.pid), 128 + SIGINT);
    EXPECT_EQ(probe_video(path("closed.mkv")).error, "");
}

// An odd width or height renders: the video is one pixel larger, its last column and row repeating
// the picture's edge; a folder keeps the exact size.
TEST_F(Render, OddSizesRender) {
    const std::string tone = song("tone.wav", ostrel::testing::tone(1.0, kRate, 440.0, 0.5f));
    for (const char* name : {"odd.mp4", "odd.webm"}) {
        SCOPED_TRACE(name);
        render({"--render", tone, "--output", path(name), "--size", "63x41"});
        const VideoProbe p = probe_video(path(name));
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(p.width, 64);
        EXPECT_EQ(p.height, 42);
        ASSERT_EQ(p.frame_times.size(), 10u);
        // The repeated edge: the last column is as bright as the one before it, within the coder's loss.
        const std::vector<uint8_t>& last = p.luma.back();
        double edge = 0.0;
        for (int y = 0; y < 41; ++y) edge += std::abs(last[size_t(y) * 64 + 63] - last[size_t(y) * 64 + 62]);
        EXPECT_LT(edge / 41, 6.0);
    }
    render({"--render", tone, "--output", path("odd/"), "--size", "63x41"});
    auto frame = ostrel::read_image(path("odd/frame-000000.png"));
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->width, 63u);
    EXPECT_EQ(frame->height, 41u);
}

// The encoding asked for on the command line is the one in the file.
TEST_F(Render, EncodingOptionsReachTheVideo) {
    const std::string tone = song("tone.wav", ostrel::testing::tone(1.0, kRate, 440.0, 0.5f));
    struct Case {
        const char* name;
        std::vector<std::string> asked;
        const char* codec;
    };
    for (const Case& c : {Case{"h265.mp4", {"--codec", "h265", "--quality", "low"}, "hevc"},
                          Case{"vp9.mkv", {"--codec", "VP9", "--video-bitrate", "300k", "--audio-bitrate", "96k"}, "vp9"}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--render", tone, "--output", path(c.name)};
        args.insert(args.end(), c.asked.begin(), c.asked.end());
        render(args);
        const VideoProbe p = probe_video(path(c.name));
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(p.video_codec, c.codec);
        EXPECT_EQ(p.frame_times.size(), 10u);
    }
}

// A folder's sound keeps the song's depth (16 or 24 bits, or floats; a lossy song 16 bits), and its
// frames are RGB PNGs, the picture being opaque.
TEST_F(Render, FolderSoundKeepsTheSongsDepthAndFramesAreRgb) {
    struct Case {
        const char* song;
        const char* encoder;  // of the song, by the ffmpeg tool
        const char* wav;      // the folder's sound, as FFmpeg names its coding
    };
    const std::vector<Case> cases = {{"s16.wav", "pcm_s16le", "pcm_s16le"},
                                     {"s24.wav", "pcm_s24le", "pcm_s24le"},
                                     {"f32.wav", "pcm_f32le", "pcm_f32le"},
                                     {"lossy.mp3", "libmp3lame", "pcm_s16le"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.song);
        const ProgramOutcome made = run_to_end({"/usr/bin/ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                                                "sine=frequency=440:duration=0.5:sample_rate=48000", "-c:a", c.encoder,
                                                path(c.song)},
                                               dir_);
        ASSERT_EQ(made.status, 0) << made.err;
        const std::string folder = path(std::string(c.song) + ".frames/");
        render({"--render", path(c.song), "--output", folder});
        EXPECT_EQ(probe_video(folder + "audio-000000.wav").audio_codec, c.wav);
        const std::string png = file_bytes(folder + "frame-000000.png");
        ASSERT_GT(png.size(), 26u);
        EXPECT_EQ(static_cast<int>(png[25]), 2) << "the PNG's colour type is not RGB";  // IHDR's colour type
    }

    // A song named as earlier versions named a folder's sound renders into its own folder, beside it.
    fs::create_directories(path("album"));
    const std::string named_like_sound = song("album/audio.wav", ostrel::testing::tone(0.5, kRate, 330.0, 0.5f));
    const std::string before = file_bytes(named_like_sound);
    render({"--render", named_like_sound, "--output", path("album/")});
    EXPECT_EQ(file_bytes(named_like_sound), before);
    EXPECT_TRUE(fs::exists(path("album/audio-000000.wav")));
}

// A render that will take more than an hour says so once its first frames give it a rate: six hours
// of (sparse) silence at 60 fps is over a million frames, hours at any speed a small view renders at.
// A dry run (a cluster's login node checking a render before sending its parts to machines with a GPU)
// checks and plans without a GPU and writes nothing; what it cannot render it refuses as the render
// would.
TEST_F(Render, DryRunPlansWithoutAGpuAndWritesNothing) {
    const std::string click = song("click.wav", click_track(4.0, kRate, {0.5}));
    // No Vulkan driver to be found: a render cannot start, a dry run needs none.
    ostrel::testing::EnvironmentGuard environment;
    environment.set("VK_ICD_FILENAMES", path("no-driver.json"));
    environment.set("VK_DRIVER_FILES", path("no-driver.json"));
    const auto before = files(dir_);
    const ProgramOutcome planned = run({"--render", click, "--output", path("part.mp4"), "--part", "2/2", "--dry-run"});
    EXPECT_EQ(planned.status, 0) << planned.err;
    EXPECT_EQ(planned.err, "[ostrel-native] render: frames 16 to 39 of 40 (1.600 s to 4.000 s); parts join exactly at "
                           "multiples of 16 frames; the 16 frames before it are stepped first, not drawn\n"
                           "[ostrel-native] dry run: " + path("part.mp4") +
                               " checked, nothing rendered; the song splits into at most 3 parts\n");
    EXPECT_TRUE(files(dir_) == before) << "a dry run wrote something";

    const ProgramOutcome refused = run({"--render", click, "--output", path("part.mp4"), "--part", "4/4", "--dry-run"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "[ostrel-native] " + click + ": --part 4/4: the song has 3 stretches of 16 frames between "
                           "the points where parts join, so at most 3 parts\n");
    const ProgramOutcome wrong = run({"--render", click, "--output", path("part.mp4"), "--codec", "ffv1", "--dry-run"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find(": FFV1 cannot go in a .mp4"), std::string::npos) << wrong.err;
    // Without the dry run, the same render needs the GPU this machine now lacks, and says so (the GPU
    // library's null adapter, which draws nothing, is no GPU).
    const ProgramOutcome rendered = run({"--render", click, "--output", path("part.mp4"), "--part", "2/2"});
    EXPECT_EQ(rendered.status, 1);
    EXPECT_NE(rendered.err.find("[ostrel-native] " + path("part.mp4") + ": no GPU: no suitable GPU adapter"), std::string::npos)
        << rendered.err;
    EXPECT_FALSE(fs::exists(path("part.mp4")));
    EXPECT_TRUE(files(dir_) == before);
}

TEST_F(Render, ARenderOfHoursSaysSoEarly) {
    const std::string long_song = silent_wav("six-hours.wav", 6 * 3600, 1);
    Started started = start({"--render", long_song, "--output", path("long.mkv"), "--fps", "60"});
    ASSERT_GT(started.pid, 0);
    const std::string err = read_until(started.err, " to go at ");
    ::kill(started.pid, SIGTERM);
    wait_for_end(started.pid);
    ::close(started.err);
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(\[ostrel-native\] render: about \d+ h \d+ min to go at [0-9.]+ frames a second; a smaller --size or fewer --virels is faster\n)")))
        << err;
}

}  // namespace
