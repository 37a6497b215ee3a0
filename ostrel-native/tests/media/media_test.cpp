// The media layer against FFmpeg's own demuxers and decoders: videos written here are read back and
// counted, songs written by FFmpeg's encoders are decoded here, parts are joined as FFmpeg's concat
// demuxer joins them without encoding again, and every refusal leaves the disk as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <numbers>
#include <set>
#include <sstream>

#include "child_process.h"
#include "pictures/image.h"
#include "media/audio_file.h"
#include "media/song_stream.h"
#include "media/av.h"
#include "media/encode_queue.h"
#include "media/video_file.h"
#include "video_probe.h"
#include "wait.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 64;
constexpr int kHeight = 40;
constexpr int kFps = 10;
constexpr int kRate = 48000;
constexpr int kSamplesPerFrame = kRate / kFps;

// Frame k is one grey, different from its neighbours, so that order and count survive encoding.
uint8_t grey_of(int64_t k) { return static_cast<uint8_t>(40 + (k * 37) % 180); }

std::vector<uint8_t> frame_pixels(int64_t k) {
    std::vector<uint8_t> rgba(size_t{kWidth} * kHeight * 4, 255);
    for (size_t i = 0; i < rgba.size(); i += 4) rgba[i] = rgba[i + 1] = rgba[i + 2] = grey_of(k);
    return rgba;
}

// The song's sample i: noise, which unlike a tone lines up with itself at one offset only, so that
// a shift of the sound against the picture shows.
float song_sample(int64_t i) {
    auto x = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 31)) * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return 0.3f * (static_cast<float>(x & 0xffff) / 32768.0f - 1.0f);
}

using Signal = float (*)(int64_t);

// The song from its sample `from` on, stereo; before the song's start, silence.
std::vector<float> song(int64_t from, int64_t count, Signal signal = song_sample) {
    std::vector<float> s(static_cast<size_t>(count * 2));
    for (int64_t i = 0; i < count; ++i) {
        const float v = from + i < 0 ? 0.0f : signal(from + i);
        s[static_cast<size_t>(2 * i)] = s[static_cast<size_t>(2 * i + 1)] = v;
    }
    return s;
}

// Frames first_frame .. first_frame + count - 1 of the song, each with its audio, and the song around
// them that the writer asks for, as a render gives it: the song ends with `song_frames`.
std::string write_video(const std::string& path, int64_t first_frame, int count, Signal signal = song_sample,
                        int64_t song_frames = std::numeric_limits<int32_t>::max()) {
    auto video = VideoFile::open(path, {.width = kWidth, .height = kHeight, .fps = kFps, .first_frame = first_frame});
    if (!video) return video.error();
    const int64_t start = first_frame * kSamplesPerFrame;
    std::string error = video->append_audio(song(start - video->sound_before(), video->sound_before(), signal));
    for (int64_t k = first_frame; k < first_frame + count && error.empty(); ++k) {
        error = video->append_audio(song(k * kSamplesPerFrame, kSamplesPerFrame, signal));
        if (error.empty()) error = video->append(frame_pixels(k));
    }
    const int64_t end = (first_frame + count) * kSamplesPerFrame;
    const int64_t after = std::min(video->sound_after(), song_frames * kSamplesPerFrame - end);
    if (error.empty() && after > 0) error = video->append_audio(song(end, after, signal));
    if (!error.empty()) return error;
    return video->finish();
}

// Where the sound around `at` seconds lines up with the song, in samples against where its timestamps
// put it (0 when in step; lossy coders keep the waveform well enough for this).
int offset_at(const testing::VideoProbe& p, double at) {
    const auto first = static_cast<int64_t>(std::lround(p.audio_start * kRate));
    const auto from = static_cast<int64_t>(std::lround((at - p.audio_start) * kRate));
    double best = -1.0;
    int best_lag = 9999;
    for (int lag = -1200; lag <= 1200; ++lag) {
        double sum = 0.0;
        for (int64_t j = from; j < from + 2400 && j < static_cast<int64_t>(p.sound.size()); ++j) {
            if (j >= 0) sum += double{p.sound[static_cast<size_t>(j)]} * song_sample(first + j + lag);
        }
        if (sum > best) {
            best = sum;
            best_lag = lag;
        }
    }
    return best_lag;
}

// A frame for the encoder `c` holding `interleaved` (floats, c's channels), converted by `to_encoder`.
av::Frame encoder_frame(const AVCodecContext& c, SwrContext* to_encoder, const std::vector<float>& interleaved, int64_t pts) {
    const int n = static_cast<int>(interleaved.size() / static_cast<size_t>(c.ch_layout.nb_channels));
    av::Frame f(av_frame_alloc());
    f->format = c.sample_fmt;
    f->sample_rate = c.sample_rate;
    f->nb_samples = n;
    av_channel_layout_copy(&f->ch_layout, &c.ch_layout);
    av_frame_get_buffer(f.get(), 0);
    const auto* in = reinterpret_cast<const uint8_t*>(interleaved.data());
    swr_convert(to_encoder, f->data, n, &in, n);
    f->pts = pts;
    return f;
}

