#include "media/audio_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "media/av.h"
#include "media/input_file.h"

namespace ostrel {

namespace {

// The demuxers a song may be read by: audio files, each on its own. Playlists and lists of other
// files (HLS, concat, ...) are no songs: a downloaded "song.mp3" holding one would pull whatever
// local media its lines name into a video that is then published.
constexpr const char* kAudioFormats = "wav,w64,flac,mp3,ogg,mov,aac,aiff,matroska,caf";

constexpr int64_t kMostConvertedFrames = 1 << 15;

}  // namespace

struct AudioReader::State {
    enum class Stage { Reading, Draining, Done };

    std::string path;
    int rate = kSongRate;
    int channels = 2;
    double duration = 0.0;
    bool duration_estimated = false;
    SampleDepth depth = SampleDepth::Int16;
    int64_t exact_frames = 0;  // what the container says the song lasts, exactly, at `rate` (0: unsaid)
    // Declared before what reads through it, so that it is torn down after.
    std::optional<InputFile> input;
    av::Codec decoder;
    av::Resampler resampler;
    av::Packet packet{av_packet_alloc()};
    av::Frame frame{av_frame_alloc()};
    int stream = -1;
    Stage stage = Stage::Reading;
    // What the resampler was set up for: a stream may change its rate or layout part-way (a chained
    // Ogg file does), and the resampler is made again when it does.
    int in_rate = 0;
    int in_format = AV_SAMPLE_FMT_NONE;
    AVChannelLayout in_layout{};
    int failures_in_a_row = 0;
    static constexpr int kMostFailuresInARow = 1000;
    // The decoded frame being converted, from sample frame_at on (a frame is converted in chunks).
    bool frame_pending = false;
    int frame_at = 0;
    // Converted samples not yet handed out.
    std::vector<float> pending;
    size_t pending_at = 0;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { av_channel_layout_uninit(&in_layout); }

    std::string failure(const std::string& reason) const { return path + ": " + reason; }

    // Appends what the resampler still holds (its filter's delay) to `pending`.
    void drain_resampler() {
        if (!resampler) return;
        for (;;) {
            const int room = std::max(swr_get_out_samples(resampler.get(), 0), 0);
            if (room == 0) return;
            const size_t at = pending.size();
            pending.resize(at + static_cast<size_t>(room) * channels);
            auto* out = reinterpret_cast<uint8_t*>(pending.data() + at);
            const int n = swr_convert(resampler.get(), &out, room, nullptr, 0);
            pending.resize(at + static_cast<size_t>(std::max(n, 0)) * channels);
            if (n <= 0) return;
        }
    }

