// The radix-2 transform behind the spectrum: a periodic Blackman window, bit reversal and precomputed
// twiddles, magnitudes divided by N with exponential smoothing, and decibels - what a web audio
// analyser computes for its frequency data. Buffers are allocated once; main thread.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ostrel {

// The next power of two of the request, within 32..32768.
size_t transform_size(uint32_t requested);

class Fft {
public:
    Fft(size_t size, float smoothing);

    size_t size() const { return size_; }
    std::span<float> re() { return re_; }
    std::span<float> im() { return im_; }
    std::span<const float> window() const { return window_; }
    std::span<const float> magnitudes() const { return magnitudes_; }
    float smoothing() const { return smoothing_; }

    // In place on re and im: forward, no scaling.
    void transform();
    // Windows the samples (size() of them) into re/im, transforms, smooths the magnitudes and writes
    // size()/2 decibel values.
    void spectrum(std::span<const float> samples, std::span<float> decibels);

private:
    size_t size_;
    float smoothing_;
    std::vector<float> re_, im_, window_, magnitudes_;
    std::vector<std::complex<float>> twiddles_;
};

// A non-finite setting reads as 0.8; others are clamped to 0..1.
float smoothing_from_setting(float setting);

}  // namespace ostrel
