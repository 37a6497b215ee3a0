// Songs made by the tests, written as 16-bit PCM WAV: a tone, silence, and a click track (silence with
// short, sharp kicks at known times), so that what a render hears is known to the sample.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace ostrel::testing {

// Writes interleaved samples (-1..1) as a WAV file; false when the file cannot be written.
inline bool write_wav(const std::string& path, int rate, int channels, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(static_cast<uint16_t>(channels));
    u32(static_cast<uint32_t>(rate));
    u32(static_cast<uint32_t>(rate * channels * 2));
    u16(static_cast<uint16_t>(channels * 2));
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    for (float s : samples) {
        const auto v = static_cast<int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
        u16(static_cast<uint16_t>(v));
    }
    return static_cast<bool>(out);
}

// `seconds` of a song at `rate`, stereo, both channels alike.
inline std::vector<float> silence(double seconds, int rate) {
    return std::vector<float>(static_cast<size_t>(std::lround(seconds * rate)) * 2, 0.0f);
}

inline std::vector<float> tone(double seconds, int rate, double hz, float amplitude) {
    std::vector<float> s = silence(seconds, rate);
    for (size_t i = 0; i < s.size() / 2; ++i) {
        s[2 * i] = s[2 * i + 1] =
            amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    return s;
}

// Silence with a kick at each of `times` (seconds): a sine falling from 200 Hz to 50 Hz under a fast
// decay, a tenth of a second long, as a drum machine's kick is, starting on its first sample.
inline std::vector<float> click_track(double seconds, int rate, const std::vector<double>& times) {
    std::vector<float> s = silence(seconds, rate);
    const size_t frames = s.size() / 2;
    for (double t : times) {
        const auto start = static_cast<size_t>(std::lround(t * rate));
        double phase = 0.0;
        for (size_t i = 0; i < static_cast<size_t>(rate / 10) && start + i < frames; ++i) {
            const double age = static_cast<double>(i) / rate;
            phase += 2.0 * std::numbers::pi * (50.0 + 150.0 * std::exp(-age / 0.02)) / rate;
            const auto v = static_cast<float>(0.9 * std::exp(-age / 0.03) * std::sin(phase));
            s[2 * (start + i)] += v;
            s[2 * (start + i) + 1] += v;
        }
    }
    return s;
}

}  // namespace ostrel::testing