// A song written by FFmpeg's encoders: the tone, `seconds` long, at `rate`.
std::string write_song(const std::string& path, const char* encoder, int rate, int channels, double seconds) {
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, nullptr, path.c_str()) < 0) return "no muxer for " + path;
    av::Output out(raw);
    raw->flags |= AVFMT_FLAG_BITEXACT;
    const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
    if (codec == nullptr) return std::string("no encoder ") + encoder;
    av::Codec c(avcodec_alloc_context3(codec));
    c->sample_rate = rate;
    c->time_base = {1, rate};
    av_channel_layout_default(&c->ch_layout, channels);
    c->sample_fmt = codec->sample_fmts[0];
    c->bit_rate = 128000;
    if ((raw->oformat->flags & AVFMT_GLOBALHEADER) != 0) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int r = avcodec_open2(c.get(), codec, nullptr); r < 0) return "cannot open " + std::string(encoder) + ": " + av::error_text(r);
    AVStream* stream = avformat_new_stream(raw, nullptr);
    avcodec_parameters_from_context(stream->codecpar, c.get());
    stream->time_base = c->time_base;
    if (avio_open(&raw->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) return "cannot write " + path;
    if (int r = avformat_write_header(raw, nullptr); r < 0) return "header: " + av::error_text(r);
    SwrContext* swr_raw = nullptr;
    swr_alloc_set_opts2(&swr_raw, &c->ch_layout, c->sample_fmt, rate, &c->ch_layout, AV_SAMPLE_FMT_FLT, rate, 0, nullptr);
    av::Resampler swr(swr_raw);
    swr_init(swr_raw);
    const int frame_size = c->frame_size > 0 ? c->frame_size : 1024;
    const auto total = static_cast<int64_t>(std::lround(seconds * rate));
    av::Packet packet(av_packet_alloc());
    auto send = [&](AVFrame* f) {
        avcodec_send_frame(c.get(), f);
        while (avcodec_receive_packet(c.get(), packet.get()) == 0) {
            av_packet_rescale_ts(packet.get(), c->time_base, stream->time_base);
            packet->stream_index = 0;
            av_interleaved_write_frame(raw, packet.get());
        }
    };
    for (int64_t at = 0; at < total; at += frame_size) {
        const int n = static_cast<int>(std::min<int64_t>(frame_size, total - at));
        std::vector<float> s(static_cast<size_t>(n * channels));
        for (int i = 0; i < n; ++i) {
            const float v = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * static_cast<float>(at + i) / rate);
            for (int ch = 0; ch < channels; ++ch) s[static_cast<size_t>(i * channels + ch)] = v;
        }
        av::Frame f = encoder_frame(*c, swr.get(), s, at);
        send(f.get());
    }
    send(nullptr);
    const int r = av_write_trailer(raw);
    avio_closep(&raw->pb);
    return r < 0 ? "trailer: " + av::error_text(r) : std::string();
}

class Media : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ostrel-media-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(dir_ / "locked", fs::perms::owner_all, ignored);
        fs::remove_all(dir_, ignored);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Every file and folder under the test's folder, with its content for files.
    std::set<std::string> listing() const {
        std::set<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
            const std::string name = fs::relative(entry.path(), dir_).string();
            found.insert(entry.is_regular_file() ? name + "=" + testing::file_bytes(entry.path()) : name + "/");
        }
        return found;
    }

    fs::path dir_;
};

struct ContainerCase {
    const char* name;
    const char* format;  // as FFmpeg's demuxer names it
    const char* video_codec;
    const char* audio_codec;
    // Sound decoded before the song's first sample: FFmpeg's Matroska reader hands AAC's priming to
    // the decoder, and the picture starts that much later (to the millisecond), as in a Matroska
    // file FFmpeg's own tool writes.
    int priming;
};

// Each container holds the frames in order, in the codecs it promises, with sound as long as the
// picture; the same frames give the same bytes.
TEST_F(Media, VideosReadBackWithTheirFramesAndSoundAndRepeatByteForByte) {
    const ContainerCase cases[] = {
        {"song.mp4", "mov,mp4,m4a,3gp,3g2,mj2", "h264", "aac", 0},
        {"song.mkv", "matroska,webm", "h264", "aac", 1024},
        {"song.webm", "matroska,webm", "vp9", "opus", 0},
    };
    constexpr int kFrames = 12;
    for (const ContainerCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(write_video(path(c.name), 0, kFrames), "");
        const testing::VideoProbe p = testing::probe_video(path(c.name));
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(p.format, c.format);
        EXPECT_EQ(p.video_codec, c.video_codec);
        EXPECT_EQ(p.audio_codec, c.audio_codec);
        EXPECT_EQ(p.width, kWidth);
        EXPECT_EQ(p.height, kHeight);
        ASSERT_EQ(p.luma.size(), size_t{kFrames});
        for (int k = 0; k < kFrames; ++k) {
            EXPECT_NEAR(p.grey(static_cast<size_t>(k)), grey_of(k), 3) << "frame " << k;
            EXPECT_NEAR(p.frame_times[static_cast<size_t>(k)], static_cast<double>(k) / kFps + double(c.priming) / kRate, 0.001)
                << "frame " << k;
        }
        EXPECT_TRUE(p.starts_on_key_frame);
        EXPECT_EQ(p.audio_rate, kRate);
        // The last packet decodes whole; the container says where the sound ends within it.
        EXPECT_NEAR(static_cast<double>(p.audio_samples - c.priming) / kRate, static_cast<double>(kFrames) / kFps, 1.0 / kFps);
        EXPECT_NEAR(p.audio_start, 0.0, 0.001);
        ASSERT_EQ(p.sound.size(), size_t(p.audio_samples));
        EXPECT_EQ(offset_at(p, 0.15), -c.priming);
        EXPECT_EQ(offset_at(p, 1.0), -c.priming);

        const std::string again = path(std::string("again-") + c.name);
        ASSERT_EQ(write_video(again, 0, kFrames), "");
        EXPECT_TRUE(testing::file_bytes(path(c.name)) == testing::file_bytes(again)) << "two encodes of the same frames differ";
    }
}

