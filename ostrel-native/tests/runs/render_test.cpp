// The parts of a render that need no GPU: which frames a part is, how a song is cut into frames, and a
// song fed to the audio system as listening would hand it captured sound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "audio/system.h"
#include "media/audio_file.h"
#include "media/song_stream.h"
#include "runs/render.h"
#include "song_fixture.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

TEST(RenderPart, FromAndToRoundToWherePartsJoin) {
    struct Case {
        const char* name;
        std::optional<double> from;
        std::optional<double> to;
        int64_t song_frames;
        int fps;
        int64_t step;
        int64_t first, end;  // expected
    };
    const Case cases[] = {
        {"whole song", {}, {}, 250, 60, 32, 0, 250},
        {"to the nearest multiple of the step", 1.0, 2.0, 250, 60, 32, 64, 128},
        {"half a step rounds up", 0.2667, {}, 250, 60, 32, 32, 250},
        {"to past the end is the end", 3.0, 100.0, 250, 60, 32, 192, 250},
        {"frames join anywhere", 0.55, 1.04, 250, 10, 1, 6, 10},
        {"no exact join: frames as asked", 1.0, 2.0, 30, 7, 0, 7, 14},
    };
    for (const Case& c : cases) {
        auto part = plan_part(Render{.song = "s.flac", .output = "v.mp4", .from = c.from, .to = c.to}, "s.flac",
                              c.song_frames, c.fps, c.step);
        ASSERT_TRUE(part) << c.name << ": " << part.error();
        EXPECT_EQ(part->first, c.first) << c.name;
        EXPECT_EQ(part->end, c.end) << c.name;
        EXPECT_EQ(part->song_frames, c.song_frames) << c.name;
    }

    struct Refusal {
        std::optional<double> from;
        std::optional<double> to;
        std::string message;
    };
    const Refusal refusals[] = {
        {5.0, {}, "s.flac: --from 5 is past the song's end at 4.167 s"},
        {1e300, {}, "s.flac: --from 1e+300 is past the song's end at 4.167 s"},
        {4.0, {}, "s.flac: --from 4 rounds to frame 256, a multiple of 32, past the song's last frame, 249 (4.150 s)"},
        {1.0, 1.1, "s.flac: nothing to render from 1 s to 1.1 s (parts start and end on multiples of 32 frames, 0.533 s)"},
        {{}, 0.2, "s.flac: nothing to render from 0 s to 0.2 s (parts start and end on multiples of 32 frames, 0.533 s)"},
    };
    for (const Refusal& r : refusals) {
        auto part = plan_part(Render{.from = r.from, .to = r.to}, "s.flac", 250, 60, 32);
        ASSERT_FALSE(part);
        EXPECT_EQ(part.error(), r.message);
    }
}

// "--part K/N" shares the song's join steps out among N parts, as evenly as whole steps allow; the
// parts follow each other with nothing missing or twice, and a song too short for N parts says so.
TEST(RenderPart, PartsOfNShareTheJoinSteps) {
    struct Case {
        int64_t song_frames;
        int64_t step;
        int64_t parts;
        std::vector<int64_t> drawn;  // each part's frames, in order
    };
    const Case cases[] = {
        {250, 32, 3, {64, 96, 90}},        // 8 steps, the last short: 2, 3, 3
        {256, 32, 2, {128, 128}},
        {250, 32, 8, {32, 32, 32, 32, 32, 32, 32, 26}},
        {40, 1, 3, {13, 13, 14}},           // a folder joins anywhere
        {40, 0, 3, {13, 13, 14}},           // no exact join: frames as they fall
        {40, 16, 1, {40}},
    };
    for (const Case& c : cases) {
        int64_t at = 0;
        for (int64_t k = 1; k <= c.parts; ++k) {
            auto part = plan_part(Render{.part = k, .parts = c.parts}, "s.flac", c.song_frames, 60, c.step);
            ASSERT_TRUE(part) << part.error();
            EXPECT_EQ(part->first, at) << k << "/" << c.parts;
            EXPECT_EQ(part->end - part->first, c.drawn[static_cast<size_t>(k - 1)]) << k << "/" << c.parts;
            if (c.step > 1 && part->end < c.song_frames) EXPECT_EQ(part->end % c.step, 0);
            at = part->end;
        }
        EXPECT_EQ(at, c.song_frames);
    }
    auto many = plan_part(Render{.part = 9, .parts = 9}, "s.flac", 250, 60, 32);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error(), "s.flac: --part 9/9: the song has 8 stretches of 32 frames between the points where parts "
                            "join, so at most 8 parts");
    EXPECT_EQ(parse_part("2/3"), (std::pair<int64_t, int64_t>{2, 3}));
    for (const char* bad : {"0/3", "4/3", "3", "1/0", "-1/2", "1/2/3", "a/b", "1/1000001"}) {
        EXPECT_EQ(parse_part(bad), std::nullopt) << bad;
    }
}

TEST(RenderPart, VideoFrameRates) {
    EXPECT_EQ(video_fps(60.0).value(), 60);
    EXPECT_EQ(video_fps(29.97).value(), 30);
    EXPECT_EQ(video_fps(0.6).value(), 1);
    for (double fps : {0.4, 1000.6, 1e9}) {
        auto r = video_fps(fps);
        ASSERT_FALSE(r) << fps;
        EXPECT_NE(r.error().find("a video runs at 1 to 1000 frames a second"), std::string::npos) << r.error();
    }
}

