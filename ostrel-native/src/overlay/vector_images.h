// Vector images for the overlay: an SVG document parsed once, rasterised on the CPU at exactly the
// device-pixel size it will cover, reduced to a mip chain in linear light and uploaded as one texture.
// Everything up to the upload works on plain pixel records and needs no GPU. It does not keep the
// overlay's image list or bind groups; the overlay does. Frame thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "gpu.h"
#include "result.h"

typedef struct _RsvgHandle RsvgHandle;

namespace ostrel {

// One level of an image: width x height pixels of 8-bit red, green, blue, alpha, rows top to bottom.
// Whether the colour is premultiplied depends on the step that produced it (see below).
struct ImageLevel {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

// A parsed SVG document. Move-only: it owns the parser's handle.
class SvgDocument {
public:
    // The bytes must be UTF-8 text; gzip-compressed data is refused. Any failure is
    // "the SVG doesn't parse".
    static Result<SvgDocument> parse(std::span<const uint8_t> bytes);

    SvgDocument(SvgDocument&&) noexcept = default;
    SvgDocument& operator=(SvgDocument&&) noexcept = default;

    // The document's own size in CSS pixels (its width and height, else its view box).
    double width() const { return width_; }
    double height() const { return height_; }

    // The document fitted into width x height pixels and centred, with straight (un-premultiplied)
    // alpha. A buffer that cannot exist gives "the SVG doesn't rasterise: the SVG has no area"; other
    // failures give "the SVG doesn't rasterise: " and the rasteriser's reason.
    Result<ImageLevel> rasterise(uint32_t width, uint32_t height) const;

private:
    struct Release {
        void operator()(RsvgHandle* handle) const;
    };
    SvgDocument(RsvgHandle* handle, double width, double height) : handle_(handle), width_(width), height_(height) {}

    std::unique_ptr<RsvgHandle, Release> handle_;
    double width_ = 0.0;
    double height_ = 0.0;
};

// The full mip chain of a straight-alpha level, itself first, down to 1x1: each pixel of the next level
// averages a 2x2 block (clamped at odd edges) in linear light, weighted by alpha. Straight alpha out.
std::vector<ImageLevel> mip_chain(ImageLevel level0);

// c = (c * a + 127) / 255 on every colour channel of every level.
void premultiply(std::vector<ImageLevel>& levels);

// What the texture holds for a document at a size: raster, mip chain, premultiplied.
Result<std::vector<ImageLevel>> svg_levels(const SvgDocument& document, uint32_t width, uint32_t height);

// The texture "ostrel-chrome-svg" (Rgba8Unorm, texture binding and copy destination) with one mip level
// per entry of levels, every level written through the queue. levels must be a chain as mip_chain makes;
// none gives no texture.
gpu::Texture create_svg_texture(WGPUDevice device, WGPUQueue queue, std::span<const ImageLevel> levels);

}  // namespace ostrel