// A folder gets one PNG a frame, numbered by the frame's place in the song, and the sound as WAV,
// exactly as long as the frames.
TEST_F(Media, FolderHoldsNumberedFramesAndTheSound) {
    ASSERT_EQ(write_video(path("frames/"), 0, 3), "");
    // Again over the first: the earlier frames are replaced, and nothing of them is left beside.
    ASSERT_EQ(write_video(path("frames/"), 0, 3), "");
    EXPECT_EQ(std::distance(fs::directory_iterator(path("frames")), fs::directory_iterator()), 4);
    // A part elsewhere in the song: its frames keep their numbers, its sound is named after its start.
    fs::create_directories(path("part"));
    ASSERT_EQ(write_video(path("part"), 20, 2), "");
    // Past frame 999999 the numbers grow a digit rather than lose one.
    ASSERT_EQ(write_video(path("late/"), 1234567, 1), "");

    struct Expected {
        std::string frame;
        int64_t k;
    };
    for (const Expected& e : {Expected{"frames/frame-000000.png", 0}, Expected{"frames/frame-000002.png", 2},
                              Expected{"part/frame-000020.png", 20}, Expected{"part/frame-000021.png", 21},
                              Expected{"late/frame-1234567.png", 1234567}}) {
        auto image = read_image(path(e.frame));
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->width, uint32_t{kWidth});
        EXPECT_TRUE(image->rgba == frame_pixels(e.k)) << e.frame;
    }
    EXPECT_FALSE(fs::exists(path("frames/frame-000003.png")));
    struct Sound {
        std::string name;
        int first_frame;
        int frames;
    };
    for (const Sound& s : {Sound{"frames/audio-000000.wav", 0, 3}, Sound{"part/audio-000020.wav", 20, 2},
                           Sound{"late/audio-1234567.wav", 1234567, 1}}) {
        testing::VideoProbe p = testing::probe_video(path(s.name));
        p.audio_start = static_cast<double>(s.first_frame) / kFps;  // a WAV has no timestamps: it starts with its part
        ASSERT_EQ(p.error, "") << s.name;
        EXPECT_EQ(p.audio_codec, "pcm_s16le");
        EXPECT_EQ(p.audio_samples, int64_t{s.frames} * kSamplesPerFrame) << s.name;
        EXPECT_EQ(offset_at(p, p.audio_start + 0.05), 0) << s.name;
    }
}

// Parts rendered apart join without encoding again: each starts on a key frame at its own time 0 (a
// joiner places a part after the ones before by their containers' durations, so a part that counted
// from its place in the song would push the next one later by as much), and the joined video has
// every frame once, in order, with its sound in step on both sides of each join when the parts end
// on the codec's packets.
TEST_F(Media, PartsJoinWithoutEncodingAgain) {
    for (VideoKind kind : {VideoKind::Mp4, VideoKind::Matroska, VideoKind::WebM}) {
        const std::string extension = kind == VideoKind::Mp4 ? ".mp4" : kind == VideoKind::WebM ? ".webm" : ".mkv";
        SCOPED_TRACE(extension);
        const int64_t step = join_step_frames(kind, kFps, kRate);
        ASSERT_EQ(step, kind == VideoKind::WebM ? 1 : 16);  // 16 frames of 4800 samples are 75 AAC packets
        const int part = static_cast<int>(16 / step * step);
        std::vector<std::string> parts;
        for (int i = 0; i < 3; ++i) {
            parts.push_back(path(std::string(1, static_cast<char>('a' + i)) + extension));
            ASSERT_EQ(write_video(parts.back(), int64_t{i} * part, part), "");
        }
        const testing::VideoProbe b = testing::probe_video(parts[1]);
        EXPECT_TRUE(b.starts_on_key_frame);
        ASSERT_EQ(b.frame_times.size(), size_t(part));
        // FFmpeg's Matroska reader hands AAC's priming (one packet) to the decoder as sound, and the
        // picture starts that much later, to the millisecond the container counts in, as in a
        // Matroska file FFmpeg's own tool writes.
        const int priming = kind == VideoKind::Matroska ? 1024 : 0;
        EXPECT_NEAR(b.frame_times.front(), priming / double{kRate}, 0.001);
        EXPECT_NEAR(b.audio_start, 0.0, 0.001);
        for (int k = 0; k < part; ++k) EXPECT_NEAR(b.grey(static_cast<size_t>(k)), grey_of(part + k), 3) << "frame " << k;

        const std::string joined = path("joined" + extension);
        Result<JoinedVideo> made = VideoFile::join(parts, joined);
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(made->frames, 3 * part);
        const testing::VideoProbe p = testing::probe_video(joined);
        ASSERT_EQ(p.error, "");
        ASSERT_EQ(p.luma.size(), size_t(3 * part));
        EXPECT_NEAR(p.frame_times.front(), priming / double{kRate}, 0.001);
        for (int k = 0; k < 3 * part; ++k) {
            EXPECT_NEAR(p.grey(static_cast<size_t>(k)), grey_of(k), 3) << "frame " << k;
            EXPECT_NEAR(p.frame_times[static_cast<size_t>(k)] - p.frame_times.front(), k / double{kFps}, 0.002)
                << "frame " << k;
        }
        EXPECT_NEAR(p.audio_start, 0.0, 0.001);
        EXPECT_EQ(p.audio_samples, int64_t{3} * part * kSamplesPerFrame + priming);
        EXPECT_EQ(offset_at(p, 0.5), -priming);
        EXPECT_EQ(offset_at(p, part / double{kFps} + 0.5), -priming);
        EXPECT_EQ(offset_at(p, 2 * part / double{kFps} + 0.5), -priming);
    }
}

