/*
 * Turns the words typed for a codec, a quality level and a bit rate into typed values, and answers
 * with an empty optional for anything else. The two name lookups lower-case their input first, so
 * "HEVC" and "hevc" are the same codec. The option table's checks call these functions, so a word
 * added here passes those checks as well.
 */
#include "encoding.h"

#include <cctype>
#include <cmath>
#include <string>

namespace ostrel {

namespace {

std::string lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::optional<VideoCodec> video_codec_named(std::string_view name) {
    const std::string n = lowercase(name);
    if (n == "h264" || n == "avc") return VideoCodec::H264;
    if (n == "h265" || n == "hevc") return VideoCodec::H265;
    if (n == "av1") return VideoCodec::Av1;
    if (n == "vp9") return VideoCodec::Vp9;
    if (n == "ffv1") return VideoCodec::Ffv1;
    if (n == "prores") return VideoCodec::ProRes;
    return std::nullopt;
}

std::optional<VideoQuality> video_quality_named(std::string_view name) {
    const std::string n = lowercase(name);
    if (n == "low") return VideoQuality::Low;
    if (n == "medium") return VideoQuality::Medium;
    if (n == "high") return VideoQuality::High;
    if (n == "best") return VideoQuality::Best;
    return std::nullopt;
}

// Takes digits with at most one dot and an optional final k or m for thousands or millions: "1.5M"
// is 1.5 * 1e6 = 1500000 bits a second. A sign, an exponent or a space is refused.
std::optional<int64_t> bit_rate_from_text(std::string_view text) {
    double scale = 1.0;
    if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) scale = 1e3;
    if (!text.empty() && (text.back() == 'm' || text.back() == 'M')) scale = 1e6;
    if (scale > 1.0) text.remove_suffix(1);
    // Tested after the suffix is cut, so a lone "k" is refused as empty.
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
    const double bits = value * scale;
    // From a voice's few kilobits to far more than any screen's video.
    if (!(bits >= 1000.0 && bits <= 2e9)) return std::nullopt;
    return static_cast<int64_t>(std::llround(bits));
}

}  // namespace ostrel
