// The render thread's side of the encode queue allocates nothing once it runs: every operator new on
// the test's (render) thread is counted while frames and their sound go through the queue. The
// encoding thread allocates as FFmpeg pleases; it is not counted. Nor does a render's song, read a
// frame at a time and fed to the audio system's analysis.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "audio/system.h"
#include "counted_new.h"
#include "media/encode_queue.h"
#include "media/song_stream.h"
#include "song_fixture.h"

namespace {
thread_local bool t_counting = false;
thread_local size_t t_allocations = 0;
thread_local size_t t_largest = 0;  // the largest block asked for while counting

}  // namespace

void* counted_malloc(std::size_t size) noexcept {
    if (t_counting) {
        ++t_allocations;
        t_largest = std::max(t_largest, size);
    }
    return std::malloc(size == 0 ? 1 : size);
}

namespace ostrel {
namespace {

TEST(EncodeQueueAllocation, RenderThreadAllocatesNothingPerFrame) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("ostrel-media-allocation-" + std::to_string(getpid()));
    fs::create_directories(dir);
    constexpr int kWidth = 64, kHeight = 40, kFps = 10;
    auto video = VideoFile::open((dir / "song.mp4").string(), {.width = kWidth, .height = kHeight, .fps = kFps});
    ASSERT_TRUE(video) << video.error();
    EncodeQueue queue(std::move(video.value()), 2);
    const std::vector<float> sound(size_t{48000 / kFps} * 2, 0.25f);

    auto frame = [&](int k) {
        std::span<uint8_t> pixels = queue.next_frame();
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(k * 7 + i);
        return queue.submit(sound);
    };
    ASSERT_TRUE(frame(0));  // the first round of each buffer may settle in
    ASSERT_TRUE(frame(1));
    t_counting = true;
    bool ok = true;
    // More frames than buffers, so the render thread also waits for the encoder on the way.
    for (int k = 2; k < 30; ++k) ok = frame(k) && ok;
    t_counting = false;
    EXPECT_TRUE(ok) << queue.error();
    EXPECT_EQ(t_allocations, 0u);
    // The counter does see this thread's allocations.
    t_counting = true;
    ::operator delete(::operator new(16));
    t_counting = false;
    EXPECT_EQ(t_allocations, 1u);

    EXPECT_EQ(queue.finish(), "");
    EXPECT_TRUE(fs::exists(dir / "song.mp4"));
    fs::remove_all(dir);
}

TEST(SongStreamAllocation, ReadingAndFeedingAFrameAllocatesNothing) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("ostrel-song-allocation-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "song.wav").string();
    ASSERT_TRUE(testing::write_wav(path, 44100, 2, testing::tone(3.0, 44100, 440.0, 0.5f)));
    auto song = SongStream::open(path, 60);
    ASSERT_TRUE(song) << song.error();
    AudioSystem audio(AudioSettings{}, true, true);
    auto frame = [&](int k) {
        const std::string error = song->next_frame();
        audio.feed(song->mono());
        audio.pump(k / 60.0, 1.0f / 60.0f, false);
        return error.empty() && !song->mono().empty();
    };
    for (int k = 0; k < 10; ++k) ASSERT_TRUE(frame(k));  // the decoder's buffers settle in
    t_allocations = 0;
    t_counting = true;
    bool ok = true;
    for (int k = 10; k < 150; ++k) ok = frame(k) && ok;
    t_counting = false;
    EXPECT_TRUE(ok);
    EXPECT_EQ(t_allocations, 0u);
    fs::remove_all(dir);
}

// Whatever the ratio of the rates, a song is converted in bounded pieces: neither a 768 kHz file nor a
// 1 kHz FLAC of 65,535-sample blocks (each block 48 times longer at the analysis rate) makes a buffer
// of more than a few hundred kilobytes. A header that says 1 Hz is refused with its rate.
TEST(AudioReaderMemory, AnyRatioConvertsInBoundedPieces) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("ostrel-reader-memory-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string high = (dir / "high.wav").string();
    ASSERT_TRUE(testing::write_wav(high, 768000, 2, testing::tone(2.0, 768000, 440.0, 0.5f)));
    const std::string low = (dir / "low.flac").string();
    const std::string make = "ffmpeg -loglevel error -y -f lavfi -i sine=frequency=100:duration=200:sample_rate=1000 "
                             "-c:a flac -frame_size 65535 '" + low + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    struct Case {
        std::string path;
        double seconds;
    };
    for (const Case& c : {Case{high, 2.0}, Case{low, 200.0}}) {
        SCOPED_TRACE(c.path);
        t_largest = 0;
        t_counting = true;
        auto reader = AudioReader::open(c.path);
        ASSERT_TRUE(reader) << reader.error();
        std::vector<float> chunk(size_t{4096} * static_cast<size_t>(reader->channels()));
        size_t frames = 0;
        for (;;) {
            auto n = reader->read(chunk);
            ASSERT_TRUE(n) << n.error();
            if (*n == 0) break;
            frames += *n;
        }
        t_counting = false;
        EXPECT_NEAR(static_cast<double>(frames) / kSongRate, c.seconds, 0.01);
        EXPECT_LT(t_largest, size_t{1} << 20) << "largest block " << t_largest << " bytes";
    }
    const std::string one_hz = (dir / "one-hz.wav").string();
    ASSERT_TRUE(testing::write_wav(one_hz, 1, 1, std::vector<float>(4000, 0.25f)));
    t_largest = 0;
    t_counting = true;
    auto refused = AudioReader::open(one_hz);
    t_counting = false;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), one_hz + ": a sample rate of 1 Hz is not a song's (songs are read at 1000 to 768000 Hz)");
    EXPECT_LT(t_largest, size_t{1} << 20);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrel
