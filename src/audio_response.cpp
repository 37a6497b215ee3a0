/*
 * Turns a decibel spectrum into smoothed levels, onset envelopes and one energy value. Each update
 * averages the bands, normalises them by their decaying peaks, feeds the followers and detectors,
 * and then mixes the energy from their results, so the order of these steps matters.
 */
#include "audio_response.h"

#include <algorithm>
#include <cmath>

namespace virels {

namespace {

// v moves toward u at the rise rate when below it, else at the fall rate.
void follow(double& v, double u, double rise, double fall, double dt) {
    const double rate = v < u ? rise : fall;
    v += (1.0 - std::exp(-rate * dt)) * (u - v);
}

struct DetectorTuning {
    double refractory;
    double half_life;
    double sensitivity;
    double margin;
};

void detect(OnsetDetector& d, double input, const DetectorTuning& t, double dt) {
    const double flux = std::max(input - d.previous, 0.0);
    d.previous = input;
    d.since += dt;
    d.envelope *= std::exp2(-dt / t.half_life);
    // The threshold uses the mean and variance from before this step, so a jump does not raise its
    // own bar. With both at zero, a kick needs a flux above 0.02.
    if (d.since > t.refractory && flux > std::sqrt(d.variance) * t.sensitivity + d.mean + t.margin) {
        d.envelope = 1.0;
        d.count += 1;
        d.since = 0.0;
    }
    const double a = 1.0 - std::exp(-dt / 1.2);
    const double delta = flux - d.mean;
    d.mean += a * delta;
    d.variance = (d.variance + delta * delta * a) * (1.0 - a);
}

}  // namespace

void AudioResponse::update(const float* spectrum, size_t count, double dt) {
    const double x = std::min(dt, 0.05);
    // The negated test also turns away a NaN time step.
    if (!(x > 0.0)) return;

    std::array<double, 5> level{};
    for (size_t b = 0; b < bands.size(); ++b) {
        const size_t hi = std::min(bands[b].end, count);
        if (bands[b].start < hi) {
            double sum = 0.0;
            for (size_t i = bands[b].start; i < hi; ++i) {
                // Maps -92 dB to 0 and -24 dB to 1; -58 dB gives 0.5.
                sum += std::clamp((static_cast<double>(spectrum[i]) + 92.0) / 68.0, 0.0, 1.0);
            }
            level[b] = sum / static_cast<double>(hi - bands[b].start);
        }
    }

    // A peak halves every four seconds unless a louder level replaces it.
    const double decay = std::exp2(-0.25 * x);
    std::array<double, 5> norm{};
    for (size_t b = 0; b < bands.size(); ++b) {
        peak[b] *= decay;
        if (level[b] > peak[b] || std::isnan(peak[b])) peak[b] = level[b];
        norm[b] = std::min(level[b] / std::max(peak[b], 0.35), 1.0);
    }

    const double kick_in = norm[0];
    const double snare_in = std::max(norm[1] - 0.7 * norm[3], 0.0);
    const double hat_in = norm[3];
    follow(bass, kick_in, 18.0, 5.0, x);
    follow(mid, norm[2], 18.0, 5.0, x);
    follow(high, norm[4], 24.0, 6.0, x);

    detect(kick, kick_in, {0.16, 0.16, 1.5, 0.02}, x);
    detect(snare, snare_in, {0.18, 0.14, 1.8, 0.03}, x);
    detect(hat, hat_in, {0.07, 0.08, 1.4, 0.025}, x);

    const double e = 0.15 * high + 0.3 * mid + 0.55 * bass;
    energy_baseline += (1.0 - std::exp(-0.4 * x)) * (e - energy_baseline);
    // At the baseline this is 0.2, which the smoothstep below turns into 0.104; 0.144 above it
    // reaches 1.
    double v = std::clamp((e - energy_baseline) / 0.18 + 0.2, 0.0, 1.0);
    v = v * v * (3.0 - 2.0 * v);
    v = std::max(v, 0.9 * kick.envelope);
    // Rises when the target is above (v > energy), as the other followers do.
    follow(energy, v, 28.0, 2.5, x);
}

std::array<BandRange, 5> band_ranges(double sample_rate) {
    // The width of one bin: at 48000 Hz it is 23.4375 Hz, so 30 to 160 Hz becomes bins 1 up to,
    // not including, 7.
    const double w = sample_rate * std::exp2(-11.0);
    auto range = [&](double lo_hz, double hi_hz) {
        return BandRange{static_cast<size_t>(std::max(std::floor(lo_hz / w), 1.0)),
                         static_cast<size_t>(std::max(std::ceil(hi_hz / w), 2.0))};
    };
    return {range(30, 160), range(900, 4000), range(160, 2500), range(6000, 14000), range(2500, 12000)};
}

}  // namespace virels
