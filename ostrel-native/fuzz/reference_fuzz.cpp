// libFuzzer target for reference images: arbitrary bytes go through the decoder that "--compare"
// hands a reference file to (PNG, JPEG and WebP, recognised from the first bytes), and a decoded
// picture through the resize and the comparison. The bounds are smaller than the tool's so that a
// header claiming a large picture costs milliseconds here, not a quarter of a gigabyte; the code
// checking them is the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pictures/compare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ostrel::ImageLimits limits{.max_side = 4096, .max_pixels = uint64_t{1} << 20, .max_file_bytes = 1u << 20};
    auto image = ostrel::decode_image(std::span(data, size), limits);
    if (!image) return 0;
    if (image->width == 0 || image->height == 0 || image->width > limits.max_side || image->height > limits.max_side ||
        image->rgba.size() != size_t{image->width} * image->height * 4) {
        std::abort();
    }
    // A capture of another size: the reference is resized to it and compared.
    ostrel::Image capture;
    capture.width = 7;
    capture.height = 5;
    capture.rgba.assign(7 * 5 * 4, 128);
    ostrel::Image resized = ostrel::resize_triangle(*image, capture.width, capture.height);
    ostrel::Comparison c = ostrel::compare_images(capture, resized, 2.0);
    if (c.max_difference > 255 || c.difference.rgba.size() != capture.rgba.size()) std::abort();
    return 0;
}
