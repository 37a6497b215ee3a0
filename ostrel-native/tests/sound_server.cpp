#include "sound_server.h"

#include <alsa/asoundlib.h>
#include <unistd.h>

#include <string>

namespace ostrel::testing {

namespace fs = std::filesystem;

SoundServer::SoundServer() {
    dir_ = fs::temp_directory_path() / ("virels-sound-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    const fs::path socket = dir_ / "native";
    env_.set("XDG_RUNTIME_DIR", dir_.string());
    env_.set("HOME", dir_.string());
    server_ = spawn_quiet({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                           "--use-pid-file=no",
                           "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string(),
                           "--load=module-null-sink sink_name=speakers"});
    if (server_ <= 0 || !wait_for_path(socket)) return;
    env_.set("PULSE_SERVER", "unix:" + socket.string());
    // ALSA's default devices go through the sound server from now on.
    snd_config_update_free_global();
    running_ = true;
}

SoundServer::~SoundServer() {
    for (pid_t p : players_) stop_child(p);
    stop_child(server_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

bool SoundServer::play(const fs::path& raw) {
    // A player's usual latency: left to itself pacat buffers two seconds, and a null sink then plays
    // (and its monitor hears) everything that much later.
    const pid_t p = spawn_quiet({"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                                 "--channels=1", "--latency-msec=50", raw.string()});
    if (p <= 0) return false;
    players_.push_back(p);
    return true;
}

}  // namespace ostrel::testing
