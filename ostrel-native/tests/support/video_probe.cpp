/*
 * Decodes a media file with FFmpeg and gathers what tests compare: stream parameters, frame times,
 * luma planes and sound samples. Decoders are opened first, one slot per stream. Packets are then
 * read in file order, each sent to its stream's decoder and the finished frames collected at once,
 * and a last flush brings out what the decoders still hold. Failures while opening return a probe
 * with only the error set.
 */
#include "video_probe.h"

#include <algorithm>
#include <cmath>

#include "media/av.h"

namespace ostrel::testing {

// Averages one frame's luma and stretches 16..235 to 0..255: a mean of 89 gives 73 * 255 / 219 =
// 85. An empty plane counts as 16 and so gives 0, while an index past the last frame throws from
// at().
int VideoProbe::grey(size_t k) const {
    const std::vector<uint8_t>& y = luma.at(k);
    int64_t sum = 0;
    for (uint8_t v : y) sum += v;
    const double mean = y.empty() ? 16.0 : static_cast<double>(sum) / static_cast<double>(y.size());
    // Limited-range luma back to full range.
    return static_cast<int>(std::lround((mean - 16.0) * 255.0 / 219.0));
}

VideoProbe probe_video(const std::string& path) {
    VideoProbe p;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return {.error = "cannot open " + path};
    av::Input input(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0) return {.error = "no stream info in " + path};
    p.format = raw->iformat->name;
    std::vector<av::Codec> decoders(raw->nb_streams);
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        const AVCodecParameters* par = raw->streams[i]->codecpar;
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        // The slot stays null for a stream without a decoder, and the loops below skip it.
        if (codec == nullptr) continue;
        decoders[i].reset(avcodec_alloc_context3(codec));
        avcodec_parameters_to_context(decoders[i].get(), par);
        decoders[i]->pkt_timebase = raw->streams[i]->time_base;
        if (avcodec_open2(decoders[i].get(), codec, nullptr) < 0) return {.error = "cannot decode " + path};
        // When a file has several video streams, the last one's values remain; the same goes for
        // audio.
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            p.video_codec = codec->name;
            // As the demuxer found it stored, before any guess from the timestamps.
            p.frame_rate = std::to_string(raw->streams[i]->avg_frame_rate.num) + "/" +
                           std::to_string(raw->streams[i]->avg_frame_rate.den);
            p.width = par->width;
            p.height = par->height;
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            p.audio_codec = codec->name;
            p.audio_rate = par->sample_rate;
            p.audio_channels = par->ch_layout.nb_channels;
        }
    }
    av::Packet packet(av_packet_alloc());
    av::Frame frame(av_frame_alloc());
    bool first_video_packet = true;
    bool first_audio = true;
    // Takes frames until the decoder wants more input or has ended, since one packet may yield
    // none or several.
    auto drain = [&](unsigned s) {
        while (avcodec_receive_frame(decoders[s].get(), frame.get()) == 0) {
            // Times are in seconds, with -1 marking a frame that has no timestamp.
            const double t = frame->best_effort_timestamp == AV_NOPTS_VALUE
                                 ? -1.0
                                 : static_cast<double>(frame->best_effort_timestamp) * av_q2d(raw->streams[s]->time_base);
            if (decoders[s]->codec_type == AVMEDIA_TYPE_VIDEO) {
                p.frame_times.push_back(t);
                std::vector<uint8_t> y(static_cast<size_t>(frame->width) * static_cast<size_t>(frame->height));
                for (int row = 0; row < frame->height; ++row) {
                    // Rows may be padded, so they are copied one by one: at width 100 and linesize
                    // 128, row 2 is read from byte 256 and written at 200.
                    std::copy_n(frame->data[0] + row * frame->linesize[0], frame->width, y.begin() + row * frame->width);
                }
                p.luma.push_back(std::move(y));
            } else {
                // Opus's decoder drops the pre-skip its header names without moving the frame's time:
                // the first sample kept plays that much later than the packet's time says.
                const bool skips = decoders[s]->codec_id == AV_CODEC_ID_OPUS;
                // A delay of 312 samples at 48000 Hz moves the start by 6.5 ms.
                if (first_audio) p.audio_start = t + (skips ? static_cast<double>(decoders[s]->delay) / frame->sample_rate : 0.0);
                first_audio = false;
                p.audio_samples += frame->nb_samples;
                const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format)) != 0;
                // Only the first channel is kept. Planar data has it alone in data[0]; interleaved
                // stereo has it in every second sample.
                const int step = planar ? 1 : frame->ch_layout.nb_channels;
                for (int i = 0; i < frame->nb_samples; ++i) {
                    // Samples in other formats count in audio_samples but add nothing to sound.
                    if (frame->format == AV_SAMPLE_FMT_FLTP || frame->format == AV_SAMPLE_FMT_FLT) {
                        p.sound.push_back(reinterpret_cast<const float*>(frame->data[0])[i * step]);
                    } else if (frame->format == AV_SAMPLE_FMT_S16 || frame->format == AV_SAMPLE_FMT_S16P) {
                        p.sound.push_back(reinterpret_cast<const int16_t*>(frame->data[0])[i * step] / 32768.0f);
                    }
                }
            }
            av_frame_unref(frame.get());
        }
    };
    while (av_read_frame(raw, packet.get()) >= 0) {
        const auto s = static_cast<unsigned>(packet->stream_index);
        if (decoders[s]) {
            if (decoders[s]->codec_type == AVMEDIA_TYPE_VIDEO && first_video_packet) {
                // Judged on the packet, before decoding, because a decoder may drop or reorder
                // frames.
                p.starts_on_key_frame = (packet->flags & AV_PKT_FLAG_KEY) != 0;
                first_video_packet = false;
            }
            avcodec_send_packet(decoders[s].get(), packet.get());
            drain(s);
        }
        // Each packet read must be released before the next, including those of skipped streams.
        av_packet_unref(packet.get());
    }
    for (unsigned s = 0; s < raw->nb_streams; ++s) {
        if (!decoders[s]) continue;
        // A null packet tells the decoder that input is over, so it hands out the frames it held
        // back for reordering or delay.
        avcodec_send_packet(decoders[s].get(), nullptr);
        drain(s);
    }
    return p;
}

}  // namespace ostrel::testing
