/*
 * Starts a thread that waits out the delay and then writes one line, unless done() wakes it first.
 * done() joins the thread before reading printed_, so its answer is final, and it can be called
 * again.
 */
#include "window/startup_notice.h"

#include <unistd.h>

#include <cstring>

namespace ostrel {

StartupNotice::StartupNotice(int fd, bool terminal, std::chrono::milliseconds delay) {
    if (!terminal) return;
    thread_ = std::thread([this, fd, delay] {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, delay, [this] { return done_; })) return;
        printed_ = true;
        (void)!::write(fd, kStartupNoticeLine, std::strlen(kStartupNoticeLine));
    });
}

StartupNotice::~StartupNotice() { done(); }

bool StartupNotice::done() {
    {
        const std::lock_guard lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return printed_;
}

}  // namespace ostrel
