// A private sound server for tests that need the whole desktop path: PulseAudio with one null sink,
// "speakers", as the default output, reached through its own socket in a temporary folder. What is
// played into the sink can be heard through the sink's monitor, as on a desktop. It can be stopped and
// started again on the same socket, and its sink unloaded and loaded again, as a desktop's server
// restarts and its outputs come and go. The server, anything it played and the environment it set are
// gone when the object goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

#include "child_process.h"

namespace ostrel::testing {

class SoundServer {
public:
    SoundServer();
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // True once the server accepts connections (PULSE_SERVER then points at it).
    bool running() const { return running_; }
    const std::filesystem::path& dir() const { return dir_; }
    // Plays a file of raw mono 32-bit float samples at 48000 Hz into the default sink.
    bool play(const std::filesystem::path& raw);

    // Ends the server (and its players) and waits for it; start() brings it back on the same socket.
    void stop();
    bool start();
    // Removes the "speakers" sink (its monitor and every stream on them go with it), and adds it back.
    bool unload_speakers();
    bool load_speakers();

private:
    EnvironmentGuard env_;
    std::filesystem::path dir_;
    pid_t server_ = -1;
    std::vector<pid_t> players_;
    bool running_ = false;
};

}  // namespace ostrel::testing
