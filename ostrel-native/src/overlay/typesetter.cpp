/*
 * Holds the fonts, laid-out texts and encoded glyphs together and copies the encoded data into two
 * GPU storage buffers. `text` only lays out; a glyph's data appears when `glyph` first asks for
 * it, and `upload` then sends what the buffers lack. Call `upload` after the frame's glyphs have
 * been requested and before the draws that read them are submitted.
 */
#include "overlay/typesetter.h"

#include "overlay/instances.h"

namespace ostrel {

namespace {

constexpr WGPUFlags kStorage = wgpu_flags::BufferUsage_Storage | wgpu_flags::BufferUsage_CopyDst;

}  // namespace

// Sizes are in bytes: 16384 words of 4 and 4096 texels of 16 both start at 65536.
Typesetter::Typesetter(WGPUDevice device)
    : bands_(gpu::create_buffer(device, {.label = "ostrel-glyph-bands", .size = bands_capacity_ * 4, .usage = kStorage})),
      curves_(gpu::create_buffer(device, {.label = "ostrel-glyph-curves", .size = curves_capacity_ * 16, .usage = kStorage})) {}

uint32_t Typesetter::add_font(std::span<const uint8_t> data, std::optional<float> weight) {
    return ostrel::add_font(fonts_, data, weight);
}

std::pair<TextId, bool> Typesetter::text(const std::vector<Span>& spans, const TextStyle& style) {
    // The store grows only when it lays out a new text, so a changed size means this one was not
    // cached.
    const size_t before = texts_.size();
    const TextId id = texts_.text(fonts_, spans, style);
    return {id, texts_.size() != before};
}

Typesetter::Upload Typesetter::upload(WGPUDevice device, WGPUQueue queue) {
    Upload done;
    // Both lists only grow, so what is new is their tail; a buffer that has to grow is made anew and
    // filled from the start.
    const std::vector<uint32_t>& words = glyphs_.bands();
    if (bands_capacity_ < words.size()) {
        bands_capacity_ = grown_capacity(words.size());
        bands_ = gpu::create_buffer(device, {.label = "ostrel-glyph-bands", .size = bands_capacity_ * 4, .usage = kStorage});
        bands_uploaded_ = 0;
        done.replaced = true;
    }
    if (bands_uploaded_ < words.size()) {
        const size_t count = words.size() - bands_uploaded_;
        // With 100 of 150 words already uploaded, this writes 200 bytes at byte offset 400.
        wgpuQueueWriteBuffer(queue, bands_.get(), bands_uploaded_ * 4, words.data() + bands_uploaded_, count * 4);
        done.band_bytes = count * 4;
        bands_uploaded_ = words.size();
    }

    const std::vector<float>& floats = glyphs_.curves();  // four per texel
    const size_t texels = floats.size() / 4;
    if (curves_capacity_ < texels) {
        curves_capacity_ = grown_capacity(texels);
        curves_ = gpu::create_buffer(device, {.label = "ostrel-glyph-curves", .size = curves_capacity_ * 16, .usage = kStorage});
        curves_uploaded_ = 0;
        done.replaced = true;
    }
    if (curves_uploaded_ < texels) {
        const size_t count = texels - curves_uploaded_;
        // The buffer offset counts 16 bytes per texel, while the source pointer advances by 4
        // floats per texel.
        wgpuQueueWriteBuffer(queue, curves_.get(), curves_uploaded_ * 16, floats.data() + curves_uploaded_ * 4, count * 16);
        done.curve_bytes = count * 16;
        // Moving the mark up to the end makes the next call write nothing unless new glyphs have
        // been encoded.
        curves_uploaded_ = texels;
    }
    return done;
}

}  // namespace ostrel
