// A sound server that takes connections and never answers them, as a hung server does: every client
// waits for its reply. It counts who connected, and hangs up on them all when it stops.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::testing {

class SilentServer {
public:
    explicit SilentServer(const std::filesystem::path& socket);
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    bool running() const { return thread_.joinable(); }
    size_t connections();

private:
    std::filesystem::path path_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> clients_;
    std::thread thread_;
};

}  // namespace ostrel::testing
