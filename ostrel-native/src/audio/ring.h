// The single-producer, single-consumer ring that every audio crossing between threads goes through:
// capture thread to main thread, main thread to the output thread and back. No locks, no allocation
// after creation: the producer publishes `write` with release ordering after storing items, the
// consumer publishes `read` with release ordering after copying them out, and each loads the other's
// counter with acquire ordering. The ring is shared by its two handles; the items still inside are
// dropped with the last one.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace ostrel {

template <typename T>
class AudioRing {
public:
    explicit AudioRing(size_t capacity) : slots_(std::max<size_t>(capacity, 1)) {}
    AudioRing(const AudioRing&) = delete;
    AudioRing& operator=(const AudioRing&) = delete;

    size_t capacity() const { return slots_.size(); }
    // Items held now (exact for either party about its own side).
    size_t size() const {
        return static_cast<size_t>(write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire));
    }

    // Producer only. A full ring hands the item back.
    std::optional<T> push(T item) {
        const uint64_t w = write_.load(std::memory_order_relaxed);
        if (w - read_.load(std::memory_order_acquire) == slots_.size()) return std::optional<T>(std::move(item));
        slots_[w % slots_.size()] = std::move(item);
        write_.store(w + 1, std::memory_order_release);
        return std::nullopt;
    }

    // Producer only. Stores what fits, in order; returns how many.
    size_t push_slice(std::span<const T> items) {
        const uint64_t w = write_.load(std::memory_order_relaxed);
        const size_t free = slots_.size() - static_cast<size_t>(w - read_.load(std::memory_order_acquire));
        const size_t n = std::min(items.size(), free);
        for (size_t i = 0; i < n; ++i) slots_[(w + i) % slots_.size()] = items[i];
        write_.store(w + n, std::memory_order_release);
        return n;
    }

    // Consumer only.
    std::optional<T> pop() {
        const uint64_t r = read_.load(std::memory_order_relaxed);
        if (r == write_.load(std::memory_order_acquire)) return std::nullopt;
        std::optional<T> item(std::move(slots_[r % slots_.size()]));
        slots_[r % slots_.size()] = T{};
        read_.store(r + 1, std::memory_order_release);
        return item;
    }

    // Consumer only. Copies out up to out.size() items; returns how many.
    size_t pop_slice(std::span<T> out) {
        const uint64_t r = read_.load(std::memory_order_relaxed);
        const size_t held = static_cast<size_t>(write_.load(std::memory_order_acquire) - r);
        const size_t n = std::min(out.size(), held);
        for (size_t i = 0; i < n; ++i) out[i] = std::move(slots_[(r + i) % slots_.size()]);
        read_.store(r + n, std::memory_order_release);
        return n;
    }

    uint64_t written() const { return write_.load(std::memory_order_acquire); }

private:
    std::vector<T> slots_;
    // Written by the producer only (release), read by the consumer (acquire).
    alignas(64) std::atomic<uint64_t> write_{0};
    // Written by the consumer only (release), read by the producer (acquire).
    alignas(64) std::atomic<uint64_t> read_{0};
};

template <typename T>
using SharedRing = std::shared_ptr<AudioRing<T>>;

template <typename T>
SharedRing<T> make_ring(size_t capacity) {
    return std::make_shared<AudioRing<T>>(capacity);
}

}  // namespace ostrel
