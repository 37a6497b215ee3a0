#include "media/video_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

extern "C" {
#include <libavutil/intreadwrite.h>
#include <libavutil/pixdesc.h>
#include <libavutil/opt.h>
}

#include "pictures/file_output.h"
#include "media/av.h"
#include "media/frame_folder.h"
#include "media/input_file.h"

namespace ostrel {

namespace {

namespace fs = std::filesystem;

// Fixed, not the machine's core count: x264's and libvpx's output depend on how many threads encode,
// and the same frames must give the same file wherever they are rendered.
constexpr int kEncoderThreads = 2;
// A key frame at least this often, so that a player can seek and a part can be cut at one.
constexpr int kKeyFrameSeconds = 2;
constexpr int kIoBufferBytes = 1 << 16;
// Chunks of a WAV (the PCM encoder takes any number of samples).
constexpr int kPcmFrameSamples = 1024;
// The song's sound kept before a part for Opus's decoder to settle on (80 ms, as Opus asks of a
// player starting anywhere), and given after a part for the encoders to look ahead to; rounded up
// to whole packets.
constexpr int64_t kRollMilliseconds = 80;

struct Formats {
    const char* muxer;
    const char* video;  // nullptr: frames go to PNG files
    const char* audio;
};

Formats formats_for(VideoKind kind) {
    switch (kind) {
        case VideoKind::Mp4: return {"mp4", "libx264", "aac"};
        case VideoKind::Matroska: return {"matroska", "libx264", "aac"};
        case VideoKind::WebM: return {"webm", "libvpx-vp9", "libopus"};
        case VideoKind::Frames: break;
    }
    return {"wav", nullptr, "pcm_s16le"};
}

const char* codec_label(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::Default:
        case VideoCodec::H264: return "H.264";
        case VideoCodec::H265: return "H.265";
        case VideoCodec::Av1: return "AV1";
        case VideoCodec::Vp9: return "VP9";
        case VideoCodec::Ffv1: return "FFV1";
        case VideoCodec::ProRes: return "ProRes";
    }
    return "?";
}

const char* encoder_of(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::Default:
        case VideoCodec::H264: return "libx264";
        case VideoCodec::H265: return "libx265";
        case VideoCodec::Av1: return "libaom-av1";
        case VideoCodec::Vp9: return "libvpx-vp9";
        case VideoCodec::Ffv1: return "ffv1";
        case VideoCodec::ProRes: return "prores_ks";
    }
    return "libx264";
}

AVPixelFormat picture_format(VideoCodec codec) {
    if (codec == VideoCodec::Ffv1) return AV_PIX_FMT_BGR0;             // the frames' RGB, losslessly
    if (codec == VideoCodec::ProRes) return AV_PIX_FMT_YUV422P10LE;    // ProRes's own
    return AV_PIX_FMT_YUV420P;
}

// The codec a container takes: its own by default; an asked one only where the container holds it
// and players expect it (WebM is VP9 or AV1; FFV1 and ProRes are for editing, in Matroska).
Result<VideoCodec> codec_for(VideoKind kind, VideoCodec asked) {
    if (asked == VideoCodec::Default) return kind == VideoKind::WebM ? VideoCodec::Vp9 : VideoCodec::H264;
    const bool fits = kind == VideoKind::Matroska ||
                      (kind == VideoKind::WebM && (asked == VideoCodec::Vp9 || asked == VideoCodec::Av1)) ||
                      (kind == VideoKind::Mp4 && (asked == VideoCodec::H264 || asked == VideoCodec::H265 ||
                                                  asked == VideoCodec::Av1 || asked == VideoCodec::Vp9));
    if (fits) return asked;
    const char* which = kind == VideoKind::WebM ? "VP9 or AV1 (--codec vp9, av1)"
                                                : "H.264, H.265, AV1 or VP9 (FFV1 and ProRes go in .mkv)";
    return Error{std::string(codec_label(asked)) + " cannot go in a " + (kind == VideoKind::WebM ? ".webm" : ".mp4") +
                 ": it takes " + which};
}

int write_to_file(void* opaque, uint8_t* bytes, int count) {
    auto* file = static_cast<OutputFile*>(opaque);
    return file->write(std::span<const uint8_t>(bytes, static_cast<size_t>(count))) ? count : AVERROR(EIO);
}

