// The overlay's renderer: the public drawing API (overlay/overlay.h) over a draw list of 96-byte
// instances grouped into batches; `prepare` uploads what changed before the frame's passes and
// `render` records the draws into an open render pass on the frame output. The type (fonts, texts,
// glyph bands) and the images it draws are rooms of their own; it keeps the link regions and
// per-widget hover state, and the chrome, which it draws through the public API once the piece has
// drawn. The runner owns one per GPU device. Frame thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "context.h"
#include "drawing.h"
#include "gpu.h"
#include "input.h"
#include "overlay/chrome.h"
#include "overlay/chrome_frame.h"
#include "overlay/instances.h"
#include "overlay/interaction.h"
#include "overlay/overlay.h"
#include "overlay/overlay_images.h"
#include "overlay/typesetter.h"

namespace ostrel {

// What the last `prepare` wrote, for tests and benchmarks.
struct PrepareReport {
    uint64_t instance_offset = 0;  // bytes
    uint64_t instance_bytes = 0;
    uint64_t band_bytes = 0;
    uint64_t curve_bytes = 0;
    bool uniforms = false;
    bool instance_buffer_replaced = false;
};

class OverlayRenderer final : public Overlay {
public:
    // Creates every GPU object for the context's device, drawing into targets of `format`.
    OverlayRenderer(const GpuContext& gpu, WGPUTextureFormat format);
    ~OverlayRenderer() override;
    OverlayRenderer(const OverlayRenderer&) = delete;
    OverlayRenderer& operator=(const OverlayRenderer&) = delete;

    // Starts a frame: empties the instance and batch lists, resets blend and opacity, resolves last
    // frame's regions against this frame's input (hover, press, click, focus), notes a clicked link (see link_clicked) and
    // retargets the widgets' hover transitions.
    void begin_frame(const OverlayFrame& frame, const Input& input);
    // Draws the chrome frame (logo, links, focus ring) once per frame, after the piece has drawn.
    void end_frame();
    const OverlayFrame& frame() const override { return frame_; }

    void set_blend(Blend blend) override { blend_ = blend; }
    Blend blend() const override { return blend_; }
    void set_opacity(float opacity) override { opacity_ = opacity; }
    float opacity() const override { return opacity_; }
    // The picture under the overlay, read by Blend::Difference.
    void set_backdrop(WGPUTextureView view);

    void rect(const Rect& r, const Color& color, float border = 0.0f) override;
    void image(uint32_t image, const Rect& r, const Color& color) override;
    void focus_ring(const Rect& r, const Color& color) override;

    uint32_t add_image(std::span<const uint8_t> svg) override;
    void rasterise(uint32_t image, uint32_t width, uint32_t height) override;
    std::pair<float, float> image_size(uint32_t image) const override { return images_.size(image); }
    // How many rasters an image has had (each a new texture).
    uint32_t rasterisations(uint32_t image) const { return images_.rasterisations(image); }

    uint32_t add_font(std::span<const uint8_t> data, std::optional<float> weight) override;
    TextId text(const std::vector<Span>& spans, const TextStyle& style) override;
    std::pair<float, float> text_size(TextId id) const override { return type_.text_size(id); }
    const Layout& layout(TextId id) const override { return type_.layout(id); }
    void draw_text(TextId id, const Color& color, float x, float y) override;

    void region(uint32_t id, const Rect& r, const RingFit& ring = {}) override { interaction_.region(id, r, ring); }
    WidgetState& widget(uint32_t id) override;
    const Interaction& interaction() const { return interaction_; }
    std::optional<uint32_t> hovered() const override { return interaction_.hovered(); }
    std::optional<uint32_t> pressed() const override { return interaction_.pressed(); }
    std::optional<uint32_t> clicked() const override { return interaction_.clicked(); }
    std::optional<uint32_t> focused() const override { return interaction_.focused(); }
    std::optional<Region> focused_region() const override;
    // True while the pointer is over a region someone registered last frame (the hand cursor).
    bool pointer_over_region() const { return interaction_.hovered().has_value(); }
    // The link clicked in this frame, for the window to open; null when none. Valid until the next
    // begin_frame.
    const std::string* link_clicked() const { return link_clicked_; }

    // The chrome: installed once per overlay, which also turns keyboard navigation on; its fade-in
    // starts at the reveal.
    void set_chrome(const Chrome& chrome);
    // Starts the chrome's fade-in at `now` if it is still waiting (no-op without a chrome).
    void start_chrome_fade(double now, bool reduced_motion);
    std::optional<uint32_t> chrome_font() const override { return chrome_ ? std::optional<uint32_t>(chrome_->font()) : std::nullopt; }
    float chrome_fade(double now) const override { return chrome_ ? chrome_->fade(now) : 1.0f; }
    std::vector<Rect> chrome_boxes() const override;
    float chrome_bottom() const override;
    // The chrome's logo image id, when it has a logo.
    std::optional<uint32_t> logo_image() const { return chrome_ ? chrome_->logo() : std::nullopt; }

    // Uploads the frame: new glyph data, uniforms when they change, the instances that differ from the
    // last upload.
    void prepare();
    // Records the frame's draws into an open pass whose target has the overlay's format.
    void render(WGPURenderPassEncoder pass);

    const InstanceList& list() const { return list_; }
    const PrepareReport& last_prepare() const { return report_; }
    uint64_t instance_capacity() const { return instance_capacity_; }

private:
    void append(const Instance& instance, TextureTag tag, uint32_t image);
    gpu::BindGroup make_globals() const;

    const GpuContext& gpu_;
    WGPUTextureFormat format_;
    bool srgb_;

    gpu::BindGroupLayout globals_layout_;
    gpu::BindGroupLayout image_layout_;
    gpu::PipelineLayout layout_;
    gpu::ShaderModule module_;
    gpu::BindGroupLayout backdrop_layout_;
    gpu::PipelineLayout difference_layout_;
    gpu::RenderPipeline normal_;
    gpu::RenderPipeline exclusion_;
    gpu::RenderPipeline difference_;
    gpu::Sampler sampler_;
    gpu::Buffer uniforms_;
    std::optional<std::array<float, 4>> uniform_copy_;
    Typesetter type_;
    OverlayImages images_;
    gpu::BindGroup globals_;
    gpu::Texture blank_;
    gpu::TextureView blank_view_;
    gpu::BindGroup blank_group_;
    gpu::Buffer instances_;
    uint64_t instance_capacity_ = 256;
    std::vector<Instance> shadow_;

    InstanceList list_;
    Blend blend_ = Blend::Normal;
    float opacity_ = 1.0f;
    gpu::BindGroup backdrop_;
    bool difference_warned_ = false;
    PrepareReport report_;

    OverlayFrame frame_;
    Interaction interaction_;
    std::unordered_map<uint32_t, WidgetState> widgets_;
    const std::string* link_clicked_ = nullptr;  // into widgets_, whose nodes stay put
    LinkStyle link_style_;

    std::optional<ChromeFrame> chrome_;
    bool keyboard_ = false;  // keyboard navigation and the focus ring, enabled by the chrome
};

}  // namespace ostrel
