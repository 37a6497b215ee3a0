#include "media/song_stream.h"

#include <algorithm>

namespace ostrel {

int64_t frames_of_song(int64_t samples, int64_t fps, int64_t rate) {
    if (samples <= 0 || fps <= 0 || rate <= 0) return 0;
    // The estimate by division, then stepped to the first frame that starts at or after the end.
    int64_t k = samples * fps / rate;
    while (k > 0 && sample_of_frame(k - 1, fps, rate) >= samples) --k;
    while (sample_of_frame(k, fps, rate) < samples) ++k;
    return k;
}

SongStream::SongStream(AudioReader reader, int fps, int rate, int64_t samples)
    : reader_(std::move(reader)), fps_(fps), rate_(rate), channels_(reader_.channels()), samples_(samples) {
    // The longest frame: its share of a second rounded up, and one sample more for the rounding of
    // where frames start.
    const auto longest = static_cast<size_t>((rate + fps - 1) / fps + 1);
    interleaved_.assign(longest * static_cast<size_t>(channels_), 0.0f);
    mono_.assign(longest, 0.0f);
}

Result<SongStream> SongStream::open(const std::string& path, int fps, int rate) {
    auto counting = AudioReader::open(path, rate);
    if (!counting) return Error{counting.error()};
    return open(std::move(counting).value(), path, fps);
}

Result<SongStream> SongStream::open(AudioReader first, const std::string& path, int fps) {
    AudioReader counting = std::move(first);
    const int rate = counting.rate();
    std::vector<float> chunk(size_t{16384} * static_cast<size_t>(counting.channels()));
    int64_t samples = 0;
    for (;;) {
        auto n = counting.read(chunk);
        if (!n) return Error{n.error()};
        if (*n == 0) break;
        samples += static_cast<int64_t>(*n);
    }
    // Where the container knows the song's exact length, the padding decoded past it is left out.
    if (const int64_t exact = counting.exact_frames(); exact > 0) samples = std::min(samples, exact);
    auto reader = AudioReader::open(path, rate);
    if (!reader) return Error{reader.error()};
    return SongStream(std::move(reader).value(), fps, rate, samples);
}

std::string SongStream::next_frame() {
    const int64_t from = sample_of_frame(frame_, fps_, rate_);
    const int64_t to = std::min(sample_of_frame(frame_ + 1, fps_, rate_), samples_);
    ++frame_;
    count_ = 0;
    if (to <= from) return {};
    const auto channels = static_cast<size_t>(channels_);
    const auto wanted = static_cast<size_t>(to - from);
    // The reader's position is the frame's first sample: frames follow one another without a gap.
    auto n = reader_.read(std::span<float>(interleaved_.data(), wanted * channels));
    if (!n) return n.error();
    count_ = *n;
    for (size_t i = 0; i < count_; ++i) {
        float sum = 0.0f;
        for (size_t c = 0; c < channels; ++c) sum += interleaved_[i * channels + c];
        mono_[i] = sum / static_cast<float>(channels);
    }
    return {};
}

}  // namespace ostrel
