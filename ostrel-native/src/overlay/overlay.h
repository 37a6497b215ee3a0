// The overlay: the immediate-mode 2D layer drawn over the finished picture. Every frame starts empty,
// primitives (rectangles, images, text glyphs) are appended in painter's order and become 96-byte
// instances grouped into batches; `prepare` uploads what changed before the frame's passes and
// `render` records the draws into an open render pass on the frame output. It also keeps the fonts,
// laid-out texts, glyph bands, images, link regions and per-widget hover state the drawing needs.
// One overlay per GPU device; frame thread only.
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
#include "overlay/chrome.h"
#include "overlay/fonts.h"
#include "overlay/glyph_store.h"
#include "input.h"
#include "overlay/instances.h"
#include "overlay/interaction.h"
#include "overlay/text.h"
#include "overlay/transition.h"

namespace ostrel {

class SvgDocument;

// Per-id interaction state, created on first use and kept for the overlay's life.
struct WidgetState {
    std::optional<std::string> link_target;
    Transition hover;
    bool hovered_or_focused = false;
};

// What the overlay knows of the frame being drawn.
struct OverlayFrame {
    double time = 0.0;
    float dt = 0.0f;
    float logical_width = 1.0f;
    float logical_height = 1.0f;
    uint32_t width = 1;  // the frame output in device pixels
    uint32_t height = 1;
    float scale = 1.0f;  // device pixels per logical pixel
    bool reduced_motion = false;
};

// What the last `prepare` wrote, for tests and benchmarks.
struct PrepareReport {
    uint64_t instance_offset = 0;  // bytes
    uint64_t instance_bytes = 0;
    uint64_t band_bytes = 0;
    uint64_t curve_bytes = 0;
    bool uniforms = false;
    bool instance_buffer_replaced = false;
};

class Overlay {
public:
    // Creates every GPU object for the context's device, drawing into targets of `format`.
    Overlay(const GpuContext& gpu, WGPUTextureFormat format);
    ~Overlay();
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;

    // Starts a frame: empties the instance and batch lists, resets blend and opacity, resolves last
    // frame's regions against this frame's input (hover, press, click, focus), opens a clicked link and
    // retargets the widgets' hover transitions.
    void begin_frame(const OverlayFrame& frame, const Input& input);
    // Draws the chrome frame (logo, links, focus ring) once per frame, after the piece has drawn.
    void end_frame();
    const OverlayFrame& frame() const { return frame_; }

    void set_blend(Blend blend) { blend_ = blend; }
    Blend blend() const { return blend_; }
    void set_opacity(float opacity) { opacity_ = opacity; }
    float opacity() const { return opacity_; }
    // The picture under the overlay, read by Blend::Difference.
    void set_backdrop(WGPUTextureView view);

    // A rectangle in logical pixels: filled (snapped to whole device pixels) or, with border > 0, only
    // an inside stroke of that width.
    void rect(const Rect& r, const Color& color, float border = 0.0f);
    // An image used as a mask tinted with `color`, snapped like a filled rectangle.
    void image(uint32_t image, const Rect& r, const Color& color);

    // Images: an SVG document added to the list (its id), and its raster at a device-pixel size,
    // rebuilt only when that size changes. A document that does not parse, or a raster that cannot be
    // made, stops the program with its message.
    uint32_t add_image(std::span<const uint8_t> svg);
    void rasterise(uint32_t image, uint32_t width, uint32_t height);
    // The document's own size (width, height) in its user units.
    std::pair<float, float> image_size(uint32_t image) const;
    // How many rasters an image has had (each a new texture).
    uint32_t rasterisations(uint32_t image) const;

    // Fonts and text.
    uint32_t add_font(std::span<const uint8_t> data, std::optional<float> weight);
    TextId text(const std::vector<Span>& spans, const TextStyle& style);
    std::pair<float, float> text_size(TextId id) const { return texts_.text_size(id); }
    const Layout& layout(TextId id) const { return texts_.layout(id); }
    // Draws a text with its top-left corner at (x, y), its links with their hover effect and regions.
    void draw_text(TextId id, const Color& color, float x, float y);

