// The audio pieces that need no device: rings, the transform, the analysis, folding, device choice
// and the mixer's command protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numeric>
#include <thread>

#include "audio/analysis.h"
#include "audio/fft.h"
#include "audio/mixer.h"
#include "audio/ring.h"
#include "audio/system.h"
#include "click_track.h"
#include "level_generator.h"
#include "log.h"

namespace ostrel {
namespace {

TEST(AudioRing, CapacityEdges) {
    AudioRing<int> ring(64);
    for (int i = 0; i < 64; ++i) ASSERT_FALSE(ring.push(i));
    auto refused = ring.push(99);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, 99);  // handed back
    EXPECT_EQ(ring.pop(), 0);
    EXPECT_FALSE(ring.push(64));
    EXPECT_TRUE(ring.push(65));  // exactly one fitted

    AudioRing<float> r(8);
    const float ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(r.push_slice({ten, 5}), 5u);
    EXPECT_EQ(r.push_slice(ten), 3u);  // 3 free slots: the first 3 are stored
    float out[16];
    EXPECT_EQ(r.pop_slice(out), 8u);
    EXPECT_EQ(out[5], 0.0f);
    EXPECT_EQ(out[7], 2.0f);
    EXPECT_FALSE(r.pop());
    EXPECT_EQ(r.pop_slice(out), 0u);
}

TEST(AudioRing, WrapsAroundManyTimes) {
    AudioRing<uint32_t> ring(7);
    uint32_t next_in = 0, next_out = 0;
    uint32_t in[5], out[5];
    for (int cycle = 0; cycle < 10000; ++cycle) {
        for (auto& v : in) v = next_in++;
        const size_t pushed = ring.push_slice(in);
        next_in -= static_cast<uint32_t>(5 - pushed);
        const size_t popped = ring.pop_slice({out, static_cast<size_t>(cycle % 5 + 1)});
        for (size_t i = 0; i < popped; ++i) ASSERT_EQ(out[i], next_out++);
    }
    EXPECT_GT(ring.written(), 10000u);  // counters run far past the capacity
}

TEST(AudioRing, ItemsAreDroppedWithTheLastHandle) {
    auto counter = std::make_shared<int>(0);
    {
        auto ring = make_ring<std::shared_ptr<int>>(4);
        auto producer = ring;
        producer->push(counter);
        producer->push(counter);
        EXPECT_EQ(counter.use_count(), 3);
        producer.reset();
        EXPECT_EQ(counter.use_count(), 3);  // the consumer's handle keeps them
    }
    EXPECT_EQ(counter.use_count(), 1);
}

TEST(AudioRing, TwoThreadStress) {
    auto ring = make_ring<uint64_t>(1024);
    constexpr uint64_t kCount = 2'000'000;
    std::thread producer([ring] {
        uint64_t next = 0;
        uint64_t block[37];
        while (next < kCount) {
            size_t n = std::min<uint64_t>(37, kCount - next);
            for (size_t i = 0; i < n; ++i) block[i] = next + i;
            next += ring->push_slice({block, n});
        }
    });
    uint64_t expected = 0;
    uint64_t buf[53];
    bool ordered = true;
    while (expected < kCount) {
        size_t n = ring->pop_slice(buf);
        for (size_t i = 0; i < n; ++i) ordered = ordered && buf[i] == expected++;
    }
    producer.join();
    EXPECT_TRUE(ordered);
}

TEST(Fft, SizeRuleAndSmoothingSetting) {
    EXPECT_EQ(transform_size(2048), 2048u);
    EXPECT_EQ(transform_size(1000), 1024u);
    EXPECT_EQ(transform_size(10), 32u);
    EXPECT_EQ(transform_size(33), 64u);
    EXPECT_EQ(transform_size(100000), 32768u);
    EXPECT_EQ(smoothing_from_setting(NAN), 0.8f);
    EXPECT_EQ(smoothing_from_setting(INFINITY), 0.8f);
    EXPECT_EQ(smoothing_from_setting(-1.0f), 0.0f);
    EXPECT_EQ(smoothing_from_setting(1.5f), 1.0f);
}

TEST(Fft, MatchesADirectDft) {
    const size_t n = 256;
    Fft fft(n, 0.0f);
    std::vector<std::complex<double>> x(n);
    for (size_t i = 0; i < n; ++i) {
        x[i] = {std::sin(0.3 * i) + 0.5 * std::cos(1.7 * i + 0.2) + (i % 7) * 0.01, std::sin(0.05 * i * i) * 0.3};
        fft.re()[i] = static_cast<float>(x[i].real());
        fft.im()[i] = static_cast<float>(x[i].imag());
    }
    fft.transform();
    double worst = 0.0;
    for (size_t k = 0; k < n; ++k) {
        std::complex<double> sum = 0;
        for (size_t t = 0; t < n; ++t) sum += x[t] * std::polar(1.0, -2.0 * M_PI * double(k * t) / n);
        worst = std::max(worst, std::abs(sum - std::complex<double>(fft.re()[k], fft.im()[k])));
    }
    EXPECT_LT(worst, 1e-3);
}

TEST(Fft, FullScaleSineAtABin) {
    const size_t n = 2048, k = 64;
    std::vector<float> sine(n), db(n / 2);
    for (size_t i = 0; i < n; ++i) sine[i] = static_cast<float>(std::sin(2.0 * M_PI * double(k * i) / n));
    Fft plain(n, 0.0f);
    plain.spectrum(sine, db);
    EXPECT_NEAR(db[k], 20.0 * std::log10(0.21), 0.01);  // about -13.6 dB
    EXPECT_EQ(std::max_element(db.begin(), db.end()) - db.begin(), static_cast<std::ptrdiff_t>(k));

    Fft smooth(n, 0.8f);
    float previous = -1000.0f;
    for (int frame = 0; frame < 60; ++frame) {
        smooth.spectrum(sine, db);
        EXPECT_GT(db[k], previous);
        previous = db[k];
    }
    EXPECT_NEAR(previous, 20.0 * std::log10(0.21), 0.01);
}

TEST(Analysis, BandsAndEnvelopes) {
    Analysis a(2048, 48000.0f);
    // The first band spans bins 1.28 .. 1.8952: narrower than a bin, interpolated between bins 1 and 2.
    EXPECT_NEAR(a.bands[0].lower, 1.28f, 1e-5f);
    EXPECT_NEAR(a.bands[0].upper, 1.8952f, 1e-4f);
    std::vector<float> spectrum(1024, -100.0f);
    spectrum[1] = -30.0f;  // norm 1
    spectrum[2] = -65.0f;  // norm 0.5
    spectrum[100] = -30.0f;  // another band at full level holds the peak at 1
    a.update(spectrum.data(), spectrum.size(), 1.0f / 60);
    // p = (1.28 + 1.8952) / 2 - 0.5 = 1.0876: 1 + (0.5 - 1) * 0.0876
    EXPECT_NEAR(a.values[0], 1.0f - 0.5f * 0.0876f, 1e-4f);

    Analysis loud(2048, 48000.0f);
    std::vector<float> all30(1024, -30.0f), all100(1024, -100.0f);
    loud.update(all30.data(), all30.size(), 1.0f / 60);
    for (float v : loud.values) EXPECT_EQ(v, 1.0f);
    EXPECT_EQ(loud.beat, 1.0f);  // a step from silence sets the beat
    Analysis quiet(2048, 48000.0f);
    quiet.update(all100.data(), all100.size(), 1.0f / 60);
    for (float v : quiet.values) EXPECT_EQ(v, 0.0f);

    // An empty spectrum: values 0, envelopes decay, the beat halves every 0.1 s.
    const float bass = loud.bass, level = loud.level;
    for (int i = 0; i < 2; ++i) loud.update(nullptr, 0, 0.05f);
    for (float v : loud.values) EXPECT_EQ(v, 0.0f);
    EXPECT_NEAR(loud.beat, 0.5f, 1e-6f);
    EXPECT_LT(loud.bass, bass);
    EXPECT_LT(loud.level, level);
    loud.update(nullptr, 0, 0.5f);  // clamped to 0.05 s
    EXPECT_NEAR(loud.beat, std::exp2(-1.5f), 1e-6f);
}

TEST(AudioCapture, FoldToMonoAndConversions) {
    // Six channels: each frame's mean.
    std::vector<float> six(6 * 100);
    for (size_t f = 0; f < 100; ++f)
        for (size_t c = 0; c < 6; ++c) six[f * 6 + c] = static_cast<float>(c) * 0.1f + static_cast<float>(f) * 0.001f;
    std::vector<float> mono(kCaptureBlockFrames);
    ASSERT_EQ(fold_to_mono(six.data(), 100, 6, SampleFormat::F32, mono.data()), 100u);
    EXPECT_NEAR(mono[10], 0.25f + 0.01f, 1e-6f);
    // At most 16384 frames of a block.
    std::vector<float> many(40000);
    EXPECT_EQ(fold_to_mono(many.data(), 40000, 1, SampleFormat::F32, mono.data()), kCaptureBlockFrames);

    const uint8_t u8 = 128;
    fold_to_mono(&u8, 1, 1, SampleFormat::U8, mono.data());
    EXPECT_EQ(mono[0], 0.0f);
    const uint16_t u16 = 0;
    fold_to_mono(&u16, 1, 1, SampleFormat::U16, mono.data());
    EXPECT_EQ(mono[0], -1.0f);
    const int32_t i32 = INT32_MIN;
    fold_to_mono(&i32, 1, 1, SampleFormat::I32, mono.data());
    EXPECT_EQ(mono[0], -1.0f);
    const int8_t i8 = -64;
    fold_to_mono(&i8, 1, 1, SampleFormat::I8, mono.data());
    EXPECT_EQ(mono[0], -0.5f);
    const double f64 = 0.25;
    fold_to_mono(&f64, 1, 1, SampleFormat::F64, mono.data());
    EXPECT_EQ(mono[0], 0.25f);
}

TEST(AudioCapture, DeviceChoiceRules) {
    const std::vector<AudioDevice> devices{
        {"a", "Built-in Microphone"}, {"b", "Some Monitor"}, {"c", "Monitor of Speakers"}, {"d", "Line In"}};
    const AudioDevice fallback{"default", "Default Audio Device"};
    EXPECT_EQ(choose_capture_device(devices, "Speakers", fallback)->name, "c");  // exact beats earlier
    EXPECT_EQ(choose_capture_device(devices, "Headphones", fallback)->name, "b");
    const std::vector<AudioDevice> upper{{"a", "Microphone"}, {"m", "Loopback MONITOR"}};
    EXPECT_EQ(choose_capture_device(upper, "Speakers", fallback)->name, "m");
    const std::vector<AudioDevice> none{{"a", "Microphone"}};
    EXPECT_EQ(choose_capture_device(none, "Speakers", fallback)->name, "default");
    EXPECT_FALSE(choose_capture_device(none, "Speakers", std::nullopt));
}

TEST(Mixer, VolumeRampsFadesAndTheTap) {
    auto commands = make_ring<MixerCommand>(64);
    auto messages = make_ring<SourceMessage>(16);
    auto tap = make_ring<float>(65536);
    auto retired = make_ring<Retired>(64);
    auto counters = std::make_shared<SharedCounters>();
    Mixer mixer(48000.0f, commands, messages, tap, retired, counters);
    MixerCommand source = MixerCommand::of(MixerCommand::Kind::Source);
    source.source = std::make_unique<testing::LevelGenerator>(0.5f);
    commands->push(std::move(source));
    commands->push(MixerCommand::of(MixerCommand::Kind::Play));
    std::vector<float> out(2 * 2000);
    mixer.render(out.data(), 2000, 2);
    EXPECT_EQ(mixer.fade(), 1.0f);  // 25 ms = 1200 frames of fade-in
    EXPECT_NEAR(out[2 * 600], 0.5f * 601.0f / 1200.0f, 1e-4f);
    EXPECT_EQ(out[2 * 1999], 0.5f);
    EXPECT_EQ(counters->frames_played.load(), 2000u);
    float tapped[4096];
    EXPECT_EQ(tap->pop_slice(tapped), 2000u);
    EXPECT_EQ(tapped[0], 0.5f);  // the tap carries the mix before the gain

    // Volume 0 over 0.06 s at 48 kHz: 1/2880 a frame, exactly 0 after 2880 frames.
    commands->push(MixerCommand::volume(0.0f, 0.06f));
    std::vector<float> ramp(2 * 2880);
    mixer.render(ramp.data(), 2879, 2);
    EXPECT_GT(mixer.volume(), 0.0f);
    mixer.render(ramp.data(), 1, 2);
    EXPECT_EQ(mixer.volume(), 0.0f);
    commands->push(MixerCommand::volume(1.0f, 0.0f));
    mixer.render(ramp.data(), 1, 2);
    EXPECT_EQ(mixer.volume(), 1.0f);  // seconds 0: one frame

    // A replaced generator travels back to the main thread.
    MixerCommand other = MixerCommand::of(MixerCommand::Kind::Source);
    other.source = std::make_unique<testing::LevelGenerator>(0.25f);
    commands->push(std::move(other));
    mixer.render(ramp.data(), 1, 2);
    auto back = retired->pop();
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->source);
}

