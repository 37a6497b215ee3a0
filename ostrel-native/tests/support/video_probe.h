// What FFmpeg's own demuxers and decoders read back from a video the program wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::testing {

struct VideoProbe {
    std::string error;  // empty when the file opened and decoded
    std::string format;  // as FFmpeg's demuxer names it
    std::string video_codec;
    std::string audio_codec;
    std::string frame_rate;  // "30/1": the video stream's average rate as the container says it
    int width = 0;
    int height = 0;
    std::vector<double> frame_times;         // seconds, in presentation order
    std::vector<std::vector<uint8_t>> luma;  // each frame's Y plane, rows packed
    bool starts_on_key_frame = false;
    int64_t audio_samples = 0;
    int audio_rate = 0;
    int audio_channels = 0;
    double audio_start = -1.0;  // seconds; -1 without sound
    std::vector<float> sound;   // the first channel

    // Frame k's mean grey (0-255) from its luma: frames of one flat grey survive encoding this way.
    int grey(size_t k) const;
};

VideoProbe probe_video(const std::string& path);

}  // namespace ostrel::testing