    // Interaction: regions registered while drawing, answered next frame.
    void region(uint32_t id, const Rect& r, const RingFit& ring = {}) { interaction_.region(id, r, ring); }
    WidgetState& widget(uint32_t id);
    const Interaction& interaction() const { return interaction_; }
    std::optional<uint32_t> hovered() const { return interaction_.hovered(); }
    std::optional<uint32_t> pressed() const { return interaction_.pressed(); }
    std::optional<uint32_t> clicked() const { return interaction_.clicked(); }
    std::optional<uint32_t> focused() const { return interaction_.focused(); }
    // True while the pointer is over a region someone registered last frame (the hand cursor).
    bool pointer_over_region() const { return interaction_.hovered().has_value(); }

    // The chrome: installed once per overlay; its fade-in starts at the reveal.
    void set_chrome(const Chrome& chrome);
    // The chrome's font index, for a piece that sets its own texts in the same face.
    std::optional<uint32_t> chrome_font() const { return chrome_ ? std::optional<uint32_t>(chrome_->font) : std::nullopt; }
    // Starts the chrome's fade-in at `now` if it is still waiting (no-op without a chrome).
    void start_chrome_fade(double now, bool reduced_motion);
    // The chrome's current fade value (1 once finished or without a chrome).
    float chrome_fade(double now) const;
    // The chrome's logo image id, when it has a logo.
    std::optional<uint32_t> logo_image() const { return chrome_ ? chrome_->logo : std::nullopt; }
    // Where this frame's chrome goes (logical pixels): the logo's box and each shown link's text box.
    // The logo sits at the top left and the links at the top right, moving to the rows below when the
    // window is too narrow to keep them a margin apart; what fits nowhere is left out.
    std::vector<Rect> chrome_boxes() const;
    // The lowest edge of those boxes, or of the logo's focus ring (0 without a chrome): a piece keeps
    // its own texts below it.
    float chrome_bottom() const;

    // Uploads the frame: new glyph data, uniforms when they change, the instances that differ from the
    // last upload.
    void prepare();
    // Records the frame's draws into an open pass whose target has the overlay's format.
    void render(WGPURenderPassEncoder pass);

    const InstanceList& list() const { return list_; }
    const PrepareReport& last_prepare() const { return report_; }
    uint64_t instance_capacity() const { return instance_capacity_; }

private:
    struct Image;
    // Calls visit(box, link index or -1 for the logo) for each part of the chrome this frame shows.
    template <class Visit>
    void place_chrome(Visit&& visit) const;
    // How far the logo's focus ring reaches out from its box: nothing else goes there.
    float logo_ring_reach() const;
    // A focus ring: a one-pixel border snapped to whole device pixels, so that every side shows as a
    // crisp line at any scale and position.
    void focus_ring(const Rect& r, const Color& color);
    void append(const Instance& instance, TextureTag tag, uint32_t image);
    void upload_glyphs();
    gpu::BindGroup make_globals() const;
    gpu::BindGroup image_group(WGPUTextureView view) const;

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
    gpu::Buffer bands_;
    uint64_t bands_capacity_ = 16384;  // words
    size_t bands_uploaded_ = 0;
    gpu::Buffer curves_;
    uint64_t curves_capacity_ = 4096;  // texels
    size_t curves_uploaded_ = 0;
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
    std::vector<std::unique_ptr<Font>> fonts_;
    GlyphStore glyphs_;
    TextStore texts_;
    std::vector<Image> images_;
    Interaction interaction_;
    std::unordered_map<uint32_t, WidgetState> widgets_;
    LinkStyle link_style_;

    // The installed chrome and what it needs each frame.
    struct ChromeState {
        Chrome description;
        Transition fade;
        bool fade_started = false;
        uint32_t font = 0;
        std::optional<uint32_t> logo;  // image id
        std::optional<uint32_t> logo_id;  // widget id of the logo's link
        std::vector<std::pair<TextId, TextId>> links;  // at 14 and at 13 logical pixels
        bool drawn = false;  // this frame
    };
    std::optional<ChromeState> chrome_;
    bool keyboard_ = false;  // keyboard navigation and the focus ring, enabled by the chrome
};

}  // namespace ostrel
