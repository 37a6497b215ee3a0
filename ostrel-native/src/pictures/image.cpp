#include "pictures/image.h"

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
#include <cstdio>
#include <filesystem>

#include "pictures/file_output.h"

namespace ostrel {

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

// Empty when a picture of width x height fits the limits, else what the user is told.
std::string beyond(const ImageLimits& limits, uint64_t width, uint64_t height, const char* format) {
    const std::string picture =
        std::string(format) + " of " + std::to_string(width) + "x" + std::to_string(height) + " pixels";
    if (width == 0 || height == 0) return picture;
    if (width > limits.max_side || height > limits.max_side) {
        return picture + ", beyond the limit of " + std::to_string(limits.max_side) + " pixels a side";
    }
    if (width * height > limits.max_pixels) {
        return picture + ", beyond the limit of " + std::to_string(limits.max_pixels) + " pixels";
    }
    return {};
}

// Both C codecs report errors by longjmp. Nothing with a destructor may be created between a setjmp
// and the jump, so each runs in phases, each with its own setjmp: the header (which tells the size),
// then the rows into pixel memory that the caller allocated in between, outside either. The codec
// objects live in holders made before the first setjmp, with room for the codec's message.

struct PngEncoder {
    png_structp png = nullptr;
    png_infop info = nullptr;
    char message[160] = {};

    PngEncoder() {
        png = png_create_write_struct(
            PNG_LIBPNG_VER_STRING, this,
            [](png_structp p, png_const_charp text) {
                auto* e = static_cast<PngEncoder*>(png_get_error_ptr(p));
                std::snprintf(e->message, sizeof e->message, "%s", text);
                png_longjmp(p, 1);
            },
            [](png_structp, png_const_charp) {});
        if (png != nullptr) info = png_create_info_struct(png);
    }
    ~PngEncoder() { png_destroy_write_struct(&png, &info); }
    PngEncoder(const PngEncoder&) = delete;
    PngEncoder& operator=(const PngEncoder&) = delete;
};

void png_write_bytes(png_structp png, png_bytep data, size_t n) {
    if (!static_cast<OutputFile*>(png_get_io_ptr(png))->write(std::span<const uint8_t>(data, n))) {
        png_error(png, "the write failed");
    }
}

bool png_encode(PngEncoder& e, const Image& image, OutputFile& out, PngAlpha alpha) {
    if (e.png == nullptr || e.info == nullptr) return false;
    if (setjmp(png_jmpbuf(e.png)) != 0) return false;
    // No flush callback: libpng's default would take the output for a C stream.
    png_set_write_fn(e.png, &out, png_write_bytes, [](png_structp) {});
    const bool rgb = alpha == PngAlpha::Drop;
    png_set_IHDR(e.png, e.info, image.width, image.height, 8, rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(e.png, e.info);
    // The rows stay RGBA in memory; libpng leaves out the fourth byte of each pixel as it writes.
    if (rgb) png_set_filler(e.png, 0, PNG_FILLER_AFTER);
    for (uint32_t y = 0; y < image.height; ++y) png_write_row(e.png, image.rgba.data() + size_t{y} * image.width * 4);
    png_write_end(e.png, nullptr);
    return true;
}

}  // namespace

double srgb_to_linear(double encoded) {
    return encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}

std::string write_png(const std::string& path, const Image& image, OnSignal on_signal, PngAlpha alpha) {
    if (image.width == 0 || image.height == 0 || image.rgba.size() != size_t{image.width} * image.height * 4) {
        return path + ": a picture of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
               " pixels with " + std::to_string(image.rgba.size()) + " bytes cannot be a PNG";
    }
    auto file = OutputFile::open(path, on_signal);
    if (!file) return file.error();
    PngEncoder encoder;
    if (!png_encode(encoder, image, *file, alpha)) {
        // The file is dropped unfinished; a failed write is the real reason when there was one.
        std::string error = file->error();
        if (!error.empty()) return error;
        return path + ": the PNG encoder failed" + (encoder.message[0] != '\0' ? std::string(" (") + encoder.message + ")" : "");
    }
    return file->commit();
}

namespace {

// Ancillary chunks that libpng would otherwise read and keep: text (compressed in zTXt and iTXt), the
// colour profile (compressed), palettes suggestions, colour space hints. The comparison takes stored
// samples and needs none of them; skipped, a file of them costs only its reading, where inflating a
// few thousand text chunks of megabytes of zeros took many seconds. tRNS is not among them: it is
// part of the pixels.
constexpr char kSkippedChunks[] =
    "bKGD\0cHRM\0cICP\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0sTER\0tEXt\0tIME\0zTXt";
constexpr int kSkippedChunkCount = static_cast<int>(sizeof kSkippedChunks / 5);
static_assert(sizeof kSkippedChunks % 5 == 0, "each entry is four letters and a zero");

struct PngDecoder {
    std::span<const uint8_t> bytes;
    size_t at = 0;
    png_structp png = nullptr;
    png_infop info = nullptr;
    int passes = 1;
    char message[160] = {};

