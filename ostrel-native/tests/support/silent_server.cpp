/*
 * Accepts connections on a background thread and keeps each one open without reading or writing.
 * The thread and connections() share the client list under a mutex.
 */
#include "silent_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

namespace ostrel::testing {

SilentServer::SilentServer(const std::filesystem::path& socket) : path_(socket) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
        // Returning before the thread starts is what makes running() false.
        return;
    }
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            pollfd p{listener_, POLLIN, 0};
            // The 50 ms limit lets the loop notice stop_ even when nobody connects, so the
            // destructor's join ends soon.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const std::lock_guard lock(mutex_);
            clients_.push_back(client);
        }
    });
}

SilentServer::~SilentServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    // The accepting thread has been joined, so the list needs no lock here.
    for (const int client : clients_) ::close(client);
    if (listener_ >= 0) ::close(listener_);
    ::unlink(path_.c_str());
}

size_t SilentServer::connections() {
    const std::lock_guard lock(mutex_);
    return clients_.size();
}

}  // namespace ostrel::testing
