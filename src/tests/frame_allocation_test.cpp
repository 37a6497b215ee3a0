// The steady-state frame allocates nothing on the heap: the CPU side of a frame (audio pump, input,
// the piece's update with its scene step and Frame block, statistics) is run many times after a
// warm-up while every operator new in this program is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "audio/system.h"
#include "input.h"
#include "stats.h"
#include "update.h"
#include "virels.h"

namespace {
std::atomic<size_t> g_allocations{0};
}

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace virels {
namespace {

TEST(SteadyStateFrame, AllocatesNothing) {
    ostrel::AudioSettings settings;
    ostrel::AudioSystem audio(settings, true, true);
    ostrel::Input input;
    ostrel::Stats stats(4096);
    SceneState scene(0, 4096, false);
    PieceUpdate update;

    auto frame = [&](int i) {
        input.cursor_moved(i * 0.016, static_cast<float>(i % 300), 40.0f);
        if (i % 50 == 0) input.key(ostrel::Key::named(i % 100 == 0 ? "ArrowRight" : "a"), true, false);
        audio.pump(1.0f / 60, true);
        FrameInputs in;
        in.dt = 1.0f / 60;
        in.input = &input;
        const auto& f = audio.features();
        in.listening = audio.listening();
        in.sample_rate = f.sample_rate;
        in.spectrum = f.spectrum.data();
        in.bins = f.spectrum.size();
        update.run(scene, in);
        stats.record_frame(ostrel::Clock::now(), 1.0, 0.0);
        input.end_frame();
    };
    for (int i = 0; i < 120; ++i) frame(i);  // warm-up: lazily grown caches settle
    const size_t before = g_allocations.load();
    ASSERT_GT(before, 0u);  // the counter does see allocations (set-up makes plenty)
    for (int i = 120; i < 1120; ++i) frame(i);
    EXPECT_EQ(g_allocations.load() - before, 0u);
    EXPECT_GT(scene.time, 10.0);  // the frames did run
}

}  // namespace
}  // namespace virels
