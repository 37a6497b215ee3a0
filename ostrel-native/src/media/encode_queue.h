// Encoding off the render thread: a few frame buffers (two or three) cycle between the render thread,
// which fills them, and an encoding thread, which hands them to a VideoFile. The render thread waits
// only when every buffer is still waiting to be encoded; it takes no lock, and after the start nothing
// is allocated on its side (the buffers are made once and reused). The encoding thread owns the
// VideoFile from the start to the finish.
//
// It does not render or encode anything itself. The render thread calls everything here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "media/video_file.h"

namespace ostrel {

class EncodeQueue {
public:
    static constexpr size_t kDefaultDepth = 3;

    // Starts the encoding thread; `depth` buffers of the video's frame size (at least 2).
    explicit EncodeQueue(VideoFile file, size_t depth = kDefaultDepth);
    // Without finish(): the thread stops and the video is discarded.
    ~EncodeQueue();
    EncodeQueue(const EncodeQueue&) = delete;
    EncodeQueue& operator=(const EncodeQueue&) = delete;

    // The buffer to draw the next frame into: width * height * 4 bytes of RGBA, top row first. Waits
    // while all buffers are queued. Call submit() before asking again.
    std::span<uint8_t> next_frame();
    // Queues the frame from next_frame() with the audio that plays during it (interleaved floats, as
    // VideoFile::append_audio takes them; a frame's worth or less allocates nothing). False once
    // encoding has failed: the render can stop, and finish() reports why.
    bool submit(std::span<const float> audio);
    // Queues sound without a frame: the song before the first frame and after the last, which the
    // video encodes its sound from (VideoFile::sound_before, sound_after). Waits like next_frame();
    // a frame's worth or less allocates nothing. False once encoding has failed.
    bool submit_sound(std::span<const float> audio);

    // True once the encoding thread has failed; error() then says why (the path and the reason).
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    std::string error() const;

    // Waits for the queued frames to be encoded and finishes the video (an interrupted render too:
    // what was submitted plays). Empty on success, else the path and the reason, and nothing is left.
    std::string finish();
    // Drops what is queued and discards the video: nothing is left.
    void discard();
    // After a successful finish(): what the video put on the disk (VideoFile::bytes).
    uint64_t bytes() const { return file_.bytes(); }

private:
    struct Slot {
        std::vector<uint8_t> rgba;
        std::vector<float> audio;
        bool picture = true;  // false: only the sound
    };
    // The slot to fill next, once the encoding thread is done with it.
    Slot& free_slot();
    // Hands the slot free_slot() gave to the encoding thread.
    bool post(std::span<const float> audio, bool picture);
    enum Close : uint32_t { kFinish = 0, kDiscard = 1 };
    // The encoding thread's loop: encodes slots until told to close, then closes the video.
    void encode();
    void close(Close how);

    VideoFile file_;  // the encoding thread's from the start until it is joined
    std::vector<Slot> slots_;
    // Frames submitted so far times two, plus 1 once the queue is closing: one word, so that the
    // encoding thread can wait for either. Written by the render thread (release), read and waited on
    // by the encoding thread (acquire).
    std::atomic<uint32_t> posted_{0};
    // Frames the encoding thread is done with; written by it (release), read and waited on by the
    // render thread (acquire) when every buffer is in use.
    std::atomic<uint32_t> done_{0};
    // How to close; written by the render thread before it sets the closing bit of posted_, which
    // publishes it (relaxed).
    std::atomic<uint32_t> close_how_{kFinish};
    // Set once by the encoding thread (release) after it has written error_; read by the render thread.
    std::atomic<bool> failed_{false};
    std::string error_;   // the encoding thread's until failed_ or the join
    std::string result_;  // what closing the video gave; read after the join
    uint32_t submitted_ = 0;  // the render thread's own count
    bool closed_ = false;     // the render thread's own
    std::thread thread_;
};

}  // namespace ostrel
