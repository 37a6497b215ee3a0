// The encoding a video is asked for on the command line: the picture's codec, its quality, or a bit
// rate instead, by name. Only names and numbers: the media layer turns them into encoders.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel {

// The picture's codec: the container's own by default (H.264 in .mp4 and .mkv, VP9 in .webm).
// FFV1 (lossless) and ProRes are for editing, in .mkv only.
enum class VideoCodec { Default, H264, H265, Av1, Vp9, Ffv1, ProRes };
// How good the picture is, at most: each codec's constant quality, capped at a bit rate that scales
// with the pixels and frames a second (High: 10 Mb/s at 1080p60, what video sites ask of an upload).
enum class VideoQuality { Low, Medium, High, Best };

std::optional<VideoCodec> video_codec_named(std::string_view name);  // "h264", "h265", "av1", ...
std::optional<VideoQuality> video_quality_named(std::string_view name);  // "low", "medium", "high", "best"
// A bit rate as given on the command line: bits a second, with an optional k or M ("8M", "160k").
std::optional<int64_t> bit_rate_from_text(std::string_view text);

}  // namespace ostrel
