/*
 * Passes filled slots from the render thread to the encoding thread through two running counts:
 * posted_ tells how many slots were handed over, done_ how many were taken and released. Both
 * threads find a slot by its count modulo the number of slots, so slots are encoded in the order
 * of submission. A picture takes next_frame(), then submit(); sound alone takes submit_sound(),
 * which waits for a slot itself. Closing sets a bit beside the posted count and joins the thread,
 * after which result_ may be read.
 */
#include "media/encode_queue.h"

#include <algorithm>

namespace ostrel {

namespace {

constexpr uint32_t kClosing = 1;
// Counts live in posted_ shifted by one; compared modulo 2^31.
constexpr uint32_t kCountMask = 0x7fffffffu;

}  // namespace

EncodeQueue::EncodeQueue(VideoFile file, size_t depth) : file_(std::move(file)) {
    const VideoSettings& s = file_.settings();
    const size_t frame_bytes = static_cast<size_t>(s.width) * static_cast<size_t>(s.height) * 4;
    // A frame's audio, rounded up, and one sample frame more for a rate the frame rate does not divide.
    const size_t audio_room = (static_cast<size_t>((s.audio_rate + s.fps - 1) / s.fps) + 1) *
                              static_cast<size_t>(std::max(s.audio_channels, 0));
    slots_.resize(std::max<size_t>(depth, 2));
    for (Slot& slot : slots_) {
        slot.rgba.assign(frame_bytes, 0);
        slot.audio.reserve(audio_room);
    }
    thread_ = std::thread([this] { encode(); });
}

EncodeQueue::~EncodeQueue() {
    if (!closed_) close(kDiscard);
}

EncodeQueue::Slot& EncodeQueue::free_slot() {
    const auto depth = static_cast<uint32_t>(slots_.size());
    for (;;) {
        const uint32_t done = done_.load(std::memory_order_acquire);
        // With three slots, submitted_ 5 and done 2 leave three in use, so the caller waits; at
        // done 3, slot 5 % 3 = 2 is free. The wait returns at once if done_ has moved since the
        // load, so no wake-up is lost.
        if (((submitted_ - done) & kCountMask) < depth) break;
        done_.wait(done, std::memory_order_acquire);
    }
    return slots_[submitted_ % slots_.size()];
}

std::span<uint8_t> EncodeQueue::next_frame() { return free_slot().rgba; }

bool EncodeQueue::submit(std::span<const float> audio) { return post(audio, true); }

bool EncodeQueue::submit_sound(std::span<const float> audio) {
    free_slot();
    return post(audio, false);
}

bool EncodeQueue::post(std::span<const float> audio, bool picture) {
    Slot& slot = slots_[submitted_ % slots_.size()];
    slot.audio.assign(audio.begin(), audio.end());
    slot.picture = picture;
    ++submitted_;
    // Adds two because the lowest bit is the closing flag. The release publishes the slot's
    // contents along with the count, so the slot must be filled before this.
    posted_.fetch_add(2, std::memory_order_release);
    posted_.notify_one();
    return !failed();
}

std::string EncodeQueue::error() const { return failed() ? error_ : std::string(); }

void EncodeQueue::encode() {
    uint32_t taken = 0;
    for (;;) {
        const uint32_t posted = posted_.load(std::memory_order_acquire);
        const bool closing = (posted & kClosing) != 0;
        const bool discarding = closing && close_how_.load(std::memory_order_relaxed) == kDiscard;
        // A finishing close still drains the queue: posted 7 is a count of 3 plus the closing bit,
        // so with taken at 2 one more slot is encoded before the loop ends. A discarding close
        // leaves at once.
        if (((posted >> 1) & kCountMask) == (taken & kCountMask) || discarding) {
            if (closing) break;
            posted_.wait(posted, std::memory_order_acquire);
            continue;
        }
        Slot& slot = slots_[taken % slots_.size()];
        // After a failure the frames are still taken, so the render thread never waits for nothing.
        if (!failed_.load(std::memory_order_relaxed)) {
            std::string error = file_.append_audio(slot.audio);
            if (error.empty() && slot.picture) error = file_.append(slot.rgba);
            if (!error.empty()) {
                error_ = std::move(error);
                failed_.store(true, std::memory_order_release);
            }
        }
        ++taken;
        done_.store(taken, std::memory_order_release);
        done_.notify_one();
    }
    // A failure discards the video even when finish() asked for it, and result_ then carries the
    // error.
    if (close_how_.load(std::memory_order_relaxed) == kDiscard || failed_.load(std::memory_order_relaxed)) {
        file_.discard();
        result_ = error_;
    } else {
        result_ = file_.finish();
    }
}

void EncodeQueue::close(Close how) {
    closed_ = true;
    close_how_.store(how, std::memory_order_relaxed);
    posted_.fetch_or(kClosing, std::memory_order_release);
    posted_.notify_one();
    thread_.join();
}

std::string EncodeQueue::finish() {
    if (closed_) return result_;
    close(kFinish);
    return result_;
}

void EncodeQueue::discard() {
    if (!closed_) close(kDiscard);
}

}  // namespace ostrel