float tone_sample(int64_t i) {
    return 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / kRate));
}

// Sharp clicks (a millisecond of a decaying 3 kHz tone) every 0.23 s, the first at 0: what a codec's
// seams smear most audibly.
float click_sample(int64_t i) {
    const int64_t at = i % (kRate * 23 / 100);
    if (at >= kRate / 100) return 0.0f;
    const double t = static_cast<double>(at) / kRate;
    return static_cast<float>(0.8 * std::exp(-t / 0.002) * std::sin(2.0 * std::numbers::pi * 3000.0 * t));
}

// The largest error of decoded sound against the song in any 5 ms block of a region: its first 50 ms,
// and 50 ms on each side of every join (none in a whole render).
struct SoundError {
    double start = 0.0;
    double joins = 0.0;
    double all = 0.0;  // anywhere in the song
};

constexpr int64_t kBlock = kRate / 200;
constexpr int64_t kRegion = kRate / 20;

// `decoded[j]` plays at the song's sample j + shift.
SoundError sound_error(const std::vector<float>& decoded, int64_t shift, Signal signal, const std::vector<int64_t>& joins) {
    auto worst = [&](int64_t from, int64_t to) {
        double most = 0.0;
        for (int64_t i = from; i < to; ++i) {
            const int64_t j = i - shift;
            const double got = j >= 0 && j < static_cast<int64_t>(decoded.size()) ? decoded[static_cast<size_t>(j)] : 0.0;
            most = std::max(most, std::abs(got - signal(i)));
        }
        return most;
    };
    SoundError e;
    e.start = worst(0, kRegion);
    for (const int64_t at : joins) e.joins = std::max(e.joins, worst(at - kRegion, at + kRegion));
    const auto played = static_cast<int64_t>(decoded.size()) + shift;
    for (int64_t at = 0; at + kBlock <= played; at += kBlock) e.all = std::max(e.all, worst(at, at + kBlock));
    return e;
}

// Where decoded sound sits against the song: from the timestamps (to the millisecond Matroska keeps),
// then to the sample by matching a second of it near the middle.
int64_t sound_shift(const testing::VideoProbe& p, Signal signal) {
    const auto rough = static_cast<int64_t>(std::lround((p.audio_start - p.frame_times.front()) * kRate));
    int64_t best = rough;
    double least = std::numeric_limits<double>::max();
    const int64_t from = static_cast<int64_t>(p.sound.size()) / 2 - kRate / 2;
    for (int64_t shift = rough - 48; shift <= rough + 48; ++shift) {
        double sum = 0.0;
        for (int64_t j = std::max<int64_t>(from, 0); j < from + kRate && j < static_cast<int64_t>(p.sound.size()); ++j) {
            if (j + shift >= 0) sum += std::abs(p.sound[static_cast<size_t>(j)] - signal(j + shift));
        }
        if (sum < least) {
            least = sum;
            best = shift;
        }
    }
    return best;
}

// The same song through FFmpeg's own encoder of the codec, at the bit rate the videos use, straight
// into its decoder: what the codec itself gives, the encoder's priming skipped as its header says.
std::vector<float> codec_round_trip(const char* encoder_name, Signal signal, int64_t samples) {
    const AVCodec* encoder = avcodec_find_encoder_by_name(encoder_name);
    const AVCodec* decoder = avcodec_find_decoder(encoder->id);
    av::Codec enc(avcodec_alloc_context3(encoder));
    enc->sample_rate = kRate;
    enc->time_base = {1, kRate};
    av_channel_layout_default(&enc->ch_layout, 2);
    enc->sample_fmt = encoder->sample_fmts[0];
    for (const AVSampleFormat* f = encoder->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
        if (*f == AV_SAMPLE_FMT_FLT || *f == AV_SAMPLE_FMT_FLTP) enc->sample_fmt = *f;
    }
    enc->bit_rate = 160000;
    if (avcodec_open2(enc.get(), encoder, nullptr) < 0) return {};
    av::Codec dec(avcodec_alloc_context3(decoder));
    av_channel_layout_default(&dec->ch_layout, 2);
    dec->sample_rate = kRate;
    if (enc->extradata_size > 0) {
        dec->extradata = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(enc->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(dec->extradata, enc->extradata, static_cast<size_t>(enc->extradata_size));
        dec->extradata_size = enc->extradata_size;
    }
    if (avcodec_open2(dec.get(), decoder, nullptr) < 0) return {};
    SwrContext* raw = nullptr;
    swr_alloc_set_opts2(&raw, &enc->ch_layout, enc->sample_fmt, kRate, &enc->ch_layout, AV_SAMPLE_FMT_FLT, kRate, 0, nullptr);
    av::Resampler to_encoder(raw);
    swr_init(raw);
    std::vector<float> out;
    av::Packet packet(av_packet_alloc());
    av::Frame decoded(av_frame_alloc());
    auto pump = [&](AVFrame* f) {
        avcodec_send_frame(enc.get(), f);
        while (avcodec_receive_packet(enc.get(), packet.get()) == 0) {
            avcodec_send_packet(dec.get(), packet.get());
            av_packet_unref(packet.get());
            while (avcodec_receive_frame(dec.get(), decoded.get()) == 0) {
                const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(decoded->format)) != 0;
                for (int i = 0; i < decoded->nb_samples; ++i) {
                    out.push_back(reinterpret_cast<const float*>(decoded->data[0])[planar ? i : 2 * i]);
                }
                av_frame_unref(decoded.get());
            }
        }
    };
    const int frame_size = enc->frame_size;
    for (int64_t at = 0; at < samples; at += frame_size) {
        av::Frame f = encoder_frame(*enc, to_encoder.get(), song(at, frame_size, signal), at);
        pump(f.get());
    }
    pump(nullptr);
    // The decoder of Opus skips the pre-skip its header names; AAC's priming is left to the caller.
    const auto priming = static_cast<size_t>(encoder->id == AV_CODEC_ID_OPUS ? 0 : enc->initial_padding);
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(priming, out.size())));
    return out;
}

