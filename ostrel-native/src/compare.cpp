#include "compare.h"

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace ostrel {

std::string write_png(const std::string& path, const Image& image) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    if (png_image_write_to_file(&png, path.c_str(), 0, image.rgba.data(), 0, nullptr) == 0) {
        std::string reason = png.message[0] != '\0' ? png.message : "the PNG encoder failed";
        if (FILE* probe = std::fopen(path.c_str(), "ab")) {
            std::fclose(probe);
        } else {
            reason = std::strerror(errno);
        }
        png_image_free(&png);
        return reason;
    }
    return {};
}

namespace {

std::optional<Image> decode_png(const std::vector<uint8_t>& bytes) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) return std::nullopt;
    png.format = PNG_FORMAT_RGBA;
    Image image;
    image.width = png.width;
    image.height = png.height;
    image.rgba.resize(PNG_IMAGE_SIZE(png));
    if (png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr) == 0) {
        png_image_free(&png);
        return std::nullopt;
    }
    return image;
}

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

std::optional<Image> decode_jpeg(const std::vector<uint8_t>& bytes) {
    jpeg_decompress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = [](j_common_ptr common) {
        std::longjmp(reinterpret_cast<JpegError*>(common->err)->jump, 1);
    };
    error.manager.output_message = [](j_common_ptr) {};
    // The decoder reports errors by jumping back here, so nothing with a destructor may live between
    // setjmp and the jump: the pixels are a plain allocation released by hand.
    uint8_t* volatile pixels = nullptr;
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&info);
        delete[] pixels;
        return std::nullopt;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    const size_t row_bytes = size_t{info.output_width} * 4;
    pixels = new uint8_t[row_bytes * info.output_height];
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = pixels + size_t{info.output_scanline} * row_bytes;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    Image image;
    image.width = info.output_width;
    image.height = info.output_height;
    image.rgba.assign(pixels, pixels + row_bytes * info.output_height);
    jpeg_destroy_decompress(&info);
    delete[] pixels;
    return image;
}

std::optional<Image> decode_webp(const std::vector<uint8_t>& bytes) {
    int w = 0, h = 0;
    uint8_t* data = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h);
    if (data == nullptr) return std::nullopt;
    Image image;
    image.width = static_cast<uint32_t>(w);
    image.height = static_cast<uint32_t>(h);
    image.rgba.assign(data, data + size_t{image.width} * image.height * 4);
    WebPFree(data);
    return image;
}

}  // namespace

std::optional<Image> decode_image(const std::vector<uint8_t>& b) {
    if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return decode_png(b);
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return decode_jpeg(b);
    if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0) {
        return decode_webp(b);
    }
    return std::nullopt;
}

std::optional<Image> read_image(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return decode_image(bytes);
}

namespace {

// One pass of the triangle filter along an axis of length `from`, producing `to` samples; `sample`
// reads source index i of the current line, `store` writes output index o.
struct Tap {
    size_t left;
    std::vector<double> weights;
};

std::vector<Tap> triangle_taps(uint32_t from, uint32_t to) {
    std::vector<Tap> taps(to);
    const double ratio = static_cast<double>(from) / to;
    const double scale = std::max(ratio, 1.0);
    for (uint32_t o = 0; o < to; ++o) {
        const double centre = (o + 0.5) * ratio;
        auto left = static_cast<int64_t>(std::floor(centre - scale));
        left = std::clamp<int64_t>(left, 0, int64_t{from} - 1);
        auto right = static_cast<int64_t>(std::ceil(centre + scale));
        right = std::clamp<int64_t>(right, left + 1, from);
        Tap tap{static_cast<size_t>(left), {}};
        double sum = 0.0;
        for (int64_t i = left; i < right; ++i) {
            double x = std::fabs((static_cast<double>(i) - (centre - 0.5)) / scale);
            double w = x < 1.0 ? 1.0 - x : 0.0;
            tap.weights.push_back(w);
            sum += w;
        }
        if (sum != 0.0) {
            for (double& w : tap.weights) w /= sum;
        }
        taps[o] = std::move(tap);
    }
    return taps;
}

}  // namespace

Image resize_triangle(const Image& src, uint32_t width, uint32_t height) {
    const uint32_t sw = src.width, sh = src.height;
    std::vector<double> middle(size_t{sw} * height * 4);
    auto vertical = triangle_taps(sh, height);
    for (uint32_t y = 0; y < height; ++y) {
        const Tap& tap = vertical[y];
        for (uint32_t x = 0; x < sw; ++x) {
            for (int c = 0; c < 4; ++c) {
                double v = 0.0;
                for (size_t k = 0; k < tap.weights.size(); ++k) {
                    v += tap.weights[k] * src.rgba[((tap.left + k) * sw + x) * 4 + c];
                }
                middle[(size_t{y} * sw + x) * 4 + c] = v;
            }
        }
    }
    Image out;
    out.width = width;
    out.height = height;
    out.rgba.resize(size_t{width} * height * 4);
    auto horizontal = triangle_taps(sw, width);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const Tap& tap = horizontal[x];
            for (int c = 0; c < 4; ++c) {
                double v = 0.0;
                for (size_t k = 0; k < tap.weights.size(); ++k) {
                    v += tap.weights[k] * middle[(size_t{y} * sw + tap.left + k) * 4 + c];
                }
                out.rgba[(size_t{y} * width + x) * 4 + c] = static_cast<uint8_t>(std::round(std::clamp(v, 0.0, 255.0)));
            }
        }
    }
    return out;
}

Comparison compare_images(const Image& capture, const Image& reference, double tolerance) {
    Comparison result;
    result.difference.width = capture.width;
    result.difference.height = capture.height;
    result.difference.rgba.assign(size_t{capture.width} * capture.height * 4, 0);
    const size_t pixels = std::min(capture.rgba.size(), reference.rgba.size()) / 4;
    uint64_t sum = 0;
    uint64_t differing = 0;
    for (size_t i = 0; i < pixels; ++i) {
        uint32_t m = 0;
        for (int c = 0; c < 3; ++c) {
            uint32_t d = static_cast<uint32_t>(std::abs(int{capture.rgba[i * 4 + c]} - int{reference.rgba[i * 4 + c]}));
            sum += d;
            m = std::max(m, d);
        }
        result.max_difference = std::max(result.max_difference, m);
        if (static_cast<double>(m) > tolerance) ++differing;
        const uint8_t v = m >= 32 ? 255 : static_cast<uint8_t>(8 * m);
        uint8_t* px = &result.difference.rgba[i * 4];
        px[0] = px[1] = px[2] = v;
        px[3] = 255;
    }
    const double n = static_cast<double>(std::max<size_t>(pixels, 1));
    result.mean = static_cast<double>(sum) / (3.0 * n);
    result.percent = 100.0 * static_cast<double>(differing) / n;
    return result;
}

std::string difference_path(const std::string& capture_path) {
    std::filesystem::path p(capture_path);
    if (p.has_extension()) return p.replace_extension("diff.png").string();
    return capture_path + ".diff.png";
}

}  // namespace ostrel
