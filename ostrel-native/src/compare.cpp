#include "compare.h"

#include <fcntl.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <filesystem>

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

enum class ImageFormat : uint8_t { Unknown, Png, Jpeg, Webp };

constexpr size_t kSignatureBytes = 12;
constexpr size_t kReadChunk = size_t{1} << 16;

ImageFormat recognise(std::span<const uint8_t> b) {
    if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return ImageFormat::Png;
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::Jpeg;
    if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0) {
        return ImageFormat::Webp;
    }
    return ImageFormat::Unknown;
}

bool within(const ImageLimits& limits, uint64_t width, uint64_t height) {
    return width > 0 && height > 0 && width <= limits.max_side && height <= limits.max_side &&
           width * height <= limits.max_pixels;
}

// Both C decoders report errors by longjmp. Nothing with a destructor may be created between a setjmp
// and the jump, so each decode runs in two phases, each with its own setjmp: the header (which tells
// the size), then the rows into pixel memory that the caller allocated in between, outside either.
// The decoder objects live in holders made before the first setjmp.

struct PngDecoder {
    std::span<const uint8_t> bytes;
    size_t at = 0;
    png_structp png = nullptr;
    png_infop info = nullptr;
    int passes = 1;

    PngDecoder(std::span<const uint8_t> b) : bytes(b) {
        png = png_create_read_struct(
            PNG_LIBPNG_VER_STRING, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
            [](png_structp, png_const_charp) {});
        if (png != nullptr) info = png_create_info_struct(png);
    }
    ~PngDecoder() { png_destroy_read_struct(&png, &info, nullptr); }
    PngDecoder(const PngDecoder&) = delete;
    PngDecoder& operator=(const PngDecoder&) = delete;
};

void png_read_bytes(png_structp png, png_bytep out, size_t n) {
    auto* d = static_cast<PngDecoder*>(png_get_io_ptr(png));
    if (n > d->bytes.size() - d->at) png_error(png, "the file ends early");
    std::memcpy(out, d->bytes.data() + d->at, n);
    d->at += n;
}

// Every colour type becomes 8-bit RGBA as stored: palettes and transparency expanded, grey copied
// to the three channels, 16-bit samples scaled with rounding (v / 257), opaque alpha added. A gamma
// or colour profile chunk is not applied: the comparison is about stored values, like the JPEG and
// WebP decoders' output.
bool png_header(PngDecoder& d, const ImageLimits& limits, uint32_t& width, uint32_t& height) {
    if (d.png == nullptr || d.info == nullptr) return false;
    if (setjmp(png_jmpbuf(d.png)) != 0) return false;
    png_set_read_fn(d.png, &d, png_read_bytes);
    png_set_user_limits(d.png, limits.max_side, limits.max_side);
    png_read_info(d.png, d.info);
    const png_uint_32 w = png_get_image_width(d.png, d.info);
    const png_uint_32 h = png_get_image_height(d.png, d.info);
    if (!within(limits, w, h)) return false;
    const int colour = png_get_color_type(d.png, d.info);
    const int depth = png_get_bit_depth(d.png, d.info);
    const bool transparency = png_get_valid(d.png, d.info, PNG_INFO_tRNS) != 0;
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(d.png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(d.png);
    if (transparency) png_set_tRNS_to_alpha(d.png);
    if (depth == 16) png_set_scale_16(d.png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(d.png);
    if ((colour & PNG_COLOR_MASK_ALPHA) == 0 && !transparency) png_set_add_alpha(d.png, 0xFF, PNG_FILLER_AFTER);
    d.passes = png_set_interlace_handling(d.png);
    png_read_update_info(d.png, d.info);
    if (png_get_bit_depth(d.png, d.info) != 8 || png_get_channels(d.png, d.info) != 4 ||
        png_get_rowbytes(d.png, d.info) != size_t{w} * 4) {
        return false;
    }
    width = w;
    height = h;
    return true;
}

bool png_rows(PngDecoder& d, uint8_t* pixels, uint32_t width, uint32_t height) {
    if (setjmp(png_jmpbuf(d.png)) != 0) return false;
    for (int pass = 0; pass < d.passes; ++pass) {
        for (uint32_t y = 0; y < height; ++y) png_read_row(d.png, pixels + size_t{y} * width * 4, nullptr);
    }
    // The rest of the stream too: a file cut short after its pixels is still a damaged file.
    png_read_end(d.png, nullptr);
    return true;
}

// libpng takes a chunk's memory when it meets the chunk's header, before reading its data, so a file
// of a few hundred bytes whose text chunk claims 2 GB would take 2 GB before "the file ends early".
// Walking the chunk headers first refuses any chunk that runs past the end of the file (and a file
// without its end chunk), so no chunk can ask for more than the file holds.
bool png_chunks_fit(std::span<const uint8_t> bytes) {
    auto be32 = [&](size_t at) {
        return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
               bytes[at + 3];
    };
    size_t at = 8;  // after the signature, which recognition has checked
    while (at + 12 <= bytes.size()) {
        const uint32_t length = be32(at);
        if (length > 0x7FFFFFFFu || length > bytes.size() - at - 12) return false;
        if (std::memcmp(bytes.data() + at + 4, "IEND", 4) == 0) return true;
        at += 12 + size_t{length};
    }
    return false;
}

std::optional<Image> decode_png(std::span<const uint8_t> bytes, const ImageLimits& limits) {
    if (!png_chunks_fit(bytes)) return std::nullopt;
    PngDecoder decoder(bytes);
    Image image;
    if (!png_header(decoder, limits, image.width, image.height)) return std::nullopt;
    image.rgba.resize(size_t{image.width} * image.height * 4);
    if (!png_rows(decoder, image.rgba.data(), image.width, image.height)) return std::nullopt;
    return image;
}

struct JpegDecoder {
    jpeg_decompress_struct info{};
    jpeg_error_mgr manager{};
    std::jmp_buf jump{};

    JpegDecoder() {
        info.err = jpeg_std_error(&manager);
        manager.error_exit = [](j_common_ptr common) {
            std::longjmp(reinterpret_cast<JpegDecoder*>(common->client_data)->jump, 1);
        };
        manager.output_message = [](j_common_ptr) {};
        info.client_data = this;
    }
    // Safe on a structure that was never created: it then holds no memory manager.
    ~JpegDecoder() { jpeg_destroy_decompress(&info); }
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;
};

bool jpeg_header(JpegDecoder& d, std::span<const uint8_t> bytes, const ImageLimits& limits, uint32_t& width,
                 uint32_t& height) {
    if (setjmp(d.jump) != 0) return false;
    jpeg_create_decompress(&d.info);
    d.info.client_data = &d;
    jpeg_mem_src(&d.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&d.info, TRUE) != JPEG_HEADER_OK) return false;
    if (!within(limits, d.info.image_width, d.info.image_height)) return false;
    d.info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&d.info);
    if (d.info.output_components != 4 || !within(limits, d.info.output_width, d.info.output_height)) return false;
    width = d.info.output_width;
    height = d.info.output_height;
    return true;
}