// The sound of a video is whole from its first sample, and runs on through every join of parts: in
// each container, on a tone and on clicks, the largest error in any 5 ms block of the first 50 ms and
// of 50 ms around each join stays within what the codec itself gives for the same song (FFmpeg's own
// encoder and decoder, measured here).
TEST_F(Media, SoundIsWholeFromTheStartAndAcrossJoins) {
    struct Case {
        const char* extension;
        const char* encoder;
    };
    constexpr int kSongFrames = 48;
    // Parts at multiples of AAC's join step at 10 fps (16 frames); Opus joins at any frame.
    const std::vector<int64_t> cuts = {0, 16, 32, kSongFrames};
    struct Named {
        const char* name;
        Signal signal;
    };
    for (const Case c : {Case{".mp4", "aac"}, Case{".mkv", "aac"}, Case{".webm", "libopus"}}) {
        for (const Named n : {Named{"tone", tone_sample}, Named{"clicks", click_sample}}) {
            SCOPED_TRACE(std::string(c.extension) + " " + n.name);
            const std::string whole = path(std::string("whole-") + n.name + c.extension);
            ASSERT_EQ(write_video(whole, 0, kSongFrames, n.signal, kSongFrames), "");
            std::vector<std::string> parts;
            std::vector<int64_t> joins;
            for (size_t i = 0; i + 1 < cuts.size(); ++i) {
                parts.push_back(path(std::string("part") + std::to_string(i) + "-" + n.name + c.extension));
                ASSERT_EQ(write_video(parts.back(), cuts[i], static_cast<int>(cuts[i + 1] - cuts[i]), n.signal, kSongFrames), "");
                if (i > 0) joins.push_back(cuts[i] * kSamplesPerFrame);
            }
            const std::string joined = path(std::string("joined-") + n.name + c.extension);
            Result<JoinedVideo> made = VideoFile::join(parts, joined);
            ASSERT_TRUE(made) << made.error();

            const std::vector<float> reference = codec_round_trip(c.encoder, n.signal, kSongFrames * kSamplesPerFrame);
            ASSERT_FALSE(reference.empty());
            const SoundError codec = sound_error(reference, 0, n.signal, joins);
            const testing::VideoProbe w = testing::probe_video(whole);
            const testing::VideoProbe j = testing::probe_video(joined);
            ASSERT_EQ(w.error, "");
            ASSERT_EQ(j.error, "");
            const SoundError ours_whole = sound_error(w.sound, sound_shift(w, n.signal), n.signal, joins);
            const SoundError ours_joined = sound_error(j.sound, sound_shift(j, n.signal), n.signal, joins);
            std::cout << "[ sound    ] " << c.extension << " " << n.name << ": first 50 ms " << ours_whole.start
                      << " whole, " << ours_joined.start << " joined; joins " << ours_joined.joins << " (whole "
                      << ours_whole.joins << "); anywhere " << ours_joined.all << " joined, " << ours_whole.all
                      << " whole; the codec: first 50 ms " << codec.start << ", anywhere " << codec.all << "\n";
            // The codec's own error varies with where its packets fall: a fifth more, or a thousandth
            // of full scale, is the same quality.
            auto within = [](double ours, double theirs) { return ours <= theirs * 1.2 + 0.001; };
            EXPECT_PRED2(within, ours_whole.all, codec.all);
            EXPECT_PRED2(within, ours_joined.all, codec.all);
            // The joins are no seam at all: the joined video's sound is the whole render's.
            ASSERT_EQ(j.sound.size(), w.sound.size());
            EXPECT_TRUE(j.sound == w.sound) << "the joined sound differs from the whole render's";
        }
    }
}

// Frames of coarse noise, new in each frame: a picture whose size depends on how well it is coded.
std::vector<uint8_t> busy_pixels(int width, int height, int64_t k) {
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 255);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const auto v = static_cast<uint8_t>(128.0f + 127.0f * song_sample(k * 1000003 + (y / 4) * 1009 + x / 4));
            uint8_t* p = &rgba[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
            p[0] = v;
            p[1] = static_cast<uint8_t>(255 - v);
            p[2] = static_cast<uint8_t>(v / 2);
        }
    }
    return rgba;
}

