// Listening end to end through real ALSA devices defined in a test configuration: a small capture
// plugin of our own plays a known sine on each device, so the spectrum tells which one was opened.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/system.h"
#include "level_generator.h"
#include "wait.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

constexpr double kBinHz = 48000.0 / 2048.0;

std::string device(const std::string& name, const std::string& description, const std::string& body) {
    return "pcm." + name + " { " + body + " hint { show on description \"" + description + "|IOIDInput\" } }\n";
}

std::string sine(int bin, double amp, const std::string& extra = "") {
    return "type virelstest freq " + std::to_string(bin * kBinHz) + " amp " + std::to_string(amp) + " " + extra;
}

class Listening : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("virels-alsa-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        unsetenv("ALSA_CONFIG_PATH");
        fs::remove_all(dir_);
    }

    // Writes the configuration: the default output "Speakers Test" (capture from a sine at bin 80)
    // plus the given devices, in order.
    void configure(const std::string& devices) {
        // A new file each time: ALSA reloads its configuration when the path changes.
        const fs::path conf = dir_ / ("asound" + std::to_string(++configs_) + ".conf");
        std::ofstream(conf) << "pcm_type.virelstest { lib \"" VIRELS_TEST_PCM_PLUGIN "\" }\n"
                            << "pcm.null { type null }\n"
                            << "pcm.defcap { " << sine(80, 0.5) << " }\n"
                            << "pcm.!default { type asym playback.pcm \"null\" capture.pcm \"defcap\" "
                               "hint { show on description \"Speakers Test\" } }\n"
                            << devices;
        setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
        // Nothing is open between configurations: drop the cached tree so the next use reads this one.
        snd_config_update_free_global();
    }

    // One frame of dt seconds, which may only run as far ahead as the audio that has really arrived:
    // on a loaded machine the capture thread can lag the frames by seconds, and what the tests check
    // is what the analysis makes of the audio, not how fast this thread spins. Frames of zero length
    // drain the capture while the test waits.
    void frame(AudioSystem& audio, float dt) {
        ASSERT_TRUE(testing::wait_until([&] {
            if (audio.heard_seconds() >= paced_ + dt) return true;
            audio.pump(clock_, 0.0f, false);
            return false;
        })) << "the capture delivered too little: " << audio.heard_seconds() << " s for " << paced_ + dt << " s of frames";
        paced_ += dt;
        clock_ += dt;
        audio.pump(clock_, dt, false);
    }

    // Frames at the same time until the device that listen() or a retry started opening has been
    // opened or has failed, and a source named at start-up has been looked for: each happens on a
    // thread of its own, and takes what it takes.
    void settle(AudioSystem& audio, double time) {
        ASSERT_TRUE(testing::wait_until([&] {
            audio.pump(time, 0.0f, false);
            return !audio.opening() && !audio.checking_source();
        })) << "the capture device was still opening, or the named source still looked for";
    }
    void settle(AudioSystem& audio) { settle(audio, clock_); }

    // Frames of 1/120 s over the given seconds of captured audio, from what has been heard so far;
    // returns the loudest bin of the last spectrum.
    size_t listen_for(AudioSystem& audio, double seconds) {
        paced_ = audio.heard_seconds();
        const double end = paced_ + seconds;
        while (paced_ < end && !HasFatalFailure()) frame(audio, 1.0f / 120);
        auto s = audio.features().spectrum;
        return static_cast<size_t>(std::max_element(s.begin(), s.end()) - s.begin());
    }

    fs::path dir_;
    int configs_ = 0;
    AudioSettings settings_;
    double clock_ = 0.0;   // the frames' clock, as the runner passes it
    double paced_ = 0.0;   // seconds of captured audio the frames have covered since listening started
};

TEST_F(Listening, TheExactMonitorWinsOverAnEarlierMonitor) {
    configure(device("early", "Early Monitor Thing", sine(32, 0.5)) +
              device("exact", "Monitor of Speakers Test", sine(64, 0.5)));
    AudioSystem audio(settings_, false, true);
    audio.listen();
    settle(audio);
    ASSERT_TRUE(audio.listening()) << audio.message();
    EXPECT_EQ(audio.message(), "");
    EXPECT_EQ(listen_for(audio, 0.5), 64u);
    EXPECT_EQ(audio.features().sample_rate, 48000.0f);
    EXPECT_TRUE(audio.features().spectrum_valid);
    audio.stop_listening();
    EXPECT_FALSE(audio.listening());
}