    PngDecoder(std::span<const uint8_t> b) : bytes(b) {
        png = png_create_read_struct(
            PNG_LIBPNG_VER_STRING, this,
            [](png_structp p, png_const_charp text) {
                auto* d = static_cast<PngDecoder*>(png_get_error_ptr(p));
                std::snprintf(d->message, sizeof d->message, "%s", text);
                png_longjmp(p, 1);
            },
            [](png_structp, png_const_charp) {});
        if (png != nullptr) info = png_create_info_struct(png);
    }
    ~PngDecoder() { png_destroy_read_struct(&png, &info, nullptr); }
    PngDecoder(const PngDecoder&) = delete;
    PngDecoder& operator=(const PngDecoder&) = delete;

    std::string damaged() const {
        return message[0] != '\0' ? std::string("a damaged PNG (") + message + ")" : "a damaged PNG";
    }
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
bool png_header(PngDecoder& d, uint32_t max_side) {
    if (d.png == nullptr || d.info == nullptr) return false;
    if (setjmp(png_jmpbuf(d.png)) != 0) return false;
    png_set_read_fn(d.png, &d, png_read_bytes);
    png_set_user_limits(d.png, max_side, max_side);
    png_set_keep_unknown_chunks(d.png, PNG_HANDLE_CHUNK_NEVER, reinterpret_cast<png_const_bytep>(kSkippedChunks),
                                kSkippedChunkCount);
    png_read_info(d.png, d.info);
    const png_uint_32 w = png_get_image_width(d.png, d.info);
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
        std::snprintf(d.message, sizeof d.message, "a colour format that does not expand to 8-bit RGBA");
        return false;
    }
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

uint32_t be32(std::span<const uint8_t> bytes, size_t at) {
    return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
           bytes[at + 3];
}

// libpng takes a chunk's memory when it meets the chunk's header, before reading its data, so a file
// of a few hundred bytes whose text chunk claims 2 GB would take 2 GB before "the file ends early".
// Walking the chunk headers first refuses any chunk that runs past the end of the file (and a file
// without its end chunk), so no chunk can ask for more than the file holds. Null when they fit, else
// what is wrong.
const char* png_chunks_misfit(std::span<const uint8_t> bytes) {
    size_t at = 8;  // after the signature, which recognition has checked
    while (at + 12 <= bytes.size()) {
        const uint32_t length = be32(bytes, at);
        if (length > 0x7FFFFFFFu || length > bytes.size() - at - 12) return "a chunk runs past the end of the file";
        if (std::memcmp(bytes.data() + at + 4, "IEND", 4) == 0) return nullptr;
        at += 12 + size_t{length};
    }
    return "the file ends before its end chunk";
}

Result<Image> decode_png(std::span<const uint8_t> bytes, const ImageLimits& limits) {
    if (const char* misfit = png_chunks_misfit(bytes)) return Error{std::string("a damaged PNG (") + misfit + ")"};
    // The size the header claims, judged before libpng sees it (its own bound only says "exceeds").
    if (bytes.size() >= 24 && std::memcmp(bytes.data() + 12, "IHDR", 4) == 0) {
        if (std::string why = beyond(limits, be32(bytes, 16), be32(bytes, 20), "a PNG"); !why.empty()) {
            return Error{why};
        }
    }
    PngDecoder decoder(bytes);
    Image image;
    if (!png_header(decoder, limits.max_side)) return Error{decoder.damaged()};
    image.width = png_get_image_width(decoder.png, decoder.info);
    image.height = png_get_image_height(decoder.png, decoder.info);
    if (std::string why = beyond(limits, image.width, image.height, "a PNG"); !why.empty()) return Error{why};
    image.rgba.resize(size_t{image.width} * image.height * 4);
    if (!png_rows(decoder, image.rgba.data(), image.width, image.height)) return Error{decoder.damaged()};
    return image;
}

struct JpegDecoder {
    jpeg_decompress_struct info{};
    jpeg_error_mgr manager{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};