// Frame k plays from sample_of_frame(k) to sample_of_frame(k + 1): at a frame rate that does not divide
// the sample rate, frames alternate in length, and none is lost or repeated over a long song.
TEST(SongStream, FramesCutTheSongWithoutGapOrOverlap) {
    EXPECT_EQ(sample_of_frame(1, 7, 48000), 6857);  // 6857.14
    EXPECT_EQ(sample_of_frame(2, 7, 48000), 13714);  // 13714.29
    EXPECT_EQ(sample_of_frame(3, 7, 48000), 20571);  // 20571.43
    EXPECT_EQ(sample_of_frame(4, 7, 48000), 27429);  // 27428.57, the nearest
    EXPECT_EQ(frames_of_song(48000, 60, 48000), 60);
    EXPECT_EQ(frames_of_song(48001, 60, 48000), 61);
    EXPECT_EQ(frames_of_song(1, 60, 48000), 1);
    EXPECT_EQ(frames_of_song(0, 60, 48000), 0);
    for (int64_t samples = 1; samples < 20000; samples += 997) {
        const int64_t n = frames_of_song(samples, 7, 48000);
        EXPECT_LT(sample_of_frame(n - 1, 7, 48000), samples);
        EXPECT_GE(sample_of_frame(n, 7, 48000), samples);
    }

    const fs::path dir = fs::temp_directory_path() / ("ostrel-song-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "tone.wav").string();
    std::vector<float> song = testing::tone(2.3, 44100, 330.0, 0.5f);
    for (size_t i = 0; i < song.size(); i += 2) song[i] *= 0.25f;  // the channels differ
    ASSERT_TRUE(testing::write_wav(path, 44100, 2, song));
    auto whole = decode_audio_file(path);
    ASSERT_TRUE(whole) << whole.error();
    const std::vector<float> mono = mono_samples(*whole);

    for (int fps : {7, 60}) {
        SCOPED_TRACE(fps);
        auto stream = SongStream::open(path, fps);
        ASSERT_TRUE(stream) << stream.error();
        EXPECT_EQ(stream->samples(), static_cast<int64_t>(whole->frames()));
        EXPECT_EQ(stream->channels(), 2);
        std::vector<float> interleaved, folded;
        int64_t frames = 0;
        for (;; ++frames) {
            ASSERT_EQ(stream->next_frame(), "");
            if (stream->mono().empty()) break;
            EXPECT_EQ(stream->frame(), frames);
            EXPECT_EQ(static_cast<int64_t>(stream->mono().size()),
                      std::min<int64_t>(sample_of_frame(frames + 1, fps, 48000), stream->samples()) -
                          sample_of_frame(frames, fps, 48000));
            interleaved.insert(interleaved.end(), stream->interleaved().begin(), stream->interleaved().end());
            folded.insert(folded.end(), stream->mono().begin(), stream->mono().end());
        }
        EXPECT_EQ(frames, stream->frames());
        EXPECT_TRUE(interleaved == whole->samples);
        EXPECT_TRUE(folded == mono);
    }
    fs::remove_all(dir);
}

// A fed song goes into the history exactly as captured sound does: the window the transform takes is
// the newest samples fed, and the system counts as listening (the scene then reacts to it) without
// ever showing the hearing-nothing notice, however long the song is silent.
TEST(AudioSystem, FedSongIsHeardAsCapturedSoundIs) {
    AudioSystem audio(AudioSettings{}, true, true);
    EXPECT_FALSE(audio.listening());
    audio.listen_to_feed(48000.0f);
    const std::vector<float> song = testing::tone(1.0, 48000, 1500.0, 0.5f);
    std::vector<float> mono(song.size() / 2);
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = song[2 * i];
    const size_t frame = 800;  // a frame at 60 fps
    size_t fed = 0;
    for (size_t k = 0; fed + frame <= mono.size(); ++k) {
        ASSERT_EQ(audio.feed(std::span<const float>(mono).subspan(fed, frame)), frame);
        fed += frame;
        audio.pump(static_cast<double>(k) / 60.0, 1.0f / 60.0f, false);
        const std::span<const float> window = audio.window_samples();
        const size_t n = window.size();
        for (size_t i = 0; i < n; ++i) {
            const float expected = fed >= n - i ? mono[fed - (n - i)] : 0.0f;
            ASSERT_EQ(window[i], expected) << "sample " << i << " of the window after " << fed;
        }
    }
    EXPECT_TRUE(audio.listening());
    EXPECT_DOUBLE_EQ(audio.heard_seconds(), static_cast<double>(fed) / 48000.0);
    ASSERT_TRUE(audio.features().spectrum_valid);
    const auto spectrum = audio.features().spectrum;
    const size_t peak = static_cast<size_t>(std::max_element(spectrum.begin(), spectrum.end()) - spectrum.begin());
    EXPECT_EQ(peak, static_cast<size_t>(std::lround(1500.0 * 2048 / 48000)));

    const std::vector<float> quiet(frame, 0.0f);
    for (int k = 0; k < 300; ++k) {
        audio.feed(quiet);
        audio.pump(1.0 + k / 60.0, 1.0f / 60.0f, false);
    }
    EXPECT_EQ(audio.message(), "");
    EXPECT_TRUE(audio.listening());
}

}  // namespace
}  // namespace ostrel
