// A song cut into the frames of a video: frame k plays the song's samples from sample_of_frame(k) up
// to sample_of_frame(k + 1), at the analysis rate, read from the file as the frames need them so that
// a long song takes no more memory than a short one. Each frame's samples come interleaved (for the
// video's sound) and folded to mono (for the analysis, as listening folds what it captures).
//
// It does not analyse, render or encode anything. One thread (the render's) owns it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "media/audio_file.h"
#include "result.h"

namespace ostrel {

// The first sample of frame k at `fps` frames a second, rounded to the nearest sample (halves up),
// the same rounding the video writer places each frame's sound with.
constexpr int64_t sample_of_frame(int64_t frame, int64_t fps, int64_t rate) { return (frame * rate + fps / 2) / fps; }

// The frames a song of `samples` samples lasts: every frame that starts before its end.
int64_t frames_of_song(int64_t samples, int64_t fps, int64_t rate);

class SongStream {
public:
    // Opens the song and counts its samples (decoding it once through, in small chunks: containers
    // only estimate their length, and the video must hold exactly the song), up to the exact length
    // a container that has one says (an M4A's last packet decodes past the song's end). Errors name the file and
    // the reason, as AudioReader's do.
    static Result<SongStream> open(const std::string& path, int fps, int rate = kSongRate);
    // The same, counting with `first`, a reader of the song just opened (its first samples decoded,
    // nothing read yet).
    static Result<SongStream> open(AudioReader first, const std::string& path, int fps);

    int rate() const { return rate_; }
    int fps() const { return fps_; }
    int channels() const { return channels_; }
    int64_t samples() const { return samples_; }
    int64_t frames() const { return frames_of_song(samples_, fps_, rate_); }
    double seconds() const { return static_cast<double>(samples_) / rate_; }
    // What the song's header says it lasts (0: it does not say).
    double header_seconds() const { return reader_.duration_hint(); }

    // Reads the samples of the next frame (0, 1, 2, ... in turn); afterwards `interleaved` and `mono`
    // hold them, shorter for the song's last frame and empty past its end. A read failure names the
    // file and the reason. Allocates nothing.
    std::string next_frame();
    std::span<const float> interleaved() const { return {interleaved_.data(), count_ * channels_}; }
    std::span<const float> mono() const { return {mono_.data(), count_}; }
    int64_t frame() const { return frame_ - 1; }  // the frame the samples belong to

private:
    SongStream(AudioReader reader, int fps, int rate, int64_t samples);

    AudioReader reader_;
    int fps_;
    int rate_;
    int channels_;
    int64_t samples_;
    int64_t frame_ = 0;  // the next frame to read
    size_t count_ = 0;   // samples (per channel) of the frame just read
    std::vector<float> interleaved_;
    std::vector<float> mono_;
};

}  // namespace ostrel
