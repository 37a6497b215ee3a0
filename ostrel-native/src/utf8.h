// UTF-8 decoding shared by the command line (which must know whether a value is text) and the text
// layout (which draws a replacement character for what is not).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// Code points of the text; a malformed, overlong or surrogate sequence becomes U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

}  // namespace ostrel
