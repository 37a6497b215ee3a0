// The steady-state frame allocates nothing on the heap: the CPU side of a frame (audio pump, input,
// the piece's update with its scene step and Frame block, statistics) is run many times after a
// warm-up while every unaligned operator new the frame's thread makes is counted. Only that thread: the
// GPU library's own threads finish their set-up work on their own time (well into the counted frames
// on a loaded machine, thousands of allocations), and what they allocate is not the frame's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "audio/system.h"
#include "counted_new.h"
#include "entry.h"
#include "context.h"
#include "frame.h"
#include "input.h"
#include "interface.h"
#include "overlay/renderer.h"
#include "piece_assets.h"
#include "progress.h"
#include "report/stats.h"
#include "update.h"
#include "virels.h"
#include "gpu/gpu_setup.h"

namespace {
std::atomic<size_t> g_allocations{0};
// The tests run their frames on the thread that starts the program.
const std::thread::id g_frame_thread = std::this_thread::get_id();
}

void* counted_malloc(std::size_t size) noexcept {
    if (std::this_thread::get_id() == g_frame_thread) g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}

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
        audio.pump(i / 60.0, 1.0f / 60, true);
        FrameInputs in;
        in.dt = 1.0f / 60;
        in.input = &input;
        const auto& f = audio.features();
        in.listening = audio.listening();
        in.sample_rate = f.sample_rate;
        in.hops = f.hops;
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

// Slow frames while listening step through up to a dozen hops each; the hops' spectra and records
// exist from the start, and samples fed as if captured pass through the ring without allocating.
TEST(SteadyStateFrame, SlowFramesListeningToAFeedAllocateNothing) {
    ostrel::AudioSettings settings;
    ostrel::AudioSystem audio(settings, true, true);
    audio.listen_to_feed(48000.0f);
    SceneState scene(0, 4096, false);
    PieceUpdate update;
    std::vector<float> samples(4800 * 5);  // a frame at 10 and one at 2 per second
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = (i / 2400) % 2 == 0 ? 0.5f * std::sin(0.01f * static_cast<float>(i)) : 0.0f;  // bursts
    }

    auto frame = [&](int i) {
        const float dt = i % 7 == 0 ? 0.5f : 0.1f;
        audio.feed({samples.data(), static_cast<size_t>(48000 * dt)});
        audio.pump(i * 0.1, dt, false);
        FrameInputs in;
        in.dt = dt;
        const auto& f = audio.features();
        in.listening = audio.listening();
        in.sample_rate = f.sample_rate;
        in.hops = f.hops;
        update.run(scene, in);
    };
    for (int i = 0; i < 20; ++i) frame(i);
    const size_t before = g_allocations.load();
    for (int i = 20; i < 220; ++i) frame(i);
    EXPECT_EQ(g_allocations.load() - before, 0u);
    EXPECT_EQ(audio.features().hops.size(), 6u);  // the frames did step through their hops
    EXPECT_GT(scene.audio.kick.count + scene.audio.snare.count + scene.audio.hat.count, 0u);
}

// A steady overlay frame that draws text, links and rectangles: drawing, hover values, regions and
// `prepare` (which writes nothing for an unchanged frame) make no allocation once the glyphs are built.
TEST(SteadyStateFrame, OverlayTextFrameAllocatesNothing) {
    auto ctx = ostrel::create_gpu_context(true, nullptr);
    ASSERT_TRUE(ctx) << ctx.error();
    ostrel::OverlayRenderer overlay(*ctx, WGPUTextureFormat_BGRA8Unorm);
    // Its pipelines' warm-up draws are the one submission here: done before the steady frames, as the
    // start-up's are in a run, so the GPU library has no work in flight to account for while counting.
    ostrel::wait_idle(*ctx);
    const uint32_t font = overlay.add_font(piece_asset("fonts/Inter.ttf"), 400.0f);
    const ostrel::TextStyle style{font, -0.2f, 22.0f, 14.0f, false};
    const ostrel::TextId menu =
        overlay.text({ostrel::Span{uint32_t{7}, std::nullopt, "dipole, cusp, ring", std::nullopt},
                      ostrel::Span{{}, std::nullopt, " and (Auto)", std::nullopt}},
                     style);
    const ostrel::TextId mail =
        overlay.text({ostrel::Span{std::string("mailto:a@b.c"), std::nullopt, "a@b.c", std::nullopt}}, style);

    ostrel::Input input;
    input.cursor_moved(0.0, 20.0f, 165.0f);  // over the menu's link
    auto frame = [&](int i) {
        overlay.begin_frame(ostrel::OverlayFrame{i / 60.0, 1.0f / 60, 320, 200, 320, 200, 1.0f, false}, input);
        overlay.draw_text(menu, ostrel::Color{1, 1, 1, 0.8f}, 16, 160);
        overlay.draw_text(mail, ostrel::Color{1, 1, 1, 0.8f}, 200, 16);
        overlay.rect({16, 182, 40, 1}, ostrel::Color{1, 1, 1, 1});
        overlay.prepare();
    };
    for (int i = 0; i < 60; ++i) frame(i);  // the hovered link's underline has grown by then
    const size_t before = g_allocations.load();
    for (int i = 60; i < 1060; ++i) frame(i);
    EXPECT_EQ(g_allocations.load() - before, 0u);
    EXPECT_GT(overlay.list().instances().size(), 20u);  // the text was drawn
}

