// Pictures as plain data: RGBA in memory, written as PNG, read (PNG, JPEG or WebP, recognised by
// content) as hostile input. The capture, the comparison, a video's PNG frames and the tests use them.
// Any thread; plain data in and out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pictures/file_output.h"
#include "result.h"

namespace ostrel {

// An sRGB-encoded value (0 to 1) in linear light.
double srgb_to_linear(double encoded);

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // tightly packed, top row first
};

// Encodes the image as 8-bit RGBA PNG, streamed into the file as it is made. What was at the path is
// replaced only once the whole file is written (see file_output.h, which says what a signal on the way
// does to it). Empty on success, else the path and the reason.
// Whether a PNG keeps the alpha channel: a capture does (8-bit RGBA, alpha 255); a video's frames,
// which are always opaque, are RGB (a quarter smaller, and what editing software expects of them).
enum class PngAlpha { Keep, Drop };
std::string write_png(const std::string& path, const Image& image, OnSignal on_signal = OnSignal::Remove,
                      PngAlpha alpha = PngAlpha::Keep);

// Bounds on what a reference may claim to be, checked against its header before any pixel memory is
// taken: a few hundred bytes can declare a picture of many gigabytes.
struct ImageLimits {
    uint32_t max_side = 16384;
    uint64_t max_pixels = uint64_t{1} << 26;     // 64 Mi pixels, 256 MiB of RGBA
    uint64_t max_file_bytes = uint64_t{1} << 28;  // no PNG, JPEG or WebP of that many pixels needs more
};

// The decoded image as 8-bit RGBA with samples as stored (no colour management; 16-bit samples are
// scaled to 8 bits), or why there is none: the file cannot be read ("No such file or directory"), is
// not a PNG, JPEG or WebP picture, is damaged ("a damaged PNG (IDAT: CRC error)"), is an animated WebP,
// or exceeds the limits ("a PNG of 32768x32767 pixels, beyond the limit of 16384 pixels a side").
// The format is recognised from the first bytes, so a device or a huge file of anything else is
// refused without reading it all. A PNG's ancillary chunks (text, colour profile, ...) are skipped
// unread: nothing here uses them, and a compressed one can inflate to megabytes.
Result<Image> read_image(const std::string& path, const ImageLimits& limits = {});
Result<Image> decode_image(std::span<const uint8_t> bytes, const ImageLimits& limits = {});

}  // namespace ostrel
