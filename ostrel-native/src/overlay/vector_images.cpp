/*
 * Turns SVG bytes into texture contents in stages, each handing plain data to the next.
 * SvgDocument::parse yields a handle together with a positive, finite size, and rasterise relies
 * on that size to scale the drawing into the pixels asked for. svg_levels then chains rasterise,
 * mip_chain and premultiply in that order, because the halving step expects straight alpha.
 * create_svg_texture takes the finished levels in a separate call, and nothing is kept between
 * calls.
 */
#include "overlay/vector_images.h"
#include "pictures/image.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "utf8.h"

namespace ostrel {

namespace {

constexpr std::string_view kParseError = "the SVG doesn't parse";
// Ends in a colon and a space because raster_error appends the reason directly.
constexpr std::string_view kRasterError = "the SVG doesn't rasterise: ";

struct SurfaceRelease {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoRelease {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct ErrorRelease {
    void operator()(GError* e) const { g_error_free(e); }
};

Error raster_error(std::string_view reason) { return Error{std::string(kRasterError).append(reason)}; }

// The size the document is fitted by: its width and height when they resolve to pixels, else the size of
// its view box (a document that only says "viewBox" is as large as that box). No size at all is a
// document that cannot be drawn at a chosen size.
bool document_size(RsvgHandle* handle, double& width, double& height) {
    // Returns false when the width or height is a percentage, which gives no pixels without a
    // surrounding viewport.
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height)) {
        gboolean has_viewbox = FALSE;
        RsvgRectangle viewbox{};
        rsvg_handle_get_intrinsic_dimensions(handle, nullptr, nullptr, nullptr, nullptr, &has_viewbox, &viewbox);
        if (!has_viewbox) return false;
        width = viewbox.width;
        height = viewbox.height;
    }
    // rasterise divides by both values, so zero and infinity are refused here; a NaN fails the
    // comparison with zero.
    return width > 0.0 && height > 0.0 && std::isfinite(width) && std::isfinite(height);
}

// sRGB byte value to linear light, for all 256 values: the forward conversion is a lookup.
std::array<float, 256> linear_table() {
    std::array<float, 256> table{};
    for (int i = 0; i < 256; ++i) {
        table[i] = static_cast<float>(srgb_to_linear(i / 255.0));
    }
    return table;
}

// Linear light back to an sRGB byte, rounded to nearest. Linear 0.5 becomes about 0.735 and so
// 188, which is why an even mix of black and white comes out lighter than 128.
uint8_t encode_srgb(float linear) {
    float c = linear <= 0.0031308f ? 12.92f * linear : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
    c = std::clamp(c, 0.0f, 1.0f);
    return static_cast<uint8_t>(std::clamp(std::round(c * 255.0f), 0.0f, 255.0f));
}

ImageLevel half_level(const ImageLevel& src, const std::array<float, 256>& linear) {
    ImageLevel dst;
    // Rounds down but never below 1, so a 5 x 1 level is followed by 2 x 1 and then 1 x 1.
    dst.width = std::max(src.width / 2, 1u);
    dst.height = std::max(src.height / 2, 1u);
    dst.rgba.resize(size_t{dst.width} * dst.height * 4);
    auto at = [&](uint32_t x, uint32_t y) {
        // An odd last column or row has no partner: the edge pixel stands in for it.
        x = std::min(x, src.width - 1);
        y = std::min(y, src.height - 1);
        return &src.rgba[(size_t{y} * src.width + x) * 4];
    };
    for (uint32_t y = 0; y < dst.height; ++y) {
        for (uint32_t x = 0; x < dst.width; ++x) {
            // With a side of 2 or more, 2 * x + 1 stays inside the source. The clamp in at() acts
            // once a side is 1: both columns, or both rows, then read index 0 and that pixel
            // counts twice.
            const uint8_t* p[4] = {at(2 * x, 2 * y), at(2 * x + 1, 2 * y), at(2 * x, 2 * y + 1),
                                   at(2 * x + 1, 2 * y + 1)};
            const uint32_t alpha_sum = uint32_t{p[0][3]} + p[1][3] + p[2][3] + p[3][3];
            uint8_t* out = &dst.rgba[(size_t{y} * dst.width + x) * 4];
            for (int c = 0; c < 3; ++c) {
                float value = 0.0f;
                if (alpha_sum == 0) {
                    // Nothing visible: keep the colour anyway, so that filtering towards a transparent
                    // edge does not pull in black.
                    value = (linear[p[0][c]] + linear[p[1][c]] + linear[p[2][c]] + linear[p[3][c]]) * 0.25f;
                } else {
                    // Weighted by alpha so that transparent pixels' colour does not darken the edges.
                    for (const uint8_t* q : p) value += linear[q[c]] * static_cast<float>(q[3]);
                    // Dividing by the alpha sum rather than by 4 makes this a true weighted mean:
                    // one opaque red pixel among three transparent ones stays full red, and only
                    // the alpha drops, to (255 + 2) / 4 = 64.
                    value /= static_cast<float>(alpha_sum);
                }
                out[c] = encode_srgb(value);
            }
            // Adding 2 rounds to nearest. The largest sum, 1020, gives 1022 / 4 = 255, so the cast
            // cannot wrap.
            out[3] = static_cast<uint8_t>((alpha_sum + 2) / 4);
        }
    }
    return dst;
}

}  // namespace

// Defined here rather than in the header, which only forward-declares RsvgHandle and does not
// include the library.
void SvgDocument::Release::operator()(RsvgHandle* handle) const { g_object_unref(handle); }

Result<SvgDocument> SvgDocument::parse(std::span<const uint8_t> bytes) {
    // Compressed documents are not supported, though the parser would inflate them by itself.
    if (bytes.size() >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B) return Error{std::string(kParseError)};
    // Checked before the parser sees the bytes, so a document in another encoding is refused even
    // if its XML declaration names that encoding.
    if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
        return Error{std::string(kParseError)};
    }
    GError* raw_error = nullptr;
    RsvgHandle* raw = rsvg_handle_new_from_data(bytes.data(), bytes.size(), &raw_error);
    // Both results get an owner before either is tested, so the early return frees whichever was
    // set. unique_ptr skips its deleter for null.
    std::unique_ptr<GError, ErrorRelease> error(raw_error);
    std::unique_ptr<RsvgHandle, Release> handle(raw);
    if (!handle || error) return Error{std::string(kParseError)};
    double width = 0.0, height = 0.0;
    if (!document_size(handle.get(), width, height)) return Error{std::string(kParseError)};
    // Ownership of the handle passes to the new document, whose own Release unrefs it.
    return SvgDocument(handle.release(), width, height);
}

