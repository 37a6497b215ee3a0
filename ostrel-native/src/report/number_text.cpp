/*
 * Turns numbers into text, either with the fewest digits that read back as the same value or with
 * a set number of decimals, and puts the right noun after a count.
 */
#include "number_text.h"

#include <charconv>
#include <cstdio>

namespace ostrel {

std::string shortest(double value) {
    // Without an exponent the text can be long: 1e300 takes 301 digits.
    char buf[400];
    auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, result.ptr);
}

std::string shortest(float value) {
    char buf[64];
    auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, result.ptr);
}

std::string count_of(uint64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

}  // namespace ostrel
