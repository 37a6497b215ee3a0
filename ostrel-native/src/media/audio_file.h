// Reading a song from an audio file: WAV (and Wave64), FLAC, MP3, Ogg (Vorbis, Opus, FLAC), MP4/M4A,
// ADTS AAC, AIFF, Matroska/WebM and CAF, as FFmpeg's libraries decode them, and nothing else (no
// playlist, no list of files); only a file, never a pipe or a device; at 1 kHz to 768 kHz. Its first
// audio stream resampled to one rate (the analysis rate of a
// run without a window) as interleaved 32-bit floats, mono or stereo as the song is (more channels are
// folded down to stereo). Streamed in chunks, or all at once. It does not play, analyse or encode
// anything. One thread at a time owns a reader.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "result.h"

namespace ostrel {

// The rate a run without a window analyses at (AudioSystem's output rate when headless).
inline constexpr int kSongRate = 48000;
// The sample rates songs are read at: from below telephone sound to the highest studio rates.
inline constexpr int kLowestSongRate = 1000;
inline constexpr int kHighestSongRate = 768000;

// How finely a song's samples are stored, for a copy of its sound that keeps them (a folder's WAV):
// 16 or 24 bits, or 32-bit floats. A lossy song has no depth of its own: 16 bits hold all it has.
enum class SampleDepth { Int16, Int24, Float32 };

struct DecodedAudio {
    int rate = kSongRate;
    int channels = 2;            // 1 or 2
    std::vector<float> samples;  // interleaved, `channels` per frame

    size_t frames() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
    double seconds() const { return rate > 0 ? static_cast<double>(frames()) / rate : 0.0; }
};

class AudioReader {
public:
    // Opens the file and decodes its first samples, so that a file with nothing to play is refused
    // here. Errors name the file and the reason: "song.flac: No such file or directory",
    // "notes.txt: not an audio file", "clip.mp4: no audio stream in it", "empty.wav: the audio
    // stream is empty", "live.wav: a song must be a file you can seek in, not a pipe".
    static Result<AudioReader> open(const std::string& path, int rate = kSongRate);

    AudioReader(AudioReader&&) noexcept;
    AudioReader& operator=(AudioReader&&) noexcept;
    ~AudioReader();

    int rate() const;
    int channels() const;
    SampleDepth depth() const;
    // The song's length in frames at rate() where the container says it exactly (an MP4's edit list),
    // else 0. What decodes past it is the encoder's padding.
    int64_t exact_frames() const;
    // What the container says the song lasts, in seconds (0 when it does not say, or only guesses
    // from the bit rate).
    double duration_hint() const;

    // Fills `out` with up to out.size() / channels() whole frames; the number of frames, 0 at the end.
    // A read failure past the start: the file and the reason. A damaged packet is skipped, as players
    // do (a song with a scratch still plays).
    Result<size_t> read(std::span<float> out);

private:
    struct State;
    explicit AudioReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The whole song at once.
Result<DecodedAudio> decode_audio_file(const std::string& path, int rate = kSongRate);

// The mono signal the analysis listens to: the channels averaged, as listening folds what it captures.
std::vector<float> mono_samples(const DecodedAudio& audio);

}  // namespace ostrel
