// The whole path with real sound servers standing in for the desktop's: a private PulseAudio with a null
// sink, and a private PipeWire with its session manager and PulseAudio compatibility (Debian 12's desktop
// default). What is played into the default sink must be heard through its monitor.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "audio/device.h"
#include "audio/system.h"
#include "child_process.h"
#include "wait.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// 8 s of a 1500 Hz tone, bin 64 of a 2048-point transform at 48 kHz.
constexpr double kToneHz = 1500.0;
constexpr size_t kToneSamples = 48000 * 8;

float tone_sample(size_t i) { return 0.5f * static_cast<float>(std::sin(2.0 * M_PI * kToneHz * i / 48000.0)); }

// Raw float samples, for pacat.
fs::path write_raw_tone(const fs::path& dir) {
    const fs::path path = dir / "tone.raw";
    std::vector<float> samples(kToneSamples);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = tone_sample(i);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 4));
    return path;
}

// A 16-bit mono WAV file, for players that read files (pw-play).
fs::path write_wav_tone(const fs::path& dir) {
    const fs::path path = dir / "tone.wav";
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t data_bytes = kToneSamples * 2;
    out.write("RIFF", 4);
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);  // integer PCM
    u16(1);  // mono
    u32(48000);
    u32(48000 * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    for (size_t i = 0; i < kToneSamples; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(tone_sample(i) * 32767.0f)));
    return path;
}

struct Heard {
    double peak_hz = 0.0;
    double bin_hz = 0.0;
    float loudest = -1000.0f;
};

// Pumps the audio system like the frame loop does until the tone stands out (the server's monitor
// can take seconds to deliver its first data on a busy machine).
Heard listen_for_tone(AudioSystem& audio) {
    size_t peak = 0;
    float loudest = -1000.0f;
    const auto end = std::chrono::steady_clock::now() + testing::kEventBound;
    double time = 0.0;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
        audio.pump(time += 1.0 / 60, 1.0f / 60, false);
        auto s = audio.features().spectrum;
        auto it = std::max_element(s.begin(), s.end());
        peak = static_cast<size_t>(it - s.begin());
        loudest = *it;
        if (audio.features().sample_rate == 48000.0f && peak == 64 && loudest > -30.0f) break;
    }
    // The analysis follows the capture rate.
    const double bin_hz = audio.features().sample_rate / 2048.0;
    return {static_cast<double>(peak) * bin_hz, bin_hz, loudest};
}

class SoundServer : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("virels-pulse-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        socket_ = (dir_ / "native").string();
        env_.set("XDG_RUNTIME_DIR", dir_.string());
        env_.set("HOME", dir_.string());
        server_ = testing::spawn_quiet({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                        "--disable-shm=yes", "--use-pid-file=no",
                                        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_,
                                        "--load=module-null-sink sink_name=speakers"});
        ASSERT_GT(server_, 0) << "pulseaudio did not start";
        ASSERT_TRUE(testing::wait_for_path(socket_)) << "the sound server did not open its socket";
        env_.set("PULSE_SERVER", "unix:" + socket_);
        snd_config_update_free_global();
    }
    void TearDown() override {
        testing::stop_child(player_);
        testing::stop_child(server_);
        fs::remove_all(dir_);
    }

    testing::EnvironmentGuard env_;
    fs::path dir_;
    std::string socket_;
    pid_t server_ = -1;
    pid_t player_ = -1;
};

TEST_F(SoundServer, MusicPlayedOnTheComputerIsHeard) {
    const fs::path tone = write_raw_tone(dir_);
    AudioSettings settings;
    AudioSystem audio(settings, false, true);
    audio.listen();
    ASSERT_TRUE(testing::wait_until([&] {
        audio.pump(0.0, 0.0f, false);
        return !audio.opening();
    }));
    ASSERT_TRUE(audio.listening()) << audio.message();
    ASSERT_NE(audio.capture_config(), nullptr);

    player_ = testing::spawn_quiet(
        {"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=1", tone.string()});
    ASSERT_GT(player_, 0);

    const Heard heard = listen_for_tone(audio);
    EXPECT_NEAR(heard.peak_hz, kToneHz, heard.bin_hz);
    EXPECT_GT(heard.loudest, -30.0f);
    EXPECT_EQ(audio.message(), "");
}

