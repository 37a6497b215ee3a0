/*
 * Turns a block of samples into smoothed decibels. The constructor precomputes the window and
 * twiddles for one power-of-two size, and each spectrum call runs transform over the same working
 * buffers. The smoothed magnitudes carry over between calls, so a result also depends on the calls
 * before it.
 */
#include "audio/fft.h"

#include <algorithm>
#include <cmath>

namespace ostrel {

size_t transform_size(uint32_t requested) {
    // The upper bound is itself a power of two, so doubling stops there at the latest: 0 gives 32,
    // 1000 gives 1024, 40000 gives 32768.
    const uint32_t clamped = std::clamp<uint32_t>(requested, 32, 32768);
    size_t n = 32;
    while (n < clamped) n *= 2;
    return n;
}

float smoothing_from_setting(float setting) {
    if (!std::isfinite(setting)) return 0.8f;
    return std::clamp(setting, 0.0f, 1.0f);
}

Fft::Fft(size_t size, float smoothing)
    : size_(size), smoothing_(smoothing), re_(size), im_(size), window_(size), magnitudes_(size / 2) {
    const double n = static_cast<double>(size);
    constexpr double kTau = 6.283185307179586;
    for (size_t i = 0; i < size; ++i) {
        window_[i] = static_cast<float>(0.42 - 0.5 * std::cos(kTau * i / n) + 0.08 * std::cos(2.0 * kTau * i / n));
    }
    twiddles_.reserve(size - 1);
    for (size_t s = 2; s <= size; s *= 2) {
        for (size_t k = 0; k < s / 2; ++k) {
            const float a = static_cast<float>(k) * (-static_cast<float>(kTau) / static_cast<float>(s));
            twiddles_.emplace_back(std::cos(a), std::sin(a));
        }
    }
}

void Fft::transform() {
    const size_t n = size_;
    size_t j = 0;
    // Keeps j as i with its bits reversed by carrying from the top bit down: for n = 8, j starts
    // 4, 2, 6. Testing i < j swaps each pair once, not back again.
    for (size_t i = 1; i < n; ++i) {
        size_t bit = n / 2;
        while ((j & bit) != 0) {
            j ^= bit;
            bit /= 2;
        }
        j |= bit;
        if (i < j) {
            std::swap(re_[i], re_[j]);
            std::swap(im_[i], im_[j]);
        }
    }
    for (size_t s = 2; s <= n; s *= 2) {
        const size_t h = s / 2;
        // The smaller stages hold h - 1 factors together, so s = 8 starts at index 3, after 1 + 2.
        const std::complex<float>* w = &twiddles_[h - 1];
        for (size_t b = 0; b < n; b += s) {
            for (size_t k = 0; k < h; ++k) {
                const size_t a = b + k, c = a + h;
                const float tr = w[k].real() * re_[c] - w[k].imag() * im_[c];
                const float ti = w[k].real() * im_[c] + w[k].imag() * re_[c];
                re_[c] = re_[a] - tr;
                im_[c] = im_[a] - ti;
                re_[a] += tr;
                im_[a] += ti;
            }
        }
    }
}

void Fft::spectrum(std::span<const float> samples, std::span<float> decibels) {
    for (size_t i = 0; i < size_; ++i) {
        re_[i] = samples[i] * window_[i];
        im_[i] = 0.0f;
    }
    transform();
    const float scale = 1.0f / static_cast<float>(size_);
    for (size_t k = 0; k < size_ / 2; ++k) {
        const float m = std::sqrt(re_[k] * re_[k] + im_[k] * im_[k]) * scale;
        magnitudes_[k] = m * (1.0f - smoothing_) + magnitudes_[k] * smoothing_;
        // The floor keeps log10 away from zero: a zero magnitude reads as -240 dB.
        decibels[k] = 20.0f * std::log10(std::max(magnitudes_[k], 1e-12f));
    }
}

}  // namespace ostrel
