// The overlay as a piece draws on it: the immediate-mode 2D layer over the finished picture. Every
// frame starts empty; rectangles, images and texts are appended in painter's order, in logical pixels,
// and interactive regions registered while drawing are answered next frame (hover, press, click,
// keyboard focus). Everything goes in and out as plain records (drawing.h, overlay/text_layout.h).
// The runtime begins each frame before the piece's update, draws the chrome after it, and uploads
// and records the frame itself; a piece only draws. Frame thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "drawing.h"
#include "overlay/text_layout.h"
#include "overlay/transition.h"

namespace ostrel {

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

// An interactive rectangle registered while drawing; hit-tested against the next frame's input.
struct Region {
    uint32_t id = 0;
    float height = 0.0f;
    float width = 0.0f;
    float x = 0.0f;
    float y = 0.0f;
    bool enabled = true;
    RingFit ring;
    bool contains(float px, float py) const { return enabled && x <= px && px < x + width && y <= py && py < y + height; }
};

class Overlay {
public:
    virtual ~Overlay() = default;

    virtual const OverlayFrame& frame() const = 0;

    virtual void set_blend(Blend blend) = 0;
    virtual Blend blend() const = 0;
    virtual void set_opacity(float opacity) = 0;
    virtual float opacity() const = 0;

    // A rectangle in logical pixels: filled (snapped to whole device pixels) or, with border > 0, only
    // an inside stroke of that width.
    virtual void rect(const Rect& r, const Color& color, float border = 0.0f) = 0;
    // An image used as a mask tinted with `color`, snapped like a filled rectangle.
    virtual void image(uint32_t image, const Rect& r, const Color& color) = 0;
    // A keyboard focus ring: a one-pixel border snapped to whole device pixels, so that every side
    // shows as a crisp line at any scale and position. Drawn at the colour's own alpha, whatever the
    // opacity.
    virtual void focus_ring(const Rect& r, const Color& color) = 0;

    // Images: an SVG document added to the list (its id), and its raster at a device-pixel size,
    // rebuilt only when that size changes. A document that does not parse, or a raster that cannot be
    // made, stops the program with its message.
    virtual uint32_t add_image(std::span<const uint8_t> svg) = 0;
    virtual void rasterise(uint32_t image, uint32_t width, uint32_t height) = 0;
    // The document's own size (width, height) in its user units.
    virtual std::pair<float, float> image_size(uint32_t image) const = 0;

    // Fonts and text: a font's index, and a text laid out once per distinct content (its id).
    virtual uint32_t add_font(std::span<const uint8_t> data, std::optional<float> weight) = 0;
    virtual TextId text(const std::vector<Span>& spans, const TextStyle& style) = 0;
    virtual std::pair<float, float> text_size(TextId id) const = 0;
    virtual const Layout& layout(TextId id) const = 0;
    // Draws a text with its top-left corner at (x, y), its links with their hover effect and regions.
    virtual void draw_text(TextId id, const Color& color, float x, float y) = 0;

    // Interaction: regions registered while drawing, answered next frame.
    virtual void region(uint32_t id, const Rect& r, const RingFit& ring = {}) = 0;
    virtual WidgetState& widget(uint32_t id) = 0;
    virtual std::optional<uint32_t> hovered() const = 0;
    virtual std::optional<uint32_t> pressed() const = 0;
    virtual std::optional<uint32_t> clicked() const = 0;
    virtual std::optional<uint32_t> focused() const = 0;
    // The focused region as registered so far this frame, if it has been.
    virtual std::optional<Region> focused_region() const = 0;

    // The chrome the runtime draws around the piece (overlay/chrome.h), for a piece that places its own
    // texts beside it. Its font index, to set texts in the same face:
    virtual std::optional<uint32_t> chrome_font() const = 0;
    // Its current fade value (1 once finished or without a chrome).
    virtual float chrome_fade(double now) const = 0;
    // Where this frame's chrome goes (logical pixels): the logo's box and each shown link's text box.
    // The logo sits at the top left and the links at the top right, moving to the rows below when the
    // window is too narrow to keep them a margin apart; what fits nowhere is left out.
    virtual std::vector<Rect> chrome_boxes() const = 0;
    // The lowest edge of those boxes, or of the logo's focus ring (0 without a chrome): a piece keeps
    // its own texts below it.
    virtual float chrome_bottom() const = 0;
};

}  // namespace ostrel