Result<ImageLevel> SvgDocument::rasterise(uint32_t width, uint32_t height) const {
    // Cairo takes the sides as int; a larger uint32_t would turn negative in the casts below.
    constexpr uint32_t kMaxSide = static_cast<uint32_t>(std::numeric_limits<int>::max());
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return raster_error("the SVG has no area");
    // Transparent, premultiplied; the library refuses sizes it cannot hold (above 32767 a side).
    std::unique_ptr<cairo_surface_t, SurfaceRelease> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height)));
    // Cairo reports failure through the surface's status, not a null pointer, so the status is
    // what has to be tested.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return raster_error("the SVG has no area");
    {
        // The inner scope destroys the context, and its reference to the surface, before the
        // pixels are read.
        std::unique_ptr<cairo_t, CairoRelease> cr(cairo_create(surface.get()));
        if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
            return raster_error(cairo_status_to_string(cairo_status(cr.get())));
        }
        // One factor for both axes keeps the proportions. A 100 x 50 document in 200 x 200 pixels
        // gets min(2, 4) = 2, covers 200 x 100 and is moved down by (200 - 100) / 2 = 50; the rows
        // above and below stay transparent.
        const double s = std::min(width / width_, height / height_);
        // Translated before scaling, so that the offset counts in device pixels and is not
        // multiplied by s.
        cairo_translate(cr.get(), (width - width_ * s) / 2.0, (height - height_ * s) / 2.0);
        cairo_scale(cr.get(), s, s);
        // The viewport is the document's own size, because the context's matrix already does the
        // fitting.
        const RsvgRectangle viewport{0.0, 0.0, width_, height_};
        GError* raw_error = nullptr;
        const bool drawn = rsvg_handle_render_document(handle_.get(), cr.get(), &viewport, &raw_error);
        std::unique_ptr<GError, ErrorRelease> error(raw_error);
        if (!drawn) return raster_error(error ? error->message : "the document doesn't render");
        // Cairo keeps drawing errors in the context instead of returning them from each call, so a
        // render that reported success is checked here too.
        if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
            return raster_error(cairo_status_to_string(cairo_status(cr.get())));
        }
    }
    // Cairo requires a flush before the pixel memory is read directly, so that pending drawing has
    // reached it.
    cairo_surface_flush(surface.get());

    ImageLevel level{width, height, std::vector<uint8_t>(size_t{width} * height * 4)};
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    // Cairo chooses the row length and may pad it, so source rows advance by stride while the
    // output is tightly packed.
    const size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(surface.get()));
    for (uint32_t y = 0; y < height; ++y) {
        const unsigned char* row = data + y * stride;
        uint8_t* out = &level.rgba[size_t{y} * width * 4];
        for (uint32_t x = 0; x < width; ++x, out += 4) {
            // Each pixel is one native-endian 32-bit word: alpha in the top byte, then red, green, blue.
            uint32_t p = 0;
            std::memcpy(&p, row + size_t{x} * 4, 4);
            const uint32_t a = p >> 24;
            const uint32_t rgb[3] = {(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF};
            for (int c = 0; c < 3; ++c) {
                // Undoes cairo's premultiplication with rounding: a stored 64 at alpha 128 gives
                // (64 * 255 + 64) / 128 = 128. Alpha 0 would divide by zero and gives black; the
                // min guards the cast should a channel exceed its alpha.
                out[c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (rgb[c] * 255 + a / 2) / a));
            }
            out[3] = static_cast<uint8_t>(a);
        }
    }
    return level;
}