    // Converts the next chunk of `f` (from frame_at on) into `pending`.
    std::string convert(const AVFrame& f) {
        if (f.sample_rate < kLowestSongRate || f.sample_rate > kHighestSongRate) return rate_failure(f.sample_rate);
        AVChannelLayout layout{};
        if (f.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f.ch_layout.nb_channels == 0) {
            av_channel_layout_default(&layout, std::max(f.ch_layout.nb_channels, 1));
        } else {
            av_channel_layout_copy(&layout, &f.ch_layout);
        }
        const bool same = resampler && f.sample_rate == in_rate && f.format == in_format &&
                          av_channel_layout_compare(&layout, &in_layout) == 0;
        if (!same) {
            drain_resampler();
            resampler.reset();
            AVChannelLayout out_layout{};
            av_channel_layout_default(&out_layout, channels);
            SwrContext* raw = nullptr;
            int r = swr_alloc_set_opts2(&raw, &out_layout, AV_SAMPLE_FMT_FLT, rate, &layout,
                                        static_cast<AVSampleFormat>(f.format), f.sample_rate, 0, nullptr);
            av_channel_layout_uninit(&out_layout);
            resampler.reset(raw);
            if (r >= 0) r = swr_init(raw);
            if (r < 0) {
                av_channel_layout_uninit(&layout);
                return failure("cannot convert its audio (" + error_text_for(r) + ")");
            }
            in_rate = f.sample_rate;
            in_format = f.format;
            av_channel_layout_uninit(&in_layout);
            in_layout = layout;  // takes over what `layout` owns
            layout = {};
        }
        av_channel_layout_uninit(&layout);
        // The next chunk of the frame: as many input samples as give at most kMostConvertedFrames out.
        const int64_t most_in = std::max<int64_t>(1, kMostConvertedFrames * f.sample_rate / rate);
        const int count = static_cast<int>(std::min<int64_t>(f.nb_samples - frame_at, most_in));
        const uint8_t* planes[AV_NUM_DATA_POINTERS] = {};
        const int bytes = av_get_bytes_per_sample(static_cast<AVSampleFormat>(f.format));
        const int planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f.format));
        const int plane_count = planar ? f.ch_layout.nb_channels : 1;
        if (plane_count > AV_NUM_DATA_POINTERS) return failure("cannot convert its audio (too many channels)");
        const size_t step = static_cast<size_t>(bytes) * (planar ? 1 : static_cast<size_t>(f.ch_layout.nb_channels));
        for (int p = 0; p < plane_count; ++p) planes[p] = f.extended_data[p] + step * static_cast<size_t>(frame_at);
        frame_at += count;
        const int room = swr_get_out_samples(resampler.get(), count);
        if (room <= 0) return {};
        const size_t at = pending.size();
        pending.resize(at + static_cast<size_t>(room) * channels);
        auto* out = reinterpret_cast<uint8_t*>(pending.data() + at);
        const int n = swr_convert(resampler.get(), &out, room, planes, count);
        if (n < 0) {
            pending.resize(at);
            return failure("cannot convert its audio (" + error_text_for(n) + ")");
        }
        pending.resize(at + static_cast<size_t>(n) * channels);
        return {};
    }

    static std::string error_text_for(int code) { return av::error_text(code); }

    std::string rate_failure(int hz) const {
        return failure("a sample rate of " + std::to_string(hz) + " Hz is not a song's (songs are read at " +
                       std::to_string(kLowestSongRate) + " to " + std::to_string(kHighestSongRate) + " Hz)");
    }

    // Decodes until `pending` holds samples or the stream has ended. Empty, or the failure.
    std::string refill() {
        pending.clear();
        pending_at = 0;
        while (pending.empty() && stage != Stage::Done) {
            if (frame_pending) {
                std::string error = convert(*frame);
                if (!error.empty() || frame_at >= frame->nb_samples) {
                    av_frame_unref(frame.get());
                    frame_pending = false;
                }
                if (!error.empty()) return error;
                continue;
            }
            int r = avcodec_receive_frame(decoder.get(), frame.get());
            if (r == 0) {
                frame_pending = true;
                frame_at = 0;
                continue;
            }
            if (r == AVERROR_EOF) {
                drain_resampler();
                stage = Stage::Done;
                continue;
            }
            if (r != AVERROR(EAGAIN)) {
                // A frame that would not decode is skipped; a decoder that does nothing else has met
                // something it cannot get past.
                if (++failures_in_a_row > kMostFailuresInARow) return failure("damaged audio (" + av::error_text(r) + ")");
                continue;
            }
            failures_in_a_row = 0;
            if (stage == Stage::Draining) {
                // A decoder that wants input after it was told the stream ended has nothing more.
                drain_resampler();
                stage = Stage::Done;
                continue;
            }
            r = av_read_frame(input->get(), packet.get());
            if (r == AVERROR_EOF) {
                avcodec_send_packet(decoder.get(), nullptr);
                stage = Stage::Draining;
                continue;
            }
            if (r < 0) return failure(av::error_text(r));
            if (packet->stream_index == stream) {
                // A damaged packet is refused here and skipped; the next one decodes on its own.
                avcodec_send_packet(decoder.get(), packet.get());
            }
            av_packet_unref(packet.get());
        }
        return {};
    }
};

AudioReader::AudioReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioReader::AudioReader(AudioReader&&) noexcept = default;
AudioReader& AudioReader::operator=(AudioReader&&) noexcept = default;
AudioReader::~AudioReader() = default;

int AudioReader::rate() const { return state_->rate; }
int AudioReader::channels() const { return state_->channels; }
SampleDepth AudioReader::depth() const { return state_->depth; }
int64_t AudioReader::exact_frames() const { return state_->exact_frames; }
double AudioReader::duration_hint() const { return state_->duration_estimated ? 0.0 : state_->duration; }