std::string write_busy(const std::string& path, VideoSettings settings, int frames) {
    auto video = VideoFile::open(path, settings);
    if (!video) return video.error();
    for (int k = 0; k < frames; ++k) {
        std::string error = video->append_audio(song(int64_t{k} * kSamplesPerFrame, kSamplesPerFrame));
        if (error.empty()) error = video->append(busy_pixels(settings.width, settings.height, k));
        if (!error.empty()) return error;
    }
    return video->finish();
}

// The codec, the quality and the bit rates asked for are the ones the file has; what a container
// cannot hold is refused before anything is made.
TEST_F(Media, CodecQualityAndBitRatesAreTheOnesAsked) {
    constexpr int kW = 160;
    constexpr int kH = 100;
    constexpr int kBusyFrames = 20;
    const VideoSettings base{.width = kW, .height = kH, .fps = kFps};
    struct Case {
        const char* name;
        VideoCodec codec;
        const char* decoder;  // as FFmpeg names the stream's codec
    };
    for (const Case c : {Case{"h265.mp4", VideoCodec::H265, "hevc"}, Case{"av1.mp4", VideoCodec::Av1, "libdav1d"},
                         Case{"av1.webm", VideoCodec::Av1, "libdav1d"}, Case{"vp9.mkv", VideoCodec::Vp9, "vp9"},
                         Case{"ffv1.mkv", VideoCodec::Ffv1, "ffv1"}, Case{"prores.mkv", VideoCodec::ProRes, "prores"}}) {
        SCOPED_TRACE(c.name);
        VideoSettings s = base;
        s.codec = c.codec;
        ASSERT_EQ(write_busy(path(c.name), s, 4), "");
        const testing::VideoProbe p = testing::probe_video(path(c.name));
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(p.video_codec, c.decoder);
        EXPECT_EQ(p.luma.size(), 4u);
        EXPECT_EQ(p.frame_rate, "10/1");
    }
    // FFV1 keeps every pixel. Its frames decode as packed BGR0, of which the probe keeps the first
    // `width` bytes of each row: the first quarter of the row's pixels, compared channel by channel.
    {
        const testing::VideoProbe p = testing::probe_video(path("ffv1.mkv"));
        const std::vector<uint8_t> rgba = busy_pixels(kW, kH, 0);
        ASSERT_EQ(p.luma.at(0).size(), size_t{kW} * kH);
        int differing = 0;
        for (size_t y = 0; y < kH; ++y) {
            for (size_t j = 0; j < kW; ++j) {
                const size_t pixel = y * kW + j / 4;
                const size_t channel = j % 4;  // B, G, R, unused
                if (channel < 3 && p.luma[0][y * kW + j] != rgba[pixel * 4 + 2 - channel]) ++differing;
            }
        }
        EXPECT_EQ(differing, 0);
    }

    // Each step of the quality spends more; a bit rate asked for is what the picture gets, on average.
    std::vector<uintmax_t> sizes;
    for (VideoQuality q : {VideoQuality::Low, VideoQuality::Medium, VideoQuality::High, VideoQuality::Best}) {
        VideoSettings s = base;
        s.quality = q;
        s.audio_channels = 0;
        const std::string name = path("q" + std::to_string(static_cast<int>(q)) + ".mp4");
        ASSERT_EQ(write_busy(name, s, kBusyFrames), "");
        sizes.push_back(fs::file_size(name));
    }
    EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()) && sizes.front() < sizes.back())
        << sizes[0] << " " << sizes[1] << " " << sizes[2] << " " << sizes[3];
    for (const char* name : {"rate.mp4", "rate.webm"}) {
        VideoSettings s = base;
        s.audio_channels = 0;
        s.video_bit_rate = 150000;  // less than the noise takes at the best quality
        // Long enough for a one-pass rate control to settle.
        constexpr int kRateFrames = 80;
        ASSERT_EQ(write_busy(path(name), s, kRateFrames), "") << name;
        const double bits_a_second = static_cast<double>(fs::file_size(path(name))) * 8.0 / (kRateFrames / double{kFps});
        EXPECT_NEAR(bits_a_second, 150000.0, 150000.0 * 0.35) << name;
    }
    {
        VideoSettings s = base;
        s.audio_bit_rate = 64000;
        const std::string name = path("quiet.webm");
        ASSERT_EQ(write_busy(name, s, kBusyFrames), "");
        VideoSettings loud = base;
        loud.audio_bit_rate = 256000;
        ASSERT_EQ(write_busy(path("loud.webm"), loud, kBusyFrames), "");
        // 192 kb/s more for 2 s of sound: 48 kB, give or take the encoder's own choices.
        const auto more = static_cast<double>(fs::file_size(path("loud.webm"))) - static_cast<double>(fs::file_size(name));
        EXPECT_NEAR(more, 48000.0, 16000.0);
    }

    struct Refused {
        const char* name;
        VideoCodec codec;
        int64_t bit_rate;
        const char* says;
    };
    for (const Refused r : {Refused{"x.webm", VideoCodec::H264, 0, "H.264 cannot go in a .webm: it takes VP9 or AV1"},
                            Refused{"x.mp4", VideoCodec::Ffv1, 0, "FFV1 cannot go in a .mp4"},
                            Refused{"x.mkv", VideoCodec::Ffv1, 1000000, "FFV1 takes no bit rate"}}) {
        VideoSettings s = base;
        s.codec = r.codec;
        s.video_bit_rate = r.bit_rate;
        const std::string said = VideoFile::check(path(r.name), s);
        EXPECT_NE(said.find(r.says), std::string::npos) << said;
        EXPECT_EQ(said.rfind(path(r.name) + ": ", 0), 0u) << said;
        EXPECT_FALSE(fs::exists(path(r.name)));
    }
}