TEST_F(Listening, AnyMonitorInAnyCaseThenTheDefault) {
    configure(device("mic", "Desk Microphone", sine(32, 0.5)) + device("loop", "Loopback MONITOR", sine(48, 0.5)));
    {
        AudioSystem audio(settings_, false, true);
        audio.listen();
        settle(audio);
        ASSERT_TRUE(audio.listening()) << audio.message();
        EXPECT_EQ(listen_for(audio, 0.5), 48u);
    }
    configure(device("mic", "Desk Microphone", sine(32, 0.5)));
    AudioSystem audio(settings_, false, true);
    audio.listen();
    settle(audio);
    ASSERT_TRUE(audio.listening()) << audio.message();
    EXPECT_EQ(listen_for(audio, 0.5), 80u);  // the default capture device
}

TEST_F(Listening, SixChannelsFoldToMono) {
    // Only channel 0 carries the sine, six times as loud: the mean of the six is the sine itself.
    configure(device("exact", "Monitor of Speakers Test", sine(64, 0.4, "channels 6 lead 1 format FLOAT_LE")));
    AudioSystem audio(settings_, false, true);
    audio.listen();
    settle(audio);
    ASSERT_TRUE(audio.listening()) << audio.message();
    ASSERT_NE(audio.capture_config(), nullptr);
    EXPECT_EQ(audio.capture_config()->channels, 6);
    listen_for(audio, 0.5);
    double sum = 0;
    for (float s : audio.window_samples()) sum += double(s) * s;
    EXPECT_NEAR(std::sqrt(sum / audio.window_samples().size()), 0.4 / std::sqrt(2.0), 0.01);
}

TEST_F(Listening, AnUnsupportedFormatCannotBeListenedTo) {
    // Over a linear slave the mu-law plugin offers its clients nothing but MU_LAW.
    configure("pcm.law { type mulaw slave { pcm \"null\" format S16_LE } "
              "hint { show on description \"Monitor of Speakers Test|IOIDInput\" } }\n");
    AudioSystem audio(settings_, false, true);
    audio.listen();
    settle(audio);
    EXPECT_FALSE(audio.listening());
    EXPECT_EQ(audio.message(), "Couldn't listen to this computer.");
}

TEST_F(Listening, SilenceAndOneAudibleSample) {
    // The rule is about audio heard: frames are paced by the capture (see frame()), and the seconds of
    // silence are the frames' clock since the first frame that listened.
    configure(device("exact", "Monitor of Speakers Test", sine(64, 0.0)));
    {
        AudioSystem audio(settings_, false, true);
        audio.listen();
        settle(audio);
        ASSERT_TRUE(audio.listening());
        audio.pump(clock_, 0.0f, false);  // the first frame that listens: silence counts from here
        for (int i = 0; i < 24 && !HasFatalFailure(); ++i) frame(audio, 0.125f);  // 3 s exactly: not yet "more than 3 s"
        EXPECT_EQ(audio.message(), "");
        frame(audio, 0.125f);
        EXPECT_EQ(audio.message(),
                  "Hearing nothing: play something, or check the output device in your sound settings.");
        audio.stop_listening();
        EXPECT_EQ(audio.message(), "");
    }
    configure(device("exact", "Monitor of Speakers Test", "type virelstest blip 0.0002"));
    AudioSystem audio(settings_, false, true);
    paced_ = 0.0;
    audio.listen();
    settle(audio);
    ASSERT_TRUE(audio.listening());
    for (int i = 0; i < 60 && !HasFatalFailure(); ++i) frame(audio, 0.125f);
    EXPECT_EQ(audio.message(), "");  // the one sample was heard; the warning never comes
}

