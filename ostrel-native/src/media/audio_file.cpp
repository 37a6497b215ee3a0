#include "media/audio_file.h"

#include <algorithm>
#include <cstring>

#include "media/av.h"

namespace ostrel {

struct AudioReader::State {
    enum class Stage { Reading, Draining, Done };

    std::string path;
    int rate = kSongRate;
    int channels = 2;
    double duration = 0.0;
    av::Input input;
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

    std::string convert(const AVFrame& f) {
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
        const int room = swr_get_out_samples(resampler.get(), f.nb_samples);
        if (room <= 0) return {};
        const size_t at = pending.size();
        pending.resize(at + static_cast<size_t>(room) * channels);
        auto* out = reinterpret_cast<uint8_t*>(pending.data() + at);
        const int n = swr_convert(resampler.get(), &out, room, const_cast<const uint8_t**>(f.extended_data),
                                  f.nb_samples);
        if (n < 0) {
            pending.resize(at);
            return failure("cannot convert its audio (" + error_text_for(n) + ")");
        }
        pending.resize(at + static_cast<size_t>(n) * channels);
        return {};
    }

    static std::string error_text_for(int code) { return av::error_text(code); }

    // Decodes until `pending` holds samples or the stream has ended. Empty, or the failure.
    std::string refill() {
        pending.clear();
        pending_at = 0;
        while (pending.empty() && stage != Stage::Done) {
            int r = avcodec_receive_frame(decoder.get(), frame.get());
            if (r == 0) {
                std::string error = convert(*frame);
                av_frame_unref(frame.get());
                if (!error.empty()) return error;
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
            r = av_read_frame(input.get(), packet.get());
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
double AudioReader::duration_hint() const { return state_->duration; }

Result<AudioReader> AudioReader::open(const std::string& path, int rate) {
    av::quiet_library_logs();
    auto s = std::make_unique<State>();
    s->path = path;
    s->rate = rate;
    if (!s->packet || !s->frame) return Error{s->failure(av::error_text(AVERROR(ENOMEM)))};

    // FFmpeg takes a name as an address: "pipe:song.wav" would read standard input, "concat:a|b" two
    // files, "http://..." the network. The song is the file of that name, and nothing it names may
    // reach beyond files either (a playlist's entries), so the name goes in as a file's address.
    AVDictionary* open_options = nullptr;
    av_dict_set(&open_options, "protocol_whitelist", "file", 0);
    AVFormatContext* raw = nullptr;
    int r = avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, &open_options);
    av_dict_free(&open_options);
    // What the demuxers say of a file that is none of theirs (text named .mp3 gets "Invalid argument",
    // a file cut short before its first packet "End of file") means the same to the user.
    if (r == AVERROR_INVALIDDATA || r == AVERROR(EINVAL) || r == AVERROR_EOF) return Error{s->failure("not an audio file")};
    if (r < 0) return Error{s->failure(av::error_text(r))};
    s->input.reset(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0) return Error{s->failure("not an audio file")};

    const AVCodec* codec = nullptr;
    r = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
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
    if (raw->duration != AV_NOPTS_VALUE && raw->duration > 0) {
        s->duration = static_cast<double>(raw->duration) / AV_TIME_BASE;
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