int64_t seek_in_file(void* opaque, int64_t offset, int whence) {
    auto* file = static_cast<OutputFile*>(opaque);
    if (whence == AVSEEK_SIZE) {
        const int64_t size = file->size();
        return size < 0 ? AVERROR(ENOSYS) : size;
    }
    const int64_t at = file->seek(offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

// A trial's container goes nowhere: it counts the bytes and the position, so that a muxer that goes
// back to fill in sizes finds the output it expects.
struct Sink {
    int64_t at = 0;
    int64_t size = 0;
};

int write_to_sink(void* opaque, uint8_t*, int count) {
    auto* sink = static_cast<Sink*>(opaque);
    sink->at += count;
    sink->size = std::max(sink->size, sink->at);
    return count;
}

int64_t seek_in_sink(void* opaque, int64_t offset, int whence) {
    auto* sink = static_cast<Sink*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE: return sink->size;
        case SEEK_SET: sink->at = offset; break;
        case SEEK_CUR: sink->at += offset; break;
        case SEEK_END: sink->at = sink->size + offset; break;
        default: return AVERROR(EINVAL);
    }
    return sink->at;
}

bool is_folder_output(const std::string& path) {
    Result<VideoKind> kind = video_kind(path);
    return kind && *kind == VideoKind::Frames;
}

struct Track {
    av::Codec codec;
    AVStream* stream = nullptr;
};

std::string lowercase(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

int64_t video_bit_rate_cap(VideoQuality quality, int width, int height, int fps) {
    constexpr double kHighAt1080p60 = 10e6;
    const double share = static_cast<double>(width) * height * fps / (1920.0 * 1080.0 * 60.0);
    const double factor = std::array{0.4, 0.7, 1.0, 2.0}[static_cast<size_t>(quality)];
    // Small pictures still get enough to look clean.
    return static_cast<int64_t>(std::max(kHighAt1080p60 * share * factor, 200e3 * factor));
}

Result<VideoKind> video_kind(const std::string& path) {
    std::error_code ignored;
    if (!path.empty() && (path.back() == '/' || fs::is_directory(path, ignored))) return VideoKind::Frames;
    const std::string name = fs::path(path).filename().string();
    const size_t dot = name.rfind('.');
    const std::string extension = dot == std::string::npos || dot == 0 ? std::string() : lowercase(name.substr(dot));
    if (extension == ".mp4") return VideoKind::Mp4;
    if (extension == ".mkv") return VideoKind::Matroska;
    if (extension == ".webm") return VideoKind::WebM;
    const std::string what = extension.empty() ? "no output extension" : "unknown output extension \"" + extension + "\"";
    return Error{path + ": " + what + " (.mp4, .mkv, .webm, or a folder ending in /)"};
}

int64_t join_step_frames(VideoKind kind, int fps, int audio_rate) {
    if (kind == VideoKind::Frames) return 1;
    if (fps <= 0 || audio_rate <= 0 || audio_rate % fps != 0) return 0;
    const int64_t packet = kind == VideoKind::WebM ? audio_rate / 50 : 1024;  // Opus: 20 ms
    const int64_t per_frame = audio_rate / fps;
    return std::lcm(packet, per_frame) / per_frame;
}

struct VideoFile::State {
    std::string path;
    VideoSettings settings;
    VideoKind kind = VideoKind::Mp4;
    std::string error;  // the first failure; every later call returns it
    int64_t frames = 0;
    bool finished = false;
    bool trial = false;            // the container goes to `sink`, and nothing is made on the disk
    std::string audio_file;        // a folder's sound file, once written
    bool streamed = false;         // the container went into a stream
    uint64_t streamed_bytes = 0;
    StopAsked stop = nullptr;      // asked while a stream waits for its reader
    Sink sink;

    // The container: declared before what refers to it, so it is torn down after.
    std::optional<OutputFile> file;
    av::Io io;
    av::Output format;
    Track video;
    Track audio;
    av::Packet packet{av_packet_alloc()};

    av::Scaler scaler;
    av::Frame picture;

    av::Resampler audio_convert;
    av::Frame sound;
    int audio_frame_samples = 0;
    int64_t audio_start = 0;       // the part's first sample, counted from the song's start
    // Timestamps count from the part's start: sample audio_start is time 0.
    // A part's sound is encoded from the song's start, as a whole render's is, and only its own
    // packets are kept: every packet of a part is then the one a whole render has at that place (the
    // encoders are deterministic, and their rate control has run the same course), so parts join
    // into exactly the whole render's sound. Before the part's first sample, the packets a decoder
    // settles on (skipped when the part plays alone); after its last, the song the encoder looks
    // ahead to. 0 for a folder's WAV, which starts and ends on its own samples.
    int64_t audio_settle = 0;      // samples of the packets kept before the part's start (at least)
    int64_t audio_ahead = 0;       // samples of the song given after the part's end
    // Input samples before the part's first (the lead-in's silence, the song before the part), so
    // that one of the encoder's packets starts exactly on a part that starts on a join step.
    int64_t audio_origin = 0;
    int64_t audio_sent = 0;        // samples given to the encoder, from audio_origin before the part's start
    // Packets before this (samples from the part's start, negative) are the song before the part's
    // settling packets: not written.
    int64_t audio_keep_from = 0;
    // Packets from here on (samples from the part's start) are the song after the part: not written.
    int64_t audio_end = std::numeric_limits<int64_t>::max();
    std::vector<float> audio_in;   // interleaved samples not yet encoded, from audio_in_at on
    size_t audio_in_at = 0;

    // A folder of frames: the frames written there, and what to take back if the render does not finish.
    std::optional<FrameFolder> frames_out;

    std::string failure(const std::string& reason) const { return path + ": " + reason; }

    // A lossy codec's sound is encoded from the song's start (see audio_settle); a folder's WAV
    // starts and ends on its own samples.
    bool sound_from_song_start() const { return kind != VideoKind::Frames; }

    // The encoders' 4:2:0 pictures have even sides: an odd width or height is encoded one pixel larger,
    // the last column or row repeated, so the frame is whole and its edge does not bleed into black.
    std::vector<uint8_t> padded;  // the frame at the coded size, when that differs
    int coded_width() const { return settings.width + settings.width % 2; }
    int coded_height() const { return settings.height + settings.height % 2; }

    void pad(std::span<const uint8_t> rgba) {
        const size_t width = static_cast<size_t>(settings.width) * 4;
        const size_t coded = static_cast<size_t>(coded_width()) * 4;
        for (int y = 0; y < coded_height(); ++y) {
            const uint8_t* in = rgba.data() + static_cast<size_t>(std::min(y, settings.height - 1)) * width;
            uint8_t* out = padded.data() + static_cast<size_t>(y) * coded;
            std::memcpy(out, in, width);
            if (coded > width) std::memcpy(out + width, in + width - 4, 4);
        }
    }

    // The reason a container write failed: the file's own error when it has one.
    std::string write_failure(int code) const {
        const std::string own = file ? file->error() : std::string();
        return own.empty() ? failure(av::error_text(code)) : own;
    }

    std::string open_encoder(Track& track, const char* name, AVDictionary** options) {
        const AVCodec* codec = avcodec_find_encoder_by_name(name);
        if (codec == nullptr) return failure(std::string("this FFmpeg has no ") + name + " encoder");
        AVCodecContext* c = track.codec.get();
        c->thread_count = kEncoderThreads;
        c->flags |= AV_CODEC_FLAG_BITEXACT;
        if ((format->oformat->flags & AVFMT_GLOBALHEADER) != 0) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int r = avcodec_open2(c, codec, options);
        av_dict_free(options);
        // A picture too large for FFmpeg's pictures ((width + 128) x (height + 128) bytes must stay under
        // 256 MiB: 16384x16384 is refused, 16384x16000 taken) is said as the size, not as the encoder's
        // "Invalid argument" (FFmpeg clears the size before the encoder sees it).
        if (r < 0 && &track == &video &&
            (int64_t{settings.width} + 128) * (int64_t{settings.height} + 128) >= std::numeric_limits<int>::max() / 8) {
            return failure("a video of " + std::to_string(settings.width) + "x" + std::to_string(settings.height) +
                           " pixels is more than the encoders take ((width + 128) x (height + 128) under 268 million)");
        }
        if (r < 0) return failure(std::string("cannot open the ") + name + " encoder (" + av::error_text(r) + ")");
        track.stream = avformat_new_stream(format.get(), nullptr);
        if (track.stream == nullptr) return failure(av::error_text(AVERROR(ENOMEM)));
        r = avcodec_parameters_from_context(track.stream->codecpar, c);
        if (r < 0) return failure(av::error_text(r));
        track.stream->time_base = c->time_base;
        // The frame rate, which Matroska and WebM store only when told it (as each frame's duration):
        // without it players guess one from the timestamps.
        if (c->codec_type == AVMEDIA_TYPE_VIDEO) {
            track.stream->avg_frame_rate = c->framerate;
            track.stream->r_frame_rate = c->framerate;
        }
        return {};
    }

    std::string open_video(VideoCodec codec) {
        const char* name = encoder_of(codec);
        const AVCodec* encoder = avcodec_find_encoder_by_name(name);
        if (encoder == nullptr) return failure(std::string("this FFmpeg has no ") + name + " encoder");
        video.codec.reset(avcodec_alloc_context3(encoder));
        if (!video.codec) return failure(av::error_text(AVERROR(ENOMEM)));
        AVCodecContext* c = video.codec.get();
        c->width = coded_width();
        c->height = coded_height();
        c->time_base = {1, settings.fps};
        c->framerate = {settings.fps, 1};
        c->pix_fmt = picture_format(codec);
        c->gop_size = settings.fps * kKeyFrameSeconds;
        if (codec == VideoCodec::Ffv1 || codec == VideoCodec::ProRes) c->gop_size = 1;  // every frame on its own
        // The pixels are converted with BT.709's coefficients into the video range, and said to be;
        // FFV1 keeps the frames' own RGB.
        c->color_range = codec == VideoCodec::Ffv1 ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        c->colorspace = codec == VideoCodec::Ffv1 ? AVCOL_SPC_RGB : AVCOL_SPC_BT709;
        c->color_primaries = AVCOL_PRI_BT709;
        c->color_trc = AVCOL_TRC_BT709;
        // A bit rate asked for is the average, with room for a scene that moves a lot; else each
        // codec's constant quality, capped where video sites cap an upload.
        const int64_t asked = settings.video_bit_rate;
        const int64_t cap = video_bit_rate_cap(settings.quality, settings.width, settings.height, settings.fps);
        const int q = static_cast<int>(settings.quality);
        AVDictionary* options = nullptr;
        auto set = [&](const char* key, const std::string& value) { av_dict_set(&options, key, value.c_str(), 0); };
        auto limit = [&](int64_t peak) {
            c->rc_max_rate = peak;
            c->rc_buffer_size = static_cast<int>(std::min<int64_t>(peak * 2, std::numeric_limits<int>::max()));
        };
        // libaom and libvpx: the quality's crf with the cap as the ceiling of their constrained quality.
        auto quality_under_cap = [&](std::array<int, 4> crf) {
            set("crf", std::to_string(crf[static_cast<size_t>(q)]));
            c->bit_rate = cap;
        };
        // x264 and x265: the rate asked with half as much again at the peak, or the quality's crf
        // (Low .. Best) under the cap.
        auto rate_or_quality = [&](std::array<int, 4> crf) {
            if (asked > 0) {
                c->bit_rate = asked;
                limit(asked * 3 / 2);
            } else {
                set("crf", std::to_string(crf[static_cast<size_t>(q)]));
                limit(cap);
            }
        };
        switch (codec) {
            case VideoCodec::Default:
            case VideoCodec::H264:
                set("preset", "fast");
                // x264's macroblock-tree rate control, on a processor with AVX-512, depends on memory it
                // has not written: the same frames gave different files from one run to the next (in a
                // process whose heap had been used, as a render's has). Without it the file repeats, at
                // a few per cent more bits for the same quality.
                set("x264-params", "mbtree=0");
                rate_or_quality({26, 23, 20, 17});
                break;
            case VideoCodec::H265:
                set("preset", "fast");
                set("x265-params", "log-level=none");  // x265 prints its settings itself otherwise
                rate_or_quality({28, 25, 22, 19});
                break;
            case VideoCodec::Av1:
                set("cpu-used", "6");
                set("row-mt", "0");
                set("usage", "good");
                if (asked > 0) {
                    c->bit_rate = asked;
                } else {
                    quality_under_cap({40, 34, 28, 22});
                }
                break;
            case VideoCodec::Vp9:
                set("deadline", "good");
                set("cpu-used", "4");
                set("row-mt", "0");
                if (asked > 0) {
                    // libvpx's one-pass variable rate spends little more than half the rate asked; its
                    // constant rate, with a buffer of two seconds, spends it.
                    c->bit_rate = asked;
                    c->rc_min_rate = asked;
                    c->rc_max_rate = asked;
                    c->rc_buffer_size = static_cast<int>(std::min<int64_t>(asked * 2, std::numeric_limits<int>::max()));
                } else {
                    quality_under_cap({40, 35, 31, 24});
                }
                break;
            case VideoCodec::Ffv1:
                set("level", "3");
                set("slicecrc", "1");
                set("slices", "4");  // one for each encoding thread, and more
                break;
            case VideoCodec::ProRes:
                // Proxy, LT, standard, HQ.
                set("profile", std::to_string(q));
                set("vendor", "apl0");
                break;
        }
        if (std::string error = open_encoder(video, name, &options); !error.empty()) return error;

        // Apple's players take H.265 in an MP4 only under this name for it.
        if (codec == VideoCodec::H265 && kind == VideoKind::Mp4) video.stream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');

        if (coded_width() != settings.width || coded_height() != settings.height) {
            padded.assign(static_cast<size_t>(coded_width()) * static_cast<size_t>(coded_height()) * 4, 0);
        }
        scaler.reset(sws_getContext(coded_width(), coded_height(), AV_PIX_FMT_RGBA, coded_width(), coded_height(),
                                    c->pix_fmt, SWS_BILINEAR | SWS_ACCURATE_RND | SWS_BITEXACT, nullptr,
                                    nullptr, nullptr));
        if (!scaler) return failure(std::string("cannot convert RGBA frames to ") + av_get_pix_fmt_name(c->pix_fmt));
        sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(SWS_CS_ITU709), 1, sws_getCoefficients(SWS_CS_ITU709),
                                 0, 0, 1 << 16, 1 << 16);
        picture.reset(av_frame_alloc());
        if (!picture) return failure(av::error_text(AVERROR(ENOMEM)));
        picture->format = c->pix_fmt;
        picture->width = coded_width();
        picture->height = coded_height();
        const int r = av_frame_get_buffer(picture.get(), 0);
        return r < 0 ? failure(av::error_text(r)) : std::string();
    }

    std::string open_audio(const char* name) {
        const AVCodec* codec = avcodec_find_encoder_by_name(name);
        if (codec == nullptr) return failure(std::string("this FFmpeg has no ") + name + " encoder");
        audio.codec.reset(avcodec_alloc_context3(codec));
        if (!audio.codec) return failure(av::error_text(AVERROR(ENOMEM)));
        AVCodecContext* c = audio.codec.get();
        c->sample_rate = settings.audio_rate;
        c->time_base = {1, settings.audio_rate};
        av_channel_layout_default(&c->ch_layout, settings.audio_channels);
        // Floats when the encoder takes them (no conversion), else its first format.
        c->sample_fmt = codec->sample_fmts != nullptr ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLT;
        for (const AVSampleFormat* f = codec->sample_fmts; f != nullptr && *f != AV_SAMPLE_FMT_NONE; ++f) {
            if (*f == AV_SAMPLE_FMT_FLT || *f == AV_SAMPLE_FMT_FLTP) c->sample_fmt = *f;
        }
        if (kind != VideoKind::Frames) {
            c->bit_rate = settings.audio_bit_rate > 0 ? settings.audio_bit_rate : settings.audio_channels == 1 ? 96000 : 160000;
        }
        AVDictionary* options = nullptr;
        if (std::string error = open_encoder(audio, name, &options); !error.empty()) return error;
        audio_frame_samples = c->frame_size > 0 ? c->frame_size : kPcmFrameSamples;
        audio_start = av_rescale(settings.first_frame, settings.audio_rate, settings.fps);
        // A packet covers frame_size samples and starts initial_padding samples before the samples it
        // was given; with this much lead-in the packets fall on the part's start.
        const int64_t lead_in = (audio_frame_samples - c->initial_padding % audio_frame_samples) % audio_frame_samples;
        audio_in.assign(static_cast<size_t>(lead_in) * static_cast<size_t>(settings.audio_channels), 0.0f);
        const int64_t f = audio_frame_samples;
        if (sound_from_song_start()) {
            audio_ahead = (int64_t{settings.audio_rate} * kRollMilliseconds / 1000 + f - 1) / f * f;
            // AAC's decoder overlaps each packet with the one before; Opus's settles over 80 ms.
            audio_settle = c->codec_id == AV_CODEC_ID_OPUS ? audio_ahead : f;
        }
        audio_origin = lead_in + (sound_from_song_start() ? audio_start : 0);
        // The first packet kept: the last to start at or before audio_settle samples before the part
        // (the song's first, for a part near its start).
        const int64_t delay = audio_origin + c->initial_padding;  // before the part, the first packet starts this far
        const int64_t first_kept = std::max<int64_t>((delay - audio_settle) / f, 0);
        audio_keep_from = first_kept * f - delay;
        // Everything before the part's start decodes only to settle the decoder, and is skipped as the
        // formats say: MP4's edit list (from the first packet's negative time), Matroska's codec delay,
        // Opus's own pre-skip (bytes 10 and 11 of "OpusHead").
        AVCodecParameters* par = audio.stream->codecpar;
        const int64_t skipped = -audio_keep_from;
        if (skipped > 0xffff) return failure("an audio encoder with a delay of " + std::to_string(skipped) + " samples");
        par->initial_padding = static_cast<int>(skipped);
        if (par->codec_id == AV_CODEC_ID_OPUS && par->extradata_size >= 19 &&
            std::memcmp(par->extradata, "OpusHead", 8) == 0) {
            par->extradata[10] = static_cast<uint8_t>(skipped & 0xff);
            par->extradata[11] = static_cast<uint8_t>(skipped >> 8);
        }

        SwrContext* raw = nullptr;
        int r = swr_alloc_set_opts2(&raw, &c->ch_layout, c->sample_fmt, c->sample_rate, &c->ch_layout,
                                    AV_SAMPLE_FMT_FLT, c->sample_rate, 0, nullptr);
        audio_convert.reset(raw);
        if (r >= 0) r = swr_init(raw);
        if (r < 0) return failure("cannot convert the audio for its encoder (" + av::error_text(r) + ")");
        sound.reset(av_frame_alloc());
        if (!sound) return failure(av::error_text(AVERROR(ENOMEM)));
        sound->format = c->sample_fmt;
        sound->sample_rate = c->sample_rate;
        sound->nb_samples = audio_frame_samples;
        r = av_channel_layout_copy(&sound->ch_layout, &c->ch_layout);
        if (r >= 0) r = av_frame_get_buffer(sound.get(), 0);
        return r < 0 ? failure(av::error_text(r)) : std::string();
    }

    // Sends a frame (nullptr: the end) and writes whatever packets the encoder has ready.
    std::string encode(Track& track, AVFrame* frame) {
        int r = avcodec_send_frame(track.codec.get(), frame);
        if (r < 0) return failure("the encoder refused a frame (" + av::error_text(r) + ")");
        for (;;) {
            r = avcodec_receive_packet(track.codec.get(), packet.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
            if (r < 0) return failure("the encoder failed (" + av::error_text(r) + ")");
            if (&track == &audio && packet->pts != AV_NOPTS_VALUE) {
                if (packet->pts >= audio_end || packet->pts < audio_keep_from) {
                    // The song before the part and after it: the other parts' sound.
                    av_packet_unref(packet.get());
                    continue;
                }
                if (packet->pts + packet->duration > audio_end) {
                    // The last packet plays only up to the end of the last frame.
                    const int64_t beyond = packet->pts + packet->duration - audio_end;
                    packet->duration -= beyond;
                    if (uint8_t* skip = av_packet_new_side_data(packet.get(), AV_PKT_DATA_SKIP_SAMPLES, 10); skip != nullptr) {
                        AV_WL32(skip, 0);
                        AV_WL32(skip + 4, static_cast<uint32_t>(beyond));
                        skip[8] = skip[9] = 0;
                    }
                }
            }
            // Each frame lasts one frame, said so, so the last one counts in the container's duration.
            if (&track == &video && packet->duration == 0) packet->duration = 1;
            av_packet_rescale_ts(packet.get(), track.codec->time_base, track.stream->time_base);
            packet->stream_index = track.stream->index;
            r = av_interleaved_write_frame(format.get(), packet.get());
            if (r < 0) return write_failure(r);
        }
    }

    // Audio samples the first `count` frames last, counted from the part's start.
    int64_t audio_samples_for(int64_t count) const {
        return av_rescale(settings.first_frame + count, settings.audio_rate, settings.fps) - audio_start;
    }

    // Encodes the waiting audio up to `until` samples from the part's start, in the encoder's frame
    // size; with `last`, the rest too (a short last frame, silence where the song fell short).
    std::string encode_audio(int64_t until, bool last) {
        const auto channels = static_cast<size_t>(settings.audio_channels);
        until += audio_origin;
        if (last) {
            const auto wanted = static_cast<size_t>(std::max<int64_t>(until - audio_sent, 0));
            audio_in.resize(audio_in_at + wanted * channels, 0.0f);  // cut, or filled with silence
        }
        while (audio_sent < until) {
            const size_t waiting = (audio_in.size() - audio_in_at) / channels;
            const auto room = static_cast<size_t>(until - audio_sent);
            // Whole frames only until the last: an encoder pads a short frame with silence, which
            // in the middle would move everything after it.
            size_t n = static_cast<size_t>(audio_frame_samples);
            if (!last && (room < n || waiting < n)) break;
            n = std::min({n, room, waiting});
            if (n == 0) break;
            sound->nb_samples = audio_frame_samples;
            int r = av_frame_make_writable(sound.get());
            if (r < 0) return failure(av::error_text(r));
            sound->nb_samples = static_cast<int>(n);
            const auto* in = reinterpret_cast<const uint8_t*>(audio_in.data() + audio_in_at);
            r = swr_convert(audio_convert.get(), sound->data, static_cast<int>(n), &in, static_cast<int>(n));
            if (r < 0) return failure(av::error_text(r));
            sound->pts = audio_sent - audio_origin;
            if (std::string error = encode(audio, sound.get()); !error.empty()) return error;
            audio_in_at += n * channels;
            audio_sent += static_cast<int64_t>(n);
        }
        // What was encoded leaves the buffer once it is the larger part, so a song handed over in
        // pieces is moved seldom.
        if (audio_in_at > 0 && audio_in_at * 2 >= audio_in.size()) {
            audio_in.erase(audio_in.begin(), audio_in.begin() + static_cast<std::ptrdiff_t>(audio_in_at));
            audio_in_at = 0;
        }
        return {};
    }

    std::string open_container(const std::string& container_path, const Formats& names) {
        bool streams = false;
        std::error_code ec;
        if (trial && kind == VideoKind::Frames && !fs::is_directory(FrameFolder::folder_of(path), ec)) {
            // A folder still to be made: FrameFolder::check has said it can be.
        } else if (trial) {
            Result<OutputWay> way = OutputFile::check(container_path);
            if (!way) return way.error();
            streams = *way == OutputWay::Stream;
        } else {
            auto opened = OutputFile::open(container_path, OnSignal::KeepIfHandled, stop);
            if (!opened) return opened.error();
            file.emplace(std::move(opened.value()));
            streams = file->streams();
        }
        // An MP4 is finished by going back to its start (sizes, the index): a pipe or a device cannot
        // take that. Matroska and WebM are written as the live streams they can be.
        if (streams && kind == VideoKind::Mp4) {
            return failure("an .mp4 cannot be written into a pipe or a device (it goes back to fill in its index); "
                           "use .mkv or .webm");
        }
        AVFormatContext* raw = nullptr;
        int r = avformat_alloc_output_context2(&raw, nullptr, names.muxer, nullptr);
        if (r < 0 || raw == nullptr) return failure(std::string("this FFmpeg has no ") + names.muxer + " writer");
        format.reset(raw);
        // No writing application's version, date or random id in the file: the same frames give the same bytes.
        format->flags |= AVFMT_FLAG_BITEXACT | AVFMT_FLAG_CUSTOM_IO;
        // WebM says how much of Opus's first packets to skip (its codec delay) and places the packets
        // after it itself; moving every stream later instead, as FFmpeg does for a sound starting
        // before 0, would put the picture behind the sound by as much.
        if (kind == VideoKind::WebM) format->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
        auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
        if (buffer == nullptr) return failure(av::error_text(AVERROR(ENOMEM)));
        if (trial) {
            io.reset(avio_alloc_context(buffer, kIoBufferBytes, 1, &sink, nullptr, write_to_sink,
                                        streams ? nullptr : seek_in_sink));
        } else {
            io.reset(avio_alloc_context(buffer, kIoBufferBytes, 1, &*file, nullptr, write_to_file,
                                        streams ? nullptr : seek_in_file));
        }
        if (!io) {
            av_free(buffer);
            return failure(av::error_text(AVERROR(ENOMEM)));
        }
        format->pb = io.get();
        return {};
    }

    std::string open() {
        auto k = video_kind(path);
        if (!k) return k.error();
        kind = *k;
        const Formats names = formats_for(kind);
        if (settings.width <= 0 || settings.height <= 0 || settings.fps <= 0) {
            return failure("a video of " + std::to_string(settings.width) + "x" + std::to_string(settings.height) +
                           " pixels at " + std::to_string(settings.fps) + " frames a second cannot be made");
        }
        if (settings.audio_channels < 0 || settings.audio_channels > 2 || settings.audio_rate <= 0) {
            return failure("audio of " + std::to_string(settings.audio_channels) + " channels at " +
                           std::to_string(settings.audio_rate) + " Hz cannot be written");
        }
        if (!packet) return failure(av::error_text(AVERROR(ENOMEM)));

        std::string container_path = path;
        if (kind == VideoKind::Frames) {
            if (trial) {
                if (std::string why = FrameFolder::check(path); !why.empty()) return failure(why);
            } else {
                frames_out.emplace(path, static_cast<uint32_t>(settings.width), static_cast<uint32_t>(settings.height));
                if (std::string why = frames_out->make(); !why.empty()) return failure(why);
            }
            if (settings.audio_channels == 0) return {};
            // Named by the part's first frame, the first part too, so that a sorted list of a folder's
            // sound files is the order they play in.
            container_path = FrameFolder::folder_of(path) + FrameFolder::sound_name(settings.first_frame);
        }
        if (std::string error = open_container(container_path, names); !error.empty()) return error;
        if (names.video != nullptr) {
            Result<VideoCodec> codec = codec_for(kind, settings.codec);
            if (!codec) return failure(codec.error());
            if (settings.video_bit_rate > 0 && (*codec == VideoCodec::Ffv1 || *codec == VideoCodec::ProRes)) {
                return failure(std::string(codec_label(*codec)) + " takes no bit rate (it keeps " +
                               (*codec == VideoCodec::Ffv1 ? "every pixel" : "its profile's quality, set with --quality") + ")");
            }
            if (std::string error = open_video(*codec); !error.empty()) return error;
        }
        if (settings.audio_channels > 0) {
            const char* encoder = names.audio;
            if (kind == VideoKind::Frames) {
                encoder = settings.audio_depth == SampleDepth::Float32 ? "pcm_f32le"
                          : settings.audio_depth == SampleDepth::Int24 ? "pcm_s24le"
                                                                       : "pcm_s16le";
            }
            if (std::string error = open_audio(encoder); !error.empty()) return error;
        }
        return write_header();
    }

    std::string write_header() {
        // An MP4's index goes before the media, so that a player can start while the rest arrives (a
        // video on a web page). The muxer moves the media up at the end, reading back through a second
        // handle on the temporary, by its name.
        AVDictionary* muxer_options = nullptr;
        if (kind == VideoKind::Mp4 && !trial) {
            av_dict_set(&muxer_options, "movflags", "+faststart", 0);
            format->url = av_strdup(("file:" + file->temporary()).c_str());
            if (format->url == nullptr) return failure(av::error_text(AVERROR(ENOMEM)));
        }
        const int r = avformat_write_header(format.get(), &muxer_options);
        av_dict_free(&muxer_options);
        if (r < 0) return write_failure(r);
        return {};
    }

    std::string append(std::span<const uint8_t> rgba) {
        const size_t expected = static_cast<size_t>(settings.width) * static_cast<size_t>(settings.height) * 4;
        if (rgba.size() != expected) {
            return failure("a frame of " + std::to_string(rgba.size()) + " bytes, where " +
                           std::to_string(settings.width) + "x" + std::to_string(settings.height) + " RGBA is " +
                           std::to_string(expected));
        }
        if (kind == VideoKind::Frames) {
            if (std::string error = frames_out->write(settings.first_frame + frames, rgba); !error.empty()) return error;
        } else {
            int r = av_frame_make_writable(picture.get());
            if (r < 0) return failure(av::error_text(r));
            const uint8_t* planes[1] = {rgba.data()};
            int strides[1] = {settings.width * 4};
            if (!padded.empty()) {
                pad(rgba);
                planes[0] = padded.data();
                strides[0] = coded_width() * 4;
            }
            sws_scale(scaler.get(), planes, strides, 0, coded_height(), picture->data, picture->linesize);
            picture->pts = frames;
            if (std::string error = encode(video, picture.get()); !error.empty()) return error;
        }
        ++frames;
        if (audio.codec) return encode_audio(audio_samples_for(frames), false);
        return {};
    }

    std::string finish() {
        if (frames == 0) return failure("no frames were rendered");
        if (video.codec) {
            if (std::string error = encode(video, nullptr); !error.empty()) return error;
        }
        if (audio.codec) {
            // The song after the last frame for the encoder to look ahead to, as far as it goes, then
            // silence.
            audio_end = audio_samples_for(frames);
            if (std::string error = encode_audio(audio_end + audio_ahead, true); !error.empty()) return error;
            if (std::string error = encode(audio, nullptr); !error.empty()) return error;
        }
        return close_container();
    }

    std::string close_container() {
        if (format) {
            const int r = av_write_trailer(format.get());
            if (r < 0) return write_failure(r);
            avio_flush(io.get());
            if (io->error < 0) return write_failure(io->error);
            format.reset();
            io.reset();
            streamed = file->streams();
            streamed_bytes = file->written();
            if (std::string error = file->commit(); !error.empty()) return error;
            if (kind == VideoKind::Frames) audio_file = file->path();
            file.reset();
        }
        if (frames_out) frames_out->commit();
        return {};
    }

    void discard() {
        format.reset();
        io.reset();
        file.reset();  // removes the temporary; the path keeps what it had
        if (frames_out) frames_out->discard();
    }
};

std::string VideoFile::check(const std::string& path, const VideoSettings& settings) {
    av::quiet_library_logs();
    State state;
    state.path = path;
    state.settings = settings;
    state.trial = true;
    return state.open();
}

uint64_t VideoFile::bytes() const {
    const State& s = *state_;
    uint64_t total = s.frames_out ? s.frames_out->bytes() : 0;
    std::error_code ec;
    if (s.kind == VideoKind::Frames) {
        if (!s.audio_file.empty()) {
            const uintmax_t size = fs::file_size(s.audio_file, ec);
            if (!ec) total += size;
        }
        return total;
    }
    if (s.streamed) return s.streamed_bytes;
    const uintmax_t size = fs::file_size(s.path, ec);
    return ec ? 0 : size;
}

std::string VideoFile::written_over(const std::string& path, const std::string& song) {
    if (same_file(song, path)) return path;
    if (!is_folder_output(path)) return {};
    return FrameFolder::written_over(path, song);
}

int64_t VideoFile::other_frames(const std::string& path, int64_t first, int64_t end) {
    if (!is_folder_output(path)) return 0;
    return FrameFolder::other_frames(path, first, end);
}

size_t VideoFile::remove_leftovers(const std::string& path, const std::string& keep) {
    if (!is_folder_output(path)) return ostrel::remove_leftovers(path, keep);
    return FrameFolder::remove_leftovers(path, keep);
}

namespace {

// What a part holds, read once through before it is copied: a joiner must know where each part's
// sound starts and ends in whole packets before it writes any of them.
struct PartFacts {
    int video = -1;
    int audio = -1;
    int64_t frames = 0;
    int frames_per_second = 0;
    int64_t first_pts = AV_NOPTS_VALUE;  // the video's first packet's, in its stream's time base (a key frame)
    // How many frames a frame is decoded before it is shown, at most (B-frames): a joined video's
    // decoding times are the frames' order in the file, that many before the first frame's time.
    int64_t reorder = 0;
    int64_t audio_packets = 0;
    int64_t packet_samples = 0;  // an audio packet's length: all but the last are this long
    bool starts_on_key_frame = false;
};

bool same_bytes(const AVCodecParameters* a, const AVCodecParameters* b, bool opus) {
    if (a->extradata_size != b->extradata_size) return false;
    for (int i = 0; i < a->extradata_size; ++i) {
        // Opus's pre-skip (bytes 10 and 11) is each part's own: the sound before it.
        if (opus && (i == 10 || i == 11)) continue;
        if (a->extradata[i] != b->extradata[i]) return false;
    }
    return true;
}

// Whether `part` was made like the first part (size, frame rate, codecs and their settings); empty, or
// the line to print.
std::string unlike_first(const std::string& name, const AVFormatContext* first, const PartFacts& first_facts,
                         const std::string& first_name, const AVFormatContext* part, const PartFacts& f) {
    const AVCodecParameters* v0 = first->streams[first_facts.video]->codecpar;
    const AVCodecParameters* v = part->streams[f.video]->codecpar;
    const AVRational r0 = first->streams[first_facts.video]->avg_frame_rate;
    const AVRational r = part->streams[f.video]->avg_frame_rate;
    bool alike = v->codec_id == v0->codec_id && v->width == v0->width && v->height == v0->height && r.num == r0.num &&
                 r.den == r0.den && same_bytes(v, v0, false) && (f.audio >= 0) == (first_facts.audio >= 0);
    if (alike && f.audio >= 0) {
        const AVCodecParameters* a0 = first->streams[first_facts.audio]->codecpar;
        const AVCodecParameters* a = part->streams[f.audio]->codecpar;
        alike = a->codec_id == a0->codec_id && a->sample_rate == a0->sample_rate &&
                a->ch_layout.nb_channels == a0->ch_layout.nb_channels &&
                same_bytes(a, a0, a0->codec_id == AV_CODEC_ID_OPUS) && f.packet_samples == first_facts.packet_samples &&
                f.packet_samples > 0;
    }
    if (alike) return {};
    return name + ": made with other settings than " + first_name +
           " (size, frame rate or codecs): not a part of the same render";
}

}  // namespace

Result<JoinedVideo> VideoFile::join(const std::vector<std::string>& parts, const std::string& path, StopAsked stop) {
    av::quiet_library_logs();
    Result<VideoKind> kind = video_kind(path);
    if (!kind) return Error{kind.error()};
    if (*kind == VideoKind::Frames) {
        return Error{path + ": a folder's parts are joined where they are (their frames and sounds are numbered)"};
    }
    if (parts.empty()) return Error{path + ": no parts to join"};
    for (const std::string& part : parts) {
        if (same_file(part, path)) return Error{path + ": this is one of the parts; the join would replace it"};
        Result<VideoKind> k = video_kind(part);
        if (!k || *k != *kind) {
            return Error{part + ": not a " + fs::path(path).extension().string() +
                         " part (parts join into a video of their own kind)"};
        }
    }
    const InputFile::Refusal refusal{.noun = "a part", .unknown = "not a video"};
    constexpr const char* kPartFormats = "mov,matroska";
    // Every part is read through before anything is written: a long join does not fail at its last
    // part, and each part's sound is known in whole packets before any is copied.
    std::optional<InputFile> first;
    std::vector<PartFacts> facts;
    av::Packet packet(av_packet_alloc());
    if (!packet) return Error{path + ": " + av::error_text(AVERROR(ENOMEM))};
    for (const std::string& part : parts) {
        Result<InputFile> opened = InputFile::open(part, kPartFormats, refusal);
        if (!opened) return Error{opened.error()};
        AVFormatContext* in = opened->get();
        PartFacts f;
        for (unsigned i = 0; i < in->nb_streams; ++i) {
            const AVMediaType type = in->streams[i]->codecpar->codec_type;
            if (type == AVMEDIA_TYPE_VIDEO && f.video < 0) f.video = static_cast<int>(i);
            if (type == AVMEDIA_TYPE_AUDIO && f.audio < 0) f.audio = static_cast<int>(i);
        }
        if (f.video < 0) return Error{part + ": no video stream in it"};
        const AVRational stored = in->streams[f.video]->avg_frame_rate;
        if (stored.den != 1 || stored.num <= 0) return Error{part + ": no whole frame rate (not a part of a render)"};
        f.frames_per_second = stored.num;
        for (;;) {
            if (stop != nullptr && stop()) return Error{path + ": interrupted, nothing was written"};
            const int r = av_read_frame(in, packet.get());
            if (r == AVERROR_EOF) break;
            if (r < 0) return Error{part + ": " + av::error_text(r)};
            if (packet->stream_index == f.video) {
                if (packet->pts == AV_NOPTS_VALUE) return Error{part + ": a frame without a time (not a part of a render)"};
                if (f.frames == 0) {
                    f.starts_on_key_frame = (packet->flags & AV_PKT_FLAG_KEY) != 0;
                    f.first_pts = packet->pts;
                }
                const int64_t shown = av_rescale_q_rnd(packet->pts - f.first_pts, in->streams[f.video]->time_base,
                                                       {1, f.frames_per_second}, AV_ROUND_NEAR_INF);
                f.reorder = std::max(f.reorder, f.frames - shown);
                ++f.frames;
            } else if (packet->stream_index == f.audio) {
                if (f.audio_packets++ == 0) {
                    // The codec's own packet length where it has one (AAC's 1024): Matroska keeps
                    // durations only to the millisecond.
                    const AVStream* a = in->streams[f.audio];
                    f.packet_samples = a->codecpar->frame_size > 0
                                           ? a->codecpar->frame_size
                                           : av_rescale_q(packet->duration, a->time_base, {1, a->codecpar->sample_rate});
                }
            }
            av_packet_unref(packet.get());
        }
        if (f.frames == 0) return Error{part + ": the video stream is empty"};
        if (!f.starts_on_key_frame) return Error{part + ": does not start on a key frame (not a part of a render)"};
        if (first) {
            if (std::string unlike = unlike_first(part, first->get(), facts.front(), parts.front(), in, f); !unlike.empty()) {
                return Error{unlike};
            }
        } else {
            first.emplace(std::move(opened).value());
        }
        facts.push_back(f);
    }
    const AVFormatContext* head = first->get();
    const AVCodecParameters* video_par = head->streams[facts.front().video]->codecpar;
    const AVRational rate = head->streams[facts.front().video]->avg_frame_rate;
    const int fps = rate.num;
    int64_t reorder = 0;  // one for all parts, so that decoding times run on across every join
    for (const PartFacts& f : facts) reorder = std::max(reorder, f.reorder);
    const bool has_audio = facts.front().audio >= 0;
    const AVCodecParameters* audio_par = has_audio ? head->streams[facts.front().audio]->codecpar : nullptr;
    const bool opus = has_audio && audio_par->codec_id == AV_CODEC_ID_OPUS;
    const int64_t packet_samples = has_audio ? facts.front().packet_samples : 0;
    // Where each part's sound starts and ends, in packets: before the part's first frame are the
    // packets its decoder settles on (skipped when the part plays alone), and the first part's are
    // the video's own start. Every part but the last ends on a whole packet.
    const int sample_rate = has_audio ? audio_par->sample_rate : 0;
    std::vector<int64_t> skipped(parts.size(), 0);
    for (size_t i = 0; i < parts.size() && has_audio; ++i) {
        const int64_t samples = av_rescale(facts[i].frames, sample_rate, fps);
        const int64_t played = (samples + packet_samples - 1) / packet_samples;
        skipped[i] = facts[i].audio_packets - played;
        if (skipped[i] < 0) return Error{parts[i] + ": its sound is shorter than its frames (not a part of a render)"};
        if (i + 1 < parts.size() && (samples % packet_samples != 0 || facts[i].frames * sample_rate % fps != 0)) {
            return Error{parts[i] + ": ends between two of the sound's packets, where no join is seamless (a part's " +
                         "--from and --to are rounded to the frames where one is)"};
        }
    }

    auto state = std::make_unique<State>();
    State& out = *state;
    out.path = path;
    out.kind = *kind;
    out.stop = stop;
    out.settings.width = video_par->width;
    out.settings.height = video_par->height;
    out.settings.fps = fps;
    if (std::string error = out.open_container(path, formats_for(*kind)); !error.empty()) return Error{error};
    out.video.stream = avformat_new_stream(out.format.get(), nullptr);
    if (out.video.stream == nullptr) return Error{out.failure(av::error_text(AVERROR(ENOMEM)))};
    avcodec_parameters_copy(out.video.stream->codecpar, video_par);
    out.video.stream->codecpar->codec_tag = 0;
    out.video.stream->time_base = {1, fps};
    out.video.stream->avg_frame_rate = rate;
    out.video.stream->r_frame_rate = rate;
    if (has_audio) {
        out.audio.stream = avformat_new_stream(out.format.get(), nullptr);
        if (out.audio.stream == nullptr) return Error{out.failure(av::error_text(AVERROR(ENOMEM)))};
        AVCodecParameters* a = out.audio.stream->codecpar;
        avcodec_parameters_copy(a, audio_par);
        a->codec_tag = 0;
        // The video's sound starts as the first part's: its skipped packets are the encoder's priming.
        a->initial_padding = static_cast<int>(skipped.front() * packet_samples);
        if (opus && a->extradata_size >= 19) {
            a->extradata[10] = static_cast<uint8_t>(a->initial_padding & 0xff);
            a->extradata[11] = static_cast<uint8_t>(a->initial_padding >> 8);
        }
        out.audio.stream->time_base = {1, sample_rate};
    }
    if (std::string error = out.write_header(); !error.empty()) return Error{error};

    int64_t frames_before = 0;  // the frames of the parts already copied
    int64_t packets_out = 0;    // sound packets written
    int64_t sound_end = 0;      // where the sound of the parts so far ends, in samples
    for (size_t i = 0; i < parts.size(); ++i) {
        Result<InputFile> opened = InputFile::open(parts[i], kPartFormats, refusal);
        if (!opened) return Error{opened.error()};
        AVFormatContext* in = opened->get();
        const PartFacts& f = facts[i];
        const AVRational video_base = in->streams[f.video]->time_base;
        const AVRational frame_base{1, fps};
        sound_end += has_audio ? av_rescale(f.frames, sample_rate, fps) : 0;
        int64_t audio_index = 0;
        int64_t video_index = 0;  // the packet's place in the part's decoding order
        for (;;) {
            if (stop != nullptr && stop()) return Error{path + ": interrupted, nothing was written"};
            int r = av_read_frame(in, packet.get());
            if (r == AVERROR_EOF) break;
            if (r < 0) return Error{parts[i] + ": " + av::error_text(r)};
            if (packet->stream_index == f.video) {
                // Frame numbers from the part's first frame, placed after the parts before it; decoded
                // in the order the part holds them (Matroska keeps no decoding times).
                packet->pts = frames_before + av_rescale_q_rnd(packet->pts - f.first_pts, video_base, frame_base,
                                                               AV_ROUND_NEAR_INF);
                packet->dts = frames_before + video_index++ - reorder;
                packet->duration = 1;
                packet->pos = -1;
                av_packet_rescale_ts(packet.get(), frame_base, out.video.stream->time_base);
                packet->stream_index = out.video.stream->index;
            } else if (packet->stream_index == f.audio && (i == 0 || audio_index++ >= skipped[i])) {
                // Counted in packets, not read from the part's timestamps, which a container may have
                // rounded (Matroska's milliseconds).
                const int64_t at = packets_out * packet_samples - skipped.front() * packet_samples;
                ++packets_out;
                packet->pts = packet->dts = at;
                packet->duration = std::clamp<int64_t>(sound_end - at, 1, packet_samples);
                packet->pos = -1;
                av_packet_rescale_ts(packet.get(), AVRational{1, sample_rate}, out.audio.stream->time_base);
                packet->stream_index = out.audio.stream->index;
            } else {
                av_packet_unref(packet.get());
                continue;
            }
            r = av_interleaved_write_frame(out.format.get(), packet.get());
            if (r < 0) return Error{out.write_failure(r)};
        }
        frames_before += f.frames;
    }
    out.frames = frames_before;
    if (std::string error = out.close_container(); !error.empty()) return Error{error};
    out.finished = true;
    VideoFile joined(std::move(state));
    return JoinedVideo{.frames = frames_before, .fps = fps, .bytes = joined.bytes()};
}

VideoFile::VideoFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
VideoFile::VideoFile(VideoFile&&) noexcept = default;
VideoFile& VideoFile::operator=(VideoFile&& other) noexcept {
    if (this != &other) {
        if (state_ && !state_->finished) state_->discard();
        state_ = std::move(other.state_);
    }
    return *this;
}
VideoFile::~VideoFile() {
    if (state_ && !state_->finished) state_->discard();
}

Result<VideoFile> VideoFile::open(const std::string& path, const VideoSettings& settings, StopAsked stop) {
    av::quiet_library_logs();
    auto state = std::make_unique<State>();
    state->path = path;
    state->settings = settings;
    state->stop = stop;
    if (std::string error = state->open(); !error.empty()) {
        state->discard();
        return Error{std::move(error)};
    }
    return VideoFile(std::move(state));
}

std::string VideoFile::append(std::span<const uint8_t> rgba) {
    State& s = *state_;
    if (s.error.empty() && s.finished) s.error = s.failure("the video is already finished");
    if (s.error.empty()) s.error = s.append(rgba);
    return s.error;
}

std::string VideoFile::append_audio(std::span<const float> samples) {
    State& s = *state_;
    if (s.error.empty() && s.finished) s.error = s.failure("the video is already finished");
    if (!s.error.empty() || !s.audio.codec) return s.error;
    s.audio_in.insert(s.audio_in.end(), samples.begin(), samples.end());
    // Encoded as far as the frames reach, so the container interleaves sound and picture closely.
    s.error = s.encode_audio(s.audio_samples_for(s.frames), false);
    return s.error;
}

std::string VideoFile::finish() {
    State& s = *state_;
    if (s.finished) return {};
    if (s.error.empty()) s.error = s.finish();
    if (!s.error.empty()) {
        s.discard();
        return s.error;
    }
    s.finished = true;
    return {};
}

void VideoFile::discard() {
    if (!state_->finished) state_->discard();
}

int64_t VideoFile::sound_before() const { return state_->sound_from_song_start() ? state_->audio_start : 0; }
int64_t VideoFile::sound_after() const { return state_->audio_ahead; }

const std::string& VideoFile::path() const { return state_->path; }
const VideoSettings& VideoFile::settings() const { return state_->settings; }
int64_t VideoFile::frames_written() const { return state_->frames; }

}  // namespace ostrel
