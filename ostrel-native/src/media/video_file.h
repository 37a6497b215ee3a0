// Writing a rendered piece as a video: frames of RGBA pixels and the song's audio in, a file out,
// chosen by the output's name: ".mp4" and ".mkv" (H.264 and AAC), ".webm" (VP9 and Opus), or a
// folder (a name ending in "/", or an existing folder): one PNG a frame, named by the frame's number
// in the song ("frame-000000.png"), and the audio as 16-bit WAV.
//
// The same frames give the same bytes on the same machine: the encoders run with a fixed number of
// threads and in their bit-exact modes, and the containers carry no dates, versions or random ids.
// A part of a render (frames from `first_frame` on) starts on a key frame, with timestamps counted
// from the part's own start (0), so that parts join without encoding again: a joiner such as FFmpeg's
// concat demuxer places each part after the ones before by the container's duration, which would
// also count a start later than 0.
//
// What is at the path is replaced only by a complete file (see file_output.h); a writer dropped
// without finish() leaves nothing behind (in a folder: the frames it wrote, and the folders it made,
// are removed, and the frames of an earlier render it wrote over are put back). An interrupted render calls finish() with what it has: the result plays, audio and
// all, up to the last frame written. It does not render or decode anything. One thread at a time
// owns a writer: the encoding thread of EncodeQueue, or the caller's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/encoding.h"
#include "pictures/file_output.h"
#include "media/audio_file.h"
#include "result.h"

namespace ostrel {

enum class VideoKind { Mp4, Matroska, WebM, Frames };

// What the path asks for; a name with another extension, or none, is refused:
// "song.avi: unknown output extension \".avi\" (.mp4, .mkv, .webm, or a folder ending in /)".
Result<VideoKind> video_kind(const std::string& path);

struct VideoSettings {
    int width = 0;   // even, as the encoders' 4:2:0 pictures need
    int height = 0;  // even
    int fps = 30;
    // The song's frame the video starts at: in a folder, frame numbers count from it; the song's sound
    // is placed against it (a part's sound starts on the part's first sample).
    int64_t first_frame = 0;
    int audio_rate = 48000;
    int audio_channels = 2;  // 1 or 2; 0 for a video without sound
    SampleDepth audio_depth = SampleDepth::Int16;  // a folder's WAV: the song's own depth
    VideoCodec codec = VideoCodec::Default;
    VideoQuality quality = VideoQuality::High;
    int64_t video_bit_rate = 0;  // bits a second on average instead of the quality; 0: the quality
    int64_t audio_bit_rate = 0;  // 0: 160 kb/s for stereo, 96 kb/s for mono
};

// The picture's bit rate at most for a quality, at this size and frame rate.
int64_t video_bit_rate_cap(VideoQuality quality, int width, int height, int fps);

// Parts join with their sound exactly in step when each starts and ends on a multiple of this many
// frames: the audio codec's packets then fill a part with none cut short (AAC's 1024 samples, Opus's
// 960). Elsewhere a join delays the sound after it by what the part's last packet was short of, up to
// one packet (21 ms with AAC, 20 ms with Opus). 1 for a folder, and for a rate the frame rate does not
// divide, 0 (no such multiple).
int64_t join_step_frames(VideoKind kind, int fps, int audio_rate);

// A video joined from parts.
struct JoinedVideo {
    int64_t frames = 0;
    int fps = 0;
    uint64_t bytes = 0;
};

class VideoFile {
public:
    // Joins parts of one render (made with --from and --to, in order) into one video at `path`, of the
    // parts' own kind: packets copied, nothing encoded. Each part's sound before its first frame (the
    // packets its decoder settles on) is left out, so the sound runs on through every join as one
    // encoding's would. Everything is checked before anything is written; errors name the part or
    // the path and the reason, and leave nothing. `stop` is asked between packets.
    static Result<JoinedVideo> join(const std::vector<std::string>& parts, const std::string& path,
                                    StopAsked stop = nullptr);

    // What open() would refuse, found without making or opening anything at the path: an unknown
    // extension, an odd size, a size or settings the encoders refuse, a folder that cannot be made, a
    // file that cannot be written, an .mp4 into a pipe or a device. Empty when none.
    static std::string check(const std::string& path, const VideoSettings& settings);

    // The file a render to `path` would write over that is `song` (the video itself, or in a folder
    // its sound or a frame, by identity), or empty.
    static std::string written_over(const std::string& path, const std::string& song);
    // Frames in the folder `path` outside first .. end - 1: an earlier render's, or another part's.
    static int64_t other_frames(const std::string& path, int64_t first, int64_t end);
    // What a writer to `path` killed before it could clean up left there (temporaries, and in a folder
    // the earlier frames it had set aside, which go back to their names), except `keep`. How many.
    static size_t remove_leftovers(const std::string& path, const std::string& keep);

    // Opens the output and its encoders and writes the container's header. Errors name the path:
    // an unknown extension, an odd size, a folder that cannot be made, a file that cannot be written.
    // A stream (a FIFO, a device, an open descriptor) is written as a live stream, without going back;
    // a FIFO without a reader is waited for, asking `stop` ten times a second.
    static Result<VideoFile> open(const std::string& path, const VideoSettings& settings, StopAsked stop = nullptr);

    VideoFile(VideoFile&&) noexcept;
    VideoFile& operator=(VideoFile&&) noexcept;
    // Without finish(): everything this writer made is removed, and the path keeps what it had.
    ~VideoFile();

    // The next frame: width * height * 4 bytes of RGBA, top row first, rows tightly packed. Empty on
    // success, else the path and the reason; after a failure every call returns it again.
    std::string append(std::span<const uint8_t> rgba);
    // The song's audio from where the last call ended, the first call from sound_before() samples
    // before the first frame: interleaved floats, audio_channels a frame, at audio_rate. It may run
    // ahead of the frames, and should, by sound_after() samples past the last frame where the song
    // goes on; the sound lasts exactly as long as the picture (a shortfall is silence).
    std::string append_audio(std::span<const float> samples);
    // The song's samples the sound is encoded from on each side of the frames, so that it is whole
    // from the first sample and parts join without a seam: a decoder settles on the samples before
    // (skipped when played; none for a part at the song's start), and the last packet overlaps the
    // samples after as the next part's first does. 0 for a folder.
    int64_t sound_before() const;
    int64_t sound_after() const;
    // Drains the encoders, closes the container and puts it at the path. Empty on success, else the
    // path and the reason, and nothing is left behind.
    std::string finish();
    // Removes everything this writer made (what the destructor does), for a render that failed.
    void discard();

    const std::string& path() const;
    const VideoSettings& settings() const;
    int64_t frames_written() const;
    // After finish(): what this writer put on the disk (its file, or in a folder the frames and the
    // sound it wrote), or the bytes a stream took.
    uint64_t bytes() const;

private:
    struct State;
    explicit VideoFile(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace ostrel