    JpegDecoder() {
        info.err = jpeg_std_error(&manager);
        manager.error_exit = [](j_common_ptr common) {
            auto* d = reinterpret_cast<JpegDecoder*>(common->client_data);
            common->err->format_message(common, d->message);
            std::longjmp(d->jump, 1);
        };
        // Called for the first warning only (and for traces, which are off): its text is kept.
        manager.output_message = [](j_common_ptr common) {
            auto* d = reinterpret_cast<JpegDecoder*>(common->client_data);
            if (d->message[0] == '\0') common->err->format_message(common, d->message);
        };
        info.client_data = this;
    }
    // Safe on a structure that was never created: it then holds no memory manager.
    ~JpegDecoder() { jpeg_destroy_decompress(&info); }
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    std::string damaged() const {
        return message[0] != '\0' ? std::string("a damaged JPEG (") + message + ")" : "a damaged JPEG";
    }
};

// False with an empty `why` for a damaged file; false with `why` set for one beyond the limits.
bool jpeg_header(JpegDecoder& d, std::span<const uint8_t> bytes, const ImageLimits& limits, std::string& why) {
    if (setjmp(d.jump) != 0) return false;
    jpeg_create_decompress(&d.info);
    d.info.client_data = &d;
    jpeg_mem_src(&d.info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&d.info, TRUE) != JPEG_HEADER_OK) return false;
    why = beyond(limits, d.info.image_width, d.info.image_height, "a JPEG");
    if (!why.empty()) return false;
    d.info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&d.info);
    why = beyond(limits, d.info.output_width, d.info.output_height, "a JPEG");
    return why.empty() && d.info.output_components == 4;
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

Result<Image> decode_jpeg(std::span<const uint8_t> bytes, const ImageLimits& limits) {
    JpegDecoder decoder;
    std::string why;
    if (!jpeg_header(decoder, bytes, limits, why)) return Error{why.empty() ? decoder.damaged() : why};
    Image image;
    image.width = decoder.info.output_width;
    image.height = decoder.info.output_height;
    image.rgba.resize(size_t{image.width} * image.height * 4);
    if (!jpeg_rows(decoder, image.rgba.data())) return Error{decoder.damaged()};
    return image;
}

Result<Image> decode_webp(std::span<const uint8_t> bytes, const ImageLimits& limits) {
    WebPBitstreamFeatures features{};
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return Error{"a damaged WebP"};
    // The still-picture decoder cannot read frames; which frame would be the reference is no clearer.
    if (features.has_animation != 0) return Error{"an animated WebP, which is not supported"};
    if (std::string why = beyond(limits, uint64_t(features.width), uint64_t(features.height), "a WebP"); !why.empty()) {
        return Error{why};
    }
    Image image;
    image.width = static_cast<uint32_t>(features.width);
    image.height = static_cast<uint32_t>(features.height);
    image.rgba.resize(size_t{image.width} * image.height * 4);
    if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.rgba.data(), image.rgba.size(),
                           static_cast<int>(image.width * 4)) == nullptr) {
        return Error{"a damaged WebP"};
    }
    return image;
}

struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads until `out` holds `want` bytes or the file ends; the errno of a failed read, else 0.
int read_up_to(int fd, std::vector<uint8_t>& out, size_t want) {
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
            const int error = n < 0 ? errno : 0;
            out.resize(at);
            return error;
        }
        out.resize(at + static_cast<size_t>(n));
    }
    return 0;
}

std::string too_large(const ImageLimits& limits) {
    return "the file is larger than the limit of " + std::to_string(limits.max_file_bytes) + " bytes";
}

}  // namespace

Result<Image> decode_image(std::span<const uint8_t> bytes, const ImageLimits& limits) {
    if (bytes.size() > limits.max_file_bytes) return Error{too_large(limits)};
    switch (recognise(bytes)) {
        case ImageFormat::Png: return decode_png(bytes, limits);
        case ImageFormat::Jpeg: return decode_jpeg(bytes, limits);
        case ImageFormat::Webp: return decode_webp(bytes, limits);
        case ImageFormat::Unknown: break;
    }
    return Error{bytes.empty() ? "the file is empty" : "not a PNG, JPEG or WebP picture"};
}

Result<Image> read_image(const std::string& path, const ImageLimits& limits) {
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return Error{std::strerror(errno)};
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return Error{std::strerror(errno)};
    if (S_ISDIR(st.st_mode)) return Error{std::strerror(EISDIR)};
    if (S_ISREG(st.st_mode) && uint64_t(st.st_size) > limits.max_file_bytes) return Error{too_large(limits)};

    // The first bytes decide; anything else (a device, a stream of zeros) is not read further.
    std::vector<uint8_t> bytes;
    if (int error = read_up_to(file.fd, bytes, kSignatureBytes); error != 0) return Error{std::strerror(error)};
    if (recognise(bytes) == ImageFormat::Unknown) return decode_image(bytes, limits);
    // Room for the whole file and the read that finds its end, so the buffer is never copied.
    if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size) + kReadChunk);
    // One byte past the bound tells a file at the bound from one beyond it.
    if (int error = read_up_to(file.fd, bytes, static_cast<size_t>(limits.max_file_bytes) + 1); error != 0) {
        return Error{std::strerror(error)};
    }
    return decode_image(bytes, limits);
}
}  // namespace ostrel
