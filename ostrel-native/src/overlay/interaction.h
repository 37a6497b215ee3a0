// The overlay's interaction rules, free of drawing and of the GPU: the regions registered while a frame
// is drawn are hit-tested against the next frame's input to give hover, press, click and keyboard focus
// for widget ids. Frame thread only; time comes in with the input's events.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "drawing.h"
#include "input.h"
#include "overlay/overlay.h"

namespace ostrel {

class Interaction {
public:
    Interaction();

    // Swaps the region lists and applies the frame's pointer events and keys (Tab, Shift+Tab, Escape,
    // Enter and the space bar only when keyboard navigation is on) against last frame's regions.
    void begin_frame(const Input& input, bool keyboard);

    void region(uint32_t id, const Rect& r, const RingFit& ring = {});

    std::optional<uint32_t> hovered() const { return hovered_; }
    std::optional<uint32_t> pressed() const { return pressed_; }
    std::optional<uint32_t> clicked() const { return clicked_; }
    std::optional<uint32_t> focused() const { return focused_; }
    // A click handled by the overlay itself (a link opened) is not reported further.
    void consume_click() { clicked_.reset(); }
    void clear_focus() { focused_.reset(); }

    const std::vector<Region>& regions() const { return regions_; }
    const std::vector<Region>& last_regions() const { return last_regions_; }

private:
    std::optional<uint32_t> hit(float x, float y) const;
    void tab(bool backwards);

    std::vector<Region> regions_;
    std::vector<Region> last_regions_;
    std::vector<uint32_t> candidates_;  // scratch for Tab, kept to avoid allocating
    std::optional<uint32_t> hovered_;
    std::optional<uint32_t> pressed_;
    std::optional<uint32_t> clicked_;
    std::optional<uint32_t> focused_;
};

}  // namespace ostrel