// Songs in each format FFmpeg's encoders make come out at the analysis rate, as long as they were,
// mono or stereo as they were, and still the tone.
TEST_F(Media, SongsOfEachFormatDecodeToTheAnalysisRate) {
    struct Song {
        const char* name;
        const char* encoder;
        int rate;
        int channels;
    };
    const Song songs[] = {
        {"tone.wav", "pcm_s16le", 44100, 2}, {"tone.flac", "flac", 44100, 1}, {"tone.mp3", "libmp3lame", 44100, 2},
        {"tone.ogg", "libvorbis", 44100, 2}, {"tone.opus", "libopus", 48000, 2}, {"tone.m4a", "aac", 44100, 2},
    };
    constexpr double kSeconds = 1.5;
    for (const Song& s : songs) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(write_song(path(s.name), s.encoder, s.rate, s.channels, kSeconds), "");
        auto audio = decode_audio_file(path(s.name));
        ASSERT_TRUE(audio) << audio.error();
        EXPECT_EQ(audio->rate, kSongRate);
        EXPECT_EQ(audio->channels, s.channels);
        EXPECT_NEAR(audio->seconds(), kSeconds, 0.03);
        // The tone at half scale has an RMS of 0.354 (lossy coders keep it within a few per cent).
        const std::vector<float> mono = mono_samples(*audio);
        double sum = 0.0;
        for (size_t i = mono.size() / 4; i < mono.size() * 3 / 4; ++i) sum += double{mono[i]} * mono[i];
        EXPECT_NEAR(std::sqrt(sum / static_cast<double>(mono.size() / 2)), 0.5 / std::sqrt(2.0), 0.02);

        // Streamed in small chunks, the same samples.
        auto reader = AudioReader::open(path(s.name));
        ASSERT_TRUE(reader) << reader.error();
        std::vector<float> streamed;
        std::vector<float> chunk(size_t{999} * static_cast<size_t>(reader->channels()));
        for (;;) {
            auto n = reader->read(chunk);
            ASSERT_TRUE(n) << n.error();
            if (*n == 0) break;
            streamed.insert(streamed.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n * reader->channels()));
        }
        EXPECT_TRUE(streamed == audio->samples);

        // A song's length is its own, to the sample, in each of these files as FFmpeg writes them (with
        // their gapless headers): an M4A's padding decoded past the end its edit list says is not counted.
        auto song = SongStream::open(path(s.name), 10);
        ASSERT_TRUE(song) << song.error();
        EXPECT_EQ(song->samples(), static_cast<int64_t>(kSeconds * kSongRate));
    }

    // A song's name is a file's name, even where FFmpeg would read an address into it (data written
    // in the name, or files to join). Such a prefix counts only at the start, so these names are
    // given relative to the folder they are in.
    auto whole = decode_audio_file(path("tone.flac"));
    ASSERT_TRUE(whole) << whole.error();
    const fs::path was = fs::current_path();
    fs::current_path(dir_);
    for (const char* name : {"data:tone.flac", "concat:x|y.flac"}) {
        fs::copy_file("tone.flac", name);
        auto audio = decode_audio_file(name);
        EXPECT_TRUE(audio && audio->samples == whole->samples) << name << ": " << (audio ? "other samples" : audio.error());
    }
    fs::current_path(was);
}

