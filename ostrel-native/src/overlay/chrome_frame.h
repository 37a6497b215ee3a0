// The chrome frame the runtime draws around every piece: the logo linking to the maker's site, the
// text links at the top right, the keyboard focus ring, all faded in once the picture is revealed.
// A client of the public overlay API (overlay/overlay.h), like a piece: it sets its texts and images
// up on an overlay and draws them through it. The overlay renderer keeps one and draws it after the
// piece. Frame thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "drawing.h"
#include "overlay/chrome.h"
#include "overlay/overlay.h"
#include "overlay/transition.h"

namespace ostrel {

class ChromeFrame {
public:
    // Adds the chrome's font, logo and link texts to the overlay, whose link style must already be the
    // chrome's (the links' widgets are made with it).
    ChromeFrame(Overlay& overlay, const Chrome& chrome);

    uint32_t font() const { return font_; }
    std::optional<uint32_t> logo() const { return logo_; }

    // Starts the fade-in at `now` if it is still waiting.
    void start_fade(double now, bool reduced_motion);
    float fade(double now) const { return fade_.value(now); }

    // Where the overlay's frame puts the chrome, and the lowest edge of it (see Overlay::chrome_boxes).
    std::vector<Rect> boxes(const Overlay& overlay) const;
    float bottom(const Overlay& overlay) const;

    // A new frame: the chrome is drawn once in it.
    void begin_frame() { drawn_ = false; }
    // Draws the logo, the links and, around the focused region, the focus ring, at the fade's opacity
    // and the chrome's blend; the overlay's own opacity and blend are as they were afterwards.
    void draw(Overlay& overlay);

private:
    // Calls visit(box, link index or -1 for the logo) for each part of the chrome this frame shows.
    template <class Visit>
    void place(const Overlay& overlay, Visit&& visit) const;
    // How far the logo's focus ring reaches out from its box: nothing else goes there.
    float logo_ring_reach() const { return description_.focus_ring_offset + 1.0f; }

    Chrome description_;
    Transition fade_;
    bool fade_started_ = false;
    uint32_t font_ = 0;
    std::optional<uint32_t> logo_;     // image id
    std::optional<uint32_t> logo_id_;  // widget id of the logo's link
    std::vector<std::pair<TextId, TextId>> links_;  // at the wide and the narrow text size
    bool drawn_ = false;  // this frame
};

}  // namespace ostrel
