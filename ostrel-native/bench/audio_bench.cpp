// The 2048-point transform beside FFTW on the same data, and a whole AudioSystem::pump, listening to a
// device at 60 frames a second and to fed samples at slower rates.
// Run: build/ostrel-native/ostrel-audio-bench
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/fft.h"
#include "audio/system.h"

namespace {

std::vector<float> signal(size_t n) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = std::sin(0.05f * i) + 0.3f * std::sin(0.71f * i + 1.0f);
    return s;
}

void TransformOurs(benchmark::State& state) {
    const size_t n = 2048;
    const auto input = signal(n);
    ostrel::Fft fft(n, 0.0f);
    for (auto _ : state) {
        std::copy(input.begin(), input.end(), fft.re().begin());
        std::fill(fft.im().begin(), fft.im().end(), 0.0f);
        fft.transform();
        benchmark::DoNotOptimize(fft.re().data());
    }
}
BENCHMARK(TransformOurs);

void TransformFftw(benchmark::State& state) {
    const int n = 2048;
    const auto input = signal(n);
    auto* in = fftwf_alloc_complex(n);
    auto* out = fftwf_alloc_complex(n);
    fftwf_plan plan = fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_MEASURE);
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            in[i][0] = input[size_t(i)];
            in[i][1] = 0.0f;
        }
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out[0][0]);
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}
BENCHMARK(TransformFftw);

// A frame's pump while listening to a device that plays a sine: drain, window, transform, spectrum,
// bands and the silence watch.
void WholePumpWhileListening(benchmark::State& state) {
    const std::string conf = "/tmp/ostrel-audio-bench.conf";
    std::FILE* f = std::fopen(conf.c_str(), "w");
    std::fprintf(f,
                 "pcm_type.virelstest { lib \"%s\" }\n"
                 "pcm.null { type null }\n"
                 "pcm.monitor { type virelstest freq 1500 amp 0.5 hint { show on description \"Monitor of x|IOIDInput\" } }\n"
                 "pcm.!default { type asym playback.pcm \"null\" capture.pcm \"monitor\" }\n",
                 VIRELS_TEST_PCM_PLUGIN);
    std::fclose(f);
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    ostrel::AudioSettings settings;
    ostrel::AudioSystem audio(settings, true, true);
    audio.listen();
    if (!audio.listening()) {
        state.SkipWithError("could not listen to the test device");
        return;
    }
    double time = 0.0;
    for (auto _ : state) {
        audio.pump(time += 1.0 / 60, 1.0f / 60, false);
        benchmark::DoNotOptimize(audio.features().level);
    }
}
BENCHMARK(WholePumpWhileListening);

// A slow frame's pump on fed samples: its audio cut into one hop per 1/60 s (the argument is the
// frame rate; 5 and below reach the most hops a frame), each a window, a transform and the bands.
void PumpOfASlowFrameFed(benchmark::State& state) {
    const int fps = static_cast<int>(state.range(0));
    const float dt = 1.0f / static_cast<float>(fps);
    const auto samples = signal(static_cast<size_t>(48000 / fps));
    ostrel::AudioSettings settings;
    ostrel::AudioSystem audio(settings, true, true);
    audio.listen_to_feed(48000.0f);
    double time = 0.0;
    for (auto _ : state) {
        audio.feed(samples);
        audio.pump(time += dt, dt, false);
        benchmark::DoNotOptimize(audio.features().level);
    }
    state.counters["hops"] = static_cast<double>(audio.features().hops.size());
}
BENCHMARK(PumpOfASlowFrameFed)->Arg(60)->Arg(10)->Arg(5);

}  // namespace

BENCHMARK_MAIN();
