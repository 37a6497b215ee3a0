/*
 * Brings texture pixels to the CPU through two buffers used in turn. For each copy the order is
 * record, submission of the encoder, map, then take, which waits, strips the row padding and
 * unmaps the buffer for reuse. The indices next_ and oldest_ each flip between 0 and 1, so copies
 * are taken in the order they were mapped. One-off reads go through the same steps in a single
 * call.
 */
#include "gpu/texture_readback.h"

#include <cstring>

namespace ostrel {

namespace {

constexpr uint64_t kStopCheckNanoseconds = 100'000'000;

}  // namespace

// Rounds up to the next multiple of 256: width 100 needs 400 bytes and gets 512, while width 64
// needs exactly 256 and keeps it. The width is widened first so the product can't overflow 32
// bits.
uint64_t copy_row_pitch(uint32_t width) { return (uint64_t{width} * 4 + 255) / 256 * 256; }

bool stores_blue_first(WGPUTextureFormat format) {
    return format == WGPUTextureFormat_BGRA8Unorm || format == WGPUTextureFormat_BGRA8UnormSrgb;
}

// The caller must supply at least width x height x 4 bytes in out; take checks this before
// calling.
void pack_texels(const uint8_t* rows, const TexelLayout& layout, bool as_rgba, std::span<uint8_t> out) {
    const size_t row_bytes = size_t{layout.width} * 4;
    for (size_t y = 0; y < layout.height; ++y) {
        const uint8_t* in = rows + y * layout.pitch;
        uint8_t* to = out.data() + y * row_bytes;
        if (!as_rgba) {
            std::memcpy(to, in, row_bytes);
            continue;
        }
        // Only the red and blue positions differ between the two orders. A blue-first texel 10,
        // 20, 30, 40 comes out as 30, 20, 10, 255.
        const size_t red = layout.blue_first ? 2 : 0;
        const size_t blue = layout.blue_first ? 0 : 2;
        for (size_t x = 0; x < layout.width; ++x, in += 4, to += 4) {
            to[0] = in[red];
            to[1] = in[1];
            to[2] = in[blue];
            to[3] = 255;
        }
    }
}

TextureReadback::TextureReadback(WGPUInstance instance, WGPUDevice device, WGPUTexture texture, uint32_t width,
                                 uint32_t height, WGPUTextureFormat format, uint32_t level)
    : instance_(instance),
      device_(device),
      texture_(texture),
      level_(level),
      layout_{width, height, copy_row_pitch(width), stores_blue_first(format)} {}

TextureReadback::~TextureReadback() {
    // A copy still on its way (an interrupted render leaves one) is called off, so that its callback
    // has run before the slot it writes into goes.
    for (Slot& slot : slots_) {
        if (!slot.pending) continue;
        // Destroying the buffer ends the outstanding map. Its callback is registered to run only
        // inside a wait on its future, so the wait on the next line is still needed.
        wgpuBufferDestroy(slot.buffer.get());
        gpu::wait(instance_, slot.future);
    }
}

// Doesn't advance next_; map does that. Recording twice without a map in between targets the same
// slot both times.
void TextureReadback::record(WGPUCommandEncoder encoder) {
    Slot& slot = slots_[next_];
    // Made on first use: a run that never reads a frame back (the bench) holds no buffer for it.
    if (!slot.buffer) {
        slot.buffer = gpu::create_buffer(device_, {.label = "ostrel-readback",
                                                   .size = layout_.pitch * layout_.height,
                                                   .usage = wgpu_flags::BufferUsage_CopyDst | wgpu_flags::BufferUsage_MapRead});
    }
    WGPUTexelCopyTextureInfo src{};
    src.texture = texture_;
    src.mipLevel = level_;
    src.aspect = WGPUTextureAspect_All;
    WGPUTexelCopyBufferInfo dst{};
    dst.layout = {0, static_cast<uint32_t>(layout_.pitch), layout_.height};
    dst.buffer = slot.buffer.get();
    WGPUExtent3D extent{layout_.width, layout_.height, 1};
    wgpuCommandEncoderCopyTextureToBuffer(encoder, &src, &dst, &extent);
    slot.recorded = true;
}

void TextureReadback::map() {
    Slot& slot = slots_[next_];
    if (!slot.recorded) return;
    slot.recorded = false;
    // Cleared before each request, so a flag left true by the slot's previous use can't pass for a
    // success.
    slot.mapped = false;
    WGPUBufferMapCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView, void* mapped, void*) {
        *static_cast<bool*>(mapped) = status == WGPUMapAsyncStatus_Success;
    };
    // The callback writes through this pointer later. It stays valid because the slots live inside
    // the object, which can't be copied, and the destructor waits for pending maps.
    cb.userdata1 = &slot.mapped;
    slot.future = wgpuBufferMapAsync(slot.buffer.get(), wgpu_flags::MapMode_Read, 0,
                                     static_cast<size_t>(layout_.pitch * layout_.height), cb);
    slot.pending = true;
    // Once two copies are waiting, next_ is back at oldest_, so a take must come before the next
    // record.
    next_ = 1 - next_;
    ++waiting_;
}