// Each refusal is one line naming the file and the reason, leaves nothing behind and leaves an
// existing file as it was.
TEST_F(Media, RefusalsNameTheFileAndLeaveTheDiskAsItWas) {
    std::ofstream(path("notes.txt")) << "Not a song, only words about one.\n";
    std::ofstream(path("notes.mp3")) << "Words named as a song.\n";
    std::ofstream(path("song.mp4")) << "the earlier video";
    std::ofstream(path("a-file")) << "in the way of a folder";
    fs::create_directories(path("earlier-frames"));
    std::ofstream(path("earlier-frames/frame-000000.png")) << "an earlier render's frame";
    ASSERT_EQ(write_song(path("silence.wav"), "pcm_s16le", 44100, 2, 0.0), "");
    {
        auto silent = VideoFile::open(path("silent.mkv"), {.width = kWidth, .height = kHeight, .fps = kFps, .audio_channels = 0});
        ASSERT_TRUE(silent) << silent.error();
        ASSERT_EQ(silent->append(frame_pixels(0)), "");
        ASSERT_EQ(silent->finish(), "");
    }
    fs::create_directories(path("locked"));

    struct InputCase {
        std::string file;
        std::string message;
    };
    const InputCase inputs[] = {
        {path("missing.flac"), path("missing.flac") + ": No such file or directory"},
        {path("notes.txt"), path("notes.txt") + ": not an audio file"},
        {path("notes.mp3"), path("notes.mp3") + ": not an audio file"},
        {path("silent.mkv"), path("silent.mkv") + ": no audio stream in it"},
        {path("silence.wav"), path("silence.wav") + ": the audio stream is empty"},
    };
    const std::set<std::string> before = listing();
    for (const InputCase& c : inputs) {
        auto audio = decode_audio_file(c.file);
        ASSERT_FALSE(audio) << c.file;
        EXPECT_EQ(audio.error(), c.message);
    }

    fs::permissions(path("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    const bool locked_applies = ::access(path("locked").c_str(), W_OK) != 0;  // not to root
    struct OutputCase {
        std::string path;
        std::string message;
        bool applies = true;
    };
    const OutputCase outputs[] = {
        {path("song.avi"), path("song.avi") + ": unknown output extension \".avi\" (.mp4, .mkv, .webm, or a folder ending in /)"},
        {path("song"), path("song") + ": no output extension (.mp4, .mkv, .webm, or a folder ending in /)"},
        {path("a-file/frames/"), path("a-file/frames/") + ": Not a directory"},
        {path("new/deeper/song.mp4"), path("new/deeper") + ": No such file or directory"},
        {path("locked/song.webm"), path("locked") + ": Permission denied", locked_applies},
        {path("locked/frames/"), path("locked/frames/") + ": Permission denied", locked_applies},
    };
    for (const OutputCase& c : outputs) {
        if (!c.applies) continue;
        auto video = VideoFile::open(c.path, {.width = kWidth, .height = kHeight, .fps = kFps});
        ASSERT_FALSE(video) << c.path;
        EXPECT_EQ(video.error(), c.message);
    }
    // A picture too large for FFmpeg's pictures is refused by its size, before anything is made.
    const std::string huge = VideoFile::check(path("song.mp4"), {.width = 16384, .height = 16384, .fps = kFps});
    EXPECT_EQ(huge, path("song.mp4") + ": a video of 16384x16384 pixels is more than the encoders take ((width + 128) "
                                       "x (height + 128) under 268 million)");
    EXPECT_EQ(testing::file_bytes(path("song.mp4")), "the earlier video");

    // A render that fails part-way, or ends before its first frame, takes back what it wrote.
    for (const char* out : {"song.mp4", "new-frames/", "earlier-frames/"}) {
        auto video = VideoFile::open(path(out), {.width = kWidth, .height = kHeight, .fps = kFps});
        ASSERT_TRUE(video) << video.error();
        EXPECT_EQ(video->append(frame_pixels(0)), "");
        EXPECT_EQ(video->append(std::vector<uint8_t>(10)),
                  path(out) + ": a frame of 10 bytes, where 64x40 RGBA is 10240");
        EXPECT_NE(video->finish(), "");
    }
    auto empty = VideoFile::open(path("song.mp4"), {.width = kWidth, .height = kHeight, .fps = kFps});
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->finish(), path("song.mp4") + ": no frames were rendered");
    // Dropped without finishing, mid-way.
    {
        auto dropped = VideoFile::open(path("song.mp4"), {.width = kWidth, .height = kHeight, .fps = kFps});
        ASSERT_TRUE(dropped) << dropped.error();
        EXPECT_EQ(dropped->append(frame_pixels(0)), "");
    }
    fs::permissions(path("locked"), fs::perms::owner_all);
    EXPECT_EQ(listing(), before);
}

// The queue hands every frame, with its sound, to the encoding thread in order; a render stopped
// part-way by SIGINT, which the program handles, closes the video with what was rendered and it
// plays. Without a handler SIGINT ends the program and the earlier file stays.
TEST_F(Media, InterruptedRenderLeavesAPlayableVideoOfWhatWasRendered) {
    const std::string out = path("song.mkv");
    std::ofstream(out) << "the earlier video";
    auto render = [&](bool handled) {
        static volatile sig_atomic_t interrupted = 0;
        if (handled) ::signal(SIGINT, [](int) { interrupted = 1; });
        auto video = VideoFile::open(out, {.width = kWidth, .height = kHeight, .fps = kFps});
        if (!video) return 10;
        EncodeQueue queue(std::move(video.value()), 2);
        for (int64_t k = 0; k < 100 && interrupted == 0; ++k) {
            const std::vector<uint8_t> pixels = frame_pixels(k);
            std::span<uint8_t> frame = queue.next_frame();
            std::copy(pixels.begin(), pixels.end(), frame.begin());
            if (!queue.submit(song(k * kSamplesPerFrame, kSamplesPerFrame))) return 11;
            if (k == 6) ::raise(SIGINT);
        }
        return queue.finish().empty() ? 0 : 12;
    };
    auto in_child = [](auto body) {
        const pid_t child = fork();
        if (child == 0) _exit(body());
        int status = -1;
        waitpid(child, &status, 0);
        return status;
    };

    int status = in_child([&] { return render(false); });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_EQ(testing::file_bytes(out), "the earlier video");
    EXPECT_EQ(listing(), (std::set<std::string>{"song.mkv=the earlier video"}));

    status = in_child([&] { return render(true); });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const testing::VideoProbe p = testing::probe_video(out);
    ASSERT_EQ(p.error, "");
    ASSERT_EQ(p.luma.size(), 7u);
    for (int k = 0; k < 7; ++k) EXPECT_NEAR(p.grey(static_cast<size_t>(k)), grey_of(k), 3) << "frame " << k;
    EXPECT_NEAR(static_cast<double>(p.audio_samples) / kRate, 0.7, 1.0 / kFps);
    EXPECT_EQ(listing().size(), 1u);  // the video, and no temporary beside it
}

}  // namespace
}  // namespace ostrel
