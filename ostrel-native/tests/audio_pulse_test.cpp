// The whole path with a real sound server: a private PulseAudio with a null sink stands in for the
// desktop's; what is played into its default sink must be heard through its monitor.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "audio/system.h"

// Runs a capture test against real child processes. The fixture starts a server, waits for its
// socket and points the environment at it; the test then opens capture, starts a player and polls
// the features until the tone's bin stands out or time runs out. Both process ids live in the
// fixture, so teardown stops them even after a failed assertion.
extern char** environ;

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Takes its arguments by value because argv points into those strings, which must outlive the
// spawn call. Returns -1 on failure.
pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The guard matters: kill with -1 would signal every process it may, and with 0 the caller's own
// group. Waiting reaps the child, so no zombie stays behind.
void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

class SoundServer : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("virels-pulse-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        socket_ = (dir_ / "native").string();
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        setenv("HOME", dir_.c_str(), 1);
        // Without daemonizing, the pid stays the server's own, so stop() reaches it; the idle
        // setting keeps it alive while no client is connected.
        server_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                         "--use-pid-file=no", "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_,
                         "--load=module-null-sink sink_name=speakers"});
        ASSERT_GT(server_, 0) << "pulseaudio did not start";
        // Polls for at most 100 x 50 ms = 5 s.
        for (int i = 0; i < 100 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(fs::exists(socket_)) << "the sound server did not open its socket";
        setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
        // ALSA caches its configuration globally; dropping it makes the next open read it under
        // the new environment.
        snd_config_update_free_global();
    }
    void TearDown() override {
        stop(player_);
        stop(server_);
        unsetenv("PULSE_SERVER");
        fs::remove_all(dir_);
    }

    fs::path dir_;
    std::string socket_;
    pid_t server_ = -1;
    pid_t player_ = -1;
};

TEST_F(SoundServer, MusicPlayedOnTheComputerIsHeard) {
    // 8 s of a 1500 Hz tone (bin 64 of a 2048-point transform at 48 kHz), as raw float samples.
    const fs::path tone = dir_ / "tone.raw";
    {
        std::vector<float> samples(48000 * 8);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(2.0 * M_PI * 1500.0 * i / 48000.0);
        std::ofstream(tone, std::ios::binary).write(reinterpret_cast<const char*>(samples.data()),
                                                    std::streamsize(samples.size() * 4));
    }
    AudioSettings settings;
    AudioSystem audio(settings, false, true);
    audio.listen();
    ASSERT_TRUE(audio.listening()) << audio.message();
    ASSERT_NE(audio.capture_config(), nullptr);

    player_ = spawn({"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
                     tone.string()});
    ASSERT_GT(player_, 0);

    size_t peak = 0;
    float loudest = -1000.0f;
    // Shorter than the 8 s tone, so it is still playing at the last poll.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(7);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
        audio.pump(1.0f / 60, false);
        auto s = audio.features().spectrum;
        auto it = std::max_element(s.begin(), s.end());
        peak = static_cast<size_t>(it - s.begin());
        loudest = *it;
        // Bin 64 is right only at 48 kHz. At 44.1 kHz bins are about 21.5 Hz wide and the tone
        // peaks near bin 70, so the loop runs its full time and the check below uses the actual
        // rate.
        if (audio.features().sample_rate == 48000.0f && peak == 64 && loudest > -30.0f) break;
    }
    // The analysis follows the capture rate; the tone stands out at its bin.
    const double bin_hz = audio.features().sample_rate / 2048.0;
    EXPECT_NEAR(peak * bin_hz, 1500.0, bin_hz);
    // Half amplitude should settle near -13.6 - 6 = -19.6 dB, leaving about 10 dB of margin.
    EXPECT_GT(loudest, -30.0f);
    EXPECT_EQ(audio.message(), "");
}

}  // namespace
}  // namespace ostrel