Result<AudioReader> AudioReader::open(const std::string& path, int rate) {
    av::quiet_library_logs();
    auto s = std::make_unique<State>();
    s->path = path;
    s->rate = rate;
    if (!s->packet || !s->frame) return Error{s->failure(av::error_text(AVERROR(ENOMEM)))};

    // A song is read twice (counted, then streamed), which only a file allows.
    Result<InputFile> opened =
        InputFile::open(path, kAudioFormats, {.noun = "a song", .unknown = "not an audio file"});
    if (!opened) return Error{opened.error()};
    s->input.emplace(std::move(opened).value());
    AVFormatContext* raw = s->input->get();

    const AVCodec* codec = nullptr;
    int r = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (r == AVERROR_STREAM_NOT_FOUND) return Error{s->failure("no audio stream in it")};
    if (r == AVERROR_DECODER_NOT_FOUND) {
        // The first audio stream names the codec nobody here decodes.
        for (unsigned i = 0; i < raw->nb_streams; ++i) {
            if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                return Error{s->failure(std::string("no decoder for its audio (") +
                                        avcodec_get_name(raw->streams[i]->codecpar->codec_id) + ")")};
            }
        }
    }
    if (r < 0) return Error{s->failure(av::error_text(r))};
    s->stream = r;
    // Cover art and other streams are not even read.
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        if (static_cast<int>(i) != s->stream) raw->streams[i]->discard = AVDISCARD_ALL;
    }
    const AVStream* stream = raw->streams[s->stream];
    // An MP4/M4A says exactly how long its sound plays (its edit list or media header): the encoder's
    // padding in its last packet decodes as sound, and is not the song's.
    if (std::string_view(raw->iformat->name).starts_with("mov,") && stream->duration != AV_NOPTS_VALUE &&
        stream->duration > 0) {
        s->exact_frames = av_rescale_q(stream->duration, stream->time_base, AVRational{1, rate});
    }
    if (raw->duration != AV_NOPTS_VALUE && raw->duration > 0) {
        s->duration = static_cast<double>(raw->duration) / AV_TIME_BASE;
        // A length guessed from the bit rate and the file's size says nothing of where the song ends.
        s->duration_estimated = raw->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
    }

    s->decoder.reset(avcodec_alloc_context3(codec));
    if (!s->decoder) return Error{s->failure(av::error_text(AVERROR(ENOMEM)))};
    r = avcodec_parameters_to_context(s->decoder.get(), stream->codecpar);
    if (r >= 0) {
        s->decoder->pkt_timebase = stream->time_base;
        r = avcodec_open2(s->decoder.get(), codec, nullptr);
    }
    if (r < 0) return Error{s->failure("cannot decode its audio (" + av::error_text(r) + ")")};
    s->channels = s->decoder->ch_layout.nb_channels == 1 ? 1 : 2;
    if (const AVCodecDescriptor* d = avcodec_descriptor_get(s->decoder->codec_id);
        d != nullptr && (d->props & AV_CODEC_PROP_LOSSLESS) != 0) {
        const auto format = s->decoder->sample_fmt;
        const int bits = s->decoder->bits_per_raw_sample > 0 ? s->decoder->bits_per_raw_sample
                                                             : av_get_bytes_per_sample(format) * 8;
        const bool floats = format == AV_SAMPLE_FMT_FLT || format == AV_SAMPLE_FMT_FLTP || format == AV_SAMPLE_FMT_DBL ||
                            format == AV_SAMPLE_FMT_DBLP;
        s->depth = floats || bits > 24 ? SampleDepth::Float32 : bits > 16 ? SampleDepth::Int24 : SampleDepth::Int16;
    }
    // A rate no audio has (a header saying 1 Hz) would be resampled up by tens of thousands: refused,
    // with the rate in the line. The decoder's frames are held to the same bounds.
    const int stream_rate = s->decoder->sample_rate;
    if (stream_rate < kLowestSongRate || stream_rate > kHighestSongRate) return Error{s->rate_failure(stream_rate)};

    if (std::string error = s->refill(); !error.empty()) return Error{std::move(error)};
    if (s->pending.empty()) return Error{s->failure("the audio stream is empty")};
    return AudioReader(std::move(s));
}

Result<size_t> AudioReader::read(std::span<float> out) {
    State& s = *state_;
    const size_t channels = static_cast<size_t>(s.channels);
    const size_t wanted = out.size() / channels;
    size_t done = 0;
    while (done < wanted) {
        if (s.pending_at == s.pending.size()) {
            if (s.stage == State::Stage::Done) break;
            if (std::string error = s.refill(); !error.empty()) return Error{std::move(error)};
            if (s.pending.empty()) break;
        }
        const size_t n = std::min((s.pending.size() - s.pending_at) / channels, wanted - done);
        std::memcpy(out.data() + done * channels, s.pending.data() + s.pending_at, n * channels * sizeof(float));
        s.pending_at += n * channels;
        done += n;
    }
    return done;
}

Result<DecodedAudio> decode_audio_file(const std::string& path, int rate) {
    auto reader = AudioReader::open(path, rate);
    if (!reader) return Error{reader.error()};
    DecodedAudio audio;
    audio.rate = reader->rate();
    audio.channels = reader->channels();
    const auto channels = static_cast<size_t>(audio.channels);
    // Room for what the container announces, and a little more, so that the song is rarely moved.
    audio.samples.reserve(static_cast<size_t>((reader->duration_hint() + 1.0) * rate) * channels);
    constexpr size_t kChunkFrames = 16384;
    for (;;) {
        const size_t at = audio.samples.size();
        audio.samples.resize(at + kChunkFrames * channels);
        auto n = reader->read(std::span(audio.samples).subspan(at));
        if (!n) return Error{n.error()};
        audio.samples.resize(at + *n * channels);
        if (*n == 0) break;
    }
    audio.samples.shrink_to_fit();
    return audio;
}

std::vector<float> mono_samples(const DecodedAudio& audio) {
    const auto channels = static_cast<size_t>(std::max(audio.channels, 1));
    std::vector<float> mono(audio.frames());
    for (size_t f = 0; f < mono.size(); ++f) {
        float sum = 0.0f;
        for (size_t c = 0; c < channels; ++c) sum += audio.samples[f * channels + c];
        mono[f] = sum / static_cast<float>(channels);
    }
    return mono;
}

}  // namespace ostrel
