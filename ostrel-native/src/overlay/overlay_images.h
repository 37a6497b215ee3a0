// The overlay's images: the SVG documents a piece added, each with its latest raster as a mipmapped
// texture and the bind group the renderer draws it with. A raster is made again only when the drawn
// size changes. Frame thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "context.h"
#include "gpu.h"

namespace ostrel {

class SvgDocument;

class OverlayImages {
public:
    // Bind groups are made with `layout` (a texture at binding 0, a sampler at 1) and `sampler`, which
    // the renderer owns and keeps for as long as it keeps this.
    OverlayImages(WGPUBindGroupLayout layout, WGPUSampler sampler);
    ~OverlayImages();
    OverlayImages(OverlayImages&&) noexcept;
    OverlayImages& operator=(OverlayImages&&) noexcept;

    // Parses the SVG and returns its id; a document that does not parse stops the program with the
    // reason (a piece's images are part of the program).
    uint32_t add(std::span<const uint8_t> svg);
    // Rasterises the image at width x height device pixels unless its raster already has that size.
    void rasterise(const GpuContext& gpu, uint32_t image, uint32_t width, uint32_t height);
    // The document's own size.
    std::pair<float, float> size(uint32_t image) const;
    // How many rasters an image has had (each a new texture).
    uint32_t rasterisations(uint32_t image) const;
    // The image's bind group, or null while it has no raster (or there is no such image).
    WGPUBindGroup group(uint32_t image) const;

    // A bind group of the layout and sampler for any view (the renderer's blank texture).
    gpu::BindGroup group_for(WGPUDevice device, WGPUTextureView view) const;

private:
    struct Entry;
    WGPUBindGroupLayout layout_;
    WGPUSampler sampler_;
    std::vector<Entry> entries_;
};

}  // namespace ostrel
