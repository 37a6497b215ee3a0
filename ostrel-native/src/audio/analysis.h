// Sixteen logarithmic bands from a decibel spectrum, normalised by a slowly falling peak, with bass,
// mid and treble envelopes, a level and a beat pulse. Main thread; dt comes in as an argument.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/control.h"

namespace ostrel {

inline constexpr std::array<float, 17> kBandEdgesHz{30.0f,     44.41797f,  65.76519f,  97.37187f,  144.16867f, 213.456f,
                                                     316.0427f, 467.9325f,  692.8203f,  1025.789f,  1518.782f,  2248.707f,
                                                     3329.433f, 4929.5547f, 7298.6934f, 10806.4375f, 15999.999f};

struct BandEdges {
    float upper = 0.0f;  // in bins
    float lower = 0.0f;
};

class Analysis {
public:
    Analysis(size_t size, float rate);

    void update(const float* spectrum, size_t count, float dt);

    std::array<BandEdges, 16> bands{};
    std::array<float, 16> previous{};
    std::array<float, 16> values{};
    float bass = 0.0f;
    float level = 0.0f;
    float mid = 0.0f;
    float beat = 0.0f;
    float treble = 0.0f;
    float flux_average = 0.0f;
    float peak = 0.2f;
    uint64_t beats = 0;  // onsets so far: a frame that stepped several times sees every one
    size_t size = 0;
    float rate = 0.0f;
};

}  // namespace ostrel
