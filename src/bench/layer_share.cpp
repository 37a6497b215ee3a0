// Developer measurement: for each page, the share of drawn lines that can reach the sharp and the soft
// line layer (alive, not wholly faded, and with a radius range that overlaps the layer), read from
// the virels buffer after the trace pass has run for a few simulated seconds. Every drawn line runs
// 160 vertices in each layer whatever it reaches; the last column is the vertex work a per-layer list
// of the reaching lines would leave.
//   virels-layer-share [width height scale virels seconds]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "canvas.h"
#include "frame.h"
#include "post.h"
#include "virels.h"
#include "../tests/gpu_readback.h"
#include "gpu/gpu_setup.h"

using namespace virels;

int main(int argc, char** argv) {
    const uint32_t width = argc > 1 ? std::atoi(argv[1]) : 1440;
    const uint32_t height = argc > 2 ? std::atoi(argv[2]) : 900;
    const double scale = argc > 3 ? std::atof(argv[3]) : 1.0;
    const uint32_t count = argc > 4 ? std::atoi(argv[4]) : 24576;
    const double seconds = argc > 5 ? std::atof(argv[5]) : 3.0;

    auto gpu = ostrel::create_gpu_context(true, nullptr);
    if (!gpu) {
        std::fprintf(stderr, "no GPU: %s\n", gpu.error().c_str());
        return 1;
    }
    constexpr float kSoftStart = 1.8f, kSoftEnd = 3.6f;
    std::printf("%ux%u at %g, %u virels, %.1f s after the prewarm\n", width, height, scale, count, seconds);
    std::printf("page     alive   sharp   soft    both    neither  vertex work left\n");
    for (size_t page = 0; page < kPages; ++page) {
        auto canvas = Canvas::create(*gpu, count);
        auto post = Post::create(*gpu);
        SceneState scene(page, count, true);
        canvas->resize(*post, width, height);
        scene.width = canvas->target_width();
        scene.height = canvas->target_height();
        scene.scale = scale;
        scene.prewarm(1.5 + seconds, [&](const FrameBlock&) { canvas->prewarm_step(scene); });
        ostrel::wait_idle(*gpu);
        const auto v = testing::read_buffer(*gpu, canvas->virels_buffer(), uint64_t{count} * kVirelBytes, false);
        uint32_t alive = 0, sharp = 0, soft = 0, both = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const float* r = &v[size_t{i} * 20];
            const float age = r[3], lifespan = r[4], live = r[7], smallest = r[8], largest = r[9];
            // The per-vertex rejections of the line shader that depend on the line alone.
            if (live < 0.5f || age <= 0.0f || age >= lifespan) continue;
            ++alive;
            const bool to_soft = !(largest < kSoftStart - 0.5f);
            const bool to_sharp = !(smallest > kSoftEnd + 0.5f);
            sharp += to_sharp;
            soft += to_soft;
            both += to_sharp && to_soft;
        }
        auto share = [&](uint32_t n) { return 100.0 * n / count; };
        std::printf("%-8s %5.1f%%  %5.1f%%  %5.1f%%  %5.1f%%  %5.1f%%   %5.1f%%\n", std::string(kPageTable[page].name).c_str(),
                    share(alive), share(sharp), share(soft), share(both), share(count - sharp - soft + both),
                    share(sharp + soft) / 2.0);
    }
    return 0;
}
