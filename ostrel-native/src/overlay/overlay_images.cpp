/*
 * Keeps parsed SVG documents and turns each into a texture and bind group on demand. An id is an
 * index into `entries_`, which grows but has nothing erased, so ids stay good. `add` stores the
 * document without touching the GPU; until `rasterise` has run for an id, `group` gives null for
 * it. The document stays in its entry so that a later call can rasterise it at another size.
 */
#include "overlay/overlay_images.h"

#include "log.h"
#include "overlay/vector_images.h"

namespace ostrel {

struct OverlayImages::Entry {
    std::unique_ptr<SvgDocument> document;
    uint32_t width = 0;  // of the last raster, device pixels
    uint32_t height = 0;
    uint32_t rasters = 0;
    gpu::Texture texture;
    gpu::TextureView view;
    gpu::BindGroup group;
};

OverlayImages::OverlayImages(WGPUBindGroupLayout layout, WGPUSampler sampler) : layout_(layout), sampler_(sampler) {}
// Defaulted here rather than in the header, because destroying or moving the vector needs the
// complete `Entry` and `SvgDocument`.
OverlayImages::~OverlayImages() = default;
OverlayImages::OverlayImages(OverlayImages&&) noexcept = default;
OverlayImages& OverlayImages::operator=(OverlayImages&&) noexcept = default;

uint32_t OverlayImages::add(std::span<const uint8_t> svg) {
    auto document = SvgDocument::parse(svg);
    if (!document) fatal(document.error());
    Entry entry;
    entry.document = std::make_unique<SvgDocument>(std::move(document).value());
    entries_.push_back(std::move(entry));
    return static_cast<uint32_t>(entries_.size() - 1);
}

void OverlayImages::rasterise(const GpuContext& gpu, uint32_t image, uint32_t width, uint32_t height) {
    Entry& entry = entries_.at(image);
    // The count is tested as well as the size: a new entry holds 0 x 0, so a first request for 0 x
    // 0 would otherwise pass as already done.
    if (entry.rasters > 0 && entry.width == width && entry.height == height) return;
    auto levels = svg_levels(*entry.document, width, height);
    if (!levels) fatal(levels.error());
    // The old texture and bind group go when nothing references them any more.
    entry.texture = create_svg_texture(gpu.device.get(), gpu.queue.get(), levels.value());
    entry.view = gpu::default_view(entry.texture.get());
    entry.group = group_for(gpu.device.get(), entry.view.get());
    entry.width = width;
    entry.height = height;
    ++entry.rasters;
}

std::pair<float, float> OverlayImages::size(uint32_t image) const {
    const SvgDocument& d = *entries_.at(image).document;
    return {static_cast<float>(d.width()), static_cast<float>(d.height())};
}

uint32_t OverlayImages::rasterisations(uint32_t image) const { return entries_.at(image).rasters; }

WGPUBindGroup OverlayImages::group(uint32_t image) const {
    // An unknown id gives null here, while the other lookups throw through `at`.
    return image < entries_.size() ? entries_[image].group.get() : nullptr;
}

gpu::BindGroup OverlayImages::group_for(WGPUDevice device, WGPUTextureView view) const {
    return gpu::create_bind_group(device, {.label = "ostrel-chrome-image",
                                           .layout = layout_,
                                           .entries = {{.binding = 0, .view = view}, {.binding = 1, .sampler = sampler_}}});
}

}  // namespace ostrel