TextureReadback::Taken TextureReadback::take(std::span<uint8_t> out, bool as_rgba, const std::function<bool()>& stop) {
    if (waiting_ == 0) return Taken::Failed;
    Slot& slot = slots_[oldest_];
    for (;;) {
        WGPUFutureWaitInfo info{slot.future, 0};
        // Without a stop function there is nothing to ask in between, so a single unbounded wait
        // is enough.
        const uint64_t bound = stop ? kStopCheckNanoseconds : UINT64_MAX;
        const WGPUWaitStatus status = wgpuInstanceWaitAny(instance_, 1, &info, bound);
        if (status == WGPUWaitStatus_Success && info.completed != 0) break;
        if (status != WGPUWaitStatus_TimedOut) return Taken::Failed;
        // Returns with the slot still pending and the counters untouched, so the copy can be taken
        // later or is called off by the destructor.
        if (stop && stop()) return Taken::Abandoned;
    }
    // From here the slot is given back whatever the outcome, so a failed copy doesn't block the
    // ones after it.
    slot.pending = false;
    oldest_ = 1 - oldest_;
    --waiting_;
    if (!slot.mapped) return Taken::Failed;
    const size_t size = static_cast<size_t>(layout_.pitch * layout_.height);
    const auto* bytes = static_cast<const uint8_t*>(wgpuBufferGetConstMappedRange(slot.buffer.get(), 0, size));
    if (bytes == nullptr || out.size() < size_t{layout_.width} * layout_.height * 4) {
        // The buffer must be unmapped on this path too, since the GPU can't copy into a mapped
        // buffer.
        wgpuBufferUnmap(slot.buffer.get());
        return Taken::Failed;
    }
    pack_texels(bytes, layout_, as_rgba, out);
    wgpuBufferUnmap(slot.buffer.get());
    // What the GPU library holds for finished submissions is let go of here, as a window's frames let
    // it go: memory stays flat however long the run.
    wgpuInstanceProcessEvents(instance_);
    return Taken::Frame;
}

// take hands out the oldest copy, so this returns its own picture only if no earlier copy is still
// waiting.
TextureReadback::Taken TextureReadback::read_now(WGPUQueue queue, std::span<uint8_t> out, bool as_rgba) {
    gpu::CommandEncoder encoder = gpu::create_encoder(device_, "ostrel-readback");
    record(encoder.get());
    gpu::submit(queue, std::move(encoder));
    map();
    return take(out, as_rgba);
}

namespace gpu {

// The width and height are those of the chosen mip level, not of the base texture. A failed read
// gives an empty vector.
std::vector<uint8_t> read_texture(WGPUInstance instance, WGPUDevice device, WGPUQueue queue, WGPUTexture texture,
                                  uint32_t width, uint32_t height, uint32_t level) {
    // The texture's own bytes: the format only decides a swizzle, which is not asked for.
    TextureReadback readback(instance, device, texture, width, height, WGPUTextureFormat_RGBA8Unorm, level);
    std::vector<uint8_t> texels(size_t{width} * height * 4, 0);
    if (readback.read_now(queue, texels, false) != TextureReadback::Taken::Frame) return {};
    return texels;
}

}  // namespace gpu

}  // namespace ostrel