// The piece's interface and the chrome over many frames: the pointer sweeps across the menu and the
// prompt, pages change, listening starts and stops, a message comes and goes, and the window's width
// changes between layouts (the sentence prompt, the button beside the menu and above it, a broken
// menu). Once every text of these states has been laid out (the warm-up visits them all) drawing
// allocates nothing. The upload is left out of the count: with nothing ever submitted here, the GPU
// library's staging for changed instances only grows; `prepare` itself is covered by the steady text
// frame above.
TEST(SteadyStateFrame, InterfaceFrameAllocatesNothing) {
    auto ctx = ostrel::create_gpu_context(true, nullptr);
    ASSERT_TRUE(ctx) << ctx.error();
    ostrel::OverlayRenderer overlay(*ctx, WGPUTextureFormat_BGRA8Unorm);
    const std::vector<std::string> args{"virels"};
    overlay.set_chrome(*describe_piece(args).chrome);
    Interface ui(overlay);
    static constexpr uint32_t kWidths[] = {800, 400, 300, 200};
    ostrel::Input input;
    const std::string failed = "Couldn't listen to this computer.";
    const std::string nothing = "Hearing nothing: play something, or check the output device in your sound settings.";
    size_t notices = 0, stacked = 0, broken = 0;
    size_t counted = 0;
    auto frame = [&](int i) {
        const size_t at_start = g_allocations.load();
        const double t = i / 60.0;
        const uint32_t width = kWidths[(i / 25) % 4];
        input.cursor_moved(t, static_cast<float>((i * 8) % width), 375.0f);
        overlay.begin_frame(
            ostrel::OverlayFrame{t, 1.0f / 60, float(width), 400, width, 400, 1.0f, false}, input);
        InterfaceState st;
        st.now = t;
        st.page = static_cast<size_t>(i / 50) % kPages;
        st.auto_advance = (i / 100) % 2 == 0;
        const int phase = (i / 100) % 4;
        st.listening = phase >= 2;
        st.message = phase == 1 ? std::string_view(failed) : phase == 3 ? std::string_view(nothing) : std::string_view();
        const InterfaceLayout l = ui.draw(overlay, st);
        notices += l.notice ? 1 : 0;
        stacked += l.prompt.y < l.menu.y ? 1 : 0;
        broken += overlay.layout(l.menu.text).lines.size() > 1 ? 1 : 0;
        overlay.end_frame();
        input.end_frame();
        counted += g_allocations.load() - at_start;
        overlay.prepare();
    };
    for (int i = 0; i < 1200; ++i) frame(i);  // one whole cycle of every combination above
    ASSERT_GT(counted, 0u);  // laying the texts out did allocate
    counted = 0;
    const size_t notices_before = notices, stacked_before = stacked, broken_before = broken;
    for (int i = 1200; i < 2400; ++i) frame(i);
    EXPECT_EQ(counted, 0u);
    // The listening notice, the prompt above the menu and the broken menu were among the frames.
    EXPECT_GT(notices, notices_before);
    EXPECT_GT(stacked, stacked_before);
    EXPECT_GT(broken, broken_before);
}

// The progress line of a long headless run is redrawn every few frames: in place and as lines, drawing
// and erasing it reuses the one buffer it was made with.
TEST(SteadyStateFrame, ProgressLineAllocatesNothing) {
    const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(sink, 0);
    using namespace std::chrono_literals;
    const ostrel::Progress::Clock::time_point t0{};
    for (auto style : {ostrel::Progress::Style::InPlace, ostrel::Progress::Style::Lines}) {
        ostrel::Progress progress(sink, style, "capture", "frames", 1u << 20, t0);
        const size_t before = g_allocations.load();
        for (uint64_t i = 1; i <= 2000; ++i) {
            progress.update(i, t0 + i * 300ms);  // often enough to draw every time in place
            if (i % 100 == 0) progress.clear();
        }
        EXPECT_EQ(g_allocations.load() - before, 0u);
    }
    close(sink);
}

}  // namespace
}  // namespace virels