TEST_F(Listening, ASourceTextPicksTheFirstDeviceItNames) {
    configure(device("early", "Early Monitor Thing", sine(32, 0.5)) +
              device("exact", "Monitor of Speakers Test", sine(64, 0.5)) +
              device("mic", "Desk Microphone", sine(48, 0.5)));
    const struct {
        const char* text;
        size_t bin;
    } cases[] = {
        {"desk", 48},           // a part of the description
        {"EARLY MONITOR", 32},  // any letter case, before the exact monitor
        {"mic", 48},            // a device's name
        {"EXACT", 64},          // a name, in any letter case
        {"speakers test", 80},  // the default device and the monitor both say so: the first listed wins
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        AudioSystem audio(settings_, false, true);
        audio.set_source(c.text);
        audio.listen();
        settle(audio);
        ASSERT_TRUE(audio.listening()) << audio.message();
        EXPECT_EQ(listen_for(audio, 0.4), c.bin);
    }

    // A text that names nothing: said as soon as the devices are known, and when listening fails for
    // it, each time with what exists nearby; the prompt's failure names it.
    AudioSystem audio(settings_, false, true);
    ::testing::internal::CaptureStderr();
    audio.set_source("Microfone");
    audio.listen();
    settle(audio);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(audio.listening());
    EXPECT_EQ(audio.message(), "No capture device matches \u201cMicrofone\u201d.");
    const std::string nearest = "; the nearest: mic (Desk Microphone), early (Early Monitor Thing), exact (Monitor of "
                                "Speakers Test); --list-sources shows them all\n";
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
    EXPECT_NE(printed.find("[ostrel-native] --source Microfone: no capture device matches it" + nearest), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("[ostrel-native] listening: no capture device matches \"Microfone\"" + nearest),
              std::string::npos)
        << printed;
}

TEST_F(Listening, ALostDeviceIsTriedAgainEachSecondForHalfAMinute) {
    const fs::path gone = dir_ / "gone";
    configure(device("exact", "Monitor of Speakers Test", sine(64, 0.5, "gone \"" + gone.string() + "\"")));
    AudioSystem audio(settings_, false, true);
    audio.listen();
    settle(audio);
    ASSERT_TRUE(audio.listening()) << audio.message();
    ASSERT_EQ(listen_for(audio, 0.4), 64u);

    // The device goes; the next frames see the stream end (waited for, however slow the machine).
    auto lose = [&] {
        std::ofstream(gone.string()) << "";
        return testing::wait_until([&] {
            audio.pump(clock_, 0.0f, false);
            return !audio.listening();
        });
    };
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(lose());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ostrel-native] listening: Input/output error from Monitor of Speakers Test; trying it again every "
              "1 s for 30 s\n");
    EXPECT_EQ(audio.message(), kCouldNotListenText);
    EXPECT_TRUE(audio.retrying());

    // Back before the next second: nothing is tried until that second has passed.
    fs::remove(gone);
    const double lost_at = clock_;
    audio.pump(lost_at + 0.999, 1.0f / 60, false);
    EXPECT_FALSE(audio.opening());
    EXPECT_FALSE(audio.listening());
    audio.pump(lost_at + 1.0, 1.0f / 60, false);
    EXPECT_TRUE(audio.opening());
    EXPECT_FALSE(audio.listening());  // a retry is quiet: the prompt keeps its failure until it works
    settle(audio, lost_at + 1.0);
    ASSERT_TRUE(audio.listening());
    EXPECT_EQ(audio.message(), "");
    EXPECT_FALSE(audio.retrying());
    clock_ = lost_at + 1.0;
    EXPECT_EQ(listen_for(audio, 0.4), 64u);

    // Gone for good: the same loss again is only counted; a try each second up to half a minute, then
    // one line, and the failure stays for the person to try again.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(lose());
    const double lost_again = clock_;
    for (int second = 1; second < 30; ++second) {
        audio.pump(lost_again + second, 1.0f / 60, false);
        settle(audio, lost_again + second);
        ASSERT_TRUE(audio.retrying()) << second;
    }
    audio.pump(lost_again + 30.0, 1.0f / 60, false);
    settle(audio, lost_again + 30.0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ostrel-native] listening: Monitor of Speakers Test did not come back; stopped trying\n");
    EXPECT_EQ(audio.repeated_reports(), 1u);
    EXPECT_FALSE(audio.retrying());
    EXPECT_FALSE(audio.listening());
    EXPECT_EQ(audio.message(), kCouldNotListenText);
}

