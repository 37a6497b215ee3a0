/*
 * Each update reduces a decibel spectrum to sixteen band values, then derives the envelopes, level
 * and beat from them. The constructor fixes the band edges in bins, so spectra must keep the bin
 * width given by its rate and size. Peak, envelopes and previous values carry over between calls,
 * so results depend on call order and dt.
 */
#include "audio/analysis.h"

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

// Maps -100 dB to 0 and -30 dB to 1, clamped outside; -65 dB gives 0.5.
float norm(float v) { return std::clamp((v + 100.0f) / 70.0f, 0.0f, 1.0f); }

}  // namespace

Analysis::Analysis(size_t n, float sample_rate) : size(n), rate(sample_rate) {
    const float bin = sample_rate / static_cast<float>(n);
    // BandEdges declares upper first, hence the b + 1 edge comes first here.
    for (size_t b = 0; b < 16; ++b) bands[b] = {kBandEdgesHz[b + 1] / bin, kBandEdgesHz[b] / bin};
}

void Analysis::update(const float* spectrum, size_t count, float dt) {
    const float x = std::clamp(dt, 0.0f, 0.05f);
    std::array<float, 16> raw{};
    if (count > 0) {
        for (size_t b = 0; b < 16; ++b) {
            const float lo = bands[b].lower, hi = bands[b].upper;
            if (hi - lo < 1.0f) {
                // Narrower than a bin: interpolate at the band's centre.
                const float p = (lo + hi) / 2.0f - 0.5f;
                // Bin i is centred at i + 0.5: a band centre of 3.2 gives p = 2.7, which blends
                // bins 2 and 3 with f = 0.7.
                const size_t i0 = std::min(static_cast<size_t>(std::max(std::floor(p), 0.0f)), count - 1);
                const size_t i1 = std::min(i0 + 1, count - 1);
                const float f = std::clamp(p - static_cast<float>(i0), 0.0f, 1.0f);
                raw[b] = norm(spectrum[i0]) + (norm(spectrum[i1]) - norm(spectrum[i0])) * f;
            } else {
                const size_t from = static_cast<size_t>(std::floor(lo));
                const size_t to = std::min(static_cast<size_t>(std::ceil(hi)), count);
                float m = 0.0f;
                for (size_t i = from; i < to; ++i) {
                    if (!std::isnan(spectrum[i])) m = std::max(m, norm(spectrum[i]));
                }
                raw[b] = m;
            }
        }
    }

    float largest = 0.0f;
    for (float r : raw) largest = std::max(largest, r);
    if (largest > peak) {
        peak = largest;
    } else {
        // Decays towards at least 0.2, so near silence isn't stretched to full scale: a raw 0.1
        // settles at 0.5.
        peak += (std::max(largest, 0.2f) - peak) * (1.0f - std::exp(-0.3f * x));
    }
    for (size_t b = 0; b < 16; ++b) values[b] = std::clamp(raw[b] / std::max(peak, 0.05f), 0.0f, 1.0f);

    float sums[3] = {0, 0, 0};
    int counts[3] = {0, 0, 0};
    for (size_t b = 0; b < 16; ++b) {
        const float centre = (bands[b].lower + bands[b].upper) / 2.0f * rate / static_cast<float>(size);
        const int group = centre < 160.0f ? 0 : (centre < 2500.0f ? 1 : 2);
        sums[group] += values[b];
        counts[group] += 1;
    }
    auto follow = [&](float& v, int group) {
        const float u = counts[group] > 0 ? sums[group] / static_cast<float>(counts[group]) : 0.0f;
        // Rises with a time constant of about 33 ms and falls with about 167 ms.
        const float r = u > v ? -30.0f : -6.0f;
        v += (u - v) * (1.0f - std::exp(r * x));
    };
    follow(bass, 0);
    follow(mid, 1);
    follow(treble, 2);

    float sum = 0.0f;
    for (float v : values) sum += v;
    const float u = sum / 16.0f;
    if (u > level) {
        level = u;
    } else {
        level += (u - level) * (1.0f - std::exp(-2.0f * x));
    }

    float flux = 0.0f;
    for (size_t b = 0; b < 16; ++b) flux += std::max(values[b] - previous[b], 0.0f);
    beat *= std::exp2(-x / 0.1f);
    // Tested before flux_average takes in this flux, so an onset can't raise its own threshold; an
    // average of 0.5 needs flux above 1.3.
    if (flux > 1.8f * flux_average + 0.4f) {
        beat = 1.0f;
        ++beats;
    }
    flux_average += (flux - flux_average) * (1.0f - std::exp(-0.8333333f * x));
    previous = values;
}

}  // namespace ostrel
