// Where the sound that is listened to comes from: a capture device's stream, or a song fed to it frame
// by frame (a render at simulated time). Either fills a ring of mono samples at its rate, which the
// analysis drains each frame; the audio system holds one while it listens and does not ask which.
// Main thread, except that a device's stream fills its ring from the stream's own thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "audio/device.h"
#include "audio/ring.h"

namespace ostrel {

// What a capture stream's thread tells the main thread, lock-free, when the stream ends on an error.
struct CaptureEnd {
    // Written once by the capture thread before `ended` (relaxed; `ended` publishes it).
    std::atomic<int> code{0};
    // Written once by the capture thread (release), read by the main thread each frame (acquire).
    std::atomic<bool> ended{false};
};

class SoundSource {
public:
    virtual ~SoundSource() = default;
    SoundSource(const SoundSource&) = delete;
    SoundSource& operator=(const SoundSource&) = delete;

    AudioRing<float>& ring() { return *ring_; }
    float rate() const { return rate_; }
    // The code the source ended on by itself (a device unplugged, its server gone); nothing while it
    // runs. A fed song never ends this way.
    virtual std::optional<int> ended() const { return std::nullopt; }
    // Whether it can hear what the program plays: the playback is quietened while a device listens.
    virtual bool hears_playback() const = 0;
    // Samples the program hands over itself (a song's); a device fills its ring from its thread, and
    // takes none. How many were taken.
    virtual size_t feed(std::span<const float>) { return 0; }
    // A device's stream as it was opened; nothing for a feed.
    virtual const StreamConfig* stream_config() const { return nullptr; }

protected:
    SoundSource(SharedRing<float> ring, float rate) : ring_(std::move(ring)), rate_(rate) {}
    SharedRing<float> ring_;
    float rate_;
};

// A capture stream, started, and the ring its thread fills.
class DeviceCapture final : public SoundSource {
public:
    DeviceCapture(SharedRing<float> ring, float rate, std::shared_ptr<CaptureEnd> end, std::unique_ptr<Stream> stream)
        : SoundSource(std::move(ring), rate), end_(std::move(end)), stream_(std::move(stream)) {}
    std::optional<int> ended() const override {
        if (!end_->ended.load(std::memory_order_acquire)) return std::nullopt;
        return end_->code.load(std::memory_order_relaxed);
    }
    bool hears_playback() const override { return true; }
    const StreamConfig* stream_config() const override { return &stream_->config(); }

private:
    std::shared_ptr<CaptureEnd> end_;
    std::unique_ptr<Stream> stream_;  // goes first, stopping its thread before the ring can go
};

// A song's samples, handed over before each frame's step.
class SongFeed final : public SoundSource {
public:
    SongFeed(size_t capacity, float rate) : SoundSource(make_ring<float>(capacity), rate) {}
    bool hears_playback() const override { return false; }
    // The ring has one producer: this, on the main thread.
    size_t feed(std::span<const float> mono) override { return ring_->push_slice(mono); }
};

}  // namespace ostrel
