// What a frame hands the GPU beyond its fixed passes: which core shapes the occluder draws and which
// particle slots are simulated and drawn. The expected slots are counted by hand from the launches;
// the cores are checked against the core shader's own rule, written here in single precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "core_mesh.h"
#include "live_particles.h"
#include "utils/uniforms.h"
#include "virels.h"

namespace virels {
namespace {

constexpr uint32_t kSlots = 16384;

struct Step {
    float launched;
    float first;
    float dt = 1.0f / 30;
};

FrameBlock block_for(const Step& s) {
    FrameBlock b;
    b.emit = {s.launched, s.first, 1.0f, 1.0f};  // shortest life 1 s
    b.beat = {0.0f, 1.8f, 9.0f, 2.6f};           // longest life 2.6 s
    b.life = {4.0f, 9.0f, s.dt, 0.0f};
    return b;
}

ParticleWork run(LiveParticles& live, const std::vector<Step>& steps) {
    ParticleWork work;
    for (const Step& s : steps) work = live.step(block_for(s));
    return work;
}

std::vector<Step> silence(int frames, float dt = 1.0f / 30) { return std::vector<Step>(size_t(frames), {0, 0, dt}); }

std::vector<Step> then(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(LiveParticles, SlotsSimulatedAndDrawnAfterLaunches) {
    struct Case {
        std::string name;
        std::vector<Step> steps;
        uint32_t simulated;
        SlotRange first, second;
    };
    const Case cases[] = {
        {"silence", silence(100), 0, {}, {}},
        {"one launch", {{3000, 0}}, 3000, {0, 3000}, {}},
        // Round the end of the pool: both ends are drawn, the start first.
        {"round the end", {{3000, 15000}}, kSlots, {0, 1616}, {15000, 1384}},
        {"the whole pool", {{16384, 5}}, kSlots, {0, kSlots}, {}},
        {"more than the pool", {{20000, 5}}, kSlots, {0, kSlots}, {}},
        {"one run after the other", {{1000, 0}, {0, 0}, {500, 1000}}, 1500, {0, 1500}, {}},
        // A launch away from the end of the last one takes the slots between into the run.
        {"a launch elsewhere", {{1000, 0}, {500, 4000}}, 4500, {0, 4500}, {}},
        {"the first slot is taken modulo the pool", {{100, 16384 + 200}}, 300, {200, 100}, {}},
        // The old run is gone: only the new one is drawn, the simulation starts at slot 0.
        {"a launch after the last one died", then({{1000, 0}}, then(silence(100), {{500, 1000}})), 1500, {1000, 500}, {}},
        // Launches overwriting a run that still lives.
        {"a second round", {{10000, 0}, {10000, 10000}}, kSlots, {0, kSlots}, {}},
        {"a frame time that is not a number", {{0, 0, std::numeric_limits<float>::quiet_NaN()}}, kSlots, {0, kSlots}, {}},
    };
    for (const Case& c : cases) {
        LiveParticles live(kSlots);
        const ParticleWork work = run(live, c.steps);
        EXPECT_EQ(work.simulated, c.simulated) << c.name;
        EXPECT_EQ(work.drawn[0], c.first) << c.name;
        EXPECT_EQ(work.drawn[1], c.second) << c.name;
    }
}

// A launch stays drawn for the longest life and a little slack, and is simulated once more (the step
// in which it dies), then nothing is left.
TEST(LiveParticles, ALaunchIsDrawnForItsLongestLifeThenNothing) {
    for (const float dt : {1.0f / 30, 1.0f / 144, 0.01f}) {
        LiveParticles live(kSlots);
        ParticleWork work = live.step(block_for({3000, 500, dt}));
        double age = 0.0;
        int frames = 0;
        while (work.drawn_count() > 0 && frames < 10000) {
            work = live.step(block_for({0, 0, dt}));
            age += dt;
            ++frames;
            if (age <= 2.6) ASSERT_EQ(work.drawn[0], (SlotRange{500, 3000})) << dt << " at " << age;
        }
        EXPECT_EQ(work.simulated, 3500u) << dt;  // the step that kills them
        EXPECT_LE(age, 2.6 + LiveParticles::kAgeSlack + dt) << dt;
        work = live.step(block_for({0, 0, dt}));
        EXPECT_EQ(work.simulated, 0u) << dt;
        EXPECT_EQ(work.drawn_count(), 0u) << dt;
    }
}

// Launches every frame, as while music plays: the run drawn is the last longest life's launches, give
// or take the slack and the merging of close launches, however long it goes on.
TEST(LiveParticles, SteadyLaunchesDrawTheLastLifesWorth) {
    LiveParticles live(kSlots);
    float first = 0;
    ParticleWork work;
    for (int frame = 0; frame < 60 * 30; ++frame) {
        work = live.step(block_for({5, first, 1.0f / 60}));
        first = static_cast<float>((static_cast<uint32_t>(first) + 5) % kSlots);
        if (frame < 60 * 5) continue;
        const double lower = 2.6 * 60 * 5;
        const double upper = (2.6 + LiveParticles::kAgeSlack + LiveParticles::kMergeWithin + 2.0 / 60) * 60 * 5;
        ASSERT_GE(work.drawn_count(), lower) << frame;
        ASSERT_LE(work.drawn_count(), upper) << frame;
        ASSERT_EQ((work.drawn[0].first + work.drawn[0].count) % kSlots == first ||
                      (work.drawn[1].first + work.drawn[1].count) % kSlots == first,
                  true)
            << "the run ends at the newest launch, frame " << frame;
    }
}

// The shader's rule (vsCore), in single precision as it computes it.
bool shader_shows(float core, float swell) { return std::max(core, 0.0f) * (1.0f + swell * 0.75f) > 0.01f; }

TEST(CoreDraws, OnlyTheCoresTheShaderShowsAreDrawnThroughAPageChange) {
    const CoreMesh mesh = build_core_mesh();
    const std::array<IndexRange, kCoreKinds> kinds{
        {{0, 15360}, {15360, 15360}, {30720, 24576}, {55296, 15360}, {70656, 15360}, {86016, 15360}}};
    ASSERT_EQ(mesh.kinds, kinds);

    // A settled page draws its own shape alone.
    for (size_t page = 0; page < kPages; ++page) {
        SceneState s(page, 64, false);
        s.write_frame(1.0 / 60);
        const CoreDraws draws = core_draws(mesh.kinds, s.frame_block);
        ASSERT_EQ(draws.count, 1u) << page;
        EXPECT_EQ(draws.ranges[0], kinds[page]) << page;
    }

    // From ring to vortex, and (later) back to cusp, with kicks swelling the cores now and then: every
    // frame draws every shape the shader shows, and the old page's shape stops being drawn soon.
    SceneState s(2, 64, false);
    int frames_old_drawn = 0, frames_merged = 0;
    for (int frame = 0; frame < 60 * 8; ++frame) {
        if (frame == 10) s.select_page(3);
        if (frame == 60 * 5) s.select_page(1);
        s.audio.kick.envelope = frame % 40 < 8 ? 1.0 : 0.0;
        s.step(1.0 / 60, false);
        s.write_frame(1.0 / 60);
        const CoreDraws draws = core_draws(mesh.kinds, s.frame_block);
        std::array<bool, kCoreKinds> drawn{};
        for (uint32_t i = 0; i < draws.count; ++i) {
            for (size_t k = 0; k < kCoreKinds; ++k) {
                const IndexRange& r = draws.ranges[i];
                if (kinds[k].first >= r.first && kinds[k].first + kinds[k].count <= r.first + r.count) drawn[k] = true;
            }
        }
        uint32_t indices = 0;
        for (size_t k = 0; k < kCoreKinds; ++k) {
            const float core = s.frame_block.cores[k];
            if (shader_shows(core, s.frame_block.beat[0])) EXPECT_TRUE(drawn[k]) << "kind " << k << " frame " << frame;
            if (drawn[k]) {
                EXPECT_GT(core, 0.009f) << "kind " << k << " frame " << frame;
                indices += kinds[k].count;
            }
        }
        EXPECT_EQ(draws.indices(), indices) << frame;
        if (frame < 60 * 5 && drawn[2]) ++frames_old_drawn;
        if (draws.count == 1 && drawn[2] && drawn[3]) ++frames_merged;  // neighbours share one draw
    }
    EXPECT_GT(frames_old_drawn, 10);
    EXPECT_LT(frames_old_drawn, 3 * 60);
    EXPECT_GT(frames_merged, 0);
    // Settled on cusp: its sphere alone.
    const CoreDraws last = core_draws(mesh.kinds, s.frame_block);
    ASSERT_EQ(last.count, 1u);
    EXPECT_EQ(last.ranges[0], kinds[1]);
}

}  // namespace
}  // namespace virels
