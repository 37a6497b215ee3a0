#include "sound_server.h"

#include <alsa/asoundlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace ostrel::testing {

namespace fs = std::filesystem;

namespace {

// Runs pactl against the server and waits for it; true when it succeeded.
bool pactl(std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    const pid_t p = spawn_quiet(std::move(args));
    if (p <= 0) return false;
    int status = 0;
    if (waitpid(p, &status, 0) != p) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

SoundServer::SoundServer() {
    dir_ = fs::temp_directory_path() / ("virels-sound-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    env_.set("XDG_RUNTIME_DIR", dir_.string());
    env_.set("HOME", dir_.string());
    if (!start()) return;
    // ALSA's default devices go through the sound server from now on.
    snd_config_update_free_global();
}

SoundServer::~SoundServer() {
    stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

bool SoundServer::start() {
    const fs::path socket = dir_ / "native";
    server_ = spawn_quiet({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                           "--use-pid-file=no",
                           "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string(),
                           "--load=module-null-sink sink_name=speakers"});
    if (server_ <= 0 || !wait_for_path(socket)) return false;
    env_.set("PULSE_SERVER", "unix:" + socket.string());
    running_ = true;
    return true;
}

void SoundServer::stop() {
    for (pid_t p : players_) stop_child(p);
    players_.clear();
    stop_child(server_);
    server_ = -1;
    running_ = false;
    // A server that did not clean up leaves its socket: start() waits for the new one.
    std::error_code ignored;
    fs::remove(dir_ / "native", ignored);
}

bool SoundServer::unload_speakers() { return pactl({"unload-module", "module-null-sink"}); }

bool SoundServer::load_speakers() { return pactl({"load-module", "module-null-sink", "sink_name=speakers"}); }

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
