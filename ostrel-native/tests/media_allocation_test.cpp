// The render thread's side of the encode queue allocates nothing once it runs: every operator new on
// the test's (render) thread is counted while frames and their sound go through the queue. The
// encoding thread allocates as FFmpeg pleases; it is not counted. Nor does a render's song, read a
// frame at a time and fed to the audio system's analysis.
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace

void* counted_malloc(std::size_t size) noexcept {
    if (t_counting) ++t_allocations;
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

}  // namespace
}  // namespace ostrel
