// The scene's own response to the music: five band levels from a decibel spectrum, peak-hold
// normalisation, smoothed bass/mid/high, three onset detectors (kick, snare, hat) and an overall
// energy. Double precision; time steps come in as arguments. Main thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace virels {

struct BandRange {
    size_t start = 0;
    size_t end = 0;
};

struct OnsetDetector {
    uint64_t count = 0;
    double envelope = 0.0;
    double mean = 0.0;
    double variance = 0.0;
    double previous = 0.0;
    double since = std::numeric_limits<double>::infinity();
};

struct AudioResponse {
    // bass/kick, snare, mid, hat, high
    std::array<BandRange, 5> bands{{{1, 7}, {38, 171}, {6, 107}, {256, 598}, {106, 512}}};
    std::array<double, 5> peak{};
    double bass = 0.0;
    double mid = 0.0;
    double high = 0.0;
    double energy = 0.0;
    double energy_baseline = 0.0;
    OnsetDetector kick;
    OnsetDetector snare;
    OnsetDetector hat;

    // spectrum: count decibel values, one per bin (count 0: no audio).
    void update(const float* spectrum, size_t count, double dt);
};

// The five band ranges for a sample rate, for a 2048-point transform.
std::array<BandRange, 5> band_ranges(double sample_rate);

}  // namespace virels
