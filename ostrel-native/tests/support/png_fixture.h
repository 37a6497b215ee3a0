// Small PNG files built in memory for the decoder tests: any colour type and bit depth, optionally
// interlaced, and a way to rewrite a chunk so a file can claim what its data does not hold.
#pragma once

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::testing {

struct PngSpec {
    uint32_t width = 1;
    uint32_t height = 1;
    int colour = PNG_COLOR_TYPE_RGB;
    int depth = 8;
    bool interlaced = false;
    std::vector<png_color> palette;
    std::vector<uint8_t> transparency;  // tRNS chunk contents as written to the file
    struct Text {
        std::string keyword;
        std::string text;
        bool international = false;  // iTXt, else zTXt; compressed either way
    };
    std::vector<Text> texts;  // written before the pixels
};

// `rows` holds the packed rows exactly as the file stores them (16-bit samples big-endian).
inline std::vector<uint8_t> encode_png(const PngSpec& spec, std::vector<std::vector<uint8_t>> rows) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, size_t n) {
            auto* o = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, spec.width, spec.height, spec.depth, spec.colour,
                 spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!spec.palette.empty()) {
        png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
    }
    if (!spec.transparency.empty()) {
        if (spec.colour == PNG_COLOR_TYPE_PALETTE) {
            png_set_tRNS(png, info, spec.transparency.data(), static_cast<int>(spec.transparency.size()), nullptr);
        } else {
            // Grey or RGB: one 16-bit value per channel.
            png_color_16 value{};
            const auto& t = spec.transparency;
            value.gray = static_cast<png_uint_16>(t[0] << 8 | t[1]);
            if (t.size() >= 6) {
                value.red = value.gray;
                value.green = static_cast<png_uint_16>(t[2] << 8 | t[3]);
                value.blue = static_cast<png_uint_16>(t[4] << 8 | t[5]);
            }
            png_set_tRNS(png, info, nullptr, 0, &value);
        }
    }
    std::vector<png_text> texts(spec.texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        texts[i].compression = spec.texts[i].international ? PNG_ITXT_COMPRESSION_zTXt : PNG_TEXT_COMPRESSION_zTXt;
        texts[i].key = const_cast<char*>(spec.texts[i].keyword.c_str());
        texts[i].text = const_cast<char*>(spec.texts[i].text.c_str());
        texts[i].text_length = spec.texts[i].text.size();
    }
    if (!texts.empty()) png_set_text(png, info, texts.data(), static_cast<int>(texts.size()));
    std::vector<png_bytep> pointers;
    for (auto& r : rows) pointers.push_back(r.data());
    png_set_rows(png, info, pointers.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

inline uint32_t png_crc(const uint8_t* data, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Rewrites the width and height of the IHDR chunk (right after the signature) and its checksum, so a
// file of a few hundred bytes declares a picture of any size.
inline void claim_png_size(std::vector<uint8_t>& file, uint32_t width, uint32_t height) {
    auto put = [&](size_t at, uint32_t v) {
        file[at] = uint8_t(v >> 24);
        file[at + 1] = uint8_t(v >> 16);
        file[at + 2] = uint8_t(v >> 8);
        file[at + 3] = uint8_t(v);
    };
    put(16, width);
    put(20, height);
    put(29, png_crc(&file[12], 17));  // chunk type and its 13 data bytes
}

}  // namespace ostrel::testing