// With the sound server gone (stopped, or never started), listening says so, in the prompt and with
// the socket on standard error, rather than the sound card's "No such file or directory". A server
// named by a network address cannot be judged from here and keeps the plain failure.
TEST_F(SoundServer, ListeningWithNoServerRunningSaysSo) {
    testing::stop_child(server_);
    server_ = -1;
    fs::remove(socket_);
    struct Case {
        const char* server;  // PULSE_SERVER, or nothing for the user's runtime folder
        const char* message;
        bool names_socket;
    } const cases[] = {
        {"unix:", kServerAbsentText, true},
        {nullptr, kServerAbsentText, true},
        {"tcp:127.0.0.1:9", kCouldNotListenText, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server != nullptr ? c.server : "runtime folder");
        if (c.server == nullptr) {
            env_.unset("PULSE_SERVER");
            env_.set("XDG_RUNTIME_DIR", dir_.string());
            fs::create_directories(dir_ / "pulse");
        } else {
            env_.set("PULSE_SERVER", std::string(c.server) + (std::string_view(c.server) == "unix:" ? socket_ : ""));
        }
        snd_config_update_free_global();
        AudioSettings settings;
        AudioSystem audio(settings, false, true);
        ::testing::internal::CaptureStderr();
        audio.listen();
        const bool ended = testing::wait_until([&] {
            audio.pump(0.0, 0.0f, false);
            return !audio.opening();
        });
        const std::string printed = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ended);
        EXPECT_FALSE(audio.listening());
        EXPECT_EQ(audio.message(), c.message);
        const std::string socket = c.server == nullptr ? (dir_ / "pulse" / "native").string() : socket_;
        EXPECT_EQ(printed.find("(no sound server is running: nothing at " + socket + ")") != std::string::npos,
                  c.names_socket)
            << printed;
        EXPECT_NE(printed.find("[ostrel-native] listening: "), std::string::npos) << printed;
    }
}

// A PipeWire desktop as Debian 12 sets it up: PipeWire, WirePlumber choosing the default sink (here its
// dummy output, as there is no sound card), and pipewire-pulse, all on a private session bus. The piece
// reaches it through ALSA's PulseAudio plugin, which pipewire-pulse serves like a PulseAudio server.
class PipeWireDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("virels-pipewire-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        fs::permissions(dir_, fs::perms::owner_all);
        env_.set("XDG_RUNTIME_DIR", dir_.string());
        env_.set("HOME", dir_.string());
        env_.unset("PULSE_SERVER");

        const fs::path bus = dir_ / "bus";
        bus_ = testing::spawn_quiet(
            {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus.string()});
        ASSERT_GT(bus_, 0) << "dbus-daemon did not start";
        ASSERT_TRUE(testing::wait_for_path(bus)) << "the session bus did not open its socket";
        env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus.string());

        pipewire_ = testing::spawn_quiet({"pipewire"});
        ASSERT_GT(pipewire_, 0) << "pipewire did not start";
        ASSERT_TRUE(testing::wait_for_path(dir_ / "pipewire-0")) << "pipewire did not open its socket";
        session_ = testing::spawn_quiet({"wireplumber"});
        ASSERT_GT(session_, 0) << "wireplumber did not start";
        pulse_ = testing::spawn_quiet({"pipewire-pulse"});
        ASSERT_GT(pulse_, 0) << "pipewire-pulse did not start";
        ASSERT_TRUE(testing::wait_for_path(dir_ / "pulse" / "native")) << "pipewire-pulse did not open its socket";
        ASSERT_TRUE(wait_for_default_sink()) << "the session manager chose no default sink";
        snd_config_update_free_global();
    }
    void TearDown() override {
        testing::stop_child(player_);
        testing::stop_child(pulse_);
        testing::stop_child(session_);
        testing::stop_child(pipewire_);
        testing::stop_child(bus_);
        fs::remove_all(dir_);
    }

    // The session manager adds the output a moment after the servers start.
    static bool wait_for_default_sink() {
        return testing::wait_until(
            [] {
                FILE* p = popen("pactl list short sinks 2>/dev/null", "r");
                if (!p) return false;
                char line[256];
                const bool any = fgets(line, sizeof line, p) != nullptr;
                pclose(p);
                return any;
            },
            testing::kEventBound, std::chrono::milliseconds(100));
    }

    testing::EnvironmentGuard env_;
    fs::path dir_;
    pid_t bus_ = -1;
    pid_t pipewire_ = -1;
    pid_t session_ = -1;
    pid_t pulse_ = -1;
    pid_t player_ = -1;
};

TEST_F(PipeWireDesktop, MusicPlayedOnTheComputerIsHeardThroughTheMonitor) {
    // Listening finds the monitor of the default output by its name, before any other capture device.
    const auto chosen = choose_capture_device(capture_devices(), default_output_display_name(), default_capture_device());
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->name, "pulse:@DEFAULT_MONITOR@");
    EXPECT_EQ(chosen->display, monitor_name(default_output_display_name()));

    const fs::path tone = write_wav_tone(dir_);
    AudioSettings settings;
    AudioSystem audio(settings, false, true);
    audio.listen();
    ASSERT_TRUE(testing::wait_until([&] {
        audio.pump(0.0, 0.0f, false);
        return !audio.opening();
    }));
    ASSERT_TRUE(audio.listening()) << audio.message();

    // A native PipeWire client plays into the default sink, as a desktop music player would.
    player_ = testing::spawn_quiet({"pw-play", tone.string()});
    ASSERT_GT(player_, 0);

    const Heard heard = listen_for_tone(audio);
    EXPECT_NEAR(heard.peak_hz, kToneHz, heard.bin_hz);
    EXPECT_GT(heard.loudest, -30.0f);
    EXPECT_EQ(audio.message(), "");
}

}  // namespace
}  // namespace ostrel