bool jpeg_rows(JpegDecoder& d, uint8_t* pixels) {
    if (setjmp(d.jump) != 0) return false;
    const size_t row_bytes = size_t{d.info.output_width} * 4;
    while (d.info.output_scanline < d.info.output_height) {
        JSAMPROW row = pixels + size_t{d.info.output_scanline} * row_bytes;
        if (jpeg_read_scanlines(&d.info, &row, 1) != 1) return false;
    }
    jpeg_finish_decompress(&d.info);
    // The decoder papers over damage (a file cut short, corrupt entropy data) with warnings and made-up
    // grey; for a comparison that is a broken reference, not a picture.
    return d.manager.num_warnings == 0;
}

std::optional<Image> decode_jpeg(std::span<const uint8_t> bytes, const ImageLimits& limits) {
    JpegDecoder decoder;
    Image image;
    if (!jpeg_header(decoder, bytes, limits, image.width, image.height)) return std::nullopt;
    image.rgba.resize(size_t{image.width} * image.height * 4);
    if (!jpeg_rows(decoder, image.rgba.data())) return std::nullopt;
    return image;
}

std::optional<Image> decode_webp(std::span<const uint8_t> bytes, const ImageLimits& limits) {
    int w = 0, h = 0;
    if (WebPGetInfo(bytes.data(), bytes.size(), &w, &h) == 0 || !within(limits, uint64_t(w), uint64_t(h))) {
        return std::nullopt;
    }
    Image image;
    image.width = static_cast<uint32_t>(w);
    image.height = static_cast<uint32_t>(h);
    image.rgba.resize(size_t{image.width} * image.height * 4);
    if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.rgba.data(), image.rgba.size(),
                           static_cast<int>(image.width * 4)) == nullptr) {
        return std::nullopt;
    }
    return image;
}

struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads until `out` holds `want` bytes or the file ends; false on a read error.
bool read_up_to(int fd, std::vector<uint8_t>& out, size_t want) {
    while (out.size() < want) {
        const size_t chunk = std::min(want - out.size(), kReadChunk);
        const size_t at = out.size();
        out.resize(at + chunk);
        const ssize_t n = ::read(fd, out.data() + at, chunk);
        if (n < 0 && errno == EINTR) {
            out.resize(at);
            continue;
        }
        if (n <= 0) {
            out.resize(at);
            return n == 0;
        }
        out.resize(at + static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<Image> decode_image(std::span<const uint8_t> bytes, const ImageLimits& limits) {
    if (bytes.size() > limits.max_file_bytes) return std::nullopt;
    switch (recognise(bytes)) {
        case ImageFormat::Png: return decode_png(bytes, limits);
        case ImageFormat::Jpeg: return decode_jpeg(bytes, limits);
        case ImageFormat::Webp: return decode_webp(bytes, limits);
        case ImageFormat::Unknown: break;
    }
    return std::nullopt;
}

std::optional<Image> read_image(const std::string& path, const ImageLimits& limits) {
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
    if (S_ISREG(st.st_mode) && uint64_t(st.st_size) > limits.max_file_bytes) return std::nullopt;

    // The first bytes decide; anything else (a device, a stream of zeros) is not read further.
    std::vector<uint8_t> bytes;
    if (!read_up_to(file.fd, bytes, kSignatureBytes) || recognise(bytes) == ImageFormat::Unknown) return std::nullopt;
    // Room for the whole file and the read that finds its end, so the buffer is never copied.
    if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size) + kReadChunk);
    // One byte past the bound tells a file at the bound from one beyond it.
    if (!read_up_to(file.fd, bytes, static_cast<size_t>(limits.max_file_bytes) + 1)) return std::nullopt;
    return decode_image(bytes, limits);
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
