// A click track for tests of the analysis: short low thumps at uneven times over faint noise, the
// same every run. Each thump is a tone falling from 70 to 45 Hz that dies away within about 40 ms,
// shorter than the gap between two frames at 10 per second, so only an analysis that looks at all
// of the audio sees every one.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace ostrel::testing {

struct ClickTrack {
    std::vector<float> samples;  // mono
    std::vector<double> clicks;  // seconds at which each thump starts
};

inline ClickTrack click_track(float rate, double seconds) {
    ClickTrack track;
    track.samples.resize(static_cast<size_t>(seconds * rate));
    uint32_t noise = 12345;
    for (float& s : track.samples) {
        noise = noise * 1664525u + 1013904223u;
        s = (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f) * 0.002f;
    }
    // Uneven gaps, none a multiple of a frame at the usual rates.
    static constexpr double kGaps[] = {0.37, 0.53, 0.29, 0.61, 0.43, 0.47, 0.33, 0.57};
    constexpr double kTau = 6.283185307179586;
    size_t k = 0;
    for (double t = 0.31; t < seconds - 0.3; t += kGaps[k++ % 8]) {
        track.clicks.push_back(t);
        const size_t start = static_cast<size_t>(t * rate);
        double phase = 0.0;
        for (size_t i = 0; i < static_cast<size_t>(0.06 * rate); ++i) {
            const double u = static_cast<double>(i) / rate;
            phase += kTau * (45.0 + 25.0 * std::exp(-u / 0.02)) / rate;
            track.samples[start + i] += static_cast<float>(0.8 * std::exp(-u / 0.01) * std::sin(phase));
        }
    }
    return track;
}

}  // namespace ostrel::testing
