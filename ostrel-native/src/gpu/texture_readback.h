// Reading a texture's pixels back from the GPU, the one way every run does it: the capture's frame, each
// frame of a render, the bench's nothing, and the tests' pictures. A copy into a mappable buffer is
// recorded into the frame's own commands, mapped once submitted, and taken when wanted, so that the
// GPU can draw the next frame while the CPU reads this one. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "gpu.h"

namespace ostrel {

// A copy's rows start at multiples of 256 bytes: the bytes a row of `width` 4-byte texels takes there.
uint64_t copy_row_pitch(uint32_t width);

// Whether the format stores blue first (the surface formats most drivers prefer).
bool stores_blue_first(WGPUTextureFormat format);

// How a mapped copy becomes a picture: `height` rows of `width` 4-byte texels, each row `pitch` bytes
// after the last, into `out` packed tightly, top row first. With `as_rgba`, a blue-first format comes
// out red first and alpha is 255 (a picture, as PNG and the encoders take it); without, the bytes
// are the texture's own.
struct TexelLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t pitch = 0;
    bool blue_first = false;
};
void pack_texels(const uint8_t* rows, const TexelLayout& layout, bool as_rgba, std::span<uint8_t> out);

// Copies of one texture (4 bytes a texel, copy-source usage) on their way back, in up to two slots:
// at most one frame is read while the next is drawn.
class TextureReadback {
public:
    TextureReadback(WGPUInstance instance, WGPUDevice device, WGPUTexture texture, uint32_t width, uint32_t height,
                    WGPUTextureFormat format, uint32_t level = 0);
    ~TextureReadback();
    TextureReadback(const TextureReadback&) = delete;
    TextureReadback& operator=(const TextureReadback&) = delete;

    // Records the copy into the next free slot; `map` follows once the commands are submitted.
    void record(WGPUCommandEncoder encoder);
    void map();
    // Copies recorded, mapped and not yet taken.
    int waiting() const { return waiting_; }
    uint32_t width() const { return layout_.width; }
    uint32_t height() const { return layout_.height; }

    enum class Taken : uint8_t { Frame, Failed, Abandoned };
    // Waits for the oldest copy and packs it into `out` (width x height x 4 bytes). While it waits,
    // `stop` (when given) is asked every tenth of a second: a copy not back by the time it says yes is
    // abandoned, since on a slow GPU a frame can take many seconds.
    Taken take(std::span<uint8_t> out, bool as_rgba, const std::function<bool()>& stop = {});
    // A copy in commands of its own, submitted and waited for: a single read outside any frame.
    Taken read_now(WGPUQueue queue, std::span<uint8_t> out, bool as_rgba);

private:
    struct Slot {
        gpu::Buffer buffer;
        WGPUFuture future{};
        bool recorded = false;  // a copy was recorded and not yet mapped
        bool pending = false;   // mapping was asked for and has not been waited for
        bool mapped = false;    // written by the map callback, inside a wait on this thread
    };
    WGPUInstance instance_;
    WGPUDevice device_;
    WGPUTexture texture_;
    uint32_t level_;
    TexelLayout layout_;
    std::array<Slot, 2> slots_;
    int next_ = 0;    // the slot the next copy goes to
    int oldest_ = 0;  // the slot of the oldest copy not yet taken
    int waiting_ = 0;
};

}  // namespace ostrel
