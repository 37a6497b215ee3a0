/*
 * Turns command-line words into a codec, a quality or a bit rate, and gives nothing for text it
 * does not accept. Names go through one table lookup that ignores letter case; bit rates are read
 * digit by digit and then checked against a range. No call leaves state behind for the next.
 */
#include "media/encoding.h"

#include <cctype>
#include <cmath>
#include <string>
#include <utility>

namespace ostrel {

namespace {

// The value a table gives a name, in any letter case.
template <typename T, size_t N>
std::optional<T> named(std::string_view name, const std::pair<std::string_view, T> (&table)[N]) {
    // Only the given name is lowered, so the tables must hold lower-case names. The cast to
    // unsigned char matters because tolower() is undefined for most negative values.
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [text, value] : table) {
        if (text == lower) return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<VideoCodec> video_codec_named(std::string_view name) {
    static constexpr std::pair<std::string_view, VideoCodec> kNames[] = {
        {"h264", VideoCodec::H264}, {"avc", VideoCodec::H264}, {"h265", VideoCodec::H265}, {"hevc", VideoCodec::H265},
        {"av1", VideoCodec::Av1},   {"vp9", VideoCodec::Vp9},  {"ffv1", VideoCodec::Ffv1}, {"prores", VideoCodec::ProRes}};
    return named(name, kNames);
}

std::optional<VideoQuality> video_quality_named(std::string_view name) {
    static constexpr std::pair<std::string_view, VideoQuality> kNames[] = {
        {"low", VideoQuality::Low}, {"medium", VideoQuality::Medium}, {"high", VideoQuality::High}, {"best", VideoQuality::Best}};
    return named(name, kNames);
}

// "1.5M" gives a scale of 1e6 and a value of 1 + 5 * 0.1, so 1500000. A sign, a space or an
// exponent gives nothing.
std::optional<int64_t> bit_rate_from_text(std::string_view text) {
    double scale = 1.0;
    if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) scale = 1e3;
    if (!text.empty() && (text.back() == 'm' || text.back() == 'M')) scale = 1e6;
    if (scale > 1.0) text.remove_suffix(1);
    // Tested once the suffix is gone, so that a lone "k" is refused.
    if (text.empty() || text.size() > 16) return std::nullopt;
    double value = 0.0;
    int dots = 0;
    double fraction = 1.0;
    for (const char ch : text) {
        if (ch == '.') {
            if (++dots > 1) return std::nullopt;
            continue;
        }
        if (ch < '0' || ch > '9') return std::nullopt;
        if (dots == 0) {
            value = value * 10.0 + (ch - '0');
        } else {
            fraction /= 10.0;
            value += (ch - '0') * fraction;
        }
    }
    // A lone "." comes through the loop as 0 and is refused by the range, as is "999"; "1k" is
    // just inside it.
    const double bits = value * scale;
    // From a voice's few kilobits to far more than any screen's video.
    if (!(bits >= 1000.0 && bits <= 2e9)) return std::nullopt;
    return static_cast<int64_t>(std::llround(bits));
}

}  // namespace ostrel
