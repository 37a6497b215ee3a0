/*
 * Decodes UTF-8 one sequence at a time through a single strict helper, so the decoder and the
 * validity check agree on what is malformed. The decoder replaces a bad byte and goes on; the
 * check stops at the first one.
 */
#include "utf8.h"

namespace ostrel {

namespace {

// The code point at i and its length, or nothing when the sequence there is not valid UTF-8.
bool next(std::string_view s, size_t i, char32_t& cp, size_t& length) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t extra;
    if (c < 0x80) {
        cp = c, length = 1;
        return true;
    } else if ((c & 0xE0) == 0xC0) {
        extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3, cp = c & 0x07;
    } else {
        return false;
    }
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest code point allowed for each count of continuation bytes, which refuses overlong
    // forms: C0 80 decodes to 0 with one extra byte, below 0x80.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    length = extra + 1;
    return true;
}

}  // namespace

std::vector<char32_t> decode_utf8(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        size_t length;
        if (next(text, i, cp, length)) {
            out.push_back(cp);
            i += length;
        } else {
            out.push_back(0xFFFD);
            // Skips one byte only, so text behind a broken lead byte survives: E2 41 becomes
            // U+FFFD and then "A".
            ++i;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        size_t length;
        if (!next(text, i, cp, length)) return false;
        i += length;
    }
    return true;
}

}  // namespace ostrel