// Both sides of level0 must be at least 1, as rasterise ensures, because half_level clamps to side
// - 1. Each new level is complete before push_back can move the vector's storage, so passing
// levels.back() by reference holds.
std::vector<ImageLevel> mip_chain(ImageLevel level0) {
    const std::array<float, 256> linear = linear_table();
    std::vector<ImageLevel> levels;
    levels.push_back(std::move(level0));
    while (levels.back().width > 1 || levels.back().height > 1) levels.push_back(half_level(levels.back(), linear));
    return levels;
}

// Works in place and must run once per chain, since a second pass would darken the colour again.
// At alpha 128 a value of 200 becomes 25727 / 255 = 100; alpha 255 changes nothing, and alpha 0
// clears the colour half_level had kept.
void premultiply(std::vector<ImageLevel>& levels) {
    for (ImageLevel& level : levels) {
        for (size_t i = 0; i + 3 < level.rgba.size(); i += 4) {
            const uint32_t a = level.rgba[i + 3];
            for (size_t c = 0; c < 3; ++c) {
                level.rgba[i + c] = static_cast<uint8_t>((level.rgba[i + c] * a + 127) / 255);
            }
        }
    }
}

Result<std::vector<ImageLevel>> svg_levels(const SvgDocument& document, uint32_t width, uint32_t height) {
    Result<ImageLevel> raster = document.rasterise(width, height);
    // Passed on unchanged: the message already carries the rasterise prefix.
    if (!raster) return Error{raster.error()};
    // The chain comes before premultiply because half_level weights by alpha itself; premultiplied
    // input would be weighted twice.
    std::vector<ImageLevel> levels = mip_chain(std::move(raster).value());
    premultiply(levels);
    return levels;
}

gpu::Texture create_svg_texture(WGPUDevice device, WGPUQueue queue, std::span<const ImageLevel> levels) {
    if (levels.empty()) return {};
    // Only the first level's size is given. WebGPU derives the others by halving, rounded down to
    // at least 1, the same rule half_level follows, so each extent written below matches its mip
    // level.
    gpu::Texture texture = gpu::create_texture(device, {.label = "ostrel-chrome-svg",
                                                        .width = levels.front().width,
                                                        .height = levels.front().height,
                                                        .format = WGPUTextureFormat_RGBA8Unorm,
                                                        .mip_levels = static_cast<uint32_t>(levels.size())});
    for (uint32_t i = 0; i < levels.size(); ++i) {
        const ImageLevel& level = levels[i];
        WGPUTexelCopyTextureInfo destination{};
        destination.texture = texture.get();
        destination.mipLevel = i;
        destination.aspect = WGPUTextureAspect_All;
        // Queue writes take tightly packed rows: the 256-byte row alignment is a rule of buffer copies only.
        WGPUTexelCopyBufferLayout layout{0, level.width * 4, level.height};
        WGPUExtent3D extent{level.width, level.height, 1};
        // The queue takes its own copy of the bytes during the call, so the caller may free levels
        // afterwards.
        wgpuQueueWriteTexture(queue, &destination, level.rgba.data(), level.rgba.size(), &layout, &extent);
    }
    return texture;
}

}  // namespace ostrel