TEST(AudioSystem, QueueFullAfterSixtyFourCommands) {
    AudioSettings settings;
    AudioSystem audio(settings, true, true);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 64; ++i) audio.send(MixerCommand::of(MixerCommand::Kind::Play));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStderr();
    audio.send(MixerCommand::of(MixerCommand::Kind::Play));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ostrel-native] the audio command queue is full\n");
}

TEST(AudioHops, OneHopPerSixtiethOfTheFrameStep) {
    struct Case {
        float dt;
        size_t hops;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (const Case& c : {Case{1.0f / 60, 1}, Case{0.0185f, 1},  // a 60 Hz step that jitters is still one
                          Case{1.25f / 60, 1}, Case{0.021f, 2}, Case{1.0f / 30, 2}, Case{1.0f / 24, 3},
                          Case{0.1f, 6}, Case{1.0f / 9, 7}, Case{0.2f, 12}, Case{1.0f, 12}, Case{inf, 12},
                          Case{0.0f, 1}, Case{-1.0f, 1}, Case{nan, 1}}) {
        EXPECT_EQ(hops_for_step(c.dt), c.hops) << c.dt;
    }
}

// Feeds a track frame by frame as a render at simulated time does (frame k has heard the samples up
// to k / fps) and hands each frame's features to `seen` after its pump.
template <typename Seen>
void feed_frames(AudioSystem& audio, const std::vector<float>& track, int fps, Seen seen) {
    audio.listen_to_feed(48000.0f);
    ASSERT_TRUE(audio.listening());
    const float dt = 1.0f / static_cast<float>(fps);
    size_t heard = 0;
    for (size_t k = 1; heard < track.size(); ++k) {
        const size_t to = std::min(track.size(), k * 48000 / static_cast<size_t>(fps));
        ASSERT_EQ(audio.feed({track.data() + heard, to - heard}), to - heard);
        heard = to;
        audio.pump(static_cast<double>(k) / fps, dt, false);
        seen(audio.features(), heard);
    }
}

// At 60 frames a second each frame is analysed once, on the newest window with the whole step: the
// features are bit for bit those of a transform and an analysis run directly on that window.
TEST(AudioHops, SixtyFramesASecondAnalyseTheNewestWindowOnce) {
    const auto track = testing::click_track(48000.0f, 3.0).samples;
    AudioSettings settings;
    settings.smoothing = 0.5f;  // the transform's state carries from one window to the next
    AudioSystem audio(settings, true, true);
    Fft fft(2048, 0.5f);
    Analysis analysis(2048, 48000.0f);
    std::vector<float> window(2048), spectrum(1024);
    size_t frames = 0;
    feed_frames(audio, track, 60, [&](const AudioFeatures& f, size_t heard) {
        for (size_t i = 0; i < 2048; ++i) window[i] = heard + i >= 2048 ? track[heard + i - 2048] : 0.0f;
        fft.spectrum(window, spectrum);
        analysis.update(spectrum.data(), spectrum.size(), 1.0f / 60);
        ASSERT_EQ(f.hops.size(), 1u);
        EXPECT_EQ(f.hops[0].dt, 1.0f / 60);
        EXPECT_EQ(f.hops[0].heard, static_cast<double>(heard) / 48000.0);
        EXPECT_EQ(f.hops[0].spectrum.data(), f.spectrum.data());
        ASSERT_TRUE(std::equal(spectrum.begin(), spectrum.end(), f.spectrum.begin(), f.spectrum.end()))
            << "frame " << frames;
        ASSERT_TRUE(std::equal(analysis.values.begin(), analysis.values.end(), f.bands.begin(), f.bands.end()));
        EXPECT_EQ(f.level, analysis.level);
        EXPECT_EQ(f.bass, analysis.bass);
        EXPECT_EQ(f.mid, analysis.mid);
        EXPECT_EQ(f.treble, analysis.treble);
        EXPECT_EQ(f.beat, analysis.beat);
        EXPECT_EQ(f.beats, analysis.beats);
        ++frames;
    });
    EXPECT_EQ(frames, 180u);
    EXPECT_GT(analysis.beats, 3u);  // the clicks were heard
}

// A slow frame steps through the windows a fast one would have seen, one per 1/60 s, in order; the
// onsets of all of them count and the levels are those after the last.
TEST(AudioHops, SlowFramesStepThroughTheWindowsOfFastOnes) {
    const auto track = testing::click_track(48000.0f, 4.0).samples;
    AudioSettings settings;
    std::vector<std::vector<float>> fast_spectra;
    std::vector<float> fast_level;
    uint64_t fast_beats = 0;
    {
        AudioSystem fast(settings, true, true);
        feed_frames(fast, track, 60, [&](const AudioFeatures& f, size_t) {
            fast_spectra.emplace_back(f.spectrum.begin(), f.spectrum.end());
            fast_level.push_back(f.level);
            fast_beats = f.beats;
        });
    }
    AudioSystem slow(settings, true, true);
    size_t hop = 0, frame = 0;
    feed_frames(slow, track, 10, [&](const AudioFeatures& f, size_t heard) {
        ASSERT_EQ(f.hops.size(), 6u);
        for (size_t j = 0; j < 6; ++j, ++hop) {
            EXPECT_EQ(f.hops[j].heard, static_cast<double>(heard - 4800 + 800 * (j + 1)) / 48000.0);
            EXPECT_EQ(f.hops[j].dt, 0.1f / 6);
            ASSERT_TRUE(std::equal(f.hops[j].spectrum.begin(), f.hops[j].spectrum.end(), fast_spectra[hop].begin(),
                                   fast_spectra[hop].end()))
                << "hop " << hop;
        }
        EXPECT_EQ(f.spectrum.data(), f.hops[5].spectrum.data());
        // Steps of 0.1 / 6 and of 1 / 60 differ in their last bits only.
        EXPECT_NEAR(f.level, fast_level[hop - 1], 1e-5f) << "frame " << frame++;
    });
    EXPECT_EQ(hop, fast_spectra.size());
    EXPECT_EQ(slow.features().beats, fast_beats);
    EXPECT_GT(fast_beats, 3u);

    // A frame slower than the hops allow (a stall of a second) spreads the most hops evenly over its
    // audio and its step.
    AudioSystem stalled(settings, true, true);
    stalled.listen_to_feed(48000.0f);
    ASSERT_EQ(stalled.feed({track.data(), 48000}), 48000u);
    stalled.pump(1.0, 1.0f, false);
    const auto& hops = stalled.features().hops;
    ASSERT_EQ(hops.size(), kMaxHopsPerFrame);
    for (size_t j = 0; j < hops.size(); ++j) {
        EXPECT_EQ(hops[j].heard, static_cast<double>(4000 * (j + 1)) / 48000.0);
        EXPECT_EQ(hops[j].dt, 1.0f / static_cast<float>(kMaxHopsPerFrame));
    }
}

// Samples are taken only from a feed: while a device is listened to, its capture thread is the only
// one that may write the ring. Stopping a feed ends listening.
TEST(AudioHops, FeedOnlyWhileListeningToAFeed) {
    AudioSettings settings;
    AudioSystem audio(settings, true, true);
    const std::vector<float> some(100, 0.5f);
    EXPECT_EQ(audio.feed(some), 0u);
    audio.listen_to_feed(44100.0f);
    EXPECT_EQ(audio.feed(some), 100u);
    audio.pump(0.0, 1.0f / 60, false);
    EXPECT_EQ(audio.features().sample_rate, 44100.0f);
    EXPECT_EQ(audio.heard_seconds(), 100.0 / 44100.0);
    EXPECT_TRUE(audio.features().spectrum_valid);
    audio.stop_listening();
    EXPECT_FALSE(audio.listening());
    EXPECT_EQ(audio.feed(some), 0u);
    audio.pump(1.0 / 60, 1.0f / 60, false);
    EXPECT_FALSE(audio.features().spectrum_valid);
    EXPECT_EQ(audio.features().hops.size(), 1u);
}

}  // namespace
}  // namespace ostrel
