// Device work that can block on a sound server, run on a thread of its own. Opening or listing
// devices through ALSA's pulse plugin waits for the server's answer: a server that accepts the
// connection and then says nothing holds the caller for about half a minute. The main thread starts
// the work, asks each frame whether it is done, and gives up after a bound; the thread then finishes
// whenever the library lets it and drops what it made (a stream it opened is closed there).
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace ostrel {

// How long the main thread waits for a sound server's answer before it counts as a failure.
inline constexpr std::chrono::seconds kDeviceAnswerBound{5};

template <typename T>
class DeviceTask {
public:
    DeviceTask() = default;
    template <typename Work>
    explicit DeviceTask(Work work) : shared_(std::make_shared<Shared>()), started_(std::chrono::steady_clock::now()) {
        // The thread owns its share: abandoned, the task's result dies with the thread, not before it.
        std::thread([shared = shared_, work = std::move(work)]() mutable {
            // Named, so that a thread still waiting on a server shows in a debugger, top or a test.
            pthread_setname_np(pthread_self(), "ostrel-device");
            T value = work();
            {
                const std::lock_guard lock(shared->mutex);
                shared->value.emplace(std::move(value));
            }
            shared->done.store(true, std::memory_order_release);
        }).detach();
    }

    // Started and neither taken nor abandoned.
    bool active() const { return shared_ != nullptr; }
    bool done() const { return shared_ != nullptr && shared_->done.load(std::memory_order_acquire); }
    // Past the bound without an answer.
    bool overdue(std::chrono::steady_clock::duration bound = kDeviceAnswerBound) const {
        return active() && !done() && std::chrono::steady_clock::now() - started_ >= bound;
    }

    // The result once the work is done (and the task is then no longer active); empty before.
    std::optional<T> take() {
        if (!done()) return std::nullopt;
        std::optional<T> value;
        {
            const std::lock_guard lock(shared_->mutex);
            value = std::move(shared_->value);
        }
        shared_.reset();
        return value;
    }

    // Blocks until the work is done or the bound has passed since it started: for a caller with
    // nothing else to do (a listing printed before the program exits).
    std::optional<T> wait(std::chrono::steady_clock::duration bound = kDeviceAnswerBound) {
        if (!active()) return std::nullopt;
        const auto end = started_ + bound;
        while (!done() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return take();
    }

    // Stops waiting; the thread ends on its own. What is returned expires when it has.
    std::weak_ptr<const void> abandon() {
        std::weak_ptr<const void> running = shared_;
        shared_.reset();
        return running;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::optional<T> value;
        std::atomic<bool> done{false};
    };
    std::shared_ptr<Shared> shared_;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace ostrel