TEST_F(Listening, ACaptureRateChangeRebuildsTheAnalysis) {
    configure(device("exact", "Monitor of Speakers Test", sine(64, 0.5, "rate 44100")));
    AudioSystem audio(settings_, true, true);  // no window: the output rate is 48000
    audio.pump(clock_ += 1.0 / 60, 1.0f / 60, false);
    EXPECT_EQ(audio.analysis().rate, 48000.0f);
    audio.listen();
    settle(audio);
    ASSERT_TRUE(audio.listening()) << audio.message();
    EXPECT_EQ(audio.capture_config()->rate, 44100u);
    listen_for(audio, 0.4);
    EXPECT_EQ(audio.features().sample_rate, 44100.0f);
    EXPECT_EQ(audio.analysis().rate, 44100.0f);
    EXPECT_GT(audio.analysis().peak, 0.2f);
    EXPECT_NEAR(audio.analysis().bands[0].lower, 30.0f / (44100.0f / 2048.0f), 1e-4f);
    audio.stop_listening();
    audio.pump(clock_ += 1.0 / 60, 1.0f / 60, false);
    // Back on the output rate: a new analysis, its envelopes started over.
    EXPECT_EQ(audio.analysis().rate, 48000.0f);
    EXPECT_EQ(audio.analysis().level, 0.0f);
    EXPECT_NEAR(audio.analysis().peak, 0.2f, 1e-6f);
    EXPECT_FALSE(audio.features().spectrum_valid);
}

TEST_F(Listening, TheOutputPlaysAGeneratorAndPausesWhileHidden) {
    const fs::path played = dir_ / "played.raw";
    const std::string conf =
        "pcm_type.virelstest { lib \"" VIRELS_TEST_PCM_PLUGIN "\" }\n"
        "pcm.speaker { type virelstest channels 2 format FLOAT_LE rate 48000 out \"" + played.string() + "\" }\n"
        "pcm.!default { type asym playback.pcm \"speaker\" capture.pcm \"speaker\" }\n";
    const fs::path path = dir_ / "output.conf";
    std::ofstream(path) << conf;
    setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    snd_config_update_free_global();

    AudioSettings settings;  // output wanted
    auto size = [&] { return fs::exists(played) ? fs::file_size(played) : 0; };
    using testing::wait_until;
    constexpr size_t kFadeFrames = 1200;  // 25 ms at 48 kHz
    constexpr size_t kSteadyFrames = 6000;
    {
        AudioSystem audio(settings, false, true);
        EXPECT_EQ(audio.output_rate(), 48000.0f);
        audio.set_pending_source([](float) { return std::make_unique<testing::LevelGenerator>(0.25f); });
        audio.set_autoplay(true);
        audio.pump(clock_ += 1.0 / 60, 1.0f / 60, false);
        EXPECT_FALSE(audio.output_running());  // waits for the first user gesture
        audio.pump(clock_ += 1.0 / 60, 1.0f / 60, true);
        ASSERT_TRUE(audio.output_running());
        ASSERT_TRUE(wait_until([&] {
            audio.pump(clock_ += 1.0 / 60, 1.0f / 60, true);
            return audio.features().played_seconds > 0.2f;
        }));
        EXPECT_TRUE(audio.features().spectrum_valid);  // the mixer plays: the tap feeds the spectrum
        // The device appends what it was given through a stdio buffer: wait until the steady part is in the file.
        ASSERT_TRUE(wait_until([&] { return size() >= 2 * 4 * (kFadeFrames + kSteadyFrames); }));

        audio.set_hidden(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto at_pause = size();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_LE(size(), at_pause + 48000 / 10 * 8);  // at most a period or two after the pause
        audio.set_hidden(false);
        EXPECT_TRUE(wait_until([&] { return size() > at_pause + 4000; }));
    }
    std::ifstream in(played, std::ios::binary);
    std::vector<float> samples((size() / 4));
    in.read(reinterpret_cast<char*>(samples.data()), std::streamsize(samples.size() * 4));
    // The sound starts at the first non-silent frame; the source and play commands are queued before
    // the stream starts, so that is the very first frame the device was given.
    const size_t first = static_cast<size_t>(
        std::find_if(samples.begin(), samples.end(), [](float s) { return s != 0.0f; }) - samples.begin());
    ASSERT_LT(first, samples.size()) << "nothing but silence was played";
    EXPECT_EQ(first, 0u);
    ASSERT_GE(samples.size(), first + 2 * (kFadeFrames + 100 + kSteadyFrames));
    // The 25 ms fade-in rises from near zero; after it every stereo frame carries the generator's level.
    EXPECT_LT(samples[first], 0.25f / 100);
    EXPECT_LT(samples[first + 2 * kFadeFrames / 2], 0.25f);
    for (size_t i = first + 2 * (kFadeFrames + 100); i < first + 2 * (kFadeFrames + 100 + kSteadyFrames); ++i) {
        ASSERT_EQ(samples[i], 0.25f) << i;
    }
}

}  // namespace
}  // namespace ostrel
