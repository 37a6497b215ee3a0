// Which particle slots can hold a living particle, so that the simulation and the draw leave the dead
// rest of the pool alone. It keeps the book of the launches the frame blocks ask for (count, first
// slot, frame time, longest life): a launch fills a run of slots that follows the previous one round
// the pool, and a particle dies once its age passes its life, so the living ones lie in one run of
// slots that ends at the newest launch. In silence nothing is launched and the run empties within a
// particle's longest life. Pure: it never reads the GPU; main thread (the canvas's recording).
#pragma once

#include <array>
#include <cstdint>

#include "utils/uniforms.h"

namespace virels {

struct SlotRange {
    uint32_t first = 0;
    uint32_t count = 0;
    bool operator==(const SlotRange&) const = default;
};

// The work of one simulation step and of the draw after it.
struct ParticleWork {
    // Slots [0, simulated) run the simulation: every launch and every slot that may be alive.
    uint32_t simulated = 0;
    // The slots that may be alive after the step, in ascending slot order (additive blending then adds
    // the same particles in the same order as a draw of the whole pool: the picture is the same).
    std::array<SlotRange, 2> drawn{};
    uint32_t drawn_count() const { return drawn[0].count + drawn[1].count; }
};

class LiveParticles {
public:
    // Ages are compared with the longest life given this much later: the GPU sums the frame times in
    // single precision, which drifts from this sum by far less.
    static constexpr double kAgeSlack = 0.05;
    // Launches within this time of a record's first one share the record, which keeps the youngest
    // age and the longest life: a particle is at most this much longer counted alive, and the records
    // of a whole life fit the fixed table.
    static constexpr double kMergeWithin = 0.1;
    static constexpr size_t kRecords = 64;

    explicit LiveParticles(uint32_t slots);

    // One simulation step as the frame block asks it (`emit`, `beat` w, `life` z): returns the slots to
    // simulate and, after it, to draw.
    ParticleWork step(const FrameBlock& block);

private:
    struct Launch {
        uint64_t start = 0;  // position of its first slot, counted from the pool's first launch
        double age = 0.0;    // of its youngest particle
        double oldest = 0.0; // age of its oldest particle: launches join it only while this is short
        double life = 0.0;   // the longest any of its particles lives
    };
    uint32_t highest(uint64_t start) const;

    uint32_t slots_;
    uint64_t end_ = 0;  // one past the newest launched slot, counted like Launch::start
    std::array<Launch, kRecords> launches_{};  // a ring, oldest first
    size_t oldest_ = 0;
    size_t count_ = 0;
};

}  // namespace virels
